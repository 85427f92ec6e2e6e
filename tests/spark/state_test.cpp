// Desktop identity in the real keyring (private session), the pairing file, the status and the three
// local commands.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "../privacy/keyring_helpers.h"
#include "spark/identity.h"
#include "spark/state.h"
#include "support/test_support.h"
#include "util/hex.h"

namespace sw {
namespace {

namespace fs = std::filesystem;

// Tests the state behind the Spark settings in three places that must agree: the identity seed in
// the keyring, the pairing file in a temporary directory and the SparkState in memory. make()
// builds a new state from the first two, so calling it again stands for a restart of the program.
// The tests write files or keyring items by hand, build a state, run a command and then read both
// the state and the stored data. The keyring item is outside the temporary directory and has to be
// cleared separately, which is what this helper does.
void clear_identity_item() {
  GError* err = nullptr;
  // The attribute list is variadic and must end with nullptr. An error is freed and otherwise
  // ignored, since the helper only prepares or disturbs the keyring.
  secret_password_clear_sync(test::item_schema(), nullptr, &err, "service", kSparkKeychainService, "account",
                             kSparkIdentityItem, nullptr);
  if (err) g_error_free(err);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The stream is a temporary that is flushed and closed at the end of its statement, so the text
// can be read back by the next call.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Sets all 13 values of the stored form, so comparing a reloaded config with this one covers every
// stored field.
PairedSparkConfig sample_config() {
  PairedSparkConfig c;
  c.base_url = "http://10.0.0.42:9443";
  c.appliance_name = "Lab Spark";
  c.node_count = 2;
  c.runner_ed25519_pub_b64 = "O2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik=";
  c.runner_x25519_pub_b64 = "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=";
  c.fingerprint = "ABCD-EF01-2345-6789";
  c.model_id = "qwen";
  c.model_name = "Qwen";
  c.model_sha256 = "ab12";
  c.sha256_verified = true;
  c.zero_retention = true;
  c.enabled = true;
  c.auto_fallback_local = true;
  return c;
}

// A keychain that cannot be used at all.
struct BrokenKeychain : KeychainStore {
  // Counts write attempts, so a test can tell a creation that gave up after reading from one that
  // tried to write and failed.
  int sets = 0;
  std::expected<void, KeychainError> keychain_set(const std::string&, const std::vector<std::uint8_t>&) override {
    ++sets;
    return std::unexpected(KeychainError::Unavailable);
  }
  std::expected<std::vector<std::uint8_t>, KeychainError> keychain_get(const std::string&) override {
    return std::unexpected(KeychainError::Unavailable);
  }
  std::expected<void, KeychainError> keychain_delete(const std::string&) override { return std::unexpected(KeychainError::Unavailable); }
};

class SparkStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An identity left by an earlier test would otherwise be loaded here, and the NOT-INITIALIZED
    // checks would fail.
    clear_identity_item();
  }
  // Without a store of its own, the state uses the real keyring. Each call reads the same path, so
  // a state made after a file was written sees it, while one made earlier does not.
  std::shared_ptr<SparkState> make(std::unique_ptr<KeychainStore> store = nullptr) {
    auto client = build_spark_http_client();
    EXPECT_TRUE(client);
    if (!store) store = make_keychain_store(kSparkKeychainService);
    return build_spark_state(path(), std::move(store), std::move(*client));
  }
  fs::path path() const { return dir.path() / "spark" / "appliance.json"; }
  test::TempDir dir;
};

TEST_F(SparkStateTest, IdentityIsCreatedOnlyByPairingAndOutlivesUnpair) {
  auto s = make();
  EXPECT_FALSE(load_desktop_identity(*s));
  EXPECT_EQ(spark_status(*s).desktop_fingerprint, "NOT-INITIALIZED");
  EXPECT_FALSE(test::raw_lookup(kSparkKeychainService, kSparkIdentityItem)) << "loading creates nothing";

  auto created = load_or_create_desktop_identity(*s);
  ASSERT_TRUE(created) << created.error();
  auto stored = test::raw_lookup(kSparkKeychainService, kSparkIdentityItem);
  ASSERT_TRUE(stored);
  // The item holds the private seed as hex text, two digits a byte, and not the public key.
  EXPECT_EQ(*stored, to_hex(created->seed.bytes));

  // A second state reads the same identity from the keyring; the first answers from its cache.
  auto other = make();
  auto loaded = load_desktop_identity(*other);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->public_key, created->public_key);
  // With the item gone, an answer from s can only come from the seed it keeps in memory.
  clear_identity_item();
  auto cached = load_desktop_identity(*s);
  ASSERT_TRUE(cached) << "the cache answers without the keyring";
  EXPECT_EQ(cached->public_key, created->public_key);

  auto status = unpair_spark(*s);
  EXPECT_EQ(status.desktop_fingerprint, key_fingerprint(created->public_key));
  EXPECT_NE(status.desktop_fingerprint, "NOT-INITIALIZED");
}

TEST_F(SparkStateTest, BadStoredValuesAreNeverUsedAndPairingReplacesThem) {
  // The first two values are proper hex but one byte short and one byte long of the 64 digits
  // expected; the third fails on its characters too.
  for (std::string bad : {std::string(62, 'a'), std::string(66, 'b'), std::string("not hexadecimal at all")}) {
    ASSERT_TRUE(test::raw_store(kSparkKeychainService, kSparkIdentityItem, bad));
    auto s = make();
    EXPECT_FALSE(load_desktop_identity(*s)) << bad;
    auto created = load_or_create_desktop_identity(*s);
    ASSERT_TRUE(created) << created.error();
    auto stored = test::raw_lookup(kSparkKeychainService, kSparkIdentityItem);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 64u);
    EXPECT_NE(*stored, bad);
  }
}

TEST_F(SparkStateTest, UnusableKeychainRefusesToCreate) {
  auto broken = std::make_unique<BrokenKeychain>();
  // Ownership moves into the state on the next line; this pointer stays usable because s lives to
  // the end of the test.
  auto* raw = broken.get();
  auto s = make(std::move(broken));
  auto r = load_or_create_desktop_identity(*s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "OS Keychain / Credential Manager is unavailable for Spark identity.");
  // An unavailable keychain is not taken for an empty one: creation stops at the failed read and
  // never tries to store a new seed.
  EXPECT_EQ(raw->sets, 0);
  EXPECT_EQ(spark_status(*s).desktop_fingerprint, "NOT-INITIALIZED");
}

TEST(KeyFingerprint, KnownValueAndShape) {
  std::array<std::uint8_t, 32> zero{};
  EXPECT_EQ(key_fingerprint(zero), "6668-7AAD-F862-BD77");
  std::array<std::uint8_t, 32> k{};
  // The largest value is 31 * 7 = 217, which fits in a byte, so the cast loses nothing and all 32
  // bytes differ.
  for (int i = 0; i < 32; ++i) k[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7);
  auto f = key_fingerprint(k);
  EXPECT_TRUE(std::regex_match(f, std::regex("[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}"))) << f;
}

TEST_F(SparkStateTest, NoFileMeansNotPaired) {
  auto st = spark_status(*make());
  EXPECT_FALSE(st.paired);
  EXPECT_FALSE(st.enabled);
  EXPECT_TRUE(st.auto_fallback_local);
  EXPECT_FALSE(st.reachable);
  EXPECT_FALSE(st.config);
  auto j = to_json(st);
  // Comparing the whole text fixes the order of the keys and shows that absent optionals are
  // written as null, not left out.
  EXPECT_EQ(j.dump(), R"({"paired":false,"enabled":false,"autoFallbackLocal":true,"reachable":false,)"
                      R"("desktopFingerprint":"NOT-INITIALIZED","config":null,"lastError":null})");
}

TEST_F(SparkStateTest, StoredFilesThatGiveNoPairingStayOnDisk) {
  auto full = to_json(sample_config());
  auto missing = full;
  missing.erase("autoFallbackLocal");
  std::string repeated = full.dump();
  // Position 1 is just after the opening brace, so the text holds "enabled" twice. It is edited as
  // text because a Json object keeps one value per key.
  repeated.insert(1, R"("enabled":false,)");
  auto bad_url = full;
  bad_url["baseUrl"] = "http://203.0.113.7";
  auto bad_type = full;
  bad_type["nodeCount"] = "2";
  // The remaining cases are a public address over plain HTTP, a number given as a string, empty
  // and blank files, text after the object, and an array with 3 values instead of 13.
  for (const std::string& text : {missing.dump(2), repeated, bad_url.dump(2), bad_type.dump(), std::string(""),
                                  std::string("   \n"), full.dump() + " x", std::string("[1,2,3]")}) {
    write_file(path(), text);
    EXPECT_FALSE(spark_status(*make()).paired) << text;
    EXPECT_EQ(read_file(path()), text);
  }
}

TEST_F(SparkStateTest, StoredFileIsReadWithItsAddressInNormalForm) {
  auto j = to_json(sample_config());
  j["baseUrl"] = " 10.0.0.42:9443/ ";
  j["somethingElse"] = {1, 2};
  // White space after the object is accepted, unlike the " x" refused above, and the unknown key
  // is ignored.
  write_file(path(), j.dump(2) + "\r\n\t ");
  auto st = spark_status(*make());
  ASSERT_TRUE(st.paired);
  EXPECT_EQ(st.config->base_url, "http://10.0.0.42:9443");
  EXPECT_FALSE(st.reachable);
  EXPECT_NE(read_file(path()).find(" 10.0.0.42:9443/ "), std::string::npos) << "the file is not rewritten";

  // The array form of the 13 values.
  Json arr = Json::array();
  auto fields = to_json(sample_config());
  // An array has no names, so each value counts by its position; the loop keeps the order in which
  // to_json lists the fields.
  for (auto& [k, v] : fields.items()) arr.push_back(v);
  write_file(path(), arr.dump());
  EXPECT_EQ(spark_status(*make()).config, sample_config());
}

TEST_F(SparkStateTest, SaveWritesThePrettyOwnerOnlyFile) {
  ASSERT_TRUE(save_paired_spark_config(path(), sample_config()));
  auto text = read_file(path());
  EXPECT_TRUE(text.starts_with("{\n  \"baseUrl\": \"http://10.0.0.42:9443\",\n  \"applianceName\": \"Lab Spark\",\n"));
  EXPECT_TRUE(text.ends_with("  \"autoFallbackLocal\": true\n}"));
  struct stat st{};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // st_mode also carries the file type, so the mask keeps just the permission bits for the
  // comparison.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(parse_paired_config(text), sample_config());
  auto tmp = spark_config_tmp_path(path()).filename().string();
  // 12 digits, a fixed 4 and 19 more make 32, the shape of a version 4 UUID without its dashes.
  EXPECT_TRUE(std::regex_match(tmp, std::regex("appliance\\.json\\.[0-9a-f]{12}4[0-9a-f]{19}\\.tmp"))) << tmp;
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(path().parent_path())) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left";
}

TEST_F(SparkStateTest, SetEnabledSavesOrChangesNothing) {
  auto s = make();
  auto unpaired = set_spark_enabled(*s, true, std::nullopt);
  ASSERT_FALSE(unpaired);
  EXPECT_EQ(unpaired.error(), "No Spark appliance is paired yet.");
  EXPECT_FALSE(fs::exists(path()));

  ASSERT_TRUE(save_paired_spark_config(path(), sample_config()));
  // The first state was built before the file existed and holds no pairing, so a new one is needed
  // to load it.
  s = make();
  auto off = set_spark_enabled(*s, false, std::nullopt);
  ASSERT_TRUE(off) << off.error();
  EXPECT_FALSE(off->enabled);
  EXPECT_TRUE(off->auto_fallback_local) << "an absent fallback flag keeps the stored one";
  auto both = set_spark_enabled(*s, true, false);
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->enabled);
  EXPECT_FALSE(both->auto_fallback_local);
  EXPECT_EQ(parse_paired_config(read_file(path()))->auto_fallback_local, false) << "the file matches memory";

  // A save that fails leaves memory (and the old file) as they were.
  auto before = read_file(path());
  // A plain file in the place of the parent directory makes creating that directory fail whatever
  // rights the test runs with.
  write_file(dir.path() / "blocker", "a file where the directory should be");
  s->config_path = dir.path() / "blocker" / "appliance.json";
  auto failed = set_spark_enabled(*s, false, true);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed creating Spark config dir: ")) << failed.error();
  auto now = spark_status(*s);
  // The failed call asked for the opposite of both flags, so a change to memory ahead of the save
  // would show in either one.
  EXPECT_TRUE(now.enabled);
  EXPECT_FALSE(now.auto_fallback_local);
  EXPECT_EQ(read_file(path()), before);
}

TEST_F(SparkStateTest, UnpairForgetsThePairingAndCountsAGeneration) {
  ASSERT_TRUE(save_paired_spark_config(path(), sample_config()));
  auto s = make();
  // These values are set by hand so that clearing them is visible; a newly loaded state is not
  // reachable anyway.
  s->reachable = true;
  s->last_error = "old";
  s->last_attestation_at = std::chrono::steady_clock::now();
  auto st = unpair_spark(*s);
  EXPECT_FALSE(st.paired);
  EXPECT_FALSE(st.reachable);
  EXPECT_FALSE(st.last_error);
  EXPECT_FALSE(s->last_attestation_at);
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_EQ(s->pairing_generation.load(), 1u);
  (void)unpair_spark(*s);
  // A first handshake runs while nothing is paired, so an unpair at that moment has no pairing to
  // remove and must still move the count.
  EXPECT_EQ(s->pairing_generation.load(), 2u) << "unpairing while unpaired still counts";
}

TEST_F(SparkStateTest, ForgettingTheIdentityRemovesSeedAndItem) {
  ASSERT_TRUE(save_paired_spark_config(path(), sample_config()));
  auto s = make();
  ASSERT_TRUE(load_or_create_desktop_identity(*s));
  forget_spark_identity(*s);
  // Forgetting goes further than unpairing: the seed in memory and the keyring item both have to
  // go, since either one alone could bring the old fingerprint back.
  EXPECT_FALSE(s->identity_seed);
  EXPECT_FALSE(s->config);
  EXPECT_FALSE(test::raw_lookup(kSparkKeychainService, kSparkIdentityItem));
  EXPECT_EQ(spark_status(*s).desktop_fingerprint, "NOT-INITIALIZED");
}

}  // namespace
}  // namespace sw
