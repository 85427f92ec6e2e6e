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
inline constexpr std::array<VoiceProfile, 3> kVoiceProfiles = {VoiceProfile::DistilMediumEn, VoiceProfile::DistilSmallEn,
                                                               VoiceProfile::TinyEn};
template <>
struct JsonEnumNames<VoiceProfile> {
  static constexpr std::array<std::string_view, 3> names = kVoiceProfileNames;
};
inline std::string_view voice_profile_name(VoiceProfile p) { return kVoiceProfileNames[static_cast<int>(p)]; }

// The loaded-profile byte: a profile's value, or this when no model is in memory.
inline constexpr std::uint8_t kNoVoiceModel = 3;

struct WhisperModel;  // voice/whisper_model.h
// The loader that makes a model hands over how to free it, so the state that holds one needs nothing
// of the voice code's types.
struct WhisperModelDeleter {
  void (*free_model)(WhisperModel*) = nullptr;
  void operator()(WhisperModel* m) const {
    if (free_model) free_model(m);
  }
};
using WhisperModelPtr = std::unique_ptr<WhisperModel, WhisperModelDeleter>;

// Lock order: model_slot before profile and before status; profile and status are never held together.
struct VoiceHandle {
  struct Slot {
    std::mutex mu;  // held for the whole of a model load and of a transcription
    WhisperModelPtr model;
  };
  struct ProfileCell {
    std::mutex mu;
    VoiceProfile profile = VoiceProfile::DistilMediumEn;
  };
  struct StatusCell {
    std::mutex mu;
    std::uint8_t value = kNoVoiceModel;
  };
  std::shared_ptr<Slot> model_slot = std::make_shared<Slot>();
  std::shared_ptr<ProfileCell> profile = std::make_shared<ProfileCell>();
  std::shared_ptr<std::atomic<bool>> download_busy = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<StatusCell> status = std::make_shared<StatusCell>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
};

VoiceProfile selected_voice_profile(const VoiceHandle& v);
std::uint8_t loaded_voice_status(const VoiceHandle& v);
void set_loaded_voice_status(const VoiceHandle& v, std::uint8_t value);

// Stops dictation and drops the loaded model, waiting for a running load or transcription to end.
void unload_voice_model(const VoiceHandle& v);
// Same, but only tries the slot: a busy slot keeps its model, and the task holding it drops the model
// itself when it sees the raised stop flag (the exit path and a profile change never wait).
void unload_voice_model_on_exit(const VoiceHandle& v);

}  // namespace sw
