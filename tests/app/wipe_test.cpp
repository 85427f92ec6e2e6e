/*
 * Checks a panic wipe, which stops running work but leaves files alone, and a full deletion, which
 * also removes data folders, keyring secrets and privacy switches. The fixture gives the
 * application state an in-memory keyring and a temporary data folder, and the tests fill both
 * before starting an operation. Operations are coroutines: await_task spawns them on the runtime
 * and blocks the test thread until the result arrives. The tests then inspect the shared state,
 * the files and the two fake keyrings.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>

#include "app/wipe.h"
#include "privacy/vault.h"
#include "support/test_support.h"
#include "app/startup.h"

using namespace sw;
namespace fs = std::filesystem;

namespace {

// An in-memory keyring store; on deletion it records whether the vault key cache was locked.
struct FakeKeychain : KeychainStore {
  std::map<std::string, std::vector<std::uint8_t>> items;
  // When null, as for the appliance keys, deletion skips the look at the cache lock.
  PrivacyState* privacy = nullptr;
  // Empty until a deletion is attempted with privacy set, so an empty value also proves that the
  // vault key was not touched.
  std::optional<bool> cache_locked_during_delete;

  std::expected<void, KeychainError> keychain_set(const std::string& item, const std::vector<std::uint8_t>& s) override {
    items[item] = s;
    return {};
  }
  std::expected<std::vector<std::uint8_t>, KeychainError> keychain_get(const std::string& item) override {
    auto it = items.find(item);
    if (it == items.end()) return std::unexpected(KeychainError::NotFound);
    return it->second;
  }
  // Records the state of the lock before erasing, so the flag is set even when the item is missing
  // and NotFound is returned. If try_lock succeeds nobody held the mutex, and it is given back at
  // once.
  std::expected<void, KeychainError> keychain_delete(const std::string& item) override {
    if (privacy) {
      bool free = privacy->vault_key_mu.try_lock();
      if (free) privacy->vault_key_mu.unlock();
      cache_locked_during_delete = !free;
    }
    if (!items.erase(item)) return std::unexpected(KeychainError::NotFound);
    return {};
  }
};

// Both parameters are taken by value so that they live in the coroutine frame. Sharing the promise
// keeps it alive while set_value finishes, even if the waiting thread has already returned.
Task<void> drive(Task<Result<Json>> t, std::shared_ptr<std::promise<Result<Json>>> p) { p->set_value(co_await std::move(t)); }

// Blocks without a time limit, so call it from the test thread and not from a coroutine on the
// same runtime.
Result<Json> await_task(Runtime& rt, Task<Result<Json>> t) {
  auto p = std::make_shared<std::promise<Result<Json>>>();
  auto f = p->get_future();
  rt.spawn(drive(std::move(t), p));
  return f.get();
}

void touch(const fs::path& p, const std::string& s = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << s;
}

// The order of the members matters: the data path is built from dir and the app handle from the
// data path, and members are initialised in the order declared.
struct WipeTest : ::testing::Test {
  Runtime runtime{2, 2};
  test::TempDir dir;
  fs::path data = dir.path() / "data";
  std::shared_ptr<test::FakeAppHandle> app = std::make_shared<test::FakeAppHandle>(data);
  std::shared_ptr<AppState> state = make_app_state(HardwareProfile{}, HardwareTier::C);
  // Does not own the store; the privacy state does, and this pointer is valid as long as that
  // state keeps it.
  FakeKeychain* vault_keys = nullptr;
  std::shared_ptr<FakeKeychain> appliance_keys = std::make_shared<FakeKeychain>();

  void SetUp() override {
    auto k = std::make_unique<FakeKeychain>();
    k->privacy = state->privacy.get();
    // The raw pointer has to be taken before the move below leaves k empty.
    vault_keys = k.get();
    state->privacy->keychain = std::move(k);
    state->privacy->settings_path = data / "privacy" / "settings.json";
    // Seeded so that a deletion has an appliance secret to remove and its absence afterwards means
    // something.
    appliance_keys->items[kApplianceIdentityItem] = {1, 2, 3};
  }
  DeleteOptions options() {
    DeleteOptions o;
    // A local copy for the lambda to capture; naming the member inside it would capture the
    // fixture pointer instead.
    auto keys = appliance_keys;
    o.appliance_keychain = [keys]() -> std::unique_ptr<KeychainStore> {
      // The factory must hand over a store that its caller owns, while the test needs to look at
      // the items afterwards. This wrapper can be destroyed freely because the entries live in the
      // shared store behind it.
      struct Forward : KeychainStore {
        std::shared_ptr<FakeKeychain> k;
        std::expected<void, KeychainError> keychain_set(const std::string& i, const std::vector<std::uint8_t>& s) override { return k->keychain_set(i, s); }
        std::expected<std::vector<std::uint8_t>, KeychainError> keychain_get(const std::string& i) override { return k->keychain_get(i); }
        std::expected<void, KeychainError> keychain_delete(const std::string& i) override { return k->keychain_delete(i); }
      };
      auto f = std::make_unique<Forward>();
      f->k = keys;
      return f;
    };
    // A short interval keeps the tests that wait for a transfer quick.
    o.poll = std::chrono::milliseconds(1);
    return o;
  }
  Result<Json> delete_all(DeleteOptions o) { return await_task(runtime, run_delete_all_local_data(app, state, nullptr, std::move(o))); }
};

}  // namespace

TEST_F(WipeTest, PanicWipeCancelsWorkAndKeepsEverythingOnDisk) {
  auto stream = make_flag();
  state->active_streams["r1"] = stream;
  touch(data / "models" / "m.gguf");
  state->exported_files.push_back(data / "a.md");
  auto r = await_task(runtime, run_panic_wipe_runtime(app, state));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["healthy"], false);  // nothing was loaded, so nothing is reloaded
  EXPECT_TRUE(stream->load());
  EXPECT_TRUE(state->active_streams.empty());
  EXPECT_TRUE(state->voice_download_cancel->load());
  EXPECT_FALSE(state->model_download_cancel->load());  // a model download goes on
  EXPECT_TRUE(fs::exists(data / "models" / "m.gguf"));
  EXPECT_EQ(state->exported_files.size(), 1u);
  EXPECT_FALSE(state->model_operation_lock.is_locked());
}

TEST_F(WipeTest, DeleteEverythingRemovesDataSecretsAndSwitches) {
  auto& privacy = *state->privacy;
  auto sealed = vault_encrypt_batch(privacy, {"private words"});
  ASSERT_TRUE(sealed) << sealed.error();
  // Sealing has put a key into the keyring, so the empty keyring checked after the deletion is a
  // real removal.
  ASSERT_TRUE(vault_keys->items.contains(kVaultKeyItem));

  for (auto p : {"models/m.gguf", "models/m.gguf.part", "models/whisper/tiny.bin", "catalog/catalog.json", "spark/appliance.json",
                 "privacy/settings.json"})
    touch(data / p);
  touch(data / "chat_history.db");
  touch(data / "user" / "export.md");
  state->exported_files.push_back(data / "user" / "export.md");
  // The switches, the counter, the log and the model choice are moved away from the values
  // expected at the end, so that a missed reset shows up.
  privacy.air_gap.store(true);
  privacy.screen_shield.store(true);
  privacy.chat_bytes_sent.store(99);
  privacy.audit_log.push_back(AuditLogEntry{1, "h", "p", "o"});
  state->selected_model = "some-model";
  state->model_mode = ModelMode::Fast;
  auto stream = make_flag();
  state->active_streams["r1"] = stream;

  auto r = delete_all(options());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, nullptr);
  for (auto d : {"models", "catalog", "spark", "privacy"}) EXPECT_FALSE(fs::exists(data / d)) << d;
  EXPECT_TRUE(fs::exists(data / "chat_history.db"));  // the front end empties it
  EXPECT_TRUE(fs::exists(data / "user" / "export.md"));
  EXPECT_TRUE(state->exported_files.empty());
  EXPECT_TRUE(vault_keys->items.empty());
  EXPECT_TRUE(appliance_keys->items.empty());
  EXPECT_FALSE(privacy.air_gap.load());
  EXPECT_FALSE(privacy.screen_shield.load());
  EXPECT_EQ(privacy.chat_bytes_sent.load(), 0u);
  EXPECT_TRUE(privacy.audit_log.empty());
  EXPECT_EQ(state->selected_model, std::nullopt);
  EXPECT_EQ(state->model_mode, ModelMode::Quality);
  EXPECT_TRUE(stream->load());
  EXPECT_TRUE(state->model_download_cancel->load());
  EXPECT_FALSE(state->model_operation_lock.is_locked());

  // The key went while its cache was locked; old texts no longer open, new texts get a new key.
  EXPECT_EQ(vault_keys->cache_locked_during_delete, true);
  // This must run before anything new is sealed: with no key in the keyring the whole batch fails.
  // Once a new key exists the batch succeeds, and the old text comes back as the placeholder
  // instead.
  auto before = vault_decrypt_batch(privacy, *sealed);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), kVaultKeyNotFound);
  ASSERT_TRUE(vault_encrypt_batch(privacy, {"new words"}));
  auto after = vault_decrypt_batch(privacy, *sealed);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ((*after)[0], kVaultPlaceholder);
}

// With both keyrings empty, a store asked to delete answers NotFound; the deletion must still
// report success, the second time as well.
TEST_F(WipeTest, DeleteTwiceAndWithNothingStored) {
  vault_keys->items.clear();
  appliance_keys->items.clear();
  EXPECT_TRUE(delete_all(options()));
  EXPECT_TRUE(delete_all(options()));
}

TEST_F(WipeTest, TransferStillWritingBlocksTheRemoval) {
  touch(data / "models" / "m.gguf.part");
  // Nothing in this test lowers the flag, so the wait for the transfer has to run out.
  state->model_transfer_busy->store(true);
  auto o = options();
  // Small limits at one millisecond per poll let the refusal come quickly.
  o.polls = 3;
  o.grace_polls = 2;
  auto r = delete_all(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kTransferStillWriting);
  EXPECT_TRUE(fs::exists(data / "models" / "m.gguf.part"));
  EXPECT_TRUE(vault_keys->cache_locked_during_delete == std::nullopt);  // secrets untouched
  EXPECT_TRUE(state->model_download_cancel->load());
  EXPECT_FALSE(state->model_operation_lock.is_locked());
}

TEST_F(WipeTest, ConcurrentSealingNeverUsesTheDeletedKey) {
  auto& privacy = *state->privacy;
  // Puts a key into the cache, so the deletion has to deal with a cached key as well as the stored
  // one.
  ASSERT_TRUE(vault_encrypt_batch(privacy, {"warm the cache"}));
  std::atomic<bool> stop{false};
  // Written by the sealing thread alone until it is joined and read only afterwards, so it needs
  // no lock.
  std::vector<std::string> sealed;
  std::thread sealer([&] {
    while (!stop.load()) {
      auto s = vault_encrypt_batch(privacy, {"typed during deletion"});
      if (s) sealed.push_back((*s)[0]);
    }
  });
  auto r = delete_all(options());
  stop.store(true);
  // The join comes before the first assertion after the deletion: a failed ASSERT returns from the
  // test, and destroying a thread that is still joinable ends the process.
  sealer.join();
  ASSERT_TRUE(r) << r.error();
  // Every text sealed either opens now (under the key in the keyring) or was sealed before the
  // deletion began; none is sealed under a key that is gone while the keyring holds a new one.
  ASSERT_TRUE(vault_encrypt_batch(privacy, {"after"}));
  // at() throws if the key is missing; the seal just above stores one if the deletion left none.
  auto key_now = vault_keys->items.at(kVaultKeyItem);
  auto opened = vault_decrypt_batch(privacy, sealed);
  ASSERT_TRUE(opened);
  std::size_t placeholders = 0;
  bool seen_open = false;
  // The texts are in the order they were sealed, so placeholders may only form a leading run:
  // placeholder, placeholder, readable passes, while readable, placeholder fails.
  for (std::size_t k = 0; k < sealed.size(); ++k) {
    if ((*opened)[k] == kVaultPlaceholder) {
      ++placeholders;
      EXPECT_FALSE(seen_open) << "a text sealed after a readable one no longer opens";
    } else {
      EXPECT_EQ((*opened)[k], "typed during deletion");
      seen_open = true;
    }
  }
  (void)key_now, (void)placeholders;
}
