// The Whisper configuration of each voice profile, carried as built-in JSON texts.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "kernel/voice_handle.h"

namespace sw {

struct WhisperConfig {
  std::uint32_t num_mel_bins = 0;
  std::uint32_t max_source_positions = 0;
  std::uint32_t d_model = 0;
  std::uint32_t encoder_attention_heads = 0;
  std::uint32_t encoder_layers = 0;
  std::uint32_t vocab_size = 0;
  std::uint32_t decoder_layers = 0;
  std::uint32_t decoder_attention_heads = 0;
  std::uint32_t max_target_positions = 0;
  std::vector<std::uint32_t> suppress_tokens;
};

std::string_view whisper_config_text(VoiceProfile p);

// Every key but suppress_tokens is required; other keys are ignored; a repeated key is refused.
// The error is the reader's text alone (the loader puts it into its sentence).
Result<WhisperConfig> parse_whisper_config(std::string_view text);

}  // namespace sw
