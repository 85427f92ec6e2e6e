// The dictation command: checks of the recording, resampling to 16 kHz, the silence gate, and the
// voice model's lifecycle in the slot (admission by generation and profile, SHA-256 checks, load,
// reuse, release when a release was requested during the work).
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kernel/app_handle.h"
#include "kernel/app_state.h"
#include "kernel/runtime.h"
#include "util/json.h"
#include "kernel/voice_handle.h"

namespace sw {

struct TranscriptionResult {
  std::string text;
  double duration_secs = 0;
  std::uint64_t transcribe_ms = 0;
};
Json to_json(const TranscriptionResult& r);

struct TranscriptionJob {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
  VoiceProfile profile = VoiceProfile::DistilMediumEn;
  std::filesystem::path weights_path, tokenizer_path;
  std::string weights_sha256, tokenizer_sha256;
  VoiceHandle voice;
  std::uint64_t generation_seen = 0;
};

inline constexpr const char* kVoiceCancelled = "Voice transcription cancelled.";

// Linear interpolation to 16,000 Hz (samples at 16,000 Hz are returned as they are).
std::vector<float> resample_to_16k(std::vector<float> samples, std::uint32_t rate);
// The first failing check of a non-empty recording (rate, length, finite samples), or none.
std::optional<std::string> check_recording(std::span<const float> samples, std::uint32_t rate);
// One recorded sample as it arrives: a JSON number read as a 32-bit float, where a value beyond the
// single-precision range becomes infinite (and is then refused as an invalid sample).
struct JsonSample {
  float value = 0;
};
template <>
struct JsonDecode<JsonSample> {
  static Result<JsonSample> decode(const Json& v);
};
std::vector<float> samples_from_json(const std::vector<JsonSample>& values);
float sample_from_double(double v);

// Blocking; runs on the blocking pool.
Result<TranscriptionResult> transcription_task(TranscriptionJob job);

Task<Result<Json>> transcribe_voice(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                    std::vector<float> samples, std::uint32_t sample_rate);

}  // namespace sw
