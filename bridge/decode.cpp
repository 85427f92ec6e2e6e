// Decoding: the sampler, the plain loop and the speculative loop, which share the step that hands a
// sampled token to the answer emitter and decides whether the answer goes on.
#include <algorithm>
#include <random>
#include <vector>

#include "answer_emitter.h"
#include "bridge_internal.h"
#include "common.h"
#include "generate_steps.h"
#include "sampling.h"
#include "speculative.h"

namespace bridge {

// Builds the sampler chain for one answer. A fresh random seed is drawn each time, and
// decode_speculative reads it back through common_sampler_get_seed, so drafting and verification
// work from the same seed.
Sampler::Sampler(llama_bridge* b, float temperature) {
  common_params_sampling sp;
  sp.seed = std::random_device{}();
  sp.top_k = 40;
  sp.top_p = 0.95f;
  sp.min_p = 0.05f;
  sp.no_perf = true;
  // The same 0.01 threshold decides `sampled` in decode_speculative. If the two differed, the
  // draft would be drawn in one mode and verified in the other.
  if (temperature > 0.01f) {
    sp.temp = temperature;
    sp.samplers = {COMMON_SAMPLER_TYPE_TOP_K, COMMON_SAMPLER_TYPE_TOP_P, COMMON_SAMPLER_TYPE_MIN_P,
                   COMMON_SAMPLER_TYPE_TEMPERATURE};
  } else {
    // With temperature 0 the temperature sampler keeps just the highest logit, so no top-k, top-p
    // or min-p stage is needed.
    sp.temp = 0.0f;
    sp.samplers = {COMMON_SAMPLER_TYPE_TEMPERATURE};
  }
  s = common_sampler_init(b->model, sp);
}

Sampler::~Sampler() {
  if (s) common_sampler_free(s);
}

// One position is held back from the room. With n_ctx 4096 and length 4000 the room is 95:
// max_tokens 0 gives 95, and 50 gives 50. A negative max_tokens turns into a huge unsigned value,
// so the room decides. A prompt that leaves no position gives 0.
int64_t answer_limit(uint32_t n_ctx, int32_t length, int max_tokens) {
  const int64_t room = length + 1 < static_cast<int64_t>(n_ctx) ? static_cast<int64_t>(n_ctx) - length - 1 : 0;
  return max_tokens == 0 ? room : std::min<int64_t>(room, static_cast<unsigned>(max_tokens));
}

// The emitter is asked first, so a token that ends the answer and also reaches the limit reports
// Ended, not Limit.
Emitted emit_step(AnswerEmitter& emitter, llama_token tok, int64_t max_new, const bool* cancel) {
  if (!emitter.emit(tok)) return Emitted::Ended;
  if (emitter.generated() >= max_new || stop_requested(cancel)) return Emitted::Limit;
  return Emitted::Go;
}

StepResult decode_plain(llama_bridge* b, Sampler& smpl, AnswerEmitter& emitter, Prefilled& state, int64_t max_new,
                        bool text_path, const bool* cancel) {
  common_batch batch(b->ctx);
  while (emitter.generated() < max_new && !stop_requested(cancel)) {
    // Index -1 takes the last logits computed: the prefill's on the first round, afterwards those
    // of the token evaluated at the end of the previous round.
    const llama_token tok = common_sampler_sample(smpl.s, b->ctx, -1);
    common_sampler_accept(smpl.s, tok, true);
    // The last token the limit allows is still evaluated, so the cache holds the whole answer.
    if (emit_step(emitter, tok, max_new, cancel) == Emitted::Ended) break;
    batch.clear();
    batch.add(tok, state.pos, 0, true);
    const int32_t rc = llama_process(b->ctx, LLAMA_PROCESS_TYPE_DECODE, batch.get());
    // A result of 2 with a flag raised is a requested stop: the answer so far stands and the step
    // returns ok. Without a flag it counts as a failure below.
    if (rc == 2 && stop_requested(cancel)) break;
    if (rc != 0) return StepResult::fail("llama_process failed during token generation", true);
    // Recorded only after the evaluation succeeded, so `cached_tokens` never names a token from
    // this loop that the memory did not take.
    if (text_path) b->cached_tokens.push_back(tok);
    ++state.pos;
  }
  return StepResult::ok();
}

// Each round keeps one rule: `history` holds the tokens already in the memory, `pos` equals its
// size, and `pending` is sampled and emitted or about to be evaluated, but not yet in the memory.
StepResult decode_speculative(llama_bridge* b, Sampler& smpl, AnswerEmitter& emitter, Prefilled& state,
                              int64_t max_new, float temperature, const bool* cancel) {
  llama_memory_t mem = llama_get_memory(b->ctx);
  llama_memory_t dmem = llama_get_memory(b->draft_ctx);
  std::vector<llama_token>& history = state.history;
  llama_pos& pos = state.pos;
  common_batch batch(b->ctx);
  std::vector<llama_token> draft;
  std::vector<std::vector<llama_token_data>> draft_q;
  const bool sampled = temperature > 0.01f;
  const uint32_t seed = common_sampler_get_seed(smpl.s);
  while (emitter.generated() < max_new && !stop_requested(cancel)) {
    // The draft length is the smallest of four bounds. With n_ctx 4096, pos 4090, max_new 100, 97
    // generated, n_ubatch 512 and n_draft 8 they are 4, 2, 511 and 8, so nd is 2. A round can
    // yield one token more than its draft, here 3, which reaches exactly 100.
    const int64_t nd = std::min({static_cast<int64_t>(b->n_ctx) - pos - 2, max_new - emitter.generated() - 1,
                                 static_cast<int64_t>(std::max<int32_t>(static_cast<int32_t>(b->n_ubatch) - 1, 0)),
                                 static_cast<int64_t>(b->n_draft)});
    draft.clear();
    draft_q.clear();
    if (nd >= 1) {
      common_speculative_draft_params& dp = common_speculative_get_draft_params(b->spec, 0);
      dp.drafting = true;
      dp.n_max = static_cast<int32_t>(nd);
      dp.pos0 = pos;
      dp.id_last = state.pending;
      dp.prompt = &history;
      dp.result = &draft;
      dp.result_q = sampled ? &draft_q : nullptr;
      dp.temp = temperature;
      dp.seed = seed;
      common_speculative_draft(b->spec);
      // `dp` refers to parameters kept inside `spec`. Resetting them removes the pointers to this
      // function's locals and switches drafting off until the next round asks for it.
      dp = common_speculative_draft_params{};
      // Drops what drafting left in the draft memory from `pos` on, so the verified batch enters
      // both memories at the same positions.
      if (!llama_memory_seq_rm(dmem, 0, pos, -1))
        return StepResult::fail("Draft KV rollback failed during speculative decode");
    }
    batch.clear();
    batch.add(state.pending, pos, 0, true);
    for (size_t i = 0; i < draft.size(); ++i) batch.add(draft[i], pos + 1 + static_cast<llama_pos>(i), 0, true);
    const int32_t rc = llama_process(b->ctx, LLAMA_PROCESS_TYPE_DECODE, batch.get());
    if (rc == 2 && stop_requested(cancel)) break;
    if (rc != 0 || !common_speculative_process(b->spec, batch))
      return StepResult::fail("llama_process failed during speculative token generation", true);
    // Entry i selects the logits after batch token i. A draft of 3 gives 0, 1, 2, 3: three to
    // check the drafted tokens and one to sample the token that follows them.
    std::vector<int> idxs(draft.size() + 1);
    for (size_t i = 0; i < idxs.size(); ++i) idxs[i] = static_cast<int>(i);
    // Rejection sampling needs the draft's distribution for every drafted token. If any is absent,
    // or in greedy mode, the plain variant is used instead.
    const std::vector<llama_token> ids =
        !draft.empty() && draft_q.size() == draft.size() && sampled
            ? common_sampler_sample_and_accept_n_rejection(smpl.s, b->ctx, idxs, draft, draft_q)
            : common_sampler_sample_and_accept_n(smpl.s, b->ctx, idxs, draft);
    size_t handled = 0;
    bool ended = false;
    for (llama_token tok : ids) {
      // The old pending token is now evaluated, so it moves to the history and the new one takes
      // its place. With history [a, b], pending c and ids [d, e], the result is history [a, b, c,
      // d] and pending e.
      history.push_back(state.pending);
      state.pending = tok;
      ++handled;
      const Emitted e = emit_step(emitter, tok, max_new, cancel);
      ended = e == Emitted::Ended;
      if (e != Emitted::Go) break;
    }
    // The last token handled is not counted as an accepted draft token: after a full pass it is
    // the one the main model sampled itself.
    if (!draft.empty()) common_speculative_accept(b->spec, 0, static_cast<uint16_t>(handled > 0 ? handled - 1 : 0));
    pos = static_cast<llama_pos>(history.size());
    // Cuts both memories back to the history, which removes rejected draft tokens. In the example
    // above positions 4 and up go.
    if (!llama_memory_seq_rm(mem, 0, pos, -1) || !llama_memory_seq_rm(dmem, 0, pos, -1))
      return StepResult::fail("KV rollback failed during speculative decode");
    // Leaves when the emitter ended the answer or stopped partway through `ids`. A limit reached
    // on the very last id is caught by the loop condition.
    if (ended || handled < ids.size()) break;
  }
  // The old buffer is wiped before the history replaces it. The pending token is left out because
  // it was never evaluated.
  wipe_tokens(b->cached_tokens);
  b->cached_tokens = history;
  return StepResult::ok();
}

}  // namespace bridge
