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

// Blocking; runs on the blocking pool.
Result<TranscriptionResult> transcription_task(TranscriptionJob job);

// The command's body, given the recording as the samples the page captured (the command's float
// argument: the page's Float32Array as it came, or a JSON list of numbers, where one beyond the
// single-precision range became infinite and is refused here as an invalid sample).
Task<Result<Json>> transcribe_voice(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                    std::vector<float> samples, std::uint32_t sample_rate);

}  // namespace sw
