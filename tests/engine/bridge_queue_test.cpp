// Requests queued for the bridge hold no blocking thread: with two blocking threads, one answer held
// inside the bridge and a second answer waiting for it, a keyring read on the blocking pool (as the
// appliance and wipe commands make) is still answered. Real bridge, fixture model and Secret Service.
#include <gtest/gtest.h>

#include <condition_variable>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "catalog/integrity.h"
#include "chat/chat_stream.h"
#include "engine/engine_load.h"
#include "gguf_fixtures.h"
#include "privacy/vault.h"
#include "support/test_support.h"
#include "app/startup.h"

namespace sw {
namespace {

const std::string kVisibleAnswer = "Hello, w\xC3\xB6rld! The end.";

// Holds the first answer's first piece of text inside the bridge's token callback until released (or
// for at most a minute), so that answer keeps the bridge and its blocking thread.
class HoldingAppHandle : public test::FakeAppHandle {
 public:
  using FakeAppHandle::FakeAppHandle;
  void emit(std::string_view event, const Json& payload) override {
    if (event == "chat-stream-event" && payload["requestId"] == "first" && payload["kind"] == "delta") {
      std::unique_lock l(mu);
      if (!held) {
        held = true;
        cv.notify_all();
        released_in_time = cv.wait_for(l, std::chrono::minutes(1), [&] { return released; });
      }
    }
    FakeAppHandle::emit(event, payload);
  }
  void release() {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  }
  bool wait_held() {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::minutes(1), [&] { return held; });
  }

  std::mutex mu;
  std::condition_variable cv;
  bool held = false, released = false, released_in_time = false;
};

TEST(BridgeQueue, AnswersWaitingForTheBridgeLeaveTheBlockingPoolFree) {
  Runtime runtime{2, 2};
  test::TempDir dir, fixtures_dir;
  auto app = std::make_shared<HoldingAppHandle>(dir.path());
  auto state = make_app_state(HardwareProfile{.physical_cpu_cores = 2}, HardwareTier::C);
  const auto path = fixtures::ensure(fixtures::Fixture::Chat, fixtures_dir.path());
  auto digest = sha256_file(path);
  ASSERT_TRUE(digest) << digest.error();
  LoadTarget target{.model_id = "fixture-chat", .model_name = "Fixture Chat", .tier = HardwareTier::C,
                    .mode = ModelMode::Fast, .primary_path = path, .primary_sha256 = *digest};
  auto loaded = asio::co_spawn(runtime.executor(),
                               ensure_model_loaded(state->engine, std::move(target), state->hardware, default_loader_ops()),
                               asio::use_future);
  ASSERT_EQ(loaded.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  ASSERT_TRUE(loaded.get());

  auto ask = [&](std::string id) {
    ChatStreamRequest req;
    req.request_id = std::move(id);
    req.thinking_level = ThinkingLevel::Off;
    req.messages = {ClientChatMessage{.role = "user", .content = "Hi"}};
    return asio::co_spawn(runtime.executor(), chat_stream(app, state, std::move(req), std::make_shared<ChatRoutes>()),
                          asio::use_future);
  };
  std::shared_ptr<AsyncMutex> turns;
  {
    std::lock_guard l(state->engine.model_slot->mu);
    turns = state->engine.model_slot->slot.model->generation_lock;
  }

  auto first = ask("first");
  ASSERT_TRUE(app->wait_held());
  auto second = ask("second");
  // The second answer is suspended on the bridge's turn (polled: the lock has no waiter event).
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (turns->waiter_count() < 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(turns->waiter_count(), 1u) << "the second answer never waited for the bridge";

  // The keyring read runs on the blocking pool while both answers are pending.
  auto key = asio::co_spawn(runtime.executor(), run_blocking([state] { return vault_key(*state->privacy); }),
                            asio::use_future);
  const bool answered_while_held = key.wait_for(std::chrono::seconds(50)) == std::future_status::ready;
  app->release();
  EXPECT_TRUE(answered_while_held) << "the keyring read waited behind the answers";
  auto got_key = key.get();
  EXPECT_TRUE(got_key) << got_key.error();

  // Both answers complete, one after the other, each with the whole scripted text.
  ASSERT_EQ(first.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  {
    std::lock_guard l(app->mu);
    EXPECT_TRUE(app->released_in_time);
  }
  ASSERT_EQ(second.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  std::map<std::string, std::string> text;
  std::vector<std::string> order;
  for (auto& [name, e] : app->events()) {
    if (name != "chat-stream-event") continue;
    const std::string id = e["requestId"];
    if (e["kind"] == "delta") text[id] += e["text"].get<std::string>();
    if (e["kind"] == "delta" || e["kind"] == "done") order.push_back(id + ":" + e["kind"].get<std::string>());
  }
  EXPECT_EQ(text["first"], kVisibleAnswer);
  EXPECT_EQ(text["second"], kVisibleAnswer);
  auto at = [&](const std::string& s) { return std::find(order.begin(), order.end(), s) - order.begin(); };
  const auto first_done = at("first:done"), second_first_delta = at("second:delta");
  EXPECT_LT(first_done, static_cast<std::ptrdiff_t>(order.size()));
  EXPECT_LT(first_done, second_first_delta) << "the answers ran one after the other";
  EXPECT_TRUE(wait_engine_idle(*state->engine.in_flight, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace sw
