// The tokenizer of a Whisper model, read from a tokenizer.json document: token texts to ids (added
// special tokens included) and ids back to text through the byte-level decoder. Encoding text is not
// needed for transcription and is not offered.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "util/result.h"
#include "util/utf8.h"

namespace sw {

class WhisperTokenizer {
 public:
  // Parses a whole tokenizer.json text; the error is the reader's text alone.
  static Result<WhisperTokenizer> from_json(std::string_view text);
  // Reads the file whole as UTF-8 text, then parses it.
  static Result<WhisperTokenizer> from_file(const std::string& path);

  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  // Ids the tokenizer does not know contribute nothing; byte sequences that are not UTF-8 become U+FFFD.
  std::string decode(std::span<const std::uint32_t> ids, bool skip_special) const;
  std::size_t size() const { return id_to_token_.size(); }

 private:
  std::unordered_map<std::string, std::uint32_t> token_to_id_;
  std::unordered_map<std::uint32_t, std::string> id_to_token_;
  std::unordered_set<std::uint32_t> special_;
  bool byte_level_ = false;
};

}  // namespace sw
