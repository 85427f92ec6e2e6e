// Voice profiles and their files: the two file records of each profile, the whisper directory, and
// the dictation status built from what the voice group holds and what lies in that directory.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kernel/app_handle.h"
#include "catalog/catalog.h"
#include "util/json.h"
#include "util/result.h"
#include "kernel/voice_handle.h"

namespace sw {

std::string_view voice_profile_label(VoiceProfile p);
std::string_view voice_profile_summary(VoiceProfile p);

// A byte count as the voice names show it: "~755 MB", "~42.2 MB".
std::string approximate_size(std::uint64_t bytes);

// The weights record and the tokenizer record of a profile, built fresh on every call. The weights
// record's display name carries the profile's download size, both files together.
ModelFileSpec voice_model_file_spec(VoiceProfile p);
ModelFileSpec voice_tokenizer_file_spec(VoiceProfile p);

// <application data>/models/whisper; only builds the path.
Result<std::filesystem::path> whisper_models_dir(const AppHandle& app);

// A regular file (symbolic links followed); anything else of that name counts as absent.
bool voice_file_present(const std::filesystem::path& p);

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
  // The first file of the selected profile (weights, then tokenizer) that this build has no published
  // digest for: its download is refused before any request, so the page offers none.
  std::optional<std::string> unpublished_file;
};

Result<VoiceStatus> voice_status(const VoiceHandle& voice, const AppHandle& app);
Json to_json(const VoiceStatus& v);

// Bodies of the two synchronous commands.
Result<Json> run_get_voice_status(const VoiceHandle& voice, const AppHandle& app);
Result<Json> run_set_voice_profile(const VoiceHandle& voice, const AppHandle& app, VoiceProfile requested);

}  // namespace sw
