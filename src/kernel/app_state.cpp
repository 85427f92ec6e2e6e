/*
 * Cancels chat streams through shared flags, which their other holders still see raised after the
 * map is emptied.
 */
#include "kernel/app_state.h"

namespace sw {

void cancel_all_chat_streams(AppState& state) {
  std::lock_guard l(state.active_streams_mu);
  for (auto& [id, flag] : state.active_streams) flag->store(true, std::memory_order_release);
  state.active_streams.clear();
}

}  // namespace sw
