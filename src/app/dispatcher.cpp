/*
 * Runs an incoming invocation: its name picks a table entry, its arguments and the shared states
 * are wrapped in a Call, and the body's result goes out through the responder. Bodies pull
 * arguments by key, which decodes them from the JSON body or moves large buffers out of it. An
 * exception thrown by a body becomes a rejection like any other error, on both the synchronous and
 * the detached path.
 */
#include <cstdio>

#include "app/commands.h"

namespace sw {

Result<std::shared_ptr<SparkState>> Call::spark() const {
  if (auto s = states_->spark()) return s;
  return fail("The Spark appliance state is not ready yet.");
}

std::string Call::arg_error(std::string_view key, std::string_view reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + inv_.command + "`: " + std::string(reason);
}

// A body that is not an object counts as having no members, so a required argument then reports a
// missing key. The pointer refers into the stored body and lasts only until that member is changed
// or erased.
Result<const Json*> Call::lookup(std::string_view key) const {
  if (std::holds_alternative<std::vector<std::uint8_t>>(inv_.body))
    return fail(arg_error(key, "command " + inv_.command + " expected a value for key " + std::string(key) +
                                   " but the IPC call used a bytes payload"));
  const Json& body = std::get<Json>(inv_.body);
  if (!body.is_object()) return static_cast<const Json*>(nullptr);
  auto it = body.find(key);
  if (it == body.end()) return static_cast<const Json*>(nullptr);
  return &*it;
}

Result<std::vector<std::uint8_t>> Call::take_bytes(std::string_view key) {
  auto v = lookup(key);
  if (v && *v && (*v)->is_binary()) {
    auto& body = std::get<Json>(inv_.body);
    // The member stays in the body, emptied, so a second take of the same key gives an empty list.
    return std::move(static_cast<std::vector<std::uint8_t>&>(body.find(key)->get_binary()));
  }
  return arg<std::vector<std::uint8_t>>(key);
}

Result<std::vector<float>> Call::take_floats(std::string_view key) {
  if (auto it = inv_.floats.find(key); it != inv_.floats.end()) {
    auto floats = std::move(it->second);
    // With the entry erased, a second take of this key falls through to the JSON body.
    inv_.floats.erase(it);
    return floats;
  }
  auto v = lookup(key);
  if (!v) return fail(std::move(v.error()));
  if (!*v) return fail(arg_error(key, "command " + inv_.command + " missing required key " + std::string(key)));
  const Json& list = **v;
  if (!list.is_array()) return fail(arg_error(key, invalid_type(list, "a sequence")));
  std::vector<float> out;
  out.reserve(list.size());
  for (const auto& e : list) {
    if (!e.is_number()) return fail(arg_error(key, invalid_type(e, "f32")));
    out.push_back(float_from_double(e.get<double>()));
  }
  std::get<Json>(inv_.body).erase(std::string(key));
  return out;
}

static void answer(const Responder& r, Result<Json>&& result) {
  if (result) r.resolve(std::move(*result));
  else r.reject(std::move(result.error()));
}

static const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : command_table())
    if (spec.name == name) return &spec;
  return nullptr;
}

bool invoke_handler(Invocation inv, const std::shared_ptr<AppHandle>& app, const std::shared_ptr<ManagedStates>& states) {
  const CommandSpec* spec = find_command(inv.command);
  if (!spec) return false;
  auto call = std::make_shared<Call>(std::move(inv), app, states);
  if (spec->sync) {
    Result<Json> r = [&]() -> Result<Json> {
      try {
        return spec->sync(*call);
      } catch (...) {
        return fail("Command " + call->command() + " failed unexpectedly: " + panic_text(std::current_exception()));
      }
    }();
    answer(call->responder(), std::move(r));
    return true;
  }
  AsyncBody body = spec->async;
  // The body and the call are parameters, not captures: parameters are copied into the coroutine
  // frame, while the lambda object is gone once this statement ends.
  Runtime::current().spawn([](AsyncBody body, CallPtr call) -> Task<void> {
    Result<Json> r = fail(std::string());
    try {
      r = co_await body(call);
    } catch (...) {
      r = fail("Command " + call->command() + " failed unexpectedly: " + panic_text(std::current_exception()));
    }
    answer(call->responder(), std::move(r));
  }(body, std::move(call)));
  return true;
}

void dispatch(Invocation inv, const std::shared_ptr<AppHandle>& app, const std::shared_ptr<ManagedStates>& states) {
  // Both are copied first because the invocation is moved away below and is gone even when the
  // name turns out to be unknown.
  Responder responder = inv.responder;
  std::string name = inv.command;
  if (!invoke_handler(std::move(inv), app, states)) responder.reject("Command " + name + " not found");
}

}  // namespace sw
