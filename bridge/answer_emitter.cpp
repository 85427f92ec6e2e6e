/*
 * Each sampled token goes through emit(), which takes one of two routes: with a chat session the
 * session splits thinking from answer, and without one the token's text is used directly. Both
 * routes add the token, special markers included, to window_ to look for stops, then move answer
 * text from pending_ (may end mid-character) to held_ (whole characters). deliver() sends held_
 * except for an ending that may turn out to be a stop. After emit() returns false or decoding
 * ends, final_flush() settles what is left. Buffers that held text are zeroed when finished with.
 */
#include "answer_emitter.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "chat.h"

namespace bridge {

namespace {
// The longest entry has 20 characters, which is where the 19 in partial_tag_len comes from; a
// longer tag needs that bound raised too.
constexpr std::string_view kTags[] = {"<|content_text|>", "<|content_thinking|>", "<|message_model|>",
                                      "<|end_message|>", "<|thought|>", "<|end_thought|>",
                                      "<|channel>thought", "<channel|>", "<think>", "</think>"};

// Emits no instructions but tells the compiler that the memory may be read, so the memset before
// it cannot be dropped as a dead store.
void compiler_barrier(void* p) { asm volatile("" : : "r"(p) : "memory"); }
}  // namespace

void wipe_string(std::string& s) {
  // Growing to the capacity does not reallocate, and it brings bytes left behind by earlier,
  // longer contents within reach of the memset.
  s.resize(s.capacity());
  if (!s.empty()) std::memset(s.data(), 0, s.size());
  compiler_barrier(s.data());
  s.clear();
}

void wipe_tokens(std::vector<llama_token>& v) {
  if (v.capacity() > 0) {
    v.resize(v.capacity());
    std::memset(v.data(), 0, v.size() * sizeof(llama_token));
    compiler_barrier(v.data());
  }
  v.clear();
}

// Only lead bytes are examined: "a" followed by E2 82 gives 1, and once AC arrives it gives 4. A
// stray continuation byte counts as one complete byte, so malformed output cannot hold up the
// stream.
size_t utf8_complete_len(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = 1;
    if ((c & 0xE0) == 0xC0) n = 2;
    else if ((c & 0xF0) == 0xE0) n = 3;
    else if ((c & 0xF8) == 0xF0) n = 4;
    if (i + n > s.size()) break;
    i += n;
  }
  return i;
}

size_t find_stop(std::string_view text, const std::vector<std::string>& stops) {
  size_t best = std::string_view::npos;
  for (const auto& s : stops) {
    // An empty stop would match at position 0 and end every answer at once.
    if (s.empty()) continue;
    const size_t p = text.find(s);
    // npos is the largest size_t, so a stop that is absent never replaces best.
    if (p < best) best = p;
  }
  return best;
}

size_t partial_stop_len(std::string_view text, const std::vector<std::string>& stops) {
  size_t longest = 0;
  for (const auto& s : stops) longest = std::max(longest, s.size());
  if (text.empty() || longest <= 1) return 0;
  // Starts one below the longest stop, since a whole stop is find_stop's business, and goes down
  // so that the first match is the longest. With the stop "</s>" and the text "abc</", 3 fails on
  // "c</" and 2 matches "</".
  for (size_t i = std::min(longest - 1, text.size()); i >= 1; --i) {
    const std::string_view end = text.substr(text.size() - i);
    for (const auto& s : stops)
      if (s.size() > i && std::string_view(s).substr(0, i) == end) return i;
  }
  return 0;
}

size_t partial_tag_len(std::string_view text) {
  for (size_t i = std::min<size_t>(text.size(), 19); i >= 1; --i) {
    const std::string_view end = text.substr(text.size() - i);
    for (auto tag : kTags)
      if (tag.size() > i && tag.substr(0, i) == end) return i;
  }
  return 0;
}

void strip_tags(std::string& text) {
  for (auto tag : kTags) {
    // pos stays where the tag was erased, so a second copy directly behind it is found as well.
    size_t pos = 0;
    while ((pos = text.find(tag, pos)) != std::string::npos) text.erase(pos, tag.size());
  }
}

std::string token_to_piece(const llama_vocab* vocab, llama_token tok, bool special) {
  std::string out(256, '\0');
  int32_t n = llama_token_to_piece(vocab, tok, out.data(), static_cast<int32_t>(out.size()), 0, special);
  // A negative result is the size needed, negated, so the second call gets a buffer of exactly
  // that size.
  if (n < 0) {
    out.assign(static_cast<size_t>(-n), '\0');
    n = llama_token_to_piece(vocab, tok, out.data(), static_cast<int32_t>(out.size()), 0, special);
  }
  if (n < 0) return {};
  out.resize(static_cast<size_t>(n));
  return out;
}

AnswerEmitter::AnswerEmitter(const llama_vocab* vocab, common_chat_session* session, std::vector<std::string> stops,
                             llama_bridge_token_cb cb, void* user)
    : vocab_(vocab), session_(session), stops_(std::move(stops)), cb_(cb), user_(user) {
  for (const auto& s : stops_) longest_stop_ = std::max(longest_stop_, s.size());
}

AnswerEmitter::~AnswerEmitter() {
  for (auto* s : {&window_, &pending_, &held_, &stop_tail_}) wipe_string(*s);
}

// Empty text counts as delivered without a call, so callers need not check for it. A refusal is
// recorded, which lets the generation tell it from a stop string.
bool AnswerEmitter::send(std::string_view text) {
  if (text.empty()) return true;
  if (!cb_(text.data(), text.size(), false, user_)) {
    stopped_by_cb_ = true;
    return false;
  }
  return true;
}

void AnswerEmitter::move_complete_pending() {
  const size_t n = utf8_complete_len(pending_);
  held_.append(pending_, 0, n);
  pending_.erase(0, n);
}

// `before` is the window's length ahead of this token: a result at or past it means the stop
// starts inside the token, a smaller one that it started in earlier text.
size_t AnswerEmitter::search_window(const std::string& text, size_t& before) {
  before = window_.size();
  window_ += text;
  const size_t s = find_stop(window_, stops_);
  // Trimmed only when nothing matched, so the returned position and `before` stay valid. What
  // remains is longer than any stop, so one split over tokens is still found. With a longest stop
  // of 4, a window of 37 bytes shrinks to 20.
  if (s == std::string::npos && window_.size() > longest_stop_ + 32) window_.erase(0, window_.size() - (longest_stop_ + 16));
  return s;
}

bool AnswerEmitter::emit(llama_token tok) {
  // An end-of-generation token is neither counted nor shown.
  if (llama_vocab_is_eog(vocab_, tok)) return false;
  if (!has_first_) {
    has_first_ = true;
    first_us_ = llama_time_us();
  }
  ++generated_;
  return session_ ? emit_thinking_on(tok) : emit_thinking_off(tok);
}

bool AnswerEmitter::emit_thinking_on(llama_token tok) {
  std::string text = token_to_piece(vocab_, tok, true);
  if (text.empty()) return true;
  if (!stops_.empty()) {
    size_t b = 0;
    const size_t s = search_window(text, b);
    if (s != std::string::npos) {
      stop_hit_ = true;
      // The stop starts inside this token, so the text ahead of it still goes through the session.
      if (s > b) text.resize(s - b);
      else {
        // The stop began in earlier tokens, whose text the session already has. That part is
        // remembered for final_flush to cut: with the stop "END" and the tokens "xE" and "ND",
        // stop_tail_ becomes "E".
        stop_tail_ = window_.substr(s, b - s);
        wipe_string(text);
      }
    }
  }
  if (text.empty()) return !stop_hit_;

  common_chat_input chunk;
  chunk.append(text, tok);
  const common_chat_msg* parsed = nullptr;
  try {
    parsed = &session_->feed(chunk);
  } catch (const std::exception&) {
    // Output the session cannot parse ends the answer as it stands: the text already passed on
    // stays, what is held back is delivered by the final flush, and nothing more is generated.
    wipe_string(text);
    parse_failed_ = true;
    return false;
  }
  const common_chat_msg& msg = *parsed;
  wipe_string(text);
  // The session returns the whole message so far, so the consumed sizes mark what is new.
  // thinking_ counts tokens that added reasoning, and heartbeats go out on counts 1, 16, 32 and so
  // on.
  if (msg.reasoning_content.size() > thinking_consumed_) {
    thinking_consumed_ = msg.reasoning_content.size();
    ++thinking_;
    if (!heartbeat_sent_ || thinking_ % 16 == 0) {
      heartbeat_sent_ = true;
      if (!cb_(nullptr, 0, true, user_)) {
        stopped_by_cb_ = true;
        return false;
      }
    }
  }
  if (msg.content.size() > answer_consumed_) {
    pending_.append(msg.content, answer_consumed_);
    answer_consumed_ = msg.content.size();
    // Tags are removed from the answer not yet passed on; a tag split over tokens is held back
    // until the next token decides it.
    strip_tags(pending_);
    // For "Hi <|end" keep is 5, so "Hi " moves on and "<|end" waits in pending_.
    const size_t keep = partial_tag_len(pending_);
    const size_t n = utf8_complete_len(std::string_view(pending_).substr(0, pending_.size() - keep));
    held_.append(pending_, 0, n);
    pending_.erase(0, n);
  }
  // Delivery comes before the stop check so that text ahead of a stop in this same token still
  // goes out.
  if (!deliver()) return false;
  return !stop_hit_;
}

bool AnswerEmitter::emit_thinking_off(llama_token tok) {
  if (!stops_.empty()) {
    std::string rendered = token_to_piece(vocab_, tok, true);
    if (!rendered.empty()) {
      size_t b = 0;
      const size_t s = search_window(rendered, b);
      wipe_string(rendered);
      if (s != std::string::npos) {
        if (s > b) {
          std::string plain = token_to_piece(vocab_, tok, false);
          // The offset is measured in the rendered text, while the plain text may be shorter
          // because special tokens are left out, hence the min.
          pending_.append(plain, 0, std::min(s - b, plain.size()));
          wipe_string(plain);
          move_complete_pending();
        } else if (s < b) {
          // The stop's first bytes may be waiting in held_. They are cut only if held_ really ends
          // with them, as the window also contains rendered special tokens that held_ lacks.
          const std::string tail = window_.substr(s, b - s);
          if (held_.ends_with(tail)) held_.resize(held_.size() - tail.size());
        }
        const size_t n = utf8_complete_len(held_);
        const bool ok = send(std::string_view(held_).substr(0, n));
        wipe_string(held_);
        stop_hit_ = true;
        (void)ok;
        return false;
      }
    }
  }
  std::string plain = token_to_piece(vocab_, tok, false);
  pending_ += plain;
  wipe_string(plain);
  move_complete_pending();
  return deliver();
}

bool AnswerEmitter::deliver() {
  // Without stops nothing has to wait, and held_ contains only whole characters.
  if (stops_.empty()) {
    const bool ok = send(held_);
    held_.clear();
    return ok;
  }
  // The window search does not cover everything: removing a tag can join the text around it into a
  // stop, as in "E<think>ND".
  const size_t s = find_stop(held_, stops_);
  if (s != std::string::npos) {
    const size_t n = utf8_complete_len(std::string_view(held_).substr(0, s));
    const bool ok = send(std::string_view(held_).substr(0, n));
    wipe_string(held_);
    stop_hit_ = true;
    (void)ok;
    return false;
  }
  // With the stop "END" and held_ "the E", "the " is sent and "E" waits for the next token.
  const size_t keep = partial_stop_len(held_, stops_);
  const size_t n = utf8_complete_len(std::string_view(held_).substr(0, held_.size() - keep));
  const bool ok = send(std::string_view(held_).substr(0, n));
  held_.erase(0, n);
  return ok;
}

void AnswerEmitter::final_flush() {
  if (session_ && !parse_failed_) {
    try {
      // Finishing the session can release content it was still holding back. After a parse failure
      // it is not asked again.
      const common_chat_msg& msg = session_->finish();
      if (msg.content.size() > answer_consumed_) pending_.append(msg.content, answer_consumed_);
      answer_consumed_ = std::max(answer_consumed_, msg.content.size());
    } catch (const std::exception&) {
      // A final parse failure keeps the answer streamed so far; nothing more is added.
    }
  }
  if (session_) strip_tags(pending_);
  move_complete_pending();
  // What remains here is an incomplete UTF-8 sequence, which is dropped.
  wipe_string(pending_);
  if (held_.empty()) return;
  const size_t s = find_stop(held_, stops_);
  if (s != std::string::npos) held_.resize(s);
  // Removes the start of a stop whose remainder never reached the session.
  if (!stop_tail_.empty() && held_.ends_with(stop_tail_)) held_.resize(held_.size() - stop_tail_.size());
  (void)send(std::string_view(held_).substr(0, utf8_complete_len(held_)));
  wipe_string(held_);
}

}  // namespace bridge
