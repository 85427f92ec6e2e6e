// The sealed chat request and the opened answer records: payload, per-request X25519 key agreement,
// HKDF session keys, AES-256-GCM with bound associated data, the signed envelope digest, and the
// per-record answer nonce.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chat/chat_types.h"
#include "spark/identity.h"
#include "util/result.h"

namespace sw {

struct SessionKeys {
  Secret32 c2s_key;
  Secret32 s2c_key;
  std::array<std::uint8_t, 12> s2c_iv{};
  ~SessionKeys();
};

using KeyBytes = std::array<std::uint8_t, 32>;

struct EnvelopeKeys {
  KeyBytes desktop_ed, runner_ed, eph_pub, runner_x;
};

// Compact JSON, keys of every object in ascending order. The caller zeroes the answer.
Result<std::string> build_spark_chat_payload(const std::string& system_prompt,
                                             const std::vector<std::pair<std::string, std::string>>& messages,
                                             const std::vector<std::pair<std::string, std::string>>& images, float temperature,
                                             std::uint32_t max_tokens, ThinkingLevel level);

SessionKeys derive_session_keys(const Secret32& shared, const EnvelopeKeys& keys);
std::vector<std::uint8_t> envelope_aad(const EnvelopeKeys& keys, std::uint64_t timestamp);
// The ciphertext with its tag, or "Failed to init c2s AES-256-GCM." / "Failed to encrypt Spark chat envelope.".
Result<std::vector<std::uint8_t>> encrypt_payload(const Secret32& key, const std::array<std::uint8_t, 12>& nonce,
                                                  const std::string& payload, const std::vector<std::uint8_t>& aad);
// True when an AES-256-GCM cipher can be set up with the key (the answer's cipher, checked once).
bool gcm_available(const Secret32& key, const std::array<std::uint8_t, 12>& iv);
std::array<std::uint8_t, 32> envelope_digest(const EnvelopeKeys& keys, std::uint64_t timestamp,
                                             const std::array<std::uint8_t, 12>& nonce, const std::vector<std::uint8_t>& ciphertext);
std::string encrypted_request_body(const EnvelopeKeys& keys, std::uint64_t timestamp, const std::array<std::uint8_t, 12>& nonce,
                                   const std::vector<std::uint8_t>& ciphertext, const std::array<std::uint8_t, 64>& signature);

// X25519: a fresh ephemeral pair and the shared secret with `runner_x`; nothing when the library fails.
struct Ephemeral {
  Secret32 secret;
  KeyBytes pub{};
  Secret32 shared;
};
std::optional<Ephemeral> x25519_agree(const KeyBytes& runner_x);
bool all_zero(const Secret32& s);

std::array<std::uint8_t, 12> answer_nonce(const std::array<std::uint8_t, 12>& s2c_iv, std::uint64_t seq);
std::vector<std::uint8_t> answer_aad(std::uint64_t seq);
// The record's plaintext, or nothing when the tag does not verify. The caller zeroes the answer.
std::optional<std::string> open_stream_chunk(const SessionKeys& keys, std::uint64_t seq, const std::vector<std::uint8_t>& ciphertext);

}  // namespace sw
