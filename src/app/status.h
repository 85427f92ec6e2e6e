// The application status: the one snapshot the main screen is drawn from, built on demand.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "catalog/plans.h"
#include "engine/engine_status.h"
#include "util/json.h"

namespace sw {

// The dictation part of the status, from what the voice group holds and the files on disk. The
// dictation subsystem takes this over when it lands.
struct VoiceProfileInfo {
  VoiceProfile profile = VoiceProfile::DistilMediumEn;
  std::string label;
  std::string model_name;
  std::string summary;
  std::uint64_t size_bytes = 0;
  bool installed = false;
};
struct VoiceStatus {
  VoiceProfile profile = VoiceProfile::DistilMediumEn;
  bool ready = false;
  bool loaded = false;
  std::string model_name;
  std::uint64_t size_bytes = 0;
  std::vector<VoiceProfileInfo> profiles;
};
Result<VoiceStatus> voice_status(VoiceHandle& voice, const AppHandle& app);
Json to_json(const VoiceStatus& v);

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
