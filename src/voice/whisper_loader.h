// Loading a voice profile's Whisper model, without the tensor library's headers (voice/whisper_model.h
// has the record itself).
#pragma once
#include <atomic>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"
#include "kernel/voice_handle.h"

namespace sw {

// Loads a profile's model from its two files with the profile's built-in configuration. Blocking;
// touches no shared state. tiny_en reads GGUF, the other profiles safetensors.
Result<WhisperModelPtr> load_whisper_model(VoiceProfile profile, const std::filesystem::path& weights,
                                           const std::filesystem::path& tokenizer);
// The same with a given configuration text (tests load tiny models through it).
Result<WhisperModelPtr> load_whisper_model_with_config(VoiceProfile profile, std::string_view config_text,
                                                       const std::filesystem::path& weights,
                                                       const std::filesystem::path& tokenizer);
VoiceProfile whisper_model_profile(const WhisperModel& m);

// The transcript of 16 kHz mono samples, or one error sentence. Only reads the model (the call makes a
// runtime of its own); reads `stop` before every segment and every decoding step.
Result<std::string> transcribe_samples(const WhisperModel& model, std::span<const float> samples, const std::atomic<bool>& stop);

}  // namespace sw
