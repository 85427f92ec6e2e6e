// One command invocation from the page: its name, its arguments and the answer channel.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "util/json.h"

namespace sw {

// Arguments: normally a JSON object of camelCase keys; a raw byte payload is also possible.
using InvokeBody = std::variant<Json, std::vector<std::uint8_t>>;
// Arguments the page sent as a Float32Array, by name, as the samples they are (not in the JSON).
using FloatArgs = std::map<std::string, std::vector<float>, std::less<>>;

// Answers an invocation exactly once: resolve with a JSON value or reject with an error sentence.
// An invocation dropped without an answer is rejected, so the page never waits forever.
class Responder {
 public:
  using Sink = std::move_only_function<void(bool ok, Json value)>;
  Responder() = default;
  explicit Responder(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

  void resolve(Json value) const { answer(true, std::move(value)); }
  void reject(std::string message) const { answer(false, Json(std::move(message))); }
  bool answered() const { return !state_ || state_->done.load(); }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    ~State() {
      if (!done.exchange(true) && sink) sink(false, Json("The command ended without an answer."));
    }
    Sink sink;
    std::atomic<bool> done{false};
  };
  void answer(bool ok, Json v) const {
    if (state_ && !state_->done.exchange(true) && state_->sink) state_->sink(ok, std::move(v));
  }
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string command;
  InvokeBody body = Json::object();
  Responder responder;
  FloatArgs floats;
};

}  // namespace sw
