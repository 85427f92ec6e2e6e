// The keychain store against a real gnome-keyring-daemon (see with-keyring.sh).
#include <gtest/gtest.h>

#include "keyring_helpers.h"
#include "privacy/keychain.h"
#include "privacy/vault.h"

using namespace sw;
using Bytes = std::vector<std::uint8_t>;

namespace {
constexpr const char* kService = "com.tavimoor.desktop.test";

struct KeychainTest : ::testing::Test {
  std::unique_ptr<KeychainStore> store = make_keychain_store(kService);
};
}  // namespace

TEST_F(KeychainTest, SetGetReplaceDelete) {
  ASSERT_TRUE(store->keychain_set("item", {0x01, 0xAB, 0xFF}));
  EXPECT_EQ(test::raw_lookup(kService, "item"), "01abff");  // stored as lowercase hexadecimal
  EXPECT_EQ(store->keychain_get("item").value(), (Bytes{0x01, 0xAB, 0xFF}));

  ASSERT_TRUE(store->keychain_set("item", {0x42}));
  EXPECT_EQ(store->keychain_get("item").value(), Bytes{0x42});
  EXPECT_EQ(test::raw_count(kService, "item"), 1);

  // Same item name under another service is another item.
  auto other = make_keychain_store("com.tavimoor.desktop.other");
  EXPECT_EQ(other->keychain_get("item").error(), KeychainError::NotFound);

  ASSERT_TRUE(store->keychain_delete("item"));
  EXPECT_EQ(store->keychain_get("item").error(), KeychainError::NotFound);
  EXPECT_EQ(store->keychain_delete("item").error(), KeychainError::NotFound);
}

TEST_F(KeychainTest, NamesAndSizesAreCheckedBeforeTheKeyring) {
  struct Row {
    std::string name;
    std::size_t size;
    bool ok;
  } rows[] = {
      {"a", 1, true},
      {std::string(256, 'n'), 65536, true},
      {"a", 0, false},
      {"a", 65537, false},
      {"", 1, false},
      {std::string(257, 'n'), 1, false},
      {"it's", 1, false},
      {"say \"x\"", 1, false},
      {"line\nfeed", 1, false},
      {"carriage\rreturn", 1, false},
      {std::string("nul\0byte", 8), 1, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name.substr(0, 20) + " / " + std::to_string(r.size));
    Bytes secret(r.size, 0x5A);
    auto set = store->keychain_set(r.name, secret);
    EXPECT_EQ(set.has_value(), r.ok);
    if (r.ok) {
      EXPECT_EQ(store->keychain_get(r.name).value(), secret);
      EXPECT_TRUE(store->keychain_delete(r.name));
    } else {
      EXPECT_EQ(set.error(), KeychainError::Unavailable);
      if (!keychain_item_name_ok(r.name)) {
        EXPECT_EQ(store->keychain_get(r.name).error(), KeychainError::Unavailable);
        EXPECT_EQ(store->keychain_delete(r.name).error(), KeychainError::Unavailable);
      } else {
        EXPECT_EQ(store->keychain_get(r.name).error(), KeychainError::NotFound);  // nothing was written
      }
    }
  }
}

TEST_F(KeychainTest, StoredTextThatIsNotHexReadsAsAnEmptySecret) {
  struct Row {
    const char* stored;
    Bytes expected;
  } rows[] = {{"ABCD\n", {0xAB, 0xCD}}, {"  0aff \t", {0x0A, 0xFF}}, {"abc", {}}, {"zz", {}}, {"ab cd", {}}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.stored);
    ASSERT_TRUE(test::raw_store(kService, "planted", r.stored));
    EXPECT_EQ(store->keychain_get("planted").value(), r.expected);
  }
}

// A locked collection is never reported as "not found": a caller would otherwise replace a real secret.
TEST_F(KeychainTest, LockedCollectionIsUnavailable) {
  ASSERT_TRUE(store->keychain_set("kept", {1, 2, 3}));
  ASSERT_TRUE(test::lock_default_collection());
  EXPECT_EQ(store->keychain_get("kept").error(), KeychainError::Unavailable);
  EXPECT_EQ(store->keychain_get("missing").error(), KeychainError::Unavailable);
  EXPECT_EQ(store->keychain_set("kept", {9}).error(), KeychainError::Unavailable);
  EXPECT_EQ(store->keychain_set("missing", {9}).error(), KeychainError::Unavailable);
  EXPECT_EQ(store->keychain_delete("kept").error(), KeychainError::Unavailable);
  EXPECT_EQ(store->keychain_delete("missing").error(), KeychainError::Unavailable);
  EXPECT_EQ(test::raw_count(kService, "kept"), 1);
  EXPECT_EQ(test::raw_count(kService, "missing"), 0);
}

// Only the collection that holds (or would hold) the item counts: a locked collection of someone else's
// neither hides a missing item nor blocks creating ours in the default collection.
TEST_F(KeychainTest, LockedUnrelatedCollectionDoesNotBlockOurItem) {
  ASSERT_TRUE(test::lock_default_collection());          // the login collection, now locked
  ASSERT_TRUE(test::make_session_collection_default());  // new items go to the unlocked session collection
  EXPECT_EQ(store->keychain_get("ours").error(), KeychainError::NotFound);
  EXPECT_EQ(store->keychain_delete("ours").error(), KeychainError::NotFound);
  ASSERT_TRUE(store->keychain_set("ours", {7, 8}));
  EXPECT_EQ(store->keychain_get("ours").value(), (Bytes{7, 8}));
  EXPECT_TRUE(store->keychain_service_answers());
  ASSERT_TRUE(store->keychain_delete("ours"));

  // The vault creates its key there and seals with it.
  PrivacyState privacy;
  privacy.keychain = make_keychain_store(kVaultKeychainService);
  auto sealed = vault_encrypt_batch(privacy, {"hello"});
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(test::raw_count(kVaultKeychainService, kVaultKeyItem), 1);
}
