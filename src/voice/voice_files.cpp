#include "voice/voice_files.h"

#include "catalog/integrity.h"
#include "catalog/published_digests.h"

#include <cstdio>

namespace sw {

namespace {

struct VoiceFile {
  std::string_view id, display_name, filename;  // a weights file's name gains the profile's size
  std::uint64_t size;
  std::string_view mirror_path;
};
struct VoiceProfileRecord {
  std::string_view label, summary;
  VoiceFile weights, tokenizer;
};

// The repository on the public mirror that publishes the quantized tiny English file.
#define TINY_EN_REPO "/stillwend/whisper-tiny-en-gguf"

constexpr VoiceProfileRecord kProfiles[] = {
    {"High Accuracy (Recommended)",
     "Distil-Whisper Medium EN \u2014 near-Large accuracy on accents & business terms (2-layer fast decoder)",
     {"distil-whisper-medium-en", "Distil-Whisper Medium EN", "distil-medium-en.safetensors", 788'798'920,
      "/distil-whisper/distil-medium.en/resolve/main/model.safetensors"},
     {"distil-whisper-medium-en-tokenizer", "Distil-Whisper Medium EN Tokenizer", "tokenizer-distil-medium-en.json",
      2'405'678, "/distil-whisper/distil-medium.en/resolve/main/tokenizer.json"}},
    {"Balanced", "Distil-Whisper Small EN \u2014 strong everyday accuracy at half the download size",
     {"distil-whisper-small-en", "Distil-Whisper Small EN", "distil-small-en.safetensors", 332'297'344,
      "/distil-whisper/distil-small.en/resolve/main/model.safetensors"},
     {"distil-whisper-small-en-tokenizer", "Distil-Whisper Small EN Tokenizer", "tokenizer-distil-small-en.json",
      2'405'466, "/distil-whisper/distil-small.en/resolve/main/tokenizer.json"}},
    {"Lightweight", "Whisper Tiny EN \u2014 ultra-small 44 MB fallback (lower accuracy on complex speech)",
     {"whisper-tiny-en-q80", "Whisper Tiny EN", "model-tiny-en-q80.gguf", 41'841'216,
      TINY_EN_REPO "/resolve/main/model-tiny-en-q80.gguf"},
     {"whisper-tiny-en-tokenizer", "Whisper Tiny EN Tokenizer", "tokenizer-tiny-en.json", 2'405'679,
      TINY_EN_REPO "/resolve/main/tokenizer-tiny-en.json"}},
};

const VoiceProfileRecord& record(VoiceProfile p) { return kProfiles[static_cast<std::size_t>(p)]; }

// The published digest of a voice file, from the build-time list.
std::string voice_digest(std::string_view id) { return listed_digest(voice_digest_list(), id); }

ModelFileSpec make_spec(const VoiceFile& f, std::string display_name) {
  ModelFileSpec s;
  s.id = std::string(f.id);
  s.displayName = std::move(display_name);
  s.filename = std::string(f.filename);
  s.downloadUrl = "https://" + std::string(release_host()) + "/stillwend/models/" + s.filename;
  s.officialDownloadUrl = "https://" + std::string(mirror_host()) + std::string(f.mirror_path) + "?download=true";
  s.expectedSizeBytes = f.size;
  s.expectedSha256 = voice_digest(f.id);
  s.optional = true;
  s.license = "MIT";
  return s;
}

}  // namespace

std::string_view voice_profile_label(VoiceProfile p) { return record(p).label; }
std::string_view voice_profile_summary(VoiceProfile p) { return record(p).summary; }
std::string approximate_size(std::uint64_t bytes) {
  // In the units the page's byte sizes use (1 MB = 1024 KB), to three figures: 755, 319, 42.2.
  const double mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
  char text[32];
  std::snprintf(text, sizeof text, mb >= 100 ? "~%.0f MB" : "~%.1f MB", mb);
  return text;
}

ModelFileSpec voice_model_file_spec(VoiceProfile p) {
  // Named with what the profile downloads: its weights and its tokenizer.
  const auto& r = record(p);
  return make_spec(r.weights, std::string(r.weights.display_name) + " (" + approximate_size(r.weights.size + r.tokenizer.size) + ")");
}
ModelFileSpec voice_tokenizer_file_spec(VoiceProfile p) {
  return make_spec(record(p).tokenizer, std::string(record(p).tokenizer.display_name));
}

Result<std::filesystem::path> whisper_models_dir(const AppHandle& app) {
  auto data = app.app_data_dir();
  if (!data) return fail("Failed to resolve OS app-data dir: " + data.error());
  return *data / "models" / "whisper";
}

bool voice_file_present(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

Result<VoiceStatus> voice_status(const VoiceHandle& voice, const AppHandle& app) {
  auto dir = whisper_models_dir(app);
  if (!dir) return fail(std::move(dir.error()));
  VoiceStatus s;
  s.profile = selected_voice_profile(voice);
  for (VoiceProfile p : kVoiceProfiles) {
    auto weights = voice_model_file_spec(p);
    auto tokenizer = voice_tokenizer_file_spec(p);
    VoiceProfileInfo row;
    row.profile = p;
    row.label = std::string(voice_profile_label(p));
    row.model_name = weights.displayName;
    row.summary = std::string(voice_profile_summary(p));
    row.size_bytes = weights.expectedSizeBytes + tokenizer.expectedSizeBytes;
    row.installed = voice_file_present(*dir / weights.filename) && voice_file_present(*dir / tokenizer.filename);
    s.profiles.push_back(std::move(row));
  }
  const auto& sel = s.profiles[static_cast<std::size_t>(s.profile)];
  s.ready = sel.installed;
  s.model_name = sel.model_name;
  s.size_bytes = sel.size_bytes;
  for (const auto& spec : {voice_model_file_spec(s.profile), voice_tokenizer_file_spec(s.profile)})
    if (!has_published_digest(spec.expectedSha256)) {
      s.unpublished_file = spec.filename;
      break;
    }
  // The selection is read again: a profile change while the rows were built must not show the new
  // profile as loaded because the old one was. The two locks are taken one after the other.
  auto selected = selected_voice_profile(voice);
  s.loaded = loaded_voice_status(voice) == static_cast<std::uint8_t>(selected);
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
  j["unpublishedFile"] = v.unpublished_file ? Json(*v.unpublished_file) : Json(nullptr);
  return j;
}

Result<Json> run_get_voice_status(const VoiceHandle& voice, const AppHandle& app) {
  auto s = voice_status(voice, app);
  if (!s) return fail(std::move(s.error()));
  return to_json(*s);
}

Result<Json> run_set_voice_profile(const VoiceHandle& voice, const AppHandle& app, VoiceProfile requested) {
  bool changed = false;
  {
    std::lock_guard l(voice.profile->mu);
    if (voice.profile->profile != requested) {
      voice.profile->profile = requested;
      changed = true;
    }
  }
  // The profile lock is released first; the release only tries the slot, so a running transcription
  // is never waited for (it sees the raised stop flag and drops the old model itself).
  if (changed) unload_voice_model_on_exit(voice);
  return run_get_voice_status(voice, app);
}

}  // namespace sw
