// The desktop's long-lived Ed25519 identity (its seed in the keyring, a copy cached in memory) and
// key fingerprints.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "spark/state.h"
#include "util/result.h"

namespace sw {

struct DesktopIdentity {
  Secret32 seed;
  std::array<std::uint8_t, 32> public_key{};
};

// RFC 8032 key pair from a seed; nothing only when the crypto library fails.
std::optional<DesktopIdentity> identity_from_seed(const Secret32& seed);
// The 64-byte Ed25519 signature of `message`.
std::optional<std::array<std::uint8_t, 64>> identity_sign(const DesktopIdentity& id, std::span<const std::uint8_t> message);

std::optional<DesktopIdentity> load_desktop_identity(SparkState& state);
Result<DesktopIdentity> load_or_create_desktop_identity(SparkState& state);

// "XXXX-XXXX-XXXX-XXXX": the first 8 bytes of SHA-256 of the key, upper-case hexadecimal.
std::string key_fingerprint(std::span<const std::uint8_t, 32> key);

}  // namespace sw
