// Prefill: what the KV cache keeps of the previous prompt (or of a saved one), then the rest of the
// prompt, as text or with images.
#include <algorithm>
#include <string>
#include <vector>

#include "answer_emitter.h"
#include "bridge_internal.h"
#include "common.h"
#include "generate_steps.h"
#include "mtmd-helper.h"
#include "mtmd.h"
#include "speculative.h"

namespace bridge {

namespace {

// Owns the chunk list, so each return path of prefill_media frees it.
struct Chunks {
  mtmd_input_chunks* c = mtmd_input_chunks_init();
  ~Chunks() { mtmd_input_chunks_free(c); }
};

// Whether the draft memory holds the same tokens as the main one (it does after a speculative run).
bool draft_holds(llama_memory_t dmem, size_t n) {
  // Positions count from 0: 100 tokens end at position 99, and 99 + 1 >= 100 holds. An empty
  // memory reports -1 and fails the test.
  return dmem && n > 0 && llama_memory_seq_pos_max(dmem, 0) + 1 >= static_cast<llama_pos>(n);
}

// Sets the live prompt aside in the prompt cache (when it is worth keeping).
void save_live(llama_bridge* b, const MemoryGuard& guard) {
  if (b->cached_tokens.empty()) return;
  // A draft memory that is behind the main one is left out of the saved state; restore then
  // refuses that state for a speculative run.
  llama_context* dctx = draft_holds(guard.dmem, b->cached_tokens.size()) ? b->draft_ctx : nullptr;
  b->prompt_cache.save(b->ctx, dctx, b->cached_tokens);
}

// Brings a saved state back into sequence 0; on success `cached_tokens` are its tokens.
bool restore(llama_bridge* b, const MemoryGuard& guard, SavedPrompt& saved, bool speculate) {
  guard.clear_all();
  if (speculate && saved.draft.empty()) return false;
  // The call returns the bytes it read, so anything but the full size means a failed load, and a
  // half-filled sequence must not stay.
  if (llama_state_seq_set_data(b->ctx, saved.main.data(), saved.main.size(), 0) != saved.main.size()) {
    guard.clear_all();
    return false;
  }
  if (speculate && llama_state_seq_set_data(b->draft_ctx, saved.draft.data(), saved.draft.size(), 0) != saved.draft.size()) {
    guard.clear_all();
    return false;
  }
  // Set only once the needed contexts are loaded; after a failure the list stays empty and
  // reuse_prefix falls back to k = 0.
  b->cached_tokens = saved.tokens;
  return true;
}

}  // namespace

bool stop_requested(const bool* cancel) { return abort_requested() || cancel_requested(cancel); }

MemoryGuard::MemoryGuard(llama_bridge* h)
    : b(h), mem(llama_get_memory(h->ctx)), dmem(h->draft_ctx ? llama_get_memory(h->draft_ctx) : nullptr) {}

// Memories and token list are emptied together, because cached_tokens must never name tokens the
// KV cache no longer holds.
void MemoryGuard::clear_all() const {
  llama_memory_seq_rm(mem, 0, -1, -1);
  if (dmem) llama_memory_seq_rm(dmem, 0, -1, -1);
  wipe_tokens(b->cached_tokens);
}

// If a prefill stops or fails after arming the guard, this drops the half-built cache so that no
// later prompt reuses it.
MemoryGuard::~MemoryGuard() {
  if (armed) clear_all();
}

Prefilled::~Prefilled() { wipe_tokens(history); }

int32_t reuse_prefix(llama_bridge* b, const std::vector<llama_token>& tokens, bool speculate, MemoryGuard& guard,
                     bool& restored) {
  const int32_t n = static_cast<int32_t>(tokens.size());
  restored = false;
  // The live cache comes first. A saved state replaces it only when it shares a clearly longer prefix;
  // when the live one loses most of its tokens either way, another conversation is taking the context,
  // and the live one is saved before it goes.
  const size_t live = common_prefix(b->cached_tokens, tokens);
  std::optional<SavedPrompt> saved = b->prompt_cache.take_best(tokens, live + PromptCache::kMinTokens - 1);
  // With 1000 live tokens, a shared prefix of 400 saves them (800 < 1000), while 600 does not. The
  // save must precede restore, which clears the memory.
  if (saved || live * 2 < b->cached_tokens.size()) save_live(b, guard);
  guard.armed = true;
  if (saved) restored = restore(b, guard, *saved, speculate);

  // Counted again because restore may have replaced or emptied cached_tokens.
  int32_t k = static_cast<int32_t>(common_prefix(b->cached_tokens, tokens));
  // Something must remain to decode even when the whole prompt is cached. For 100 identical
  // tokens, a plain run keeps 99 and decodes the last for its logits; a speculative run keeps 98,
  // decodes one and holds the last back as pending.
  k = std::min(k, n - (speculate ? 2 : 1));
  k = std::max(k, 0);
  if (k > 0) {
    if (llama_memory_seq_pos_max(guard.mem, 0) + 1 < k ||
        (speculate && llama_memory_seq_pos_max(guard.dmem, 0) + 1 < k)) {
      guard.clear_all();
      k = 0;
    } else if (static_cast<size_t>(k) < b->cached_tokens.size()) {
      // Cuts everything from position k on. Some memory types cannot remove part of a sequence and
      // return false; the prompt then starts from zero.
      bool ok = llama_memory_seq_rm(guard.mem, 0, k, -1);
      if (ok && speculate) ok = llama_memory_seq_rm(guard.dmem, 0, k, -1);
      if (!ok) {
        guard.clear_all();
        k = 0;
      }
    }
  }
  if (k == 0) {
    guard.clear_all();
    restored = false;
  }
  // A plain run does not feed the draft context, so its old content would stop matching the main
  // cache.
  if (!speculate && guard.dmem) llama_memory_seq_rm(guard.dmem, 0, -1, -1);
  // The cache now holds exactly the first k tokens.
  wipe_tokens(b->cached_tokens);
  b->cached_tokens.assign(tokens.begin(), tokens.begin() + k);
  return k;
}

StepResult prefill_text(llama_bridge* b, const std::vector<llama_token>& tokens, const bool* cancel,
                        MemoryGuard& guard, Prefilled& out) {
  const int32_t n = static_cast<int32_t>(tokens.size());
  // Keeps room beyond the prompt: with n_ctx 4096, 4079 tokens pass and 4080 fail. Failing here,
  // before reuse_prefix, leaves the live cache untouched.
  if (static_cast<uint64_t>(n) + 16 >= b->n_ctx) return StepResult::fail("Conversation exceeds local context window");
  const bool speculate = b->spec && b->draft_ctx && b->n_draft > 0 && n >= 2;
  out.speculate = speculate;
  const int32_t k = reuse_prefix(b, tokens, speculate, guard, out.restored);
  out.reused = k;

  common_batch batch(b->ctx);
  const int32_t end = speculate ? n - 1 : n;
  const int32_t step = std::max<int32_t>(1, static_cast<int32_t>(speculate ? b->n_ubatch : b->n_batch));
  for (int32_t i = k; i < end; i += step) {
    if (stop_requested(cancel)) return StepResult::stopped();
    batch.clear();
    const int32_t stop = std::min(end, i + step);
    // Only a plain run asks for logits, and only at the prompt's last token; a speculative run
    // gets its first logits later, from the pending token.
    for (int32_t j = i; j < stop; ++j) batch.add(tokens[j], j, 0, !speculate && j == n - 1);
    const int32_t rc = llama_process(b->ctx, LLAMA_PROCESS_TYPE_DECODE, batch.get());
    if (rc == 2 && stop_requested(cancel)) return StepResult::stopped();
    if (rc != 0 || (speculate && !common_speculative_process(b->spec, batch)))
      return StepResult::fail(speculate ? "llama_process failed during speculative prefill"
                                        : "llama_process failed during prompt prefill",
                              true);
  }
  if (speculate) {
    // The last token is not decoded yet: history and cache hold n - 1 tokens, and the pending one
    // belongs at position n - 1.
    out.history.assign(tokens.begin(), tokens.end() - 1);
    b->cached_tokens = out.history;
    common_speculative_begin(b->spec, 0, out.history);
    out.pending = tokens.back();
    out.pos = n - 1;
  } else {
    b->cached_tokens = tokens;
    out.pos = n;
  }
  out.prompt_tokens = n;
  out.length = n;
  return StepResult::ok();
}

StepResult prefill_media(llama_bridge* b, MediaPieces& pieces, const Images& images, const bool* cancel,
                         MemoryGuard& guard, Prefilled& out) {
  const size_t count = pieces.texts.size();
  // Sized up front because pin points into tin and pptr into pin; growing these vectors later
  // would leave dangling pointers.
  std::vector<mtmd_input_text> tin(count);
  std::vector<mtmd_input_part> pin(count);
  std::vector<const mtmd_input_part*> pptr(count);
  for (size_t i = 0; i < count; ++i) {
    if (pieces.image[i] >= 0) pin[i] = {nullptr, images.bitmaps[static_cast<size_t>(pieces.image[i])]};
    else {
      tin[i] = {pieces.texts[i].c_str(), pieces.texts[i].size(), false, static_cast<bool>(pieces.special[i])};
      pin[i] = {&tin[i], nullptr};
    }
    pptr[i] = &pin[i];
  }
  Chunks chunks;
  const int32_t rc = mtmd_tokenize_from_parts(b->mtmd, chunks.c, pptr.data(), pptr.size(), true);
  // The parts point into these strings, so they are wiped only after tokenizing, whether it
  // succeeded or not.
  for (auto& s : pieces.texts) wipe_string(s);
  if (rc != 0) return StepResult::fail("Multimodal prompt tokenization failed", true);
  const size_t n_tok = mtmd_helper_get_n_tokens(chunks.c);
  const llama_pos n_pos = mtmd_helper_get_n_pos(chunks.c);
  // Tokens and positions are checked separately, since an image can take fewer positions than
  // tokens in some models.
  if (n_tok == 0 || n_pos < 1 || n_tok + 16 >= b->n_ctx || static_cast<uint64_t>(n_pos) + 16 >= b->n_ctx)
    return StepResult::fail("Image + conversation exceeds local context window");
  // This prompt takes the whole context: the text prompt it held is set aside first.
  save_live(b, guard);
  guard.armed = true;
  // This leaves cached_tokens empty, and it stays so: a later text prompt finds no shared prefix
  // and starts from zero.
  guard.clear_all();
  llama_pos pos = 0;
  const size_t n_chunks = mtmd_input_chunks_size(chunks.c);
  for (size_t i = 0; i < n_chunks; ++i) {
    if (stop_requested(cancel)) return StepResult::stopped();
    const mtmd_input_chunk* ch = mtmd_input_chunks_get(chunks.c, i);
    // Without causal attention, an image's tokens must see each other within one micro-batch, so
    // the batch is capped at n_ubatch.
    const int32_t nb = mtmd_decode_use_non_causal(b->mtmd, ch) ? static_cast<int32_t>(std::min(b->n_ubatch, b->n_batch))
                                                               : static_cast<int32_t>(b->n_batch);
    llama_pos new_pos = pos;
    // Logits are requested for the last chunk only, and new_pos carries the next free position
    // into the following chunk.
    if (mtmd_helper_eval_chunk_single(b->mtmd, b->ctx, ch, pos, 0, nb, i + 1 == n_chunks, &new_pos) != 0) {
      llama_memory_seq_rm(guard.mem, 0, -1, -1);
      if (stop_requested(cancel)) return StepResult::stopped();
      return StepResult::fail("Vision encoder / prefill failed", true);
    }
    pos = new_pos;
  }
  out.prompt_tokens = static_cast<int32_t>(n_tok);
  out.length = std::max<int32_t>(pos, static_cast<int32_t>(n_tok));
  out.pos = pos;
  return StepResult::ok();
}

}  // namespace bridge
