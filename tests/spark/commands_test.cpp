// The appliance commands through the dispatcher, with the state built by the real setup hook: argument
// refusals before anything changes, pairing, verification, unpair and delete-everything.
#include <gtest/gtest.h>

#include <fstream>

#include "app/commands.h"
#include "app/setup.h"
#include "servers/spark_appliance_host.h"
#include "spark/state.h"
#include "support/test_support.h"
#include "app/startup.h"

namespace sw {
namespace {

// Calls the Spark commands by name through test::invoke, on a fixture holding a temporary
// directory, the managed states and a loopback appliance started with kCode. The test is one
// sequence whose steps build on each other: unpaired, paired, disabled, verified, reloaded into a
// second set of states, unpaired, paired again and wiped. A refused command sets ok to false and
// puts its error sentence in value, the field that otherwise holds the JSON answer.
constexpr const char* kCode = "amber river stone cloud seven lamp";

struct SparkCommandsTest : ::testing::Test {
  Runtime runtime{2, 4};
  test::TempDir dir;
  std::shared_ptr<test::FakeAppHandle> app = std::make_shared<test::FakeAppHandle>(dir.path());
  std::shared_ptr<ManagedStates> states = std::make_shared<ManagedStates>(make_app_state(HardwareProfile{}, HardwareTier::C));
  test::SparkApplianceHost appliance{kCode};

  test::Answer call(const std::string& name, Json args = Json::object()) { return test::invoke(app, states, name, std::move(args)); }
};

TEST_F(SparkCommandsTest, CommandsEndToEnd) {
  ASSERT_TRUE(setup_app(app, *states));
  auto st = call("get_spark_status");
  ASSERT_TRUE(st.ok) << st.value;
  EXPECT_EQ(st.value["desktopFingerprint"], "NOT-INITIALIZED");
  EXPECT_EQ(st.value["config"], nullptr);

  auto unpaired = call("set_spark_enabled", {{"enabled", true}});
  ASSERT_FALSE(unpaired.ok);
  EXPECT_EQ(unpaired.value, "No Spark appliance is paired yet.");

  // The added slash must be gone from the stored address, so keeping the raw argument would fail
  // the comparison below.
  auto paired = call("pair_spark_appliance", {{"baseUrl", appliance.base_url() + "/"}, {"pairingCode", kCode}});
  ASSERT_TRUE(paired.ok) << paired.value;
  EXPECT_EQ(paired.value["config"]["baseUrl"], appliance.base_url());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "spark" / "appliance.json"));

  // Argument refusals change nothing.
  for (const Json& args : {Json::object(), Json{{"enabled", "no"}}, Json{{"enabled", false}, {"autoFallbackLocal", 1}}}) {
    auto r = call("set_spark_enabled", args);
    EXPECT_FALSE(r.ok) << args;
    // Pairing left enabled true, so a refusal that had already applied the third case's false
    // would show here.
    EXPECT_TRUE(call("get_spark_status").value["enabled"]) << args;
  }
  // Null counts as an absent flag and keeps the stored true, while the 1 above is refused.
  auto off = call("set_spark_enabled", {{"enabled", false}, {"autoFallbackLocal", nullptr}});
  ASSERT_TRUE(off.ok) << off.value;
  EXPECT_EQ(off.value["enabled"], false);
  EXPECT_EQ(off.value["autoFallbackLocal"], true);

  auto verified = call("verify_spark_appliance");
  ASSERT_TRUE(verified.ok) << verified.value;
  EXPECT_EQ(verified.value["reachable"], true);
  // Verifying works on a disabled pairing and does not switch it back on.
  EXPECT_EQ(verified.value["enabled"], false);

  // A new start reads the pairing back; reachable starts false.
  auto again = std::make_shared<ManagedStates>(make_app_state(HardwareProfile{}, HardwareTier::C));
  // The same app handle means the same directory, so the second states can load what the first
  // ones saved.
  ASSERT_TRUE(setup_app(app, *again));
  auto restarted = test::invoke(app, again, "get_spark_status");
  EXPECT_EQ(restarted.value["paired"], true);
  EXPECT_EQ(restarted.value["reachable"], false);
  EXPECT_EQ(restarted.value["desktopFingerprint"], paired.value["desktopFingerprint"]);

  auto un = call("unpair_spark_appliance");
  ASSERT_TRUE(un.ok);
  EXPECT_EQ(un.value["paired"], false);
  EXPECT_EQ(un.value["desktopFingerprint"], paired.value["desktopFingerprint"]) << "the identity outlives unpairing";

  // Without a new pairing, the paired check after the wipe would hold already.
  ASSERT_TRUE(call("pair_spark_appliance", {{"baseUrl", appliance.base_url()}, {"pairingCode", kCode}}).ok);
  auto wiped = call("delete_all_local_data");
  ASSERT_TRUE(wiped.ok) << wiped.value;
  auto after = call("get_spark_status");
  EXPECT_EQ(after.value["paired"], false);
  EXPECT_EQ(after.value["desktopFingerprint"], "NOT-INITIALIZED");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "spark"));
}

}  // namespace
}  // namespace sw
