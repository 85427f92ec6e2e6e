// Pairing with an appliance by its one-time code: signed attestations bound to fresh nonces from both
// sides, a mutual HMAC proof of the code (the code never travels), then the pinned pairing is saved.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "kernel/privacy_state.h"
#include "spark/attestation.h"
#include "spark/state.h"

namespace sw {

using Bytes32 = std::array<std::uint8_t, 32>;

struct PairChallengeResponse {
  std::string server_nonce_b64;
  SignedSparkAttestation attestation;
};
struct PairResponse {
  bool paired = false;
  std::string server_proof_b64;
  SignedSparkAttestation attestation;
};

Result<PairChallengeResponse> parse_pair_challenge(std::string_view text);
Result<PairResponse> parse_pair_response(std::string_view text);

// The first 16 bytes of a 32-byte nonce as 32 lower-case hexadecimal digits.
std::string challenge_nonce_text(const Bytes32& nonce);
std::string normalize_pairing_code(std::string_view code);
// The caller zeroes the answer when done with it.
Secret32 pairing_mac_key(std::string_view code);
Secret32 client_pairing_proof(const Secret32& mac_key, const Bytes32& client_nonce, const Bytes32& server_nonce,
                              const Bytes32& desktop_key, const Bytes32& runner_key);
Secret32 server_pairing_proof(const Secret32& mac_key, const Bytes32& client_nonce, const Bytes32& server_nonce,
                              const Bytes32& desktop_key, const Bytes32& runner_key, const Bytes32& attestation_digest);
bool proofs_equal(const Secret32& a, const Secret32& b);

inline constexpr const char* kPairingCancelledByUnpair =
    "Pairing was cancelled because the Spark appliance was unpaired at the same time.";

// The whole handshake; answers the new pairing's status or the failing step's sentence.
Result<SparkStatus> pair_with_appliance(PrivacyState& privacy, SparkState& spark, std::string_view base_url,
                                        std::string code);

}  // namespace sw
