// The answer emitter: turns sampled tokens into visible answer text for the caller's callback.
// It keeps thinking out of the answer (reported as heartbeats), cuts the answer at stop strings
// without ever delivering the start of one, delivers whole UTF-8 sequences only and removes the
// template's control tags from answers parsed by the chat session.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "llama.h"
#include "llama_bridge.h"

class common_chat_session;

namespace bridge {

// Overwrites a buffer's bytes (its whole capacity) with zeros and empties it.
void wipe_string(std::string& s);
void wipe_tokens(std::vector<llama_token>& v);

// Length of the prefix of `s` that ends before the first UTF-8 sequence running past the end.
size_t utf8_complete_len(std::string_view s);
// Smallest position of any non-empty stop string in `text`, or npos.
size_t find_stop(std::string_view text, const std::vector<std::string>& stops);
// Length of the longest ending of `text` that is a proper prefix of some stop string.
size_t partial_stop_len(std::string_view text, const std::vector<std::string>& stops);
// Length of the longest ending of `text` that is a proper prefix of a control tag.
size_t partial_tag_len(std::string_view text);
// Removes every occurrence of the template control tags, tag by tag.
void strip_tags(std::string& text);
// Token text, special tokens rendered or not; empty on failure.
std::string token_to_piece(const llama_vocab* vocab, llama_token tok, bool special);

class AnswerEmitter {
 public:
  // `session` is the chat session that parses thinking and answer; null when thinking is off.
  AnswerEmitter(const llama_vocab* vocab, common_chat_session* session, std::vector<std::string> stops,
                llama_bridge_token_cb cb, void* user);
  ~AnswerEmitter();
  AnswerEmitter(const AnswerEmitter&) = delete;
  AnswerEmitter& operator=(const AnswerEmitter&) = delete;

  // Handles one sampled token; false = stop generating.
  bool emit(llama_token tok);
  // Delivers what is still held back once decoding has ended.
  void final_flush();

  int32_t generated() const { return generated_; }
  int32_t thinking() const { return thinking_; }
  bool has_first_token() const { return has_first_; }
  int64_t first_token_us() const { return first_us_; }
  bool stopped_by_callback() const { return stopped_by_cb_; }
  bool stop_hit() const { return stop_hit_; }
  // The chat session could not parse the output; the answer ended with the text before it.
  bool parse_failed() const { return parse_failed_; }

 private:
  bool emit_thinking_on(llama_token tok);
  bool emit_thinking_off(llama_token tok);
  bool deliver();
  bool send(std::string_view text);
  void move_complete_pending();
  // Appends `text` to the raw window; returns the stop's position in the window or npos.
  size_t search_window(const std::string& text, size_t& before);

  const llama_vocab* vocab_;
  common_chat_session* session_;
  std::vector<std::string> stops_;
  size_t longest_stop_ = 0;
  llama_bridge_token_cb cb_;
  void* user_;

  std::string window_, pending_, held_, stop_tail_;
  size_t thinking_consumed_ = 0, answer_consumed_ = 0;
  int32_t generated_ = 0, thinking_ = 0;
  bool heartbeat_sent_ = false, has_first_ = false, stop_hit_ = false, stopped_by_cb_ = false, parse_failed_ = false;
  int64_t first_us_ = 0;
};

}  // namespace bridge
