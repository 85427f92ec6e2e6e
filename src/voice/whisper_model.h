// A loaded Whisper model: its weights on the CPU (quantized from GGUF, or 32-bit floats converted from
// safetensors), tokenizer, configuration, mel filter bank, suppress mask and special-token ids.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "util/result.h"
#include "voice/tokenizer_json.h"
#include "voice/voice_handle.h"
#include "voice/whisper_loader.h"
#include "voice/whisper_config.h"

namespace sw {

struct GgmlContextFree {
  void operator()(ggml_context* c) const { ggml_free(c); }
};
struct GgufContextFree {
  void operator()(gguf_context* c) const { gguf_free(c); }
};
using GgmlContextPtr = std::unique_ptr<ggml_context, GgmlContextFree>;
using GgufContextPtr = std::unique_ptr<gguf_context, GgufContextFree>;

enum class WhisperModelKind { Quantized, Full };

// The network's tensors by their checkpoint names ("model.encoder.conv1.weight", ...), held by the
// contexts below, plus the encoder's sinusoidal position table, which is computed, not read.
struct WhisperWeights {
  WhisperModelKind kind = WhisperModelKind::Full;
  GgufContextPtr gguf;
  GgmlContextPtr ctx;
  GgmlContextPtr extra;
  std::unordered_map<std::string, ggml_tensor*> tensors;
  ggml_tensor* encoder_positions = nullptr;
  ggml_tensor* get(const std::string& name) const {
    auto it = tensors.find(name);
    return it == tensors.end() ? nullptr : it->second;
  }
};

struct WhisperModel {
  VoiceProfile profile = VoiceProfile::DistilMediumEn;
  WhisperWeights model;
  WhisperTokenizer tokenizer;
  WhisperConfig config;
  std::vector<float> mel_filters;
  GgmlContextPtr mask_ctx;
  ggml_tensor* suppress_mask = nullptr;
  std::uint32_t sot_token = 0;
  std::uint32_t eot_token = 0;
  std::uint32_t no_timestamps_token = 0;
};

// One tensor the network needs, with its shape in checkpoint order (outermost dimension first).
struct WhisperTensorShape {
  std::string name;
  std::vector<std::uint64_t> shape;
};
std::vector<WhisperTensorShape> whisper_tensor_shapes(const WhisperConfig& c);

}  // namespace sw
