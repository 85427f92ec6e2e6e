// The appliance's signed attestation: the two records as they travel, the signed byte string, and the
// common check every attestation passes before its facts are looked at.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/checked_json.h"
#include "util/result.h"

namespace sw {

struct SparkAttestationPayload {
  std::uint32_t protocol_version = 0;
  std::string runner_version;
  std::string appliance_name;
  std::uint32_t node_count = 0;
  std::string model_id;
  std::string model_name;
  std::string model_sha256;
  bool sha256_verified = false;
  bool zero_retention = false;
  bool upstream_local_only = false;
  std::string runner_ed25519_pub_b64;
  std::string runner_x25519_pub_b64;
  std::string fingerprint;
  std::uint64_t issued_at_epoch_secs = 0;
  std::optional<std::string> challenge_nonce;
};

struct SignedSparkAttestation {
  SparkAttestationPayload payload;
  std::string signature_b64;
};

Result<SignedSparkAttestation> read_signed_attestation(const cjson::Node& node);
// One document holding a SignedSparkAttestation (only white space after it).
Result<SignedSparkAttestation> parse_signed_attestation(std::string_view text);

std::vector<std::uint8_t> attestation_message(const SparkAttestationPayload& p);
std::array<std::uint8_t, 32> attestation_digest(const SparkAttestationPayload& p);

// True when the 32 bytes are the compressed encoding of a point of the Ed25519 curve (RFC 8032 5.1.3).
bool ed25519_point_valid(const std::uint8_t* key);
bool ed25519_verify(const std::uint8_t* key, const std::uint8_t* sig, const std::vector<std::uint8_t>& message);

Status check_attestation(const SignedSparkAttestation& a, std::optional<std::string_view> pinned_key,
                         std::string_view expected_challenge);
// The same against a given clock reading (whole seconds since 1970).
Status check_attestation_at(const SignedSparkAttestation& a, std::optional<std::string_view> pinned_key,
                            std::string_view expected_challenge, std::uint64_t now);

}  // namespace sw
