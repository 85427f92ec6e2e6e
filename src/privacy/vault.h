// The vault: seals chat texts with AES-256-GCM under one 32-byte key kept in the keyring and cached in
// PrivacyState. A sealed text is "enc:v1:" + standard padded base64 of nonce(12) ‖ ciphertext ‖ tag(16).
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/privacy_state.h"
#include "privacy/keychain.h"
#include "util/result.h"

namespace sw {

inline constexpr const char* kVaultKeyItem = "chat-db-aes256-v1";
inline constexpr std::string_view kVaultPrefix = "enc:v1:";
inline constexpr const char* kVaultPlaceholder = "[Encrypted item could not be decrypted]";
inline constexpr std::size_t kVaultNonceLen = 12;
inline constexpr std::size_t kVaultTagLen = 16;

inline constexpr const char* kVaultKeychainUnavailable = "OS Keychain / Credential Manager is currently locked or unavailable.";
// The same failure when no keyring service answers at all: the cause, and what works without one.
inline constexpr const char* kVaultNoKeyringService =
    "No keyring service (Secret Service) is running on this desktop, so chats cannot be encrypted and saved; "
    "use Private Session, which keeps chats in memory only and needs no keyring.";
inline constexpr const char* kVaultKeyInvalidLength = "Stored local chat encryption key has an invalid length in OS Keychain.";
inline constexpr const char* kVaultKeyNotStored = "Could not store local chat encryption key in OS Keychain / Credential Manager.";
inline constexpr const char* kVaultKeyNotFound = "Local chat encryption key not found in OS Keychain (may have been retired).";
inline constexpr const char* kVaultEncryptFailed = "Failed to encrypt local chat payload.";

// The key from the cache, else from the keyring, else a new one stored there. The cache lock is held
// across the keyring calls, so concurrent callers create at most one key.
Result<VaultKey> vault_key(PrivacyState& privacy);

Result<std::string> vault_encrypt_item(PrivacyState& privacy, std::string_view text);
// Every item sealed, in order; the first failure fails the whole call. An empty list never touches the keyring.
Result<std::vector<std::string>> vault_encrypt_batch(PrivacyState& privacy, const std::vector<std::string>& items);
// Sealed items opened (or the placeholder), others unchanged. Never creates a key.
Result<std::vector<std::string>> vault_decrypt_batch(PrivacyState& privacy, const std::vector<std::string>& items);

// Heap settings for opening whole chat histories: up to 64 MiB of freed heap stays mapped for the next
// batch instead of going back to the kernel after every batch (each 4 KiB then faults in again), and
// blocks up to 32 MiB come from the heap. Called once at start-up, before other threads start.
void vault_tune_heap();

// True when the text starts with the envelope prefix (case matters).
bool vault_is_sealed(std::string_view text);
// The sealing and opening primitives under a given key (the nonce is the caller's).
std::optional<std::string> vault_seal(const VaultKey& key, std::span<const std::uint8_t, kVaultNonceLen> nonce,
                                      std::span<const std::uint8_t> plain);
// The opened text of an envelope, or nullopt when it is malformed, fails authentication or is not UTF-8.
std::optional<std::string> vault_open(const VaultKey& key, std::string_view envelope);
// The strict base64 decoder of the envelopes (padded, no white space, canonical final bits) into a
// reused buffer; false when the text breaks a rule. `allow_simd` false keeps to the portable path.
bool vault_base64_decode(std::string_view text, std::vector<std::uint8_t>& out, bool allow_simd = true);
// The envelopes' base64 encoder (standard alphabet, padded); `allow_simd` false keeps to the portable path.
std::string vault_base64_encode(std::span<const std::uint8_t> bytes, bool allow_simd = true);

}  // namespace sw
