// A chat longer than the model's context, through the real chat stream, token callback and bridge on
// the fixture model: the answer opens with the notice that older messages were left out, so the stored
// answer (and the export made from it) keeps it; a chat that fits has none.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <future>

#include "app/startup.h"
#include "chat/chat_stream.h"
#include "chat/local_generation.h"
#include "gguf_fixtures.h"
#include "llama_bridge.h"
#include "support/test_support.h"

namespace sw {
namespace {

const std::string kVisibleAnswer = "Hello, w\xC3\xB6rld! The end.";

TEST(LeftOutNotice, AChatPastTheContextSaysOlderMessagesWereLeftOut) {
  Runtime runtime{2, 4};
  test::TempDir dir;
  auto app = std::make_shared<test::FakeAppHandle>(dir.path());
  auto state = make_app_state(HardwareProfile{.physical_cpu_cores = 2}, HardwareTier::C);
  const auto path = fixtures::ensure(fixtures::Fixture::Chat, dir.path());
  llama_bridge_load_params p{};
  const std::string model_path = path.string();
  p.model_path = model_path.c_str();
  p.n_ctx = p.n_batch = p.n_ubatch = 512;  // a small context, so a few dozen turns go past it
  p.n_threads = 2;
  char err[512] = "";
  auto model = std::make_shared<LoadedModel>();
  model->model_id = "fixture";
  model->handle = llama_bridge_load(&p, err, sizeof err);
  ASSERT_NE(model->handle, nullptr) << err;
  {
    std::lock_guard l(state->engine.model_slot->mu);
    state->engine.model_slot->slot.model = model;
  }
  model.reset();

  Json long_chat = Json::array();
  for (int i = 0; i < 40; ++i) {
    long_chat.push_back({{"role", "user"}, {"content", "Question " + std::to_string(i) + ": where does the river go?"}});
    long_chat.push_back({{"role", "assistant"}, {"content", "Answer " + std::to_string(i) + ": to the sea."}});
  }
  long_chat.push_back({{"role", "user"}, {"content", "Hi"}});
  struct Case {
    std::string id;
    Json messages;
    std::string answer;
  } cases[] = {{"long", long_chat, std::string(kLeftOutNotice) + kVisibleAnswer},
               {"short", Json::array({{{"role", "user"}, {"content", "Hi"}}}), kVisibleAnswer}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto decoded = JsonDecode<ChatStreamRequest>::decode(Json{{"requestId", c.id}, {"messages", c.messages}});
    ASSERT_TRUE(decoded) << decoded.error();
    auto fut = asio::co_spawn(runtime.executor(), chat_stream(app, state, *decoded, std::make_shared<ChatRoutes>()),
                              asio::use_future);
    const auto r = fut.get();
    ASSERT_TRUE(r) << r.error();
    std::string text;
    const auto events = test::chat_stream_events(*app, c.id);
    for (auto& e : events)
      if (e["kind"] == "delta") text += e["text"].get<std::string>();
    EXPECT_EQ(text, c.answer);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["kind"], "done") << events.back().dump();
  }
  EXPECT_TRUE(wait_engine_idle(*state->engine.in_flight, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace sw
