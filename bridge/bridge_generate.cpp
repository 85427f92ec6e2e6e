// Generation: prompt rendering, prefix reuse, prefill, sampling, speculative decoding and images.
#include <algorithm>
#include <cstring>
#include <functional>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "answer_emitter.h"
#include "bridge_internal.h"
#include "chat.h"
#include "common.h"
#include "mtmd-helper.h"
#include "mtmd.h"
#include "image_check.h"
#include "sampling.h"
#include "speculative.h"

namespace {

using bridge::set_error;
using bridge::set_error_log_or;
using bridge::wipe_string;
using bridge::wipe_tokens;

constexpr const char* kMediaPrefix = "<__media_";

// Makes "<__media_" in message text harmless by putting a zero-width space after the "<".
void defuse_media_markers(std::string& s) {
  static const std::string repl = "<\u200B__media_";
  size_t pos = 0;
  while ((pos = s.find(kMediaPrefix, pos)) != std::string::npos) {
    s.replace(pos, std::strlen(kMediaPrefix), repl);
    pos += repl.size();
  }
}

std::string make_nonce() {
  std::random_device rd;
  auto draw64 = [&] { return (static_cast<uint64_t>(rd()) << 32) | static_cast<uint64_t>(rd()); };
  const uint64_t a = draw64(), b = draw64();
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016" PRIx64 "%016" PRIx64, a, b);
  return buf;
}

// Binds the running call's cancel flag to the handle for the context's abort callback.
struct CancelBinding {
  llama_bridge* b;
  CancelBinding(llama_bridge* h, const bool* c) : b(h) { b->cancel.store(c); }
  ~CancelBinding() { b->cancel.store(nullptr); }
};

// When armed at the end of the call, empties sequence 0 of both memories and the cached tokens.
struct MemoryGuard {
  llama_bridge* b;
  llama_memory_t mem;
  llama_memory_t dmem;
  bool armed = false;
  void clear_all() const {
    llama_memory_seq_rm(mem, 0, -1, -1);
    if (dmem) llama_memory_seq_rm(dmem, 0, -1, -1);
    wipe_tokens(b->cached_tokens);
  }
  ~MemoryGuard() {
    if (armed) clear_all();
  }
};

struct Bitmaps {
  std::vector<mtmd_bitmap*> v;
  ~Bitmaps() {
    for (auto* bm : v) mtmd_bitmap_free(bm);
  }
};

struct Chunks {
  mtmd_input_chunks* c = mtmd_input_chunks_init();
  ~Chunks() { mtmd_input_chunks_free(c); }
};

struct Sampler {
  common_sampler* s = nullptr;
  ~Sampler() {
    if (s) common_sampler_free(s);
  }
};

}  // namespace

namespace bridge {

RenderedPrompt::~RenderedPrompt() {
  for (auto& p : parts) wipe_string(p.text);
}

bool render_prompt(llama_bridge* b, const llama_bridge_message* msgs, size_t n_msgs, int reasoning_level,
                   const std::vector<std::string>& markers, RenderedPrompt& out, std::string& error) {
  const int level = std::min(reasoning_level, 3);
  const bool thinking = reasoning_level > 0;
  static const char* kEffort[4][3] = {{"false", "\"none\"", "0.0"},
                                      {"true", "\"low\"", "0.2"},
                                      {"true", "\"medium\"", "0.7"},
                                      {"true", "\"high\"", "0.9"}};
  const int row = thinking ? level : 0;
  common_chat_templates_inputs inputs;
  inputs.add_generation_prompt = true;
  inputs.reasoning_format = thinking ? COMMON_REASONING_FORMAT_AUTO : COMMON_REASONING_FORMAT_NONE;
  inputs.enable_thinking = thinking;
  inputs.now = std::chrono::system_clock::now();
  inputs.chat_template_kwargs["enable_thinking"] = kEffort[row][0];
  inputs.chat_template_kwargs["reasoning_effort"] = kEffort[row][1];
  inputs.chat_template_kwargs["effort"] = kEffort[row][2];
  auto wipe_inputs = [&] {
    for (auto& m : inputs.messages) {
      wipe_string(m.content);
      wipe_string(m.reasoning_content);
    }
  };
  struct InputsWiper {
    std::function<void()> f;
    ~InputsWiper() { f(); }
  } inputs_wiper{wipe_inputs};

  std::optional<size_t> last_user;
  for (size_t i = 0; i < n_msgs; ++i) {
    common_chat_msg m;
    m.role = msgs[i].role ? msgs[i].role : "user";
    std::string content = msgs[i].content ? msgs[i].content : "";
    if (m.role != "system") defuse_media_markers(content);
    m.content = content;
    wipe_string(content);
    if (m.role == "user") last_user = inputs.messages.size();
    inputs.messages.push_back(std::move(m));
  }
  if (!markers.empty()) {
    std::string all;
    for (const auto& mk : markers) all += mk;
    if (last_user) inputs.messages[*last_user].content.insert(0, all);
    else {
      common_chat_msg m;
      m.role = "user";
      m.content = all;
      inputs.messages.push_back(std::move(m));
    }
  }

  std::unique_ptr<common_chat_session>& session = out.session;
  try {
    session = std::make_unique<common_chat_session>(b->templates, b->vocab, inputs);
  } catch (const std::exception& e) {
    wipe_inputs();
    error = std::string("Chat template formatting failed: ") + e.what();
    return false;
  }
  std::vector<common_chat_prompt_part>& parts = out.parts;
  parts = session->prompt().parts;
  out.stops = session->additional_stops();
  // The session keeps its own copy of the prompt; scrub it now that the parts are copied.
  for (auto& p : const_cast<common_chat_prompt&>(session->prompt()).parts) wipe_string(p.text);
  if (!thinking) {
    if (session->thinking_start_tag() == "<|content_thinking|>") {
      static const std::string tail = "<|message_model|><|content_text|>";
      std::string joined;
      for (const auto& p : parts) joined += p.text;
      if (!joined.ends_with(tail)) parts.push_back({tail, false});
      wipe_string(joined);
    }
    session.reset();
  }
  wipe_inputs();
  return true;
}

}  // namespace bridge

namespace {

bool stop_flag(const bool* cancel) { return bridge::abort_requested() || bridge::cancel_requested(cancel); }

int generate_impl(llama_bridge* b, const llama_bridge_message* msgs, size_t n_msgs, const llama_bridge_image* imgs,
                  size_t n_imgs, int reasoning_level, int max_tokens, float temperature, llama_bridge_token_cb cb,
                  void* user, const bool* cancel, llama_bridge_gen_stats* stats, char* err, size_t err_len) {
  if (stats) *stats = llama_bridge_gen_stats{};
  std::lock_guard lock(b->mutex);
  CancelBinding binding(b, cancel);
  bridge::clear_log();

  // Images: header checks first, then decoding, each bound to a marker this call alone knows.
  Bitmaps bitmaps;
  std::vector<std::string> markers;
  if (n_imgs > 0) {
    if (!b->mtmd || !mtmd_support_vision(b->mtmd)) {
      set_error(err, err_len, "Offline vision projector (mmproj) is not loaded for the active model.");
      return -1;
    }
    const mtmd_helper_init_opt opt = mtmd_helper_init_opt_default();
    const std::string nonce = make_nonce();
    for (size_t i = 0; i < n_imgs; ++i) {
      if (!imgs[i].data || imgs[i].len == 0) {
        set_error(err, err_len, "Attached image buffer is empty");
        return -1;
      }
      if (!bridge::image_header_acceptable(imgs[i].data, imgs[i].len)) {
        set_error(err, err_len, "Attached image is invalid or exceeds the 8192x8192 / 32 MP safety limit");
        return -1;
      }
      mtmd_helper_bitmap_wrapper w = mtmd_helper_bitmap_init_from_buf(b->mtmd, imgs[i].data, imgs[i].len, false, opt);
      if (w.video_ctx) mtmd_helper_video_free(w.video_ctx);
      if (w.bitmap && (mtmd_bitmap_is_audio(w.bitmap) || mtmd_bitmap_is_voice(w.bitmap))) {
        mtmd_bitmap_free(w.bitmap);
        w.bitmap = nullptr;
      }
      if (!w.bitmap) {
        set_error_log_or(err, err_len, "Failed to decode attached image (supported: PNG, JPG, BMP, GIF)");
        return -1;
      }
      bitmaps.v.push_back(w.bitmap);
      markers.push_back("<__media_" + nonce + "_" + std::to_string(i) + "__>");
    }
  }

  bridge::RenderedPrompt rendered;
  if (std::string why; !bridge::render_prompt(b, msgs, n_msgs, reasoning_level, markers, rendered, why)) {
    set_error(err, err_len, why);
    return -1;
  }
  std::vector<common_chat_prompt_part>& parts = rendered.parts;
  const std::vector<std::string>& stops = rendered.stops;
  std::unique_ptr<common_chat_session>& session = rendered.session;

  llama_memory_t mem = llama_get_memory(b->ctx);
  llama_memory_t dmem = b->draft_ctx ? llama_get_memory(b->draft_ctx) : nullptr;
  MemoryGuard guard{b, mem, dmem};
  const int64_t t_start = llama_time_us();

  int32_t prompt_len = 0, n_prompt_tokens = 0, k_reused = 0;
  llama_pos pos = 0;
  bool speculate = false;
  std::vector<llama_token> history;  // tokens in the KV cache while speculating
  llama_token pending = LLAMA_TOKEN_NULL;
  struct HistoryWiper {
    std::vector<llama_token>& h;
    ~HistoryWiper() { wipe_tokens(h); }
  } history_wiper{history};

  auto fail_clear = [&](const char* msg, bool use_log) {
    guard.clear_all();
    wipe_tokens(history);
    if (use_log) set_error_log_or(err, err_len, msg);
    else set_error(err, err_len, msg);
    return -1;
  };

  if (!markers.empty()) {
    // Split message parts at the markers, in image order; template parts are never split.
    std::vector<std::string> texts;
    std::vector<bool> special;
    std::vector<int> piece_image;  // -1 text, else image index
    size_t next = 0;
    for (const auto& p : parts) {
      std::string_view rest = p.text;
      if (p.is_input) {
        while (next < markers.size()) {
          const size_t at = rest.find(markers[next]);
          if (at == std::string_view::npos) break;
          if (at > 0) {
            texts.emplace_back(rest.substr(0, at));
            special.push_back(false);
            piece_image.push_back(-1);
          }
          texts.emplace_back();
          special.push_back(false);
          piece_image.push_back(static_cast<int>(next));
          rest.remove_prefix(at + markers[next].size());
          ++next;
        }
      }
      if (!rest.empty()) {
        texts.emplace_back(rest);
        special.push_back(!p.is_input);
        piece_image.push_back(-1);
      }
    }
    struct TextsWiper {
      std::vector<std::string>& t;
      ~TextsWiper() {
        for (auto& s : t) wipe_string(s);
      }
    } texts_wiper{texts};
    if (next != markers.size()) {
      set_error(err, err_len, "Failed to bind attached images into chat prompt");
      return -1;
    }
    std::vector<mtmd_input_text> tin(texts.size());
    std::vector<mtmd_input_part> pin(texts.size());
    std::vector<const mtmd_input_part*> pptr(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      if (piece_image[i] >= 0) pin[i] = {nullptr, bitmaps.v[static_cast<size_t>(piece_image[i])]};
      else {
        tin[i] = {texts[i].c_str(), texts[i].size(), false, static_cast<bool>(special[i])};
        pin[i] = {&tin[i], nullptr};
      }
      pptr[i] = &pin[i];
    }
    Chunks chunks;
    const int32_t rc = mtmd_tokenize_from_parts(b->mtmd, chunks.c, pptr.data(), pptr.size(), true);
    for (auto& s : texts) wipe_string(s);
    if (rc != 0) {
      set_error_log_or(err, err_len, "Multimodal prompt tokenization failed");
      return -1;
    }
    const size_t n_tok = mtmd_helper_get_n_tokens(chunks.c);
    const llama_pos n_pos = mtmd_helper_get_n_pos(chunks.c);
    if (n_tok == 0 || n_pos < 1 || n_tok + 16 >= b->n_ctx || static_cast<uint64_t>(n_pos) + 16 >= b->n_ctx) {
      set_error(err, err_len, "Image + conversation exceeds local context window");
      return -1;
    }
    guard.armed = true;
    guard.clear_all();
    const size_t n_chunks = mtmd_input_chunks_size(chunks.c);
    for (size_t i = 0; i < n_chunks; ++i) {
      if (stop_flag(cancel)) {
        llama_memory_seq_rm(mem, 0, -1, -1);
        return 0;
      }
      const mtmd_input_chunk* ch = mtmd_input_chunks_get(chunks.c, i);
      const int32_t nb = mtmd_decode_use_non_causal(b->mtmd, ch) ? static_cast<int32_t>(std::min(b->n_ubatch, b->n_batch))
                                                                 : static_cast<int32_t>(b->n_batch);
      llama_pos new_pos = pos;
      if (mtmd_helper_eval_chunk_single(b->mtmd, b->ctx, ch, pos, 0, nb, i + 1 == n_chunks, &new_pos) != 0) {
        llama_memory_seq_rm(mem, 0, -1, -1);
        if (stop_flag(cancel)) return 0;
        set_error_log_or(err, err_len, "Vision encoder / prefill failed");
        return -1;
      }
      pos = new_pos;
    }
    n_prompt_tokens = static_cast<int32_t>(n_tok);
    prompt_len = std::max<int32_t>(pos, static_cast<int32_t>(n_tok));
  } else {
    std::vector<llama_token> tokens;
    struct TokensWiper {
      std::vector<llama_token>& t;
      ~TokensWiper() { wipe_tokens(t); }
    } tokens_wiper{tokens};
    bool first = true;
    for (auto& p : parts) {
      if (p.text.empty()) continue;
      const int32_t len = static_cast<int32_t>(p.text.size());
      int32_t need = -llama_tokenize(b->vocab, p.text.data(), len, nullptr, 0, first, !p.is_input);
      bool ok = need > 0;
      if (ok) {
        const size_t at = tokens.size();
        tokens.resize(at + static_cast<size_t>(need));
        const int32_t got = llama_tokenize(b->vocab, p.text.data(), len, tokens.data() + at, need, first, !p.is_input);
        ok = got >= 0;
        if (ok) tokens.resize(at + static_cast<size_t>(got));
      } else if (need == 0) {
        ok = true;  // a part that yields no tokens
      }
      wipe_string(p.text);
      first = false;
      if (!ok) {
        set_error(err, err_len, "Failed to tokenize prompt");
        return -1;
      }
    }
    const int32_t n = static_cast<int32_t>(tokens.size());
    if (n == 0) {
      set_error(err, err_len, "Failed to tokenize prompt");
      return -1;
    }
    if (static_cast<uint64_t>(n) + 16 >= b->n_ctx) {
      set_error(err, err_len, "Conversation exceeds local context window");
      return -1;
    }
    speculate = b->spec && b->draft_ctx && b->n_draft > 0 && n >= 2;

    // Prefix reuse: keep the KV entries of the longest common prefix with the previous call.
    int32_t k = 0;
    const size_t cmp = std::min(b->cached_tokens.size(), tokens.size());
    while (static_cast<size_t>(k) < cmp && b->cached_tokens[k] == tokens[k]) ++k;
    k = std::min(k, n - (speculate ? 2 : 1));
    k = std::max(k, 0);
    guard.armed = true;
    if (k > 0) {
      if (llama_memory_seq_pos_max(mem, 0) + 1 < k || (speculate && llama_memory_seq_pos_max(dmem, 0) + 1 < k)) {
        guard.clear_all();
        k = 0;
      } else if (static_cast<size_t>(k) < b->cached_tokens.size()) {
        bool ok = llama_memory_seq_rm(mem, 0, k, -1);
        if (ok && speculate) ok = llama_memory_seq_rm(dmem, 0, k, -1);
        if (!ok) {
          guard.clear_all();
          k = 0;
        }
      }
    }
    if (k == 0) guard.clear_all();
    if (!speculate && dmem) llama_memory_seq_rm(dmem, 0, -1, -1);
    // The cache now holds exactly the first k tokens.
    wipe_tokens(b->cached_tokens);
    b->cached_tokens.assign(tokens.begin(), tokens.begin() + k);
    k_reused = k;

    common_batch batch(b->ctx);
    const int32_t end = speculate ? n - 1 : n;
    const int32_t step = std::max<int32_t>(1, static_cast<int32_t>(speculate ? b->n_ubatch : b->n_batch));
    for (int32_t i = k; i < end; i += step) {
      if (stop_flag(cancel)) {
        guard.clear_all();
        return 0;
      }
      batch.clear();
      const int32_t stop = std::min(end, i + step);
      for (int32_t j = i; j < stop; ++j) batch.add(tokens[j], j, 0, !speculate && j == n - 1);
      const int32_t rc = llama_process(b->ctx, LLAMA_PROCESS_TYPE_DECODE, batch.get());
      if (rc == 2 && stop_flag(cancel)) {
        guard.clear_all();
        return 0;
      }
      const bool ok = rc == 0 && (!speculate || common_speculative_process(b->spec, batch));
      if (!ok)
        return fail_clear(speculate ? "llama_process failed during speculative prefill"
                                    : "llama_process failed during prompt prefill",
                          true);
    }
    if (speculate) {
      history.assign(tokens.begin(), tokens.end() - 1);
      b->cached_tokens = history;
      common_speculative_begin(b->spec, 0, history);
      pending = tokens.back();
      pos = n - 1;
    } else {
      b->cached_tokens = tokens;
      pos = n;
    }
    n_prompt_tokens = n;
    prompt_len = n;
  }

  // Sampler.
  common_params_sampling sp;
  sp.seed = std::random_device{}();
  sp.top_k = 40;
  sp.top_p = 0.95f;
  sp.min_p = 0.05f;
  sp.no_perf = true;
  if (temperature > 0.01f) {
    sp.temp = temperature;
    sp.samplers = {COMMON_SAMPLER_TYPE_TOP_K, COMMON_SAMPLER_TYPE_TOP_P, COMMON_SAMPLER_TYPE_MIN_P,
                   COMMON_SAMPLER_TYPE_TEMPERATURE};
  } else {
    sp.temp = 0.0f;
    sp.samplers = {COMMON_SAMPLER_TYPE_TEMPERATURE};
  }
  Sampler smpl;
  smpl.s = common_sampler_init(b->model, sp);
  if (!smpl.s) return fail_clear("Failed to initialize llama sampler", false);
  const int64_t room = prompt_len + 1 < static_cast<int64_t>(b->n_ctx) ? static_cast<int64_t>(b->n_ctx) - prompt_len - 1 : 0;
  const int64_t max_new = max_tokens == 0 ? room : std::min<int64_t>(room, static_cast<unsigned>(max_tokens));

  bridge::AnswerEmitter emitter(b->vocab, session.get(), stops, cb, user);
  bool failed = false;
  const bool text_path = markers.empty();
  common_batch batch(b->ctx);

  if (!speculate) {
    for (int64_t i = 0; i < max_new; ++i) {
      if (stop_flag(cancel)) break;
      const llama_token tok = common_sampler_sample(smpl.s, b->ctx, -1);
      common_sampler_accept(smpl.s, tok, true);
      if (!emitter.emit(tok)) break;
      batch.clear();
      batch.add(tok, pos, 0, true);
      const int32_t rc = llama_process(b->ctx, LLAMA_PROCESS_TYPE_DECODE, batch.get());
      if (rc == 2 && stop_flag(cancel)) break;
      if (rc != 0) return fail_clear("llama_process failed during token generation", true);
      if (text_path) b->cached_tokens.push_back(tok);
      ++pos;
    }
  } else {
    std::vector<llama_token> draft;
    std::vector<std::vector<llama_token_data>> draft_q;
    const bool sampled = temperature > 0.01f;
    const uint32_t seed = common_sampler_get_seed(smpl.s);
    while (emitter.generated() < max_new && !stop_flag(cancel)) {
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
        dp.id_last = pending;
        dp.prompt = &history;
        dp.result = &draft;
        dp.result_q = sampled ? &draft_q : nullptr;
        dp.temp = temperature;
        dp.seed = seed;
        common_speculative_draft(b->spec);
        dp = common_speculative_draft_params{};
        if (!llama_memory_seq_rm(dmem, 0, pos, -1)) return fail_clear("Draft KV rollback failed during speculative decode", false);
      }
      batch.clear();
      batch.add(pending, pos, 0, true);
      for (size_t i = 0; i < draft.size(); ++i) batch.add(draft[i], pos + 1 + static_cast<llama_pos>(i), 0, true);
      const int32_t rc = llama_process(b->ctx, LLAMA_PROCESS_TYPE_DECODE, batch.get());
      if (rc == 2 && stop_flag(cancel)) break;
      if (rc != 0 || !common_speculative_process(b->spec, batch))
        return fail_clear("llama_process failed during speculative token generation", true);
      std::vector<int> idxs(draft.size() + 1);
      for (size_t i = 0; i < idxs.size(); ++i) idxs[i] = static_cast<int>(i);
      const std::vector<llama_token> ids =
          !draft.empty() && draft_q.size() == draft.size() && sampled
              ? common_sampler_sample_and_accept_n_rejection(smpl.s, b->ctx, idxs, draft, draft_q)
              : common_sampler_sample_and_accept_n(smpl.s, b->ctx, idxs, draft);
      size_t handled = 0;
      bool stop = false;
      for (llama_token tok : ids) {
        history.push_back(pending);
        pending = tok;
        ++handled;
        if (!emitter.emit(tok)) {
          stop = true;
          break;
        }
        if (emitter.generated() >= max_new || stop_flag(cancel)) break;
      }
      if (!draft.empty())
        common_speculative_accept(b->spec, 0, static_cast<uint16_t>(handled > 0 ? handled - 1 : 0));
      pos = static_cast<llama_pos>(history.size());
      if (!llama_memory_seq_rm(mem, 0, pos, -1) || !llama_memory_seq_rm(dmem, 0, pos, -1))
        return fail_clear("KV rollback failed during speculative decode", false);
      if (stop || handled < ids.size()) break;
    }
    wipe_tokens(b->cached_tokens);
    b->cached_tokens = history;
  }

  if (!failed && !emitter.stopped_by_callback() && !stop_flag(cancel)) emitter.final_flush();

  if (stats) {
    const int64_t now = llama_time_us();
    stats->prompt_tokens = n_prompt_tokens;
    stats->cached_tokens = text_path ? k_reused : 0;
    stats->generated_tokens = emitter.generated();
    stats->thinking_tokens = emitter.thinking();
    const int64_t first = emitter.has_first_token() ? emitter.first_token_us() : now;
    stats->ttft_ms = static_cast<double>(first - t_start) / 1000.0;
    const double span = emitter.has_first_token() ? static_cast<double>(now - emitter.first_token_us()) / 1e6 : 0.0;
    stats->decode_tps = span > 1e-4 ? emitter.generated() / span : 0.0;
  }
  if (session) {
    auto& msg = const_cast<common_chat_msg&>(session->msg());
    wipe_string(msg.content);
    wipe_string(msg.reasoning_content);
  }
  guard.armed = !text_path;
  return 0;
}

}  // namespace

extern "C" int llama_bridge_generate(llama_bridge* b, const llama_bridge_message* msgs, size_t n_msgs,
                                     const llama_bridge_image* imgs, size_t n_imgs, int reasoning_level, int max_tokens,
                                     float temperature, llama_bridge_token_cb cb, void* user, const bool* cancel,
                                     llama_bridge_gen_stats* stats, char* err, size_t err_len) {
  if (!b || !b->ctx || !b->vocab || !cb || !msgs || n_msgs < 1) {
    bridge::set_error(err, err_len, "Invalid generation arguments");
    return -1;
  }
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
