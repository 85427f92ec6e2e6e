// Prompt building: images bound to markers, the history fit, template rendering, tokens and the
// image path's pieces.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "answer_emitter.h"
#include "bridge_internal.h"
#include "chat.h"
#include "generate_steps.h"
#include "image_check.h"
#include "mtmd-helper.h"
#include "mtmd.h"

namespace {

// Turns chat messages and attached images into prompt parts and then tokens. decode_images makes
// one bitmap and one marker per image, in the same order; build_prompt lets fit_history drop the
// oldest dialog and renders what is left through render_prompt. The rendered parts can then go to
// tokenize_prompt, or to split_media, which finds the markers again and replaces them with image
// indexes. Copies of the conversation are wiped once a step has used them, so tokenize_prompt
// consumes the text of its parts.
constexpr const char* kMediaPrefix = "<__media_";

// Makes "<__media_" in message text harmless by putting a zero-width space after the "<".
void defuse_media_markers(std::string& s) {
  // The zero-width space takes three bytes, so the 9-byte prefix becomes 12 bytes. The result no
  // longer contains the prefix, and the search resumes after it.
  static const std::string repl = "<\u200B__media_";
  size_t pos = 0;
  while ((pos = s.find(kMediaPrefix, pos)) != std::string::npos) {
    s.replace(pos, std::strlen(kMediaPrefix), repl);
    pos += repl.size();
  }
}

// Two 64-bit draws printed as 32 hex digits, zero-padded so that the length is fixed; the 33rd
// byte of the buffer is the terminator.
std::string make_nonce() {
  std::random_device rd;
  auto draw64 = [&] { return (static_cast<uint64_t>(rd()) << 32) | static_cast<uint64_t>(rd()); };
  const uint64_t a = draw64(), b = draw64();
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016" PRIx64 "%016" PRIx64, a, b);
  return buf;
}

}  // namespace

namespace bridge {

// The parts hold the conversation text, so they are wiped on every way out, including the early
// returns of prompt_tokens.
RenderedPrompt::~RenderedPrompt() {
  for (auto& p : parts) wipe_string(p.text);
}

// Returns false, with `error` set, when the chat session cannot be built from the template. On
// success `out` holds the parts and the stop strings, and the session only when thinking is on.
bool render_prompt(llama_bridge* b, const llama_bridge_message* msgs, size_t n_msgs, int reasoning_level,
                   const std::vector<std::string>& markers, RenderedPrompt& out, std::string& error) {
  // Levels above 3 use the last row: 5 gives row 3. Zero or a negative level turns thinking off
  // and gives row 0.
  const int level = std::min(reasoning_level, 3);
  const bool thinking = reasoning_level > 0;
  // Each cell is JSON text, which is why the effort names carry their own quotes. The columns are
  // enable_thinking, reasoning_effort and effort.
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
  // Wipes the message copies on every exit, exceptions included. It is declared after `inputs`, so
  // it is destroyed first and the messages still exist when it runs.
  struct InputsWiper {
    std::function<void()> f;
    ~InputsWiper() { f(); }
  } inputs_wiper{wipe_inputs};

  std::optional<size_t> last_user;
  for (size_t i = 0; i < n_msgs; ++i) {
    common_chat_msg m;
    m.role = msgs[i].role ? msgs[i].role : "user";
    std::string content = msgs[i].content ? msgs[i].content : "";
    // System messages keep their text as it is; every other role, the default "user" included, is
    // defused before the real markers go in.
    if (m.role != "system") defuse_media_markers(content);
    m.content = content;
    wipe_string(content);
    // Taken before the push, so it is the index this message is about to get.
    if (m.role == "user") last_user = inputs.messages.size();
    inputs.messages.push_back(std::move(m));
  }
  if (!markers.empty()) {
    std::string all;
    for (const auto& mk : markers) all += mk;
    // The markers go ahead of the newest user text, in image order. With no user message, a new
    // one is appended to carry them.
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
    // For this template the prompt must end by opening a text message, so that generation starts
    // in the answer. The parts are joined for the test because the tail may be split across two of
    // them.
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

// Counts the tokens of the rendered prompt without storing them; -1 means that rendering or
// counting failed.
int64_t prompt_tokens(llama_bridge* b, const llama_bridge_message* msgs, size_t n_msgs, int reasoning_level,
                      const std::vector<std::string>& markers) {
  RenderedPrompt rendered;
  std::string why;
  if (!render_prompt(b, msgs, n_msgs, reasoning_level, markers, rendered, why)) return -1;
  int64_t total = 0;
  bool first = true;
  for (const auto& p : rendered.parts) {
    if (p.text.empty()) continue;
    // With no room for output, llama_tokenize returns the needed count negated: -120 adds 120.
    // Only the first non-empty part may get the vocabulary's start token, and control-token text
    // inside user input is read as plain text.
    const int32_t n = llama_tokenize(b->vocab, p.text.data(), static_cast<int32_t>(p.text.size()), nullptr, 0, first,
                                     !p.is_input);
    if (n == INT32_MIN) return -1;
    total += n < 0 ? -static_cast<int64_t>(n) : n;
    first = false;
  }
  return total;
}

// Keeps the leading system messages and a tail of the dialog. Only the message structs are copied:
// their role and content pointers still refer to the caller's text, which must outlive the result.
std::vector<llama_bridge_message> fit_history(llama_bridge* b, const llama_bridge_message* msgs, size_t n_msgs,
                                              int reasoning_level, int max_tokens, const std::vector<std::string>& markers) {
  std::vector<llama_bridge_message> all(msgs, msgs + n_msgs);
  auto role_is = [](const llama_bridge_message& m, const char* r) { return m.role && std::strcmp(m.role, r) == 0; };
  size_t dialog = 0;  // the first message after the leading system messages
  while (dialog < n_msgs && role_is(msgs[dialog], "system")) ++dialog;
  size_t last_user = n_msgs;
  for (size_t i = n_msgs; i > dialog; --i)
    if (role_is(msgs[i - 1], "user")) {
      last_user = i - 1;
      break;
    }
  if (last_user == n_msgs || last_user == dialog) return all;  // nothing older than the question

  const int64_t n_ctx = b->n_ctx;
  const int64_t quarter = n_ctx / 4;
  // Room kept for the answer, at most a quarter of the context. With n_ctx 8192, max_tokens 512
  // leaves a limit of 7664; max_tokens 0 or 4096 reserves 2048 and leaves 6128.
  const int64_t reserve = max_tokens > 0 ? std::min<int64_t>(max_tokens, quarter) : quarter;
  const int64_t limit = n_ctx - 16 - reserve;
  auto with_dialog_from = [&](size_t start) {
    std::vector<llama_bridge_message> kept(msgs, msgs + dialog);
    kept.insert(kept.end(), msgs + start, msgs + n_msgs);
    return kept;
  };
  // The exact check: it renders and tokenizes the whole trial prompt, so it is costly. A failed
  // count is treated as not fitting.
  auto fits_from = [&](size_t start) {
    const auto kept = with_dialog_from(start);
    const int64_t n = prompt_tokens(b, kept.data(), kept.size(), reasoning_level, markers);
    return n >= 0 && n <= limit;
  };

  // A first guess from the newest message back, by the tokens of each text alone and a few for its
  // framing: only about a context's worth of text is read, however long the conversation.
  constexpr int64_t kFraming = 8;
  auto text_tokens = [&](const llama_bridge_message& m) -> int64_t {
    const char* text = m.content ? m.content : "";
    const int32_t n = llama_tokenize(b->vocab, text, static_cast<int32_t>(std::strlen(text)), nullptr, 0, false, false);
    return kFraming + (n < 0 ? -static_cast<int64_t>(n) : n);
  };
  int64_t sum = 0;
  for (size_t i = 0; i < dialog; ++i) sum += text_tokens(msgs[i]);
  size_t guess = dialog;
  for (size_t i = n_msgs; i > dialog; --i) {
    sum += text_tokens(msgs[i - 1]);
    if (sum > limit) {
      // Message i - 1 went over the limit, so the guess is the one after it. If none goes over,
      // the guess stays at the first dialog message.
      guess = i;
      break;
    }
  }
  // Where the kept dialog may start: the first message, or any user message up to the question.
  std::vector<size_t> starts;
  if (guess == dialog) starts.push_back(dialog);
  for (size_t i = std::max(guess, dialog + 1); i <= last_user; ++i)
    if (role_is(msgs[i], "user")) starts.push_back(i);
  // The question and what follows it already exceed the estimate, so the question is the only
  // candidate.
  if (starts.empty()) starts.push_back(last_user);
  if (starts.front() == dialog && fits_from(dialog)) return all;
  // The earliest start that fits; the question alone when none does.
  size_t lo = starts.front() == dialog ? 1 : 0, hi = starts.size() - 1;
  if (lo > hi) return with_dialog_from(last_user);
  // A later start keeps fewer messages, so the fit can be searched by halves. With starts 3, 5 and
  // 7, if 5 fits and 3 does not, the search ends at 5. The last start is the question and is
  // accepted without a check.
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (fits_from(starts[mid])) hi = mid;
    else lo = mid + 1;
  }
  return with_dialog_from(starts[lo]);
}

Images::~Images() {
  for (auto* bm : bitmaps) mtmd_bitmap_free(bm);
}

// On failure `out` may already hold bitmaps of earlier images; its destructor frees them.
StepResult decode_images(llama_bridge* b, const llama_bridge_image* imgs, size_t n_imgs, Images& out) {
  if (n_imgs == 0) return StepResult::ok();
  if (!b->mtmd || !mtmd_support_vision(b->mtmd))
    return StepResult::fail("Offline vision projector (mmproj) is not loaded for the active model.");
  const mtmd_helper_init_opt opt = mtmd_helper_init_opt_default();
  const std::string nonce = make_nonce();
  for (size_t i = 0; i < n_imgs; ++i) {
    if (!imgs[i].data || imgs[i].len == 0) return StepResult::fail("Attached image buffer is empty");
    // The header is checked before decoding, so an oversized image is refused before its pixels
    // are unpacked.
    if (!image_header_acceptable(imgs[i].data, imgs[i].len))
      return StepResult::fail("Attached image is invalid or exceeds the 8192x8192 / 32 MP safety limit");
    mtmd_helper_bitmap_wrapper w = mtmd_helper_bitmap_init_from_buf(b->mtmd, imgs[i].data, imgs[i].len, false, opt);
    if (w.video_ctx) mtmd_helper_video_free(w.video_ctx);
    // The helper also decodes sound; such a bitmap is freed and then reported as a failed decode.
    if (w.bitmap && (mtmd_bitmap_is_audio(w.bitmap) || mtmd_bitmap_is_voice(w.bitmap))) {
      mtmd_bitmap_free(w.bitmap);
      w.bitmap = nullptr;
    }
    if (!w.bitmap) return StepResult::fail("Failed to decode attached image (supported: PNG, JPG, BMP, GIF)", true);
    out.bitmaps.push_back(w.bitmap);
    // Bitmap i and marker i share an index. The nonce is common to the call and the number tells
    // its images apart.
    out.markers.push_back(kMediaPrefix + nonce + "_" + std::to_string(i) + "__>");
  }
  return StepResult::ok();
}

// Success does not mean that the prompt fits: fit_history may return the question alone, still
// over the limit. `left_out` is the number of messages dropped.
StepResult build_prompt(llama_bridge* b, const llama_bridge_message* msgs, size_t n_msgs, int reasoning_level,
                        int max_tokens, const std::vector<std::string>& markers, Prompt& out) {
  const std::vector<llama_bridge_message> fitted = fit_history(b, msgs, n_msgs, reasoning_level, max_tokens, markers);
  out.left_out = n_msgs - fitted.size();
  std::string why;
  if (!render_prompt(b, fitted.data(), fitted.size(), reasoning_level, markers, out.rendered, why))
    return StepResult::fail(why);
  return StepResult::ok();
}

// Appends to `out` in two passes per part, one to learn the size and one to fill it. On failure
// the tokens gathered so far are wiped.
StepResult tokenize_prompt(const llama_vocab* vocab, std::vector<common_chat_prompt_part>& parts,
                           std::vector<llama_token>& out) {
  bool first = true;
  for (auto& p : parts) {
    if (p.text.empty()) continue;
    const int32_t len = static_cast<int32_t>(p.text.size());
    const int32_t need = -llama_tokenize(vocab, p.text.data(), len, nullptr, 0, first, !p.is_input);
    bool ok = need > 0;
    if (ok) {
      const size_t at = out.size();
      out.resize(at + static_cast<size_t>(need));
      const int32_t got = llama_tokenize(vocab, p.text.data(), len, out.data() + at, need, first, !p.is_input);
      ok = got >= 0;
      if (ok) out.resize(at + static_cast<size_t>(got));
    } else if (need == 0) {
      ok = true;  // a part that yields no tokens
    }
    // Wiped before the error check, so a failing part does not keep its text.
    wipe_string(p.text);
    first = false;
    if (!ok) {
      wipe_tokens(out);
      return StepResult::fail("Failed to tokenize prompt");
    }
  }
  if (out.empty()) return StepResult::fail("Failed to tokenize prompt");
  return StepResult::ok();
}

MediaPieces::~MediaPieces() {
  for (auto& s : texts) wipe_string(s);
}

// Fills three parallel lists, where image is -1 for text. An input part holding marker 0, marker 1
// and "Hi" gives entries with image 0, 1 and -1.
StepResult split_media(const std::vector<common_chat_prompt_part>& parts, const std::vector<std::string>& markers,
                       MediaPieces& out) {
  size_t next = 0;
  auto add = [&](std::string_view text, bool special, int image) {
    out.texts.emplace_back(text);
    out.special.push_back(special);
    out.image.push_back(image);
  };
  for (const auto& p : parts) {
    std::string_view rest = p.text;
    if (p.is_input) {
      // Markers are sought in order and only in user input. One that is not in this part stays
      // next and is tried in the following input part.
      while (next < markers.size()) {
        const size_t at = rest.find(markers[next]);
        if (at == std::string_view::npos) break;
        if (at > 0) add(rest.substr(0, at), false, -1);
        add({}, false, static_cast<int>(next));
        rest.remove_prefix(at + markers[next].size());
        ++next;
      }
    }
    if (!rest.empty()) add(rest, !p.is_input, -1);
  }
  // A marker left over means its image has no place in the rendered text, for instance when the
  // template left that message out.
  if (next != markers.size()) return StepResult::fail("Failed to bind attached images into chat prompt");
  return StepResult::ok();
}

}  // namespace bridge
