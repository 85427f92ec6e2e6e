// Load: 200 concurrent chat requests through the command table against the tiny fixture model on the
// real engine, about half of them cancelled at random moments (some before they start). Every request
// is answered once and ends with exactly one terminal event; nothing deadlocks; the process has the
// same threads and file descriptors afterwards as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "app/commands.h"
#include "catalog/integrity.h"
#include "engine/engine_load.h"
#include "kernel/engine_status.h"
#include "gguf_fixtures.h"
#include "support/test_support.h"
#include "app/startup.h"

namespace sw {
namespace {

namespace fs = std::filesystem;

std::size_t entries_in(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// Threads and descriptors settle a moment after the last answer (pool tasks unwinding); waits for the
// baseline up to a bound and returns what it saw last.
std::pair<std::size_t, std::size_t> settle_to(std::size_t tasks, std::size_t fds) {
  std::pair<std::size_t, std::size_t> now;
  for (int i = 0; i < 200; ++i) {
    now = {entries_in("/proc/self/task"), entries_in("/proc/self/fd")};
    if (now.first <= tasks && now.second <= fds) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return now;
}

TEST(ChatLoad, TwoHundredConcurrentRequestsWithRandomCancelsEndOnceAndLeaveNothingBehind) {
  const auto started = std::chrono::steady_clock::now();
  test::TempDir dir;
  const auto model = fixtures::ensure(fixtures::Fixture::Chat, dir.path() / "fixtures");
  Runtime runtime{4, 8};
  auto app = std::make_shared<test::FakeAppHandle>(dir.path());
  auto state = make_app_state(HardwareProfile{.physical_cpu_cores = 2}, HardwareTier::C);
  auto states = std::make_shared<ManagedStates>(state);
  {
    auto digest = sha256_file(model);
    ASSERT_TRUE(digest) << digest.error();
    LoadTarget target{.model_id = "fixture-chat", .model_name = "Fixture Chat", .tier = HardwareTier::C,
                      .mode = ModelMode::Fast, .primary_path = model, .primary_sha256 = *digest};
    auto fut = asio::co_spawn(runtime.executor(), ensure_model_loaded(state->engine, std::move(target), state->hardware,
                                                                      default_loader_ops()),
                              asio::use_future);
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto loaded = fut.get();
    ASSERT_TRUE(loaded) << loaded.error();
  }
  auto request = [](const std::string& id) {
    return Json{{"request", {{"requestId", id}, {"thinkingLevel", "low"}, {"messages", {{{"role", "user"}, {"content", "Hi"}}}}}}};
  };
  // One request first, so the engine's lasting threads and files exist before the baseline.
  ASSERT_TRUE(test::invoke(app, states, "chat_stream", request("warm")).ok);
  ASSERT_TRUE(wait_engine_idle(*state->engine.in_flight, std::chrono::seconds(10)));
  const std::size_t tasks_before = entries_in("/proc/self/task"), fds_before = entries_in("/proc/self/fd");

  constexpr int kRequests = 200;
  std::mt19937 rng(12);
  std::vector<std::unique_ptr<test::AnswerWaiter>> waiters;
  std::vector<std::pair<int, int>> cancels;  // (request, delay in ms) from a second thread
  int early = 0;
  for (int i = 0; i < kRequests; ++i) {
    const std::string id = "load-" + std::to_string(i);
    const unsigned roll = rng() % 8;
    if (roll == 0 && early < 48) {  // cancelled before it starts (the early-cancel list keeps 64)
      ++early;
      auto a = test::invoke(app, states, "cancel_chat_stream", Json{{"requestId", id}});
      ASSERT_TRUE(a.ok);
    } else if (roll < 4) {
      cancels.emplace_back(i, static_cast<int>(rng() % 400));
    }
    waiters.push_back(std::make_unique<test::AnswerWaiter>());
    dispatch(Invocation{"chat_stream", request(id), waiters.back()->responder()}, app, states);
  }
  std::thread canceller([&] {
    std::sort(cancels.begin(), cancels.end(), [](auto& a, auto& b) { return a.second < b.second; });
    const auto t0 = std::chrono::steady_clock::now();
    for (auto [i, ms] : cancels) {
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(ms));
      test::AnswerWaiter w;
      dispatch(Invocation{"cancel_chat_stream", Json{{"requestId", "load-" + std::to_string(i)}}, w.responder()}, app, states);
      EXPECT_TRUE(w.wait());
    }
  });

  int answered = 0, failed = 0;
  for (int i = 0; i < kRequests; ++i) {
    auto a = waiters[i]->wait(std::chrono::seconds(120));  // no answer in this time counts as a deadlock
    ASSERT_TRUE(a) << "request " << i << " never answered";
    ++answered;
    failed += !a->ok;
  }
  canceller.join();
  ASSERT_TRUE(wait_engine_idle(*state->engine.in_flight, std::chrono::seconds(30)));

  std::map<std::string, int> terminal;
  std::map<std::string, std::string> text;
  for (auto& [name, e] : app->events()) {
    if (name != "chat-stream-event") continue;
    const std::string id = e["requestId"];
    if (e["kind"] == "done" || e["kind"] == "error") ++terminal[id];
    if (e["kind"] == "delta") text[id] += e["text"].get<std::string>();
  }
  int bad = 0, whole = 0;
  for (int i = 0; i < kRequests; ++i) {
    const std::string id = "load-" + std::to_string(i);
    EXPECT_EQ(terminal[id], 1) << id;
    bad += terminal[id] != 1;
    whole += text[id] == text["warm"];
  }
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(state->active_streams.empty());

  const auto [tasks_after, fds_after] = settle_to(tasks_before, fds_before);
  EXPECT_EQ(tasks_after, tasks_before);
  EXPECT_EQ(fds_after, fds_before);
  const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("[load] %d requests (%d cancelled before start, %zu cancelled while queued or running), %d answered, "
              "%d whole answers, %d without exactly one terminal event; threads %zu -> %zu, fds %zu -> %zu; %.1f s\n",
              kRequests, early, cancels.size(), answered, whole, bad, tasks_before, tasks_after, fds_before, fds_after, secs);
}

}  // namespace
}  // namespace sw
