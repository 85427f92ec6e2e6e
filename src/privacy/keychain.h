// Small secrets in the system keyring: one store is bound to one service and keeps items by name.
// Secrets are stored as lowercase hexadecimal. NotFound means the keyring answered and holds no such
// item; everything else (locked, no keyring service, refused, timed out, bad name or size) is
// Unavailable, so a caller never mistakes a locked keyring for a missing secret.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <expected>

namespace sw {

enum class KeychainError { NotFound, Unavailable };

class KeychainStore {
 public:
  virtual ~KeychainStore() = default;
  virtual std::expected<void, KeychainError> keychain_set(const std::string& item, const std::vector<std::uint8_t>& secret) = 0;
  virtual std::expected<std::vector<std::uint8_t>, KeychainError> keychain_get(const std::string& item) = 0;
  virtual std::expected<void, KeychainError> keychain_delete(const std::string& item) = 0;
  // Whether a keyring service answers at all (on Linux, a Secret Service on the session bus). Only for
  // telling the user why the keyring is unavailable; never a reason to treat a secret as absent.
  virtual bool keychain_service_answers() { return true; }
  // Asks the keyring to unlock the collection that holds (or would hold) this store's items, with the
  // keyring's own password prompt, and waits for the user's answer up to kKeychainUnlockTimeout. True
  // when it is unlocked afterwards. The only operation that may show a prompt: never call it where a
  // wait for the user would hold other work.
  virtual bool keychain_unlock() { return false; }
};

inline constexpr std::size_t kKeychainMaxSecret = 65536;
// Upper bound of one keyring operation; a keyring that does not answer in time is Unavailable.
inline constexpr std::chrono::seconds kKeychainTimeout{10};
// How long an unlock waits for the user to answer the keyring's prompt.
inline constexpr std::chrono::seconds kKeychainUnlockTimeout{300};

// The store bound to `service` in the platform keyring (the Secret Service on Linux).
std::unique_ptr<KeychainStore> make_keychain_store(std::string service);

// 1 to 256 bytes, none of NUL, line feed, carriage return, double or single quote.
bool keychain_item_name_ok(const std::string& name);

}  // namespace sw
