// The setup hook restoring the privacy switches from the settings file of a real application-data
// directory. A file that is there but cannot be trusted keeps Air-Gap Mode on and says why.
#include <gtest/gtest.h>

#include "privacy_fixture.h"

using namespace sw;

TEST(SetupHook, RestoresSwitchesFromTheSettingsFile) {
  struct Row {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    // Each row with problem set expects Air-Gap Mode on and the shield off, so no value of a
    // rejected file is used. The row "duplicate key" says airGap false twice and still ends with
    // Air-Gap Mode on.
    bool air_gap, shield, problem;
  } rows[] = {
      {"no file", std::nullopt, false, false, false},
      {"only screenShield", R"({"screenShield": true})", false, true, false},
      {"only airGap", "{\"airGap\": true}\n", true, false, false},
      {"extra key of any value", R"({"airGap": true, "theme": {"a": [1, {"airGap": 5}]}})", true, false, false},
      {"unknown key twice", R"({"x": 1, "x": 2, "screenShield": true})", false, true, false},
      {"array form", " [true, false] ", true, false, false},
      {"written form", "{\n  \"airGap\": false,\n  \"screenShield\": true\n}", false, true, false},
      {"duplicate key", R"({"airGap": false, "airGap": false})", true, false, true},
      {"airGap a string", R"({"airGap": "true"})", true, false, true},
      {"screenShield null", R"({"screenShield": null})", true, false, true},
      {"array too long", "[false, false, false]", true, false, true},
      {"array of numbers", "[0, 1]", true, false, true},
      {"not an object", "true", true, false, true},
      {"trailing letter", R"({"airGap": false}x)", true, false, true},
      {"empty", "", true, false, true},
      {"truncated", R"({"airGap": fal)", true, false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new fixture for each row keeps the switches, the file and the recorded calls of one row
    // out of the next.
    test::PrivacyFixture f;
    // "no file" writes nothing while "empty" writes a file of zero bytes, and the two expect
    // opposite results: a missing file leaves both switches off, an empty one is a problem.
    if (r.file) f.write_settings(*r.file);
    ASSERT_TRUE(setup_app(f.app, *f.states));
    EXPECT_EQ(f.privacy().air_gap.load(), r.air_gap);
    EXPECT_EQ(f.privacy().screen_shield.load(), r.shield);
    // The path is remembered even when no file exists.
    EXPECT_EQ(f.privacy().settings_path, f.settings());
    // The shield is applied to window "main" at once; the platform's refusal is ignored.
    EXPECT_EQ(f.app->protection_calls, r.shield ? std::vector<bool>{true} : std::vector<bool>{});
    auto status = f.call("get_privacy_status");
    EXPECT_EQ(status.value.contains("settingsProblem"), r.problem) << status.value.dump();
    if (r.file) {
      EXPECT_EQ(f.read_settings(), *r.file);  // the hook never rewrites the file
    }
  }
}

TEST(SetupHook, UnreadableFileKeepsAirGapOnUntilTheUserSavesNewSettings) {
  test::PrivacyFixture f;
  // A directory at the settings path makes the read fail with error 21, whose text the status
  // message below must carry.
  std::filesystem::create_directories(f.settings());  // exists, cannot be read as a file
  ASSERT_TRUE(setup_app(f.app, *f.states));
  EXPECT_TRUE(f.privacy().air_gap.load());
  auto status = f.call("get_privacy_status");
  EXPECT_EQ(status.value["airGapEnabled"], true);
  EXPECT_EQ(status.value["settingsProblem"],
            "The privacy settings file could not be read (Is a directory (os error 21)), so Air-Gap Mode was kept on. "
            "Set Air-Gap Mode in Privacy Shield to save new settings.");

  // The directory has to go first, or the command could not write a regular file under the same
  // name.
  std::filesystem::remove(f.settings());
  auto off = f.call("set_air_gap_mode", {{"enabled", false}});
  ASSERT_TRUE(off.ok) << off.value;
  EXPECT_EQ(off.value["airGapEnabled"], false);
  // A successful save ends the problem state, so the reason disappears from the answer at once.
  EXPECT_FALSE(off.value.contains("settingsProblem"));
  // The command sent only the air-gap value, yet the file holds both switches: the shield is
  // written with its current value, false.
  EXPECT_EQ(f.read_settings(), "{\n  \"airGap\": false,\n  \"screenShield\": false\n}");
}

TEST(SetupHook, UnresolvableDataDirectoryStopsStartUp) {
  test::PrivacyFixture f;
  f.app->data_dir_error = "no home directory";
  auto r = setup_app(f.app, *f.states);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to resolve app data dir: no home directory");
  // Start-up stops before a path is stored.
  EXPECT_FALSE(f.privacy().settings_path.has_value());
}
