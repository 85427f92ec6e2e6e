// Generation: the steps of generate_steps.h run in order on the locked handle, then the statistics
// and the end-of-call cache rule.
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "answer_emitter.h"
#include "bridge_internal.h"
#include "generate_steps.h"

namespace {

// Binds the running call's cancel flag to the handle for the context's abort callback.
struct CancelBinding {
  llama_bridge* b;
  // The flag belongs to the caller and may be gone after the call, so the destructor clears the
  // pointer on every way out, exceptions included.
  CancelBinding(llama_bridge* h, const bool* c) : b(h) { b->cancel.store(c); }
  ~CancelBinding() { b->cancel.store(nullptr); }
};

// Declare it after the vector it refers to: destructors run in reverse order, so the tokens are
// zeroed before their memory is released.
struct TokensWiper {
  std::vector<llama_token>& t;
  ~TokensWiper() { bridge::wipe_tokens(t); }
};

// A step's end as the call's return value: 0 when stopped by a flag, -1 with the message on failure.
int finish(const bridge::StepResult& r, char* err, size_t err_len) {
  // A stop is not an error, so the caller's message buffer is left alone.
  if (r.kind == bridge::StepResult::Stopped) return 0;
  if (r.prefer_log) bridge::set_error_log_or(err, err_len, r.message.c_str());
  else bridge::set_error(err, err_len, r.message);
  return -1;
}

// Runs one generation under the handle's lock. Both a finished answer and a stopped one return 0;
// only a failed step returns -1.
int generate_impl(llama_bridge* b, const llama_bridge_message* msgs, size_t n_msgs, const llama_bridge_image* imgs,
                  size_t n_imgs, int reasoning_level, int max_tokens, float temperature, llama_bridge_token_cb cb,
                  void* user, const bool* cancel, llama_bridge_gen_stats* stats, char* err, size_t err_len) {
  using bridge::StepResult;
  // Cleared before any step can fail, so an early error does not leave the figures of a previous
  // call.
  if (stats) *stats = llama_bridge_gen_stats{};
  // Taken before the binding and therefore released after it. Otherwise clearing the flag could
  // erase the one a waiting call had just stored.
  std::lock_guard lock(b->mutex);
  CancelBinding binding(b, cancel);
  // Keeps a log-based error message from quoting an earlier call.
  bridge::clear_log();

  bridge::Images images;
  // Images come first because the prompt is built with their markers.
  if (auto r = bridge::decode_images(b, imgs, n_imgs, images); r.kind != StepResult::Ok) return finish(r, err, err_len);
  bridge::Prompt prompt;
  if (auto r = bridge::build_prompt(b, msgs, n_msgs, reasoning_level, max_tokens, images.markers, prompt);
      r.kind != StepResult::Ok)
    return finish(r, err, err_len);
  if (stats) stats->left_out_messages = static_cast<int32_t>(prompt.left_out);

  bridge::MemoryGuard guard(b);
  // The clock starts after image decoding and prompt building, so time to first token covers
  // tokenizing and prefill but not those two.
  const int64_t t_start = llama_time_us();
  const bool text_path = images.markers.empty();
  bridge::Prefilled state;
  if (!text_path) {
    bridge::MediaPieces pieces;
    StepResult r = bridge::split_media(prompt.rendered.parts, images.markers, pieces);
    // Runs only if the split succeeded, so the single check below reports whichever step failed
    // first.
    if (r.kind == StepResult::Ok) r = bridge::prefill_media(b, pieces, images, cancel, guard, state);
    if (r.kind != StepResult::Ok) return finish(r, err, err_len);
  } else {
    // The tokens live only in this block, so they are zeroed before decoding starts.
    std::vector<llama_token> tokens;
    TokensWiper tokens_wiper{tokens};
    StepResult r = bridge::tokenize_prompt(b->vocab, prompt.rendered.parts, tokens);
    if (r.kind == StepResult::Ok) r = bridge::prefill_text(b, tokens, cancel, guard, state);
    if (r.kind != StepResult::Ok) return finish(r, err, err_len);
  }

  bridge::Sampler smpl(b, temperature);
  if (!smpl.s) return finish(StepResult::fail("Failed to initialize llama sampler"), err, err_len);
  const int64_t max_new = bridge::answer_limit(b->n_ctx, state.length, max_tokens);
  // A reference, since the prompt keeps ownership. The emitter gets a raw pointer, which is valid
  // because the prompt is declared earlier and outlives it.
  std::unique_ptr<common_chat_session>& session = prompt.rendered.session;
  bridge::AnswerEmitter emitter(b->vocab, session.get(), prompt.rendered.stops, cb, user);
  const StepResult decoded = state.speculate
                                 ? bridge::decode_speculative(b, smpl, emitter, state, max_new, temperature, cancel)
                                 : bridge::decode_plain(b, smpl, emitter, state, max_new, text_path, cancel);
  // Only failure returns here. An answer stopped during decoding goes on to the statistics, unlike
  // one stopped during prefill, which has already returned.
  if (decoded.kind == StepResult::Failed) return finish(decoded, err, err_len);

  // Once the callback has refused text or the caller has cancelled, the held-back text is not
  // sent.
  if (!emitter.stopped_by_callback() && !bridge::stop_requested(cancel)) emitter.final_flush();

  if (stats) {
    const int64_t now = llama_time_us();
    stats->prompt_tokens = state.prompt_tokens;
    stats->cached_tokens = text_path ? state.reused : 0;
    stats->generated_tokens = emitter.generated();
    stats->thinking_tokens = emitter.thinking();
    // Without a first token, the time up to now stands in for it.
    const int64_t first = emitter.has_first_token() ? emitter.first_token_us() : now;
    stats->ttft_ms = static_cast<double>(first - t_start) / 1000.0;
    const double span = emitter.has_first_token() ? static_cast<double>(now - emitter.first_token_us()) / 1e6 : 0.0;
    // The rate runs from the first token to now: 100 tokens over 2 seconds give 50. Spans of 0.1
    // ms or less report 0 instead of a meaningless huge rate.
    stats->decode_tps = span > 1e-4 ? emitter.generated() / span : 0.0;
  }
  if (session) {
    // The session hands out its message as const, yet it holds the full answer and thinking text,
    // which must be zeroed before the session frees it. The emitter makes no further use of it by
    // now.
    auto& msg = const_cast<common_chat_msg&>(session->msg());
    bridge::wipe_string(msg.content);
    bridge::wipe_string(msg.reasoning_content);
  }
  // A text generation leaves its cache for the next call's prefix reuse; an image one does not.
  guard.armed = !text_path;
  return 0;
}

}  // namespace

// The C boundary: exceptions must not cross it, so they become -1 with a message. The handle, its
// context and vocabulary, the callback and at least one message are required, while stats may be
// null.
extern "C" int llama_bridge_generate(llama_bridge* b, const llama_bridge_message* msgs, size_t n_msgs,
                                     const llama_bridge_image* imgs, size_t n_imgs, int reasoning_level, int max_tokens,
                                     float temperature, llama_bridge_token_cb cb, void* user, const bool* cancel,
                                     llama_bridge_gen_stats* stats, char* err, size_t err_len) {
  if (!b || !b->ctx || !b->vocab || !cb || !msgs || n_msgs < 1) {
    bridge::set_error(err, err_len, "Invalid generation arguments");
    return -1;
  }
  // A null image array is accepted only with a count of zero.
  if (!imgs && n_imgs > 0) {
    bridge::set_error(err, err_len, "Invalid image attachment buffer");
    return -1;
  }
  try {
    return generate_impl(b, msgs, n_msgs, imgs, n_imgs, reasoning_level, max_tokens, temperature, cb, user, cancel,
                         stats, err, err_len);
  } catch (const std::exception& e) {
    bridge::set_error(err, err_len, std::string("Generation exception: ") + e.what());
  } catch (...) {
    bridge::set_error(err, err_len, "Unknown C++ exception during generation");
  }
  return -1;
}
