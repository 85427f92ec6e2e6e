// Load on the dispatcher: many invocations from several threads at once, synchronous and
// asynchronous bodies mixed. Each is answered exactly once, no invocation is kept alive after its
// answer, and no thread or file descriptor is left behind (counted from /proc).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "support/test_support.h"
#include "app/startup.h"

using namespace sw;

namespace {

std::size_t entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

struct Tally {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t answered = 0;
  std::vector<std::atomic<int>> answers;
  explicit Tally(std::size_t n) : answers(n) {}
};

// One invocation; the sink holds `token`, so the token's use count shows invocations still alive.
Invocation make_invocation(std::size_t i, const std::shared_ptr<Tally>& tally, const std::shared_ptr<int>& token) {
  static const std::pair<const char*, Json> kinds[] = {
      {"chat_stream", Json{{"request", Json::object()}}},
      {"refresh_signed_catalog", Json::object()},
      {"cancel_chat_stream", Json{{"streamId", "s"}}},
      {"get_app_version", Json::object()},
      {"set_air_gap_mode", Json{{"enabled", "yes"}}},
      {"no_such_command", Json::object()},
      {"get_privacy_status", Json::object()},
      {"select_certified_model", Json{{"modelId", "x"}}},
  };
  const auto& [name, args] = kinds[i % std::size(kinds)];
  Responder r([i, tally, token](bool, Json) {
    tally->answers[i].fetch_add(1);
    std::lock_guard l(tally->mu);
    ++tally->answered;
    tally->cv.notify_all();
  });
  return Invocation{name, args, std::move(r)};
}

}  // namespace

TEST(DispatcherLoad, ConcurrentInvocationsAnswerOnceAndLeaveNothingBehind) {
  Runtime runtime{4, 4};
  test::TempDir dir;
  auto app = std::make_shared<test::FakeAppHandle>(dir.path());
  auto states = std::make_shared<ManagedStates>(make_app_state(HardwareProfile{}, HardwareTier::C));
  // Air-Gap Mode on: the catalog refresh is refused before any connection.
  ASSERT_TRUE(test::invoke(app, states, "set_air_gap_mode", Json{{"enabled", true}}).ok);

  auto round = [&](std::size_t n) {
    auto tally = std::make_shared<Tally>(n);
    auto token = std::make_shared<int>(0);
    constexpr std::size_t kSenders = 8;
    std::vector<std::thread> senders;
    for (std::size_t s = 0; s < kSenders; ++s)
      senders.emplace_back([&, s] {
        for (std::size_t i = s; i < n; i += kSenders) dispatch(make_invocation(i, tally, token), app, states);
      });
    for (auto& t : senders) t.join();
    {
      std::unique_lock l(tally->mu);
      // A bound so a lost answer fails the test instead of hanging it; not a timing assertion.
      tally->cv.wait_for(l, std::chrono::minutes(2), [&] { return tally->answered >= n; });
    }
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(tally->answers[i].load(), 1) << "invocation " << i;
    // Every invocation, its call and its task are gone once their answers are out.
    for (int spin = 0; spin < 2000 && token.use_count() > 1; ++spin) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(token.use_count(), 1);
  };

  round(64);  // warm-up: lazily created resources exist before the baseline
  const std::size_t threads = entries("/proc/self/task");
  const std::size_t fds = entries("/proc/self/fd");
  round(2000);
  EXPECT_EQ(entries("/proc/self/task"), threads);
  EXPECT_EQ(entries("/proc/self/fd"), fds);
}
