// The engine and the chat stream over the real bridge, the real integrity check and the tiny
// fixture models: loads, the scripted answer streamed as events, and a refused tampered file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <future>

#include "app/commands.h"
#include "catalog/integrity.h"
#include "catalog/plans.h"
#include "chat/chat_stream.h"
#include "engine/engine_load.h"
#include "engine/engine_plan.h"
#include "fixture_engine.h"
#include "gguf_fixtures.h"
#include "support/test_support.h"
#include "app/startup.h"

namespace sw {
namespace {

namespace fs = std::filesystem;
using fixtures::Fixture;

const std::string kVisibleAnswer = "Hello, w\xC3\xB6rld! The end.";

struct FixtureTest : ::testing::Test {
  Runtime runtime{2, 4};
  test::TempDir dir;
  std::shared_ptr<test::FakeAppHandle> app = std::make_shared<test::FakeAppHandle>(dir.path());
  std::shared_ptr<AppState> state = make_app_state(HardwareProfile{.physical_cpu_cores = 2}, HardwareTier::C);
  std::shared_ptr<ManagedStates> states = std::make_shared<ManagedStates>(state);

  static fs::path fixture(Fixture f) { return test::shared_fixture(f); }
  static LoadTarget chat_target(std::string id = "fixture-chat") { return test::fixture_chat_target(std::move(id), HardwareTier::C); }
  Result<EngineStatus> ensure(LoadTarget t) { return test::load_to_end(runtime, *state, std::move(t), std::chrono::seconds(60)); }
  std::vector<Json> events_of(const std::string& id) const { return test::chat_stream_events(*app, id); }
};

TEST_F(FixtureTest, LoadsThroughTheBridgeOnceAndRefusesATamperedFile) {
  auto s = ensure(chat_target());
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->running);
  EXPECT_TRUE(s->verified_sha256);
  EXPECT_FALSE(s->vision_ready);
  ASSERT_TRUE(ensure(chat_target()));  // unchanged: no second load
  // A copy changed on disk no longer has its digest.
  auto copy = dir.path() / "tampered.gguf";
  fs::copy_file(fixture(Fixture::Chat), copy);
  { std::ofstream(copy, std::ios::app | std::ios::binary) << "x"; }
  auto t = chat_target("tampered");
  t.primary_path = copy;
  auto r = ensure(t);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Model integrity check failed for tampered.gguf: expected SHA-256 ")) << r.error();
  EXPECT_TRUE(r.error().ends_with(". Refusing to load tampered model.")) << r.error();
  auto after = engine_status_snapshot(state->engine);
  EXPECT_FALSE(after.running);
  EXPECT_EQ(after.last_error, r.error());
}

TEST_F(FixtureTest, ChatStreamsTheScriptedAnswerAtEveryLevel) {
  ASSERT_TRUE(ensure(chat_target()));
  for (std::string level : {"off", "low", "medium", "high"}) {
    std::string id = "chat-" + level;
    Json req = {{"requestId", id}, {"thinkingLevel", level}, {"messages", {{{"role", "user"}, {"content", "Hi"}}}}};
    auto a = test::invoke(app, states, "chat_stream", Json{{"request", req}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    std::string text;
    int thinking = 0, terminal = 0;
    for (auto& e : events_of(id)) {
      EXPECT_EQ(e["backend"], "local");
      if (e["kind"] == "delta") text += e["text"].get<std::string>();
      thinking += e["kind"] == "thinking";
      terminal += e["kind"] == "done" || e["kind"] == "error";
    }
    EXPECT_EQ(text, kVisibleAnswer) << level;
    EXPECT_EQ(thinking > 0, level != "off") << level;
    EXPECT_EQ(terminal, 1) << level;
    auto done = events_of(id).back();
    EXPECT_EQ(done["kind"], "done");
    EXPECT_GT(done["metrics"]["generatedTokens"].get<int>(), 0);
    EXPECT_GT(done["metrics"]["promptTokens"].get<int>(), 0);
  }
  // NUL characters in a message are dropped, not an error.
  Json req = {{"requestId", "nul"}, {"messages", {{{"role", "user"}, {"content", std::string("H\0i", 3)}}}}};
  auto a = test::invoke(app, states, "chat_stream", Json{{"request", req}});
  EXPECT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(events_of("nul").back()["kind"], "done");
  EXPECT_TRUE(wait_engine_idle(*state->engine.in_flight, std::chrono::seconds(5)));
}

TEST_F(FixtureTest, StartInferenceEngineChecksThePlanFiles) {
  auto plan = current_model_plan(*state, *app);
  auto missing = test::invoke(app, states, "start_inference_engine");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "Primary model " + plan.primary.displayName + " is not installed yet.");
  // A file under the plan's name is refused by its digest: this build has none for it (no digests are
  // set in a default build), which the refusal names instead of calling the file tampered.
  fs::create_directories(dir.path() / "models");
  fs::copy_file(fixture(Fixture::Chat), dir.path() / "models" / plan.primary.filename);
  auto refused = test::invoke(app, states, "start_inference_engine");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "This build has no published SHA-256 digest for " + plan.primary.filename +
                               ", so it cannot be downloaded or verified.")
      << refused.value.dump();
  EXPECT_FALSE(engine_status_snapshot(state->engine).running);
}

}  // namespace
}  // namespace sw
