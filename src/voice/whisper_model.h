// A loaded Whisper model: its weights on the CPU (quantized from GGUF, or 32-bit floats converted from
// safetensors), tokenizer, configuration, mel filter bank, suppress mask and special-token ids. These are
// only read once loaded; what a transcription writes (the decoder's keys and values, the work buffers)
// is a WhisperRuntime of its own, made from the model for that transcription.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "util/result.h"
#include "voice/tokenizer_json.h"
#include "kernel/voice_handle.h"
#include "voice/whisper_config.h"
#include "voice/whisper_loader.h"

namespace sw {

struct GgmlContextFree {
  void operator()(ggml_context* c) const { ggml_free(c); }
};
struct GgufContextFree {
  void operator()(gguf_context* c) const { gguf_free(c); }
};
struct BackendBufferFree {
  void operator()(ggml_backend_buffer* b) const { ggml_backend_buffer_free(b); }
};
struct GallocrFree {
  void operator()(ggml_gallocr* g) const { ggml_gallocr_free(g); }
};
struct BackendFree {
  void operator()(ggml_backend* b) const { ggml_backend_free(b); }
};
using GgmlContextPtr = std::unique_ptr<ggml_context, GgmlContextFree>;
using GgufContextPtr = std::unique_ptr<gguf_context, GgufContextFree>;
using BackendBufferPtr = std::unique_ptr<ggml_backend_buffer, BackendBufferFree>;
using GallocrPtr = std::unique_ptr<ggml_gallocr, GallocrFree>;
using BackendPtr = std::unique_ptr<ggml_backend, BackendFree>;

// Tensor metadata in a caller-owned block (ggml_init would abort if it could not allocate its own);
// the tensors' data lives in a backend buffer allocated separately and checked.
struct TensorArena {
  std::unique_ptr<std::uint8_t[]> meta;
  GgmlContextPtr ctx;
  BackendBufferPtr buffer;
  // Room for `tensors` tensor headers; false when the block cannot be allocated.
  bool init(std::size_t tensors);
  // Allocates the data of every tensor made in ctx; false when the memory is not there.
  bool allocate();
};

enum class WhisperModelKind { Quantized, Full };

// The network's tensors by their checkpoint names ("model.encoder.conv1.weight", ...), plus the encoder's
// sinusoidal position table, which is computed, not read.
struct WhisperWeights {
  WhisperModelKind kind = WhisperModelKind::Full;
  TensorArena arena;
  std::unordered_map<std::string, ggml_tensor*> tensors;
  ggml_tensor* encoder_positions = nullptr;
  ggml_tensor* get(const std::string& name) const {
    auto it = tensors.find(name);
    return it == tensors.end() ? nullptr : it->second;
  }
};

// What one transcription keeps between steps: the cross-attention keys and values of the current
// segment's audio features (written once per segment by the encoder's graph), the decoder's
// self-attention keys and values of the tokens so far, and the work buffers. Values are stored
// [positions, head_dim, heads], the layout the attention's product with the weights reads, so no step
// rearranges them.
struct WhisperRuntime {
  BackendPtr backend;
  TensorArena state;
  std::vector<ggml_tensor*> cross_k;  // [d_model, max_source_positions] each
  std::vector<ggml_tensor*> cross_v;  // [max_source_positions, head_dim, heads] each
  std::vector<ggml_tensor*> self_k;   // [d_model, max_target_positions] each
  std::vector<ggml_tensor*> self_v;   // [max_target_positions, head_dim, heads] each
  std::int64_t cross_len = 0;  // audio positions of the current segment
  std::int64_t cached = 0;     // tokens whose self-attention keys and values are in self_k / self_v
  std::unique_ptr<std::uint8_t[]> graph_meta;
  std::size_t graph_meta_size = 0;
  GallocrPtr encoder_alloc;
  GallocrPtr decoder_alloc;
};
using WhisperRuntimePtr = std::unique_ptr<WhisperRuntime>;

struct WhisperModel {
  VoiceProfile profile = VoiceProfile::DistilMediumEn;
  WhisperWeights model;
  WhisperTokenizer tokenizer;
  WhisperConfig config;
  std::vector<float> mel_filters;
  TensorArena mask_arena;
  ggml_tensor* suppress_mask = nullptr;
  std::uint32_t sot_token = 0;
  std::uint32_t eot_token = 0;
  std::uint32_t no_timestamps_token = 0;
  std::atomic<int> threads{1};          // the encoder's
  std::atomic<int> decoder_threads{1};  // a decoding step is small: more threads mostly wait for each other
};

// One tensor the network needs, with its shape in checkpoint order (outermost dimension first).
struct WhisperTensorShape {
  std::string name;
  std::vector<std::uint64_t> shape;
};
std::vector<WhisperTensorShape> whisper_tensor_shapes(const WhisperConfig& c);

// A runtime for one transcription with a loaded model: state tensors and work buffers for the longest
// segment and the longest token sequence. The error says what could not be allocated. Any number of
// runtimes may work with one model at once.
Result<WhisperRuntimePtr> whisper_make_runtime(const WhisperModel& m);

}  // namespace sw
