// With no Secret Service reachable (no session bus, or a bus with nothing on it) every keychain
// operation is Unavailable, never NotFound, and the vault names the cause and points to Private Session.
#include <gtest/gtest.h>

#include "privacy/keychain.h"
#include "privacy/vault.h"

using namespace sw;

TEST(KeychainNoService, EveryOperationIsUnavailable) {
  auto store = make_keychain_store("com.tavimoor.desktop.test");
  EXPECT_EQ(store->keychain_get("item").error(), KeychainError::Unavailable);
  EXPECT_EQ(store->keychain_set("item", {1, 2, 3}).error(), KeychainError::Unavailable);
  EXPECT_EQ(store->keychain_delete("item").error(), KeychainError::Unavailable);
}

TEST(KeychainNoService, VaultNeverCreatesAKeyAndSaysSo) {
  PrivacyState privacy;
  privacy.keychain = make_keychain_store(kVaultKeychainService);
  EXPECT_FALSE(privacy.keychain->keychain_service_answers());
  EXPECT_EQ(vault_encrypt_batch(privacy, {"hello"}).error(), kVaultNoKeyringService);
  EXPECT_EQ(vault_decrypt_batch(privacy, {"plain", "enc:v1:AAAA"}).error(), kVaultNoKeyringService);
  EXPECT_EQ(vault_decrypt_batch(privacy, {"plain", "ENC:V1:x"}).value(), (std::vector<std::string>{"plain", "ENC:V1:x"}));
  EXPECT_FALSE(privacy.vault_key_cache.has_value());
}
