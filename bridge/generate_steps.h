// The steps of one generation, each callable alone: images, prompt, tokens, prefill (text or with
// images), sampler and the two decoding loops sharing one stop-and-emit step. `llama_bridge_generate`
// runs them in this order with the handle's mutex held.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "answer_emitter.h"
#include "bridge_internal.h"

struct mtmd_bitmap;
struct common_sampler;

namespace bridge {

// How a step ended: go on, end the call with 0 (the abort or cancel flag), or fail with a message.
struct StepResult {
  enum Kind { Ok, Stopped, Failed } kind = Ok;
  std::string message;
  bool prefer_log = false;  // the captured llama.cpp log, when it holds text, is reported instead
  static StepResult ok() { return {}; }
  static StepResult stopped() { return {Stopped, {}, false}; }
  static StepResult fail(std::string msg, bool log = false) { return {Failed, std::move(msg), log}; }
};

// Either flag asks the running call to stop.
bool stop_requested(const bool* cancel);

// The attached images, decoded, each bound to a marker only this call knows.
struct Images {
  std::vector<mtmd_bitmap*> bitmaps;
  std::vector<std::string> markers;
  Images() = default;
  Images(const Images&) = delete;
  Images& operator=(const Images&) = delete;
  ~Images();
};
// Header checks first, then decoding, image by image.
StepResult decode_images(llama_bridge* b, const llama_bridge_image* imgs, size_t n_imgs, Images& out);

// The prompt of the conversation as it fits the context, and how many older messages were left out.
struct Prompt {
  RenderedPrompt rendered;
  size_t left_out = 0;
};
StepResult build_prompt(llama_bridge* b, const llama_bridge_message* msgs, size_t n_msgs, int reasoning_level,
                        int max_tokens, const std::vector<std::string>& markers, Prompt& out);

// The text path's tokens: special tokens added for the first non-empty part only, parsed only in
// template parts. Each part's text is zero-filled once used. Fails on an empty result.
StepResult tokenize_prompt(const llama_vocab* vocab, std::vector<common_chat_prompt_part>& parts,
                           std::vector<llama_token>& out);

// The image path's pieces: message parts split at the markers, in image order; template parts are
// never split. `image` is the image index of a marker's piece, -1 for text.
struct MediaPieces {
  std::vector<std::string> texts;
  std::vector<bool> special;
  std::vector<int> image;
  MediaPieces() = default;
  MediaPieces(const MediaPieces&) = delete;
  MediaPieces& operator=(const MediaPieces&) = delete;
  ~MediaPieces();
};
StepResult split_media(const std::vector<common_chat_prompt_part>& parts, const std::vector<std::string>& markers,
                       MediaPieces& out);

// Sequence 0 of both memories; when armed at the end of the call, it empties them and the cached tokens.
struct MemoryGuard {
  llama_bridge* b;
  llama_memory_t mem;
  llama_memory_t dmem;
  bool armed = false;
  explicit MemoryGuard(llama_bridge* h);
  MemoryGuard(const MemoryGuard&) = delete;
  MemoryGuard& operator=(const MemoryGuard&) = delete;
  void clear_all() const;
  ~MemoryGuard();
};

// What the prefill leaves for decoding.
struct Prefilled {
  int32_t prompt_tokens = 0;  // n on the text path, the chunks' tokens with images
  int32_t length = 0;         // the prompt's length in positions
  int32_t reused = 0;         // tokens kept from the cache (the live one or a restored one)
  bool restored = false;      // a saved prompt state was brought back
  llama_pos pos = 0;          // where the next token goes
  bool speculate = false;
  std::vector<llama_token> history;  // tokens in the KV cache while speculating
  llama_token pending = LLAMA_TOKEN_NULL;
  Prefilled() = default;
  Prefilled(const Prefilled&) = delete;
  Prefilled& operator=(const Prefilled&) = delete;
  ~Prefilled();
};

// Makes room for a prompt: keeps the longest prefix the live cache shares with `tokens`, or restores
// a saved prompt state sharing a longer one (the live one saved first when it is set aside). Returns
// the tokens kept; afterwards the memories and `cached_tokens` hold exactly those. Arms the guard.
int32_t reuse_prefix(llama_bridge* b, const std::vector<llama_token>& tokens, bool speculate, MemoryGuard& guard,
                     bool& restored);
// The text path: prefix reuse, then the rest of the prompt in batches. The token buffer is kept.
StepResult prefill_text(llama_bridge* b, const std::vector<llama_token>& tokens, const bool* cancel,
                        MemoryGuard& guard, Prefilled& out);
// The image path: the pieces tokenized with the images, then evaluated chunk by chunk from an empty
// cache (the live prompt state is saved first). Never speculates.
StepResult prefill_media(llama_bridge* b, MediaPieces& pieces, const Images& images, const bool* cancel,
                         MemoryGuard& guard, Prefilled& out);

// The sampler: greedy at temperature 0.01 or below, else top-k 40, top-p 0.95, min-p 0.05, temperature.
struct Sampler {
  common_sampler* s = nullptr;
  Sampler(llama_bridge* b, float temperature);
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;
  ~Sampler();
};
// The answer's token limit after a prompt of `length` positions.
int64_t answer_limit(uint32_t n_ctx, int32_t length, int max_tokens);

// The stop-and-emit step both loops share: the token goes to the emitter; Ended when the emitter ends
// the answer (end of generation, stop string, callback), Limit when it was the last one the limit or
// a raised flag allows, else Go.
enum class Emitted { Go, Limit, Ended };
Emitted emit_step(AnswerEmitter& emitter, llama_token tok, int64_t max_new, const bool* cancel);

// One token a step from the prefill's last logits. On the text path each evaluated token joins
// `cached_tokens`.
StepResult decode_plain(llama_bridge* b, Sampler& smpl, AnswerEmitter& emitter, Prefilled& state, int64_t max_new,
                        bool text_path, const bool* cancel);
// Draft, verify in one batch, keep what the sampler accepts; `cached_tokens` = the history at the end.
StepResult decode_speculative(llama_bridge* b, Sampler& smpl, AnswerEmitter& emitter, Prefilled& state,
                              int64_t max_new, float temperature, const bool* cancel);

}  // namespace bridge
