// Builds without the tensor library (the fuzz build) hold no Whisper model and load none.
#include "voice/whisper_loader.h"

namespace sw {

struct WhisperModel {};
VoiceProfile whisper_model_profile(const WhisperModel&) { return VoiceProfile::DistilMediumEn; }

Result<WhisperModelPtr> load_whisper_model(VoiceProfile, const std::filesystem::path&, const std::filesystem::path&) {
  return fail("This build has no Whisper runtime.");
}
Result<WhisperModelPtr> load_whisper_model_with_config(VoiceProfile, std::string_view, const std::filesystem::path&,
                                                       const std::filesystem::path&) {
  return fail("This build has no Whisper runtime.");
}

Result<std::string> transcribe_samples(const WhisperModel&, std::span<const float>, const std::atomic<bool>&) {
  return fail("This build has no Whisper runtime.");
}

}  // namespace sw
