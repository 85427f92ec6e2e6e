/*
 * Runs detached coroutines on a thread pool, reports what escapes them, and passes an awaitable
 * lock from holder to waiter. lock() either takes a free lock or queues its own resumption; a
 * Guard's release calls unlock(), which wakes the oldest waiter. Resumptions are posted to the
 * waiter's executor, not run inside the lock code.
 */
#include "kernel/runtime.h"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <cstdio>

namespace sw {

static std::atomic<Runtime*> g_current{nullptr};

Runtime::Runtime(unsigned runtime_threads, unsigned blocking_threads)
    : runtime_(runtime_threads), blocking_(blocking_threads) {
  Runtime* expected = nullptr;
  g_current.compare_exchange_strong(expected, this);
}

Runtime::~Runtime() {
  runtime_.join();
  blocking_.join();
  Runtime* self = this;
  // Cleared after both joins, so work still finishing can call current(). An instance that never
  // registered fails the exchange and leaves the pointer alone.
  g_current.compare_exchange_strong(self, nullptr);
}

Runtime& Runtime::current() {
  Runtime* r = g_current.load();
  if (!r) {
    std::fputs("[lib] no task runtime is running\n", stderr);
    std::abort();
  }
  return *r;
}

std::string panic_text(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "unknown error";
}

void Runtime::spawn(Task<void> task) {
  asio::co_spawn(runtime_.get_executor(), std::move(task), [](std::exception_ptr e) {
    if (e) std::fprintf(stderr, "[lib] task failed: %s\n", panic_text(e).c_str());
  });
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  auto initiate = [this](auto handler) {
    std::unique_lock l(mu_);
    if (!locked_) {
      locked_ = true;
      l.unlock();
      auto ex = asio::get_associated_executor(handler);
      // Even when the lock was free the task resumes through its executor, after mu_ is released.
      asio::post(ex, std::move(handler));
      return;
    }
    waiters_.emplace_back([h = std::move(handler)]() mutable {
      auto ex = asio::get_associated_executor(h);
      asio::post(ex, std::move(h));
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiate), asio::use_awaitable);
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard l(mu_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard l(mu_);
  return locked_;
}

std::size_t AsyncMutex::waiter_count() const {
  std::lock_guard l(mu_);
  return waiters_.size();
}

void AsyncMutex::unlock() {
  // Declared outside the block so that the waiter is called with mu_ released. locked_ stays true
  // during the hand-over, so try_lock() cannot slip in before the waiter has its Guard.
  std::move_only_function<void()> next;
  {
    std::lock_guard l(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());  // ownership passes straight to the oldest waiter
    waiters_.pop_front();
  }
  next();
}

}  // namespace sw
