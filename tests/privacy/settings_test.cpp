// The privacy settings file and the two switch commands.
#include <gtest/gtest.h>

#include "privacy_fixture.h"

using namespace sw;

namespace {
struct SettingsTest : ::testing::Test, test::PrivacyFixture {
  void SetUp() override { ASSERT_TRUE(setup_app(app, *states)); }
};
}  // namespace

TEST_F(SettingsTest, EachChangeWritesTheExactFileWithMode0600AndNoTemporaryFile) {
  auto a = call("set_air_gap_mode", {{"enabled", true}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(read_settings(), "{\n  \"airGap\": true,\n  \"screenShield\": false\n}");
  struct stat st{};
  ASSERT_EQ(::stat(settings().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(privacy_dir_names(), std::vector<std::string>{"settings.json"});

  app->can_protect = true;
  ASSERT_TRUE(call("set_screen_shield", {{"enabled", true}}).ok);
  EXPECT_EQ(read_settings(), "{\n  \"airGap\": true,\n  \"screenShield\": true\n}");
  EXPECT_EQ(privacy_dir_names(), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsTest, TemporaryNameCarriesAVersion4Uuid) {
  auto a = privacy_settings_tmp_path(settings()), b = privacy_settings_tmp_path(settings());
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), settings().parent_path());
  const std::string name = a.filename();
  ASSERT_EQ(name.size(), std::string("settings.json.").size() + 32 + 4) << name;
  ASSERT_TRUE(name.starts_with("settings.json.") && name.ends_with(".tmp")) << name;
  const std::string hex = name.substr(14, 32);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
  EXPECT_EQ(hex[12], '4') << name;                                        // version 4
  EXPECT_NE(std::string("89ab").find(hex[16]), std::string::npos) << name;  // RFC 4122 variant
}

// A change that cannot be saved is reported and not left in force, except Air-Gap Mode on, which holds
// at once and says that it will not survive a restart; the old file stays and no temporary file is left.
TEST_F(SettingsTest, FailedWriteIsReportedAndOnlyAirGapOnHolds) {
  ASSERT_TRUE(call("set_air_gap_mode", {{"enabled", false}}).ok);
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::string error_end;
  } rows[] = {
      // rename(2) over a directory fails after the temporary file was written
      {"rename fails", [&] {
         std::filesystem::remove(settings());
         std::filesystem::create_directories(settings() / "kept");
       }, "(os error 21)"},
      // the settings directory cannot exist because a file sits in its place
      {"directory blocked", [&] {
         std::filesystem::remove_all(settings().parent_path());
         std::ofstream(settings().parent_path()) << "x";
       }, "(os error 20)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    r.arrange();
    auto save_error = [&](const test::Answer& a) {
      EXPECT_FALSE(a.ok);
      std::string msg = a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
      EXPECT_TRUE(msg.starts_with("Failed to save privacy settings: ")) << msg;
      EXPECT_TRUE(msg.ends_with(r.error_end)) << msg;
    };
    app->can_protect = true;
    save_error(call("set_screen_shield", {{"enabled", true}}));
    EXPECT_FALSE(privacy().screen_shield.load());
    EXPECT_EQ(app->protection_calls.back(), false);  // the window was put back as it was

    states->app()->model_download_cancel->store(false);
    states->app()->voice_download_cancel->store(false);
    auto on = call("set_air_gap_mode", {{"enabled", true}});
    ASSERT_TRUE(on.ok) << on.value;
    EXPECT_EQ(on.value["airGapEnabled"], true);
    const std::string problem = on.value.value("settingsProblem", "");
    EXPECT_TRUE(problem.starts_with("Air-Gap Mode is on for this session, but saving it failed (Failed to save privacy settings: "))
        << problem;
    EXPECT_TRUE(problem.ends_with(r.error_end + "), so it will not survive a restart.")) << problem;
    EXPECT_TRUE(privacy().air_gap.load());
    EXPECT_TRUE(states->app()->model_download_cancel->load());
    EXPECT_TRUE(states->app()->voice_download_cancel->load());
    // Off needs the file: a failed write keeps the mode on.
    save_error(call("set_air_gap_mode", {{"enabled", false}}));
    EXPECT_TRUE(privacy().air_gap.load());
    auto status = call("get_privacy_status");
    EXPECT_EQ(status.value["airGapEnabled"], true);
    EXPECT_EQ(status.value["screenShieldEnabled"], false);
    privacy().air_gap.store(false);
  }
  // The rename case: the target and its content are untouched and nothing else is in the directory.
  std::filesystem::remove(settings().parent_path());
  std::filesystem::create_directories(settings() / "kept");
  ASSERT_TRUE(call("set_air_gap_mode", {{"enabled", true}}).ok);
  EXPECT_EQ(privacy_dir_names(), std::vector<std::string>{"settings.json"});
  EXPECT_TRUE(std::filesystem::is_directory(settings() / "kept"));
}

TEST_F(SettingsTest, ScreenShieldRefusedByTheWindowSystemChangesNothing) {
  ASSERT_TRUE(call("set_air_gap_mode", {{"enabled", true}}).ok);
  const std::string before = read_settings();
  auto a = call("set_screen_shield", {{"enabled", true}});
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value, std::string("Failed to update OS screen-share privacy shield: ") + kNoContentProtectionOnLinux);
  EXPECT_FALSE(privacy().screen_shield.load());
  EXPECT_EQ(read_settings(), before);

  // Turning it off is always accepted and saved, also when the window system refuses every request
  // (as the Linux shell does) and the setting came on from an older settings file.
  write_settings("{\n  \"airGap\": true,\n  \"screenShield\": true\n}");
  ASSERT_TRUE(setup_app(app, *states));
  ASSERT_TRUE(privacy().screen_shield.load());
  auto off = call("set_screen_shield", {{"enabled", false}});
  ASSERT_TRUE(off.ok) << off.value;
  EXPECT_EQ(off.value["screenShieldEnabled"], false);
  EXPECT_FALSE(privacy().screen_shield.load());
  EXPECT_EQ(read_settings(), "{\n  \"airGap\": true,\n  \"screenShield\": false\n}");
}

TEST_F(SettingsTest, ScreenShieldWithoutTheWindowIsStoredForTheNextStart) {
  app->window = false;
  auto a = call("set_screen_shield", {{"enabled", true}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value["screenShieldEnabled"], true);
  EXPECT_TRUE(app->protection_calls.empty());
  EXPECT_EQ(read_settings(), "{\n  \"airGap\": false,\n  \"screenShield\": true\n}");
}

TEST(SettingsBeforeSetup, SwitchChangesOnlyInMemory) {
  test::PrivacyFixture f;
  auto a = f.call("set_air_gap_mode", {{"enabled", true}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_TRUE(f.privacy().air_gap.load());
  EXPECT_FALSE(std::filesystem::exists(f.settings().parent_path()));
}

TEST_F(SettingsTest, StatusKeysInOrder) {
  auto a = call("get_privacy_status");
  ASSERT_TRUE(a.ok) << a.value;
  std::vector<std::string> keys;
  for (auto it = a.value.begin(); it != a.value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"dbEncryptionActive", "dbEncryptionScheme", "secureDeleteEnabled", "screenShieldEnabled",
                                            "airGapEnabled", "processHardeningActive", "chatBytesSent", "modelSha256Verified",
                                            "activeRamMb", "auditLog", "keyringState"}));
  EXPECT_EQ(a.value["dbEncryptionActive"], true);  // the real keyring holds (now) a vault key
  EXPECT_EQ(a.value["keyringState"], "ready");
  EXPECT_EQ(a.value["dbEncryptionScheme"], "AES-256-GCM (Linux Secret Service keyring)");
  EXPECT_EQ(a.value["secureDeleteEnabled"], true);
  EXPECT_EQ(a.value["processHardeningActive"], true);
  EXPECT_EQ(a.value["modelSha256Verified"], false);
  EXPECT_GT(a.value["activeRamMb"].get<std::uint64_t>(), 0u);
}
