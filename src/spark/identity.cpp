/*
 * Derives the desktop's Ed25519 key pair from a 32-byte seed, signs with it, and keeps the seed in
 * the keychain with a cached copy in SparkState. Both loaders hold identity_seed_mu throughout and
 * try the cache before the keychain; only the creating one ever writes a new seed. The OpenSSL key
 * object is rebuilt from the seed for each use, so the seed is the only private state that is
 * kept.
 */
#include "spark/identity.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>

#include "spark/text.h"

namespace sw {

namespace {

constexpr const char* kKeychainUnavailable = "OS Keychain / Credential Manager is unavailable for Spark identity.";
constexpr const char* kCouldNotPersist = "Could not persist desktop Spark identity in OS Keychain.";

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

PkeyPtr private_key(const Secret32& seed) {
  return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.bytes.data(), seed.bytes.size()), EVP_PKEY_free);
}

// Takes a keychain value of exactly 32 bytes into a seed; the read buffer is zeroed either way.
std::optional<Secret32> take_seed(std::vector<std::uint8_t>& value) {
  std::optional<Secret32> seed;
  if (value.size() == 32) {
    seed.emplace();
    std::copy(value.begin(), value.end(), seed->bytes.begin());
  }
  secure_zero(value);
  return seed;
}

}  // namespace

std::optional<DesktopIdentity> identity_from_seed(const Secret32& seed) {
  auto key = private_key(seed);
  if (!key) return std::nullopt;
  DesktopIdentity id;
  id.seed = seed;
  std::size_t len = id.public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), id.public_key.data(), &len) != 1 || len != 32) return std::nullopt;
  return id;
}

std::optional<std::array<std::uint8_t, 64>> identity_sign(const DesktopIdentity& id, std::span<const std::uint8_t> message) {
  auto key = private_key(id.seed);
  if (!key) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so no digest is named and the message must go through the
  // one-shot EVP_DigestSign call instead of piecewise updates.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return std::nullopt;
  std::array<std::uint8_t, 64> sig{};
  std::size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != 64) return std::nullopt;
  return sig;
}

// Never creates an identity: an empty keychain, a failed read or a value that isn't 32 bytes long
// gives nothing and leaves the keychain as it was.
std::optional<DesktopIdentity> load_desktop_identity(SparkState& state) {
  std::lock_guard lock(state.identity_seed_mu);
  if (state.identity_seed) return identity_from_seed(*state.identity_seed);
  if (!state.keychain) return std::nullopt;
  auto value = state.keychain->keychain_get(kSparkIdentityItem);
  if (!value) return std::nullopt;
  auto seed = take_seed(*value);
  if (!seed) return std::nullopt;
  state.identity_seed = *seed;  // the assignment overwrites any earlier seed's bytes
  return identity_from_seed(*seed);
}

Result<DesktopIdentity> load_or_create_desktop_identity(SparkState& state) {
  // Held from the cache check to the keychain write, so two first calls at once can't create two
  // different seeds; the second finds the first one's seed in the cache.
  std::lock_guard lock(state.identity_seed_mu);
  if (state.identity_seed) {
    if (auto id = identity_from_seed(*state.identity_seed)) return std::move(*id);
    return fail(kKeychainUnavailable);
  }
  if (!state.keychain) return fail(kKeychainUnavailable);
  auto value = state.keychain->keychain_get(kSparkIdentityItem);
  // Stops before creation, because an unreachable keychain may still hold an identity that paired
  // appliances know.
  if (!value && value.error() == KeychainError::Unavailable) return fail(kKeychainUnavailable);
  if (value) {
    if (auto seed = take_seed(*value)) {
      auto id = identity_from_seed(*seed);
      if (!id) return fail(kKeychainUnavailable);
      state.identity_seed = *seed;
      return std::move(*id);
    }
  }
  // Absent, or a value of the wrong length: a new seed replaces it.
  Secret32 seed;
  random_bytes(seed.bytes.data(), seed.bytes.size());
  std::vector<std::uint8_t> copy(seed.bytes.begin(), seed.bytes.end());
  auto stored = state.keychain->keychain_set(kSparkIdentityItem, copy);
  secure_zero(copy);
  // The cache is filled only after the keychain has accepted the seed, so an identity that would
  // be lost on restart is never handed out.
  if (!stored) return fail(kCouldNotPersist);
  auto id = identity_from_seed(seed);
  if (!id) return fail(kCouldNotPersist);
  state.identity_seed = seed;
  return std::move(*id);
}

std::string key_fingerprint(std::span<const std::uint8_t, 32> key) {
  std::array<std::uint8_t, 32> digest{};
  SHA256(key.data(), key.size(), digest.data());
  // Eight bytes give 16 hexadecimal digits, cut below at offsets 0, 4, 8 and 12.
  std::string hex = spark::upper_hex(std::span<const std::uint8_t>(digest.data(), 8));
  return hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4);
}

}  // namespace sw
