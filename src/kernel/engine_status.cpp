/*
 * Copies the engine's state out of the shared slot and renders such a copy as JSON. The snapshot
 * holds the slot's lock only while copying, so the JSON step works on its own data and needs no
 * lock.
 */
#include "kernel/engine_status.h"

namespace sw {

EngineStatus engine_status_snapshot(EngineHandle& engine) {
  EngineStatus s;
  std::lock_guard l(engine.model_slot->mu);
  const auto& slot = engine.model_slot->slot;
  if (const auto& m = slot.model) {
    s.running = s.healthy = true;
    s.tier = m->tier;
    s.mode = m->mode;
    s.model_id = m->model_id;
    s.model_name = m->model_name;
    s.using_draft = m->using_draft;
    s.vision_ready = m->vision_ready;
    s.verified_sha256 = m->verified_sha256;
    s.placement = m->placement;
  }
  // Copied whether or not a model is loaded, so a failure can be reported while nothing runs.
  s.last_error = slot.last_error;
  return s;
}

Json engine_status_to_json(const EngineStatus& s) {
  // An empty optional becomes an explicit null, so the key is present in every answer.
  auto opt = [](const auto& v) -> Json { return v ? Json(*v) : Json(nullptr); };
  Json j;
  j["running"] = s.running;
  j["healthy"] = s.healthy;
  j["tier"] = s.tier ? Json(std::string(tier_name(*s.tier))) : Json(nullptr);
  j["mode"] = s.mode ? Json(std::string(model_mode_name(*s.mode))) : Json(nullptr);
  j["modelId"] = opt(s.model_id);
  j["modelName"] = opt(s.model_name);
  j["usingDraft"] = s.using_draft;
  j["visionReady"] = s.vision_ready;
  j["inProcess"] = s.in_process;
  j["verifiedSha256"] = s.verified_sha256;
  j["lastError"] = opt(s.last_error);
  if (s.placement) {
    Json o;
    o["gpuLayers"] = s.placement->gpu_layers;
    o["totalLayers"] = s.placement->total_layers;
    o["contextTokens"] = s.placement->context_tokens;
    j["offload"] = std::move(o);
  } else {
    j["offload"] = nullptr;
  }
  return j;
}

}  // namespace sw
