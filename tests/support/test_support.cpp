/*
 * Gives tests a throwaway folder, a handle that records events, and a way to run a command and
 * wait for its answer. For a command, invoke hands a waiter's responder to dispatch and blocks
 * until that responder stores an answer or the time limit passes.
 */
#include "support/test_support.h"

#include <gtest/gtest.h>

#include "util/secure.h"

namespace sw::test {

TempDir::TempDir() {
  path_ = std::filesystem::temp_directory_path() / ("stillwend-test-" + random_hex(8));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing, which in a destructor would
  // end the program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void FakeAppHandle::emit(std::string_view event, const Json& payload) {
  std::lock_guard l(mu_);
  events_.emplace_back(std::string(event), payload);
}

std::vector<std::pair<std::string, Json>> FakeAppHandle::events() const {
  std::lock_guard l(mu_);
  // Returns a copy made under the lock, so callers can walk it while other threads go on emitting.
  return events_;
}

std::vector<Json> chat_stream_events(const FakeAppHandle& app, const std::string& request_id) {
  std::vector<Json> out;
  for (const auto& [name, payload] : app.events())
    if (name == "chat-stream-event" && payload["requestId"] == request_id) out.push_back(payload);
  return out;
}

Responder AnswerWaiter::responder() {
  return Responder([state = state_](bool ok, Json v) {
    std::lock_guard l(state->mu);
    state->answer = Answer{ok, std::move(v)};
    state->cv.notify_all();
  });
}

std::optional<Answer> AnswerWaiter::wait(std::chrono::milliseconds timeout) {
  std::unique_lock l(state_->mu);
  // The predicate also covers an answer stored before the wait began, and wake-ups without one.
  state_->cv.wait_for(l, timeout, [&] { return state_->answer.has_value(); });
  return state_->answer;
}

Answer invoke(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<ManagedStates>& states,
              std::string command, InvokeBody body) {
  AnswerWaiter waiter;
  dispatch(Invocation{std::move(command), std::move(body), waiter.responder()}, app, states);
  auto a = waiter.wait();
  if (!a) ADD_FAILURE() << "no answer within the time limit";
  return a.value_or(Answer{false, Json("no answer")});
}

}  // namespace sw::test
