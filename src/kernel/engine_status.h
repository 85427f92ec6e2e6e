// The engine's public state, as the status answers and the privacy figures show it.
#pragma once
#include <optional>
#include <string>

#include "kernel/engine_handle.h"
#include "util/json.h"

namespace sw {

struct EngineStatus {
  bool running = false;
  bool healthy = false;
  std::optional<HardwareTier> tier;
  std::optional<ModelMode> mode;
  std::optional<std::string> model_id;
  std::optional<std::string> model_name;
  bool using_draft = false;
  bool vision_ready = false;
  bool in_process = true;
  bool verified_sha256 = false;
  std::optional<std::string> last_error;
  std::optional<ModelPlacement> placement;  // where the loaded model runs (`offload`), none when none is loaded
};

// Copies the loaded model's fields (or the empty values) and the last error under the slot's lock.
EngineStatus engine_status_snapshot(EngineHandle& engine);
Json engine_status_to_json(const EngineStatus& s);

}  // namespace sw
