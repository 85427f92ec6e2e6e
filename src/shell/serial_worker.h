// One thread that runs posted jobs strictly in the order they were posted. The queue is shared with
// the thread, so the last owner of a worker may drop it from inside one of its own jobs.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace sw::shell {

class SerialWorker {
 public:
  SerialWorker() : state_(std::make_shared<State>()), thread_([s = state_] { loop(*s); }) {}
  // Stops after the jobs already posted; waits for them unless called from the worker itself.
  ~SerialWorker() { shutdown(); }
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  void post(std::move_only_function<void()> job) {
    {
      std::lock_guard l(state_->mu);
      state_->jobs.push_back(std::move(job));
    }
    state_->cv.notify_one();
  }

  // Runs the jobs already posted, then ends the thread.
  void shutdown() {
    {
      std::lock_guard l(state_->mu);
      state_->stop = true;
    }
    state_->cv.notify_one();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
  }

  // Like shutdown, but waits at most `limit` for the jobs: a thread still inside a job then is left
  // behind (detached) with the queue it shares. Returns whether the thread ended in time.
  bool shutdown_within(std::chrono::milliseconds limit) {
    std::unique_lock l(state_->mu);
    state_->stop = true;
    state_->cv.notify_one();
    if (!thread_.joinable()) return true;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
      return true;
    }
    const bool ended = state_->ended_cv.wait_for(l, limit, [&] { return state_->ended; });
    l.unlock();
    if (ended) thread_.join();
    else thread_.detach();
    return ended;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::move_only_function<void()>> jobs;
    bool stop = false;
    bool ended = false;  // the loop has returned
    std::condition_variable ended_cv;
  };
  static void loop(State& s) {
    for (;;) {
      std::move_only_function<void()> job;
      {
        std::unique_lock l(s.mu);
        s.cv.wait(l, [&] { return s.stop || !s.jobs.empty(); });
        if (s.jobs.empty()) {
          s.ended = true;
          s.ended_cv.notify_all();
          return;
        }
        job = std::move(s.jobs.front());
        s.jobs.pop_front();
      }
      job();
    }
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace sw::shell
