#include "app/status.h"

namespace sw {

namespace {

struct VoiceProfileRow {
  std::string_view label, model_name, summary, weights_file, tokenizer_file;
  std::uint64_t size_bytes;  // weights plus tokenizer
};
constexpr VoiceProfileRow kVoiceRows[] = {
    {"High Accuracy (Recommended)", "Distil-Whisper Medium EN (~752 MB)",
     "Distil-Whisper Medium EN — near-Large accuracy on accents & business terms (2-layer fast decoder)",
     "distil-medium-en.safetensors", "tokenizer-distil-medium-en.json", 791'204'598},
    {"Balanced", "Distil-Whisper Small EN (~317 MB)",
     "Distil-Whisper Small EN — strong everyday accuracy at half the download size", "distil-small-en.safetensors",
     "tokenizer-distil-small-en.json", 334'702'810},
    {"Lightweight", "Whisper Tiny EN (~44 MB)",
     "Whisper Tiny EN — ultra-small 44 MB fallback (lower accuracy on complex speech)", "model-tiny-en-q80.gguf",
     "tokenizer-tiny-en.json", 44'246'895},
};

bool regular(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

Result<VoiceStatus> voice_status(VoiceHandle& voice, const AppHandle& app) {
  auto data = app.app_data_dir();
  if (!data) return fail("Failed to resolve OS app-data dir: " + data.error());
  auto dir = *data / "models" / "whisper";
  VoiceStatus s;
  {
    std::lock_guard l(voice.profile->mu);
    s.profile = voice.profile->profile;
  }
  std::optional<VoiceProfile> loaded;
  {
    std::lock_guard l(voice.loaded_profile->mu);
    loaded = voice.loaded_profile->profile;
  }
  for (std::size_t i = 0; i < std::size(kVoiceRows); ++i) {
    const auto& r = kVoiceRows[i];
    s.profiles.push_back(VoiceProfileInfo{static_cast<VoiceProfile>(i), std::string(r.label), std::string(r.model_name),
                                          std::string(r.summary), r.size_bytes,
                                          regular(dir / r.weights_file) && regular(dir / r.tokenizer_file)});
  }
  const auto& sel = s.profiles[static_cast<std::size_t>(s.profile)];
  s.ready = sel.installed;
  s.loaded = loaded == s.profile;
  s.model_name = sel.model_name;
  s.size_bytes = sel.size_bytes;
  return s;
}

Json to_json(const VoiceStatus& v) {
  Json rows = Json::array();
  for (const auto& p : v.profiles) {
    Json r;
    r["profile"] = voice_profile_name(p.profile);
    r["label"] = p.label;
    r["modelName"] = p.model_name;
    r["summary"] = p.summary;
    r["sizeBytes"] = p.size_bytes;
    r["installed"] = p.installed;
    rows.push_back(std::move(r));
  }
  Json j;
  j["profile"] = voice_profile_name(v.profile);
  j["ready"] = v.ready;
  j["loaded"] = v.loaded;
  j["modelName"] = v.model_name;
  j["sizeBytes"] = v.size_bytes;
  j["profiles"] = std::move(rows);
  return j;
}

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
    s.model_readiness = s.quality_readiness;
  } else if (s.model_plan.primary.id == s.fast_plan.primary.id) {
    s.model_readiness = s.fast_readiness;
  } else {
    auto mr = model_readiness(app, s.model_plan);
    if (!mr) return fail(std::move(mr.error()));
    s.model_readiness = std::move(*mr);
  }
  s.sidecar = engine_status_snapshot(state.engine);
  auto voice = voice_status(state.voice_runtime, app);
  if (!voice) return fail(std::move(voice.error()));
  s.voice = std::move(*voice);
  s.hardware = state.hardware;
  s.download_in_progress = state.model_transfer_busy->load(std::memory_order_relaxed);
  return s;
}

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
