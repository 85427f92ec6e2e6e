// Fixed values of the appliance protocol, identical on the desktop and the appliance.
#pragma once
#include <cstdint>
#include <string_view>

namespace sw::spark {

inline constexpr std::uint32_t kProtocolVersion = 2;

// Domain labels: each signed, hashed, authenticated or derived byte string begins with its own.
inline constexpr std::string_view kAttestationLabel = "stillwend-spark/v2/attestation";
inline constexpr std::string_view kPairMacKeyLabel = "stillwend-spark/v2/pair-mac-key";
inline constexpr std::string_view kClientPairLabel = "stillwend-spark/v2/client-pair";
inline constexpr std::string_view kServerPairLabel = "stillwend-spark/v2/server-pair";
inline constexpr std::string_view kC2sKeyLabel = "stillwend-spark/v2/c2s-key";
inline constexpr std::string_view kS2cKeyLabel = "stillwend-spark/v2/s2c-key";
inline constexpr std::string_view kS2cIvLabel = "stillwend-spark/v2/s2c-iv";
inline constexpr std::string_view kRequestAadLabel = "stillwend-spark/v2/request-aad";
inline constexpr std::string_view kAnswerAadLabel = "stillwend-spark/v2/answer-aad";
inline constexpr std::string_view kEnvelopeDigestLabel = "stillwend-spark/v2/envelope-digest";

inline constexpr std::size_t kMaxJsonBody = 262144;
inline constexpr std::size_t kMaxErrorBody = 16384;

}  // namespace sw::spark
