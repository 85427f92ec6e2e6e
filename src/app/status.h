// The application status: the one snapshot the main screen is drawn from, built on demand.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "kernel/app_handle.h"
#include "kernel/app_state.h"
#include "catalog/plans.h"
#include "engine/engine_status.h"
#include "util/json.h"
#include "voice/voice_files.h"

namespace sw {

struct AppStatus {
  HardwareProfile hardware;
  ModelMode model_mode = ModelMode::Quality;
  ModelPlan model_plan;
  ModelReadiness model_readiness;
  ModelPlan quality_plan;
  ModelPlan fast_plan;
  ModelReadiness quality_readiness;
  ModelReadiness fast_readiness;
  EngineStatus sidecar;
  VoiceStatus voice;
  bool download_in_progress = false;
};

Result<AppStatus> build_app_status(const AppHandle& app, AppState& state);
Json serialize_app_status(const AppStatus& s);

}  // namespace sw
