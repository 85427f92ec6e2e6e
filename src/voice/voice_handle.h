// The dictation group of the application state: the loaded Whisper model, the selected and loaded
// profiles, the download-busy and stop flags and the generation counter.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "util/json.h"

namespace sw {

enum class VoiceProfile : std::uint8_t { DistilMediumEn = 0, DistilSmallEn = 1, TinyEn = 2 };
inline constexpr std::array<std::string_view, 3> kVoiceProfileNames = {"distil_medium_en", "distil_small_en", "tiny_en"};
template <>
struct JsonEnumNames<VoiceProfile> {
  static constexpr std::array<std::string_view, 3> names = kVoiceProfileNames;
};
inline std::string_view voice_profile_name(VoiceProfile p) { return kVoiceProfileNames[static_cast<int>(p)]; }

struct WhisperModel;  // defined by the speech engine
struct WhisperModelDeleter {
  void operator()(WhisperModel* m) const;
};
using WhisperModelPtr = std::unique_ptr<WhisperModel, WhisperModelDeleter>;

struct VoiceHandle {
  struct Slot {
    std::mutex mu;
    WhisperModelPtr model;
  };
  struct ProfileCell {
    std::mutex mu;
    VoiceProfile profile = VoiceProfile::DistilMediumEn;
  };
  struct LoadedCell {
    std::mutex mu;
    std::optional<VoiceProfile> profile;
  };
  std::shared_ptr<Slot> model_slot = std::make_shared<Slot>();
  std::shared_ptr<ProfileCell> profile = std::make_shared<ProfileCell>();
  std::shared_ptr<std::atomic<bool>> download_busy = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<LoadedCell> loaded_profile = std::make_shared<LoadedCell>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// Stops dictation and drops the loaded model, waiting for a running transcription to release the slot.
void unload_voice_model(VoiceHandle v);
// Same, but only tries the slot: a busy slot keeps its model (the exit path never waits).
void unload_voice_model_on_exit(VoiceHandle v);

}  // namespace sw
