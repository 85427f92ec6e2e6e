#include <gtest/gtest.h>

#include <future>
#include <numeric>
#include <thread>

#include "kernel/runtime.h"

using namespace sw;

// Coroutines take what they use as parameters: a lambda coroutine's captures die with the lambda.
namespace {
struct Order {
  std::mutex mu;
  std::vector<int> seen;
  std::atomic<int> done{0};
  int expected = 0;
  std::promise<void> finished;
};

Task<void> waiter(AsyncMutex* m, Order* o, int i) {
  auto g = co_await m->lock();
  {
    std::lock_guard l(o->mu);
    o->seen.push_back(i);
  }
  co_await sleep_for(std::chrono::milliseconds(1));
  g.release();  // before signalling, so the last waiter leaves the lock free
  if (++o->done == o->expected) o->finished.set_value();
}
}  // namespace

TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
  Runtime rt(4, 2);
  AsyncMutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  Order o;
  o.expected = 20;
  for (int i = 0; i < o.expected; ++i) {
    rt.spawn(waiter(&m, &o, i));
    // Wait until waiter i has queued, so that arrival order is i.
    for (int spin = 0; m.waiter_count() < static_cast<std::size_t>(i + 1) && spin < 5000; ++spin)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_EQ(m.waiter_count(), static_cast<std::size_t>(i + 1));
  }
  held->release();
  ASSERT_EQ(o.finished.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::vector<int> expect(o.expected);
  std::iota(expect.begin(), expect.end(), 0);
  EXPECT_EQ(o.seen, expect);
}

TEST(AsyncMutex, WaitersNeverBlockAThread) {
  // One runtime thread and fifty waiters: they can only all complete if waiting blocks no thread.
  Runtime rt(1, 1);
  AsyncMutex m;
  Order o;
  o.expected = 50;
  for (int i = 0; i < o.expected; ++i) rt.spawn(waiter(&m, &o, i));
  ASSERT_EQ(o.finished.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(m.is_locked());
}

namespace {
Task<void> blocking_then_panic(std::promise<std::pair<int, std::string>>* p) {
  int v = co_await run_blocking([] { return 41 + 1; });
  auto r = co_await run_blocking_caught([]() -> int { throw std::runtime_error("boom"); }, "Inference worker panicked: {}");
  p->set_value({v, r ? std::string() : r.error()});
}

Task<void> await_thread_callback(std::promise<int>* p) {
  int v = co_await await_callback<int>([](auto done) { std::thread([d = std::move(done)]() mutable { d(7); }).detach(); });
  p->set_value(v);
}
}  // namespace

TEST(Runtime, BlockingWorkAndPanicsAtTheTaskBoundary) {
  Runtime rt(2, 2);
  std::promise<std::pair<int, std::string>> p;
  rt.spawn(blocking_then_panic(&p));
  auto f = p.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [v, err] = f.get();
  EXPECT_EQ(v, 42);
  EXPECT_EQ(err, "Inference worker panicked: boom");
}

TEST(Runtime, AwaitCallbackResumesOnTheRuntime) {
  Runtime rt(2, 2);
  std::promise<int> p;
  rt.spawn(await_thread_callback(&p));
  auto f = p.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), 7);
}
