// The asynchronous task runtime: a pool that runs command bodies as C++20 coroutines, a separate
// blocking pool for heavy or blocking work, timers, a first-come-first-served awaitable lock, and
// the bridge from callback-style completions (dialogs) to awaitables.
#pragma once
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "util/result.h"

namespace sw {

template <class T = void>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  // The first Runtime constructed becomes the process's current runtime.
  Runtime(unsigned runtime_threads, unsigned blocking_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  static Runtime& current();

  asio::thread_pool::executor_type executor() { return runtime_.get_executor(); }
  asio::thread_pool::executor_type blocking_executor() { return blocking_.get_executor(); }

  // Starts a detached task; an exception escaping it is written as one line to standard error.
  void spawn(Task<void> task);

 private:
  asio::thread_pool runtime_;
  asio::thread_pool blocking_;
};

// The text of a caught exception, for "... panicked: {}" sentences.
std::string panic_text(std::exception_ptr e);

namespace detail {
template <class R>
using BlockingSignature = std::conditional_t<std::is_void_v<R>, void(std::exception_ptr),
                                             void(std::exception_ptr, std::optional<R>)>;
}

// Runs `f` on the blocking pool and resumes the awaiting task on its own executor with the result.
// An exception thrown by `f` is rethrown in the awaiting task.
template <class F>
Task<std::invoke_result_t<F&>> run_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  auto pool = Runtime::current().blocking_executor();
  auto initiate = [pool](auto handler, F fn) mutable {
    asio::post(pool, [h = std::move(handler), fn = std::move(fn)]() mutable {
      std::exception_ptr err;
      auto ex = asio::get_associated_executor(h);
      if constexpr (std::is_void_v<R>) {
        try { fn(); } catch (...) { err = std::current_exception(); }
        asio::post(ex, [h = std::move(h), err]() mutable { std::move(h)(err); });
      } else {
        std::optional<R> value;
        try { value.emplace(fn()); } catch (...) { err = std::current_exception(); }
        asio::post(ex, [h = std::move(h), err, v = std::move(value)]() mutable { std::move(h)(err, std::move(v)); });
      }
    });
  };
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, detail::BlockingSignature<R>>(
        std::move(initiate), asio::use_awaitable, std::move(f));
  } else {
    std::optional<R> r = co_await asio::async_initiate<const asio::use_awaitable_t<>&, detail::BlockingSignature<R>>(
        std::move(initiate), asio::use_awaitable, std::move(f));
    co_return std::move(*r);
  }
}

// Like run_blocking, but a throw becomes the error sentence `panic_format` with "{}" replaced by the
// exception's text (for example "Inference worker panicked: {}").
template <class F>
Task<Result<std::invoke_result_t<F&>>> run_blocking_caught(F f, std::string panic_format) {
  using R = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await run_blocking(std::move(f));
      co_return Result<void>{};
    } else {
      co_return Result<R>(co_await run_blocking(std::move(f)));
    }
  } catch (...) {
    auto pos = panic_format.find("{}");
    if (pos != std::string::npos) panic_format.replace(pos, 2, panic_text(std::current_exception()));
    co_return fail(panic_format);
  }
}

// Suspends the awaiting task for `d` without blocking a thread.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// Awaits a callback-style completion: `start` receives a function to call exactly once, from any thread,
// with the result. Used for native dialogs answered on the main thread.
template <class T, class Start>
Task<T> await_callback(Start start) {
  auto initiate = [](auto handler, Start st) mutable {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    st([shared](T value) mutable {
      auto ex = asio::get_associated_executor(*shared);
      asio::post(ex, [shared, v = std::move(value)]() mutable { std::move(*shared)(std::move(v)); });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      std::move(initiate), asio::use_awaitable, std::move(start));
}

// An asynchronous mutex without data: one holder at a time, waiters served strictly in arrival order.
// Waiting suspends the task; no thread is ever blocked on it.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) { release(); m_ = std::exchange(o.m_, nullptr); }
      return *this;
    }
    ~Guard() { release(); }
    void release() { if (auto m = std::exchange(m_, nullptr)) m->unlock(); }
    explicit operator bool() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  Task<Guard> lock();
  // Takes the lock only when it is free and nobody waits.
  std::optional<Guard> try_lock();
  bool is_locked() const;
  std::size_t waiter_count() const;

 private:
  void unlock();
  mutable std::mutex mu_;
  bool locked_ = false;
  std::deque<std::move_only_function<void()>> waiters_;
};

}  // namespace sw
