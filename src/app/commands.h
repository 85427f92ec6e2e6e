// The command dispatcher: the 39 command names, how each takes its parameters, and how it answers.
#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kernel/app_handle.h"
#include "kernel/app_state.h"
#include "kernel/invocation.h"
#include "kernel/runtime.h"
#include "util/json.h"

namespace sw {

struct SparkState;  // the paired-appliance state, registered by the setup hook

// The managed states the shell holds for commands.
class ManagedStates {
 public:
  explicit ManagedStates(std::shared_ptr<AppState> app) : app_(std::move(app)) {}
  const std::shared_ptr<AppState>& app() const { return app_; }
  std::shared_ptr<SparkState> spark() const {
    std::lock_guard l(mu_);
    return spark_;
  }
  // Registers the appliance state once; a second registration is dropped (false).
  bool set_spark(std::shared_ptr<SparkState> s) {
    std::lock_guard l(mu_);
    if (spark_) return false;
    spark_ = std::move(s);
    return true;
  }

 private:
  std::shared_ptr<AppState> app_;
  mutable std::mutex mu_;
  std::shared_ptr<SparkState> spark_;
};

// What a command body is handed: the application handle, the managed states and its arguments.
class Call {
 public:
  Call(Invocation inv, std::shared_ptr<AppHandle> app, std::shared_ptr<ManagedStates> states)
      : inv_(std::move(inv)), app_(std::move(app)), states_(std::move(states)) {}

  const std::string& command() const { return inv_.command; }
  const Responder& responder() const { return inv_.responder; }
  AppHandle& app() const { return *app_; }
  const std::shared_ptr<AppHandle>& app_ptr() const { return app_; }
  // Parameter "state".
  const std::shared_ptr<AppState>& state() const { return states_->app(); }
  // Parameter "spark"; an error sentence while the setup hook has not registered it.
  Result<std::shared_ptr<SparkState>> spark() const;

  // A required JSON argument converted to T, or the argument-error message.
  template <class T>
  Result<T> arg(std::string_view key) const {
    auto v = lookup(key);
    if (!v) return fail(std::move(v.error()));
    if (!*v) return fail(arg_error(key, "command " + inv_.command + " missing required key " + std::string(key)));
    auto r = JsonDecode<T>::decode(**v);
    if (!r) return fail(arg_error(key, r.error()));
    return r;
  }
  // An optional argument: absent or null counts as not given.
  template <class T>
  Result<std::optional<T>> optional_arg(std::string_view key) const {
    auto v = lookup(key);
    if (!v) return fail(std::move(v.error()));
    if (!*v || (*v)->is_null()) return std::optional<T>{};
    auto r = JsonDecode<T>::decode(**v);
    if (!r) return fail(arg_error(key, r.error()));
    return std::optional<T>(std::move(*r));
  }

  // A required byte-list argument. Bytes the shell read straight from the message are moved out,
  // not copied; a list of numbers is decoded as arg<std::vector<std::uint8_t>> decodes it.
  Result<std::vector<std::uint8_t>> take_bytes(std::string_view key);
  // A required argument of 32-bit floats, taken out of the call. Samples the shell handed over as
  // floats (a Float32Array) are moved out as they came; a JSON list of numbers is converted number by
  // number (one beyond the single-precision range becomes infinite), with a list of f32's argument
  // errors, and its tree freed.
  Result<std::vector<float>> take_floats(std::string_view key);

  std::string arg_error(std::string_view key, std::string_view reason) const;

 private:
  // The member for `key`: nullptr when absent; an error for a byte payload.
  Result<const Json*> lookup(std::string_view key) const;

  Invocation inv_;
  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<ManagedStates> states_;
};

using CallPtr = std::shared_ptr<Call>;
using SyncBody = Result<Json> (*)(Call&);
using AsyncBody = Task<Result<Json>> (*)(CallPtr);

struct CommandSpec {
  std::string_view name;
  SyncBody sync = nullptr;    // runs inside the dispatcher call
  AsyncBody async = nullptr;  // runs as a detached task
};

// The command table, in the documented order.
std::span<const CommandSpec> command_table();

// Matches the name exactly; runs a synchronous command at once or spawns an asynchronous one.
// False when the name is unknown: the invocation is then left to the caller.
bool invoke_handler(Invocation inv, const std::shared_ptr<AppHandle>& app, const std::shared_ptr<ManagedStates>& states);

// invoke_handler, with unknown names rejected as "Command {} not found".
void dispatch(Invocation inv, const std::shared_ptr<AppHandle>& app, const std::shared_ptr<ManagedStates>& states);

// Answer helpers for bodies.
inline Result<Json> answer_null() { return Json(nullptr); }

}  // namespace sw
