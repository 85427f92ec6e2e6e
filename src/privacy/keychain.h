// Small secrets in the system keyring: one store is bound to one service and keeps items by name.
#pragma once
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
};

// The store bound to `service` in the platform keyring (the Secret Service on Linux).
std::unique_ptr<KeychainStore> make_keychain_store(std::string service);

bool keychain_item_name_ok(const std::string& name);

}  // namespace sw
