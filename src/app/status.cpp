/*
 * Gathers the model plans, their file readiness, and the engine, voice and hardware state into one
 * value, then turns that value into JSON. A failed readiness or voice query ends the build with
 * its error, so no partial status reaches the serializer.
 */
#include "app/status.h"

namespace sw {

Result<AppStatus> build_app_status(const AppHandle& app, AppState& state) {
  AppStatus s;
  s.model_mode = current_model_mode(state);
  s.quality_plan = default_model_plan(state, app, ModelMode::Quality);
  s.fast_plan = plan_for_hardware(state.hardware, state.hardware_tier, ModelMode::Fast);
  auto qr = model_readiness(app, s.quality_plan);
  if (!qr) return fail(std::move(qr.error()));
  s.quality_readiness = std::move(*qr);
  auto fr = model_readiness(app, s.fast_plan);
  if (!fr) return fail(std::move(fr.error()));
  s.fast_readiness = std::move(*fr);
  s.model_plan = current_model_plan(state, app);
  // Only the primary ids are compared: the readiness of the plan in force is usually one already made.
  if (s.model_plan.primary.id == s.quality_plan.primary.id) {
    // Copied, not moved, because the quality readiness is also serialized under its own key.
    s.model_readiness = s.quality_readiness;
  } else if (s.model_plan.primary.id == s.fast_plan.primary.id) {
    s.model_readiness = s.fast_readiness;
  } else {
    // A primary id matching neither plan costs a third readiness call; otherwise two suffice.
    auto mr = model_readiness(app, s.model_plan);
    if (!mr) return fail(std::move(mr.error()));
    s.model_readiness = std::move(*mr);
  }
  s.sidecar = engine_status_snapshot(state.engine);
  auto voice = voice_status(state.voice_runtime, app);
  if (!voice) return fail(std::move(voice.error()));
  s.voice = std::move(*voice);
  s.hardware = state.hardware;
  // Covers model transfers only; voice downloads have their own busy flag. Relaxed order is enough
  // because no other data is read on the strength of this value.
  s.download_in_progress = state.model_transfer_busy->load(std::memory_order_relaxed);
  return s;
}

// Reads only the finished snapshot, never the live state.
Json serialize_app_status(const AppStatus& s) {
  Json j;
  j["hardware"] = to_json(s.hardware);
  j["modelMode"] = model_mode_name(s.model_mode);
  j["modelPlan"] = to_json(s.model_plan);
  j["modelReadiness"] = to_json(s.model_readiness);
  j["qualityPlan"] = to_json(s.quality_plan);
  j["fastPlan"] = to_json(s.fast_plan);
  j["qualityReadiness"] = to_json(s.quality_readiness);
  j["fastReadiness"] = to_json(s.fast_readiness);
  j["sidecar"] = engine_status_to_json(s.sidecar);
  j["voice"] = to_json(s.voice);
  j["downloadInProgress"] = s.download_in_progress;
  return j;
}

}  // namespace sw
