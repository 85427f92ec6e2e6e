// Placeholder until the Secret Service layer lands: every operation reports the keyring unavailable.
#include "privacy/keychain.h"

namespace sw {
namespace {
class UnavailableStore final : public KeychainStore {
 public:
  std::expected<void, KeychainError> keychain_set(const std::string&, const std::vector<std::uint8_t>&) override {
    return std::unexpected(KeychainError::Unavailable);
  }
  std::expected<std::vector<std::uint8_t>, KeychainError> keychain_get(const std::string&) override {
    return std::unexpected(KeychainError::Unavailable);
  }
  std::expected<void, KeychainError> keychain_delete(const std::string&) override {
    return std::unexpected(KeychainError::Unavailable);
  }
};
}  // namespace
std::unique_ptr<KeychainStore> make_keychain_store(std::string) { return std::make_unique<UnavailableStore>(); }
bool keychain_item_name_ok(const std::string&) { return false; }
}  // namespace sw
