/*
 * Tracks running engine operations and unloads the model. Operations raise and lower a count under
 * its mutex, and reaching zero wakes the waiter that abort_engine depends on to know the work has
 * drained.
 */
#include "kernel/engine_handle.h"

#include "llama_bridge.h"

namespace sw {

LoadedModel::~LoadedModel() {
  if (handle) {
    llama_bridge_free(handle);
    handle = nullptr;
  }
}

void begin_engine_operation(InFlight& f) {
  std::lock_guard l(f.mu);
  ++f.count;
}

void end_engine_operation(InFlight& f) {
  std::lock_guard l(f.mu);
  // Without this check a surplus end would wrap the unsigned count, and waiters would not see
  // zero.
  if (f.count > 0) --f.count;
  if (f.count == 0) f.cv.notify_all();
}

EngineOperation EngineOperation::begin(std::shared_ptr<InFlight> f) {
  begin_engine_operation(*f);
  EngineOperation op;
  op.f_ = std::move(f);
  return op;
}

bool wait_engine_idle(InFlight& f, std::chrono::milliseconds timeout) {
  std::unique_lock l(f.mu);
  return f.cv.wait_for(l, timeout, [&] { return f.count == 0; });
}

std::shared_ptr<LoadedModel> take_loaded_model(EngineHandle& e) {
  std::lock_guard l(e.model_slot->mu);
  return std::exchange(e.model_slot->slot.model, nullptr);
}

bool abort_engine(EngineHandle& e) {
  e.generation->fetch_add(1);
  e.abort->store(true, std::memory_order_release);
  llama_bridge_request_abort();
  take_loaded_model(e).reset();  // freed outside the slot's lock
  bool idle = wait_engine_idle(*e.in_flight);
  // After a timeout the abort stays raised, because unfinished work must still see it; during
  // shutdown it stays raised too.
  if (idle && !e.shutting_down->load()) {
    e.abort->store(false, std::memory_order_release);
    llama_bridge_reset_abort();
  }
  return idle;
}

}  // namespace sw
