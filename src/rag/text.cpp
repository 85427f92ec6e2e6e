/*
 * Cleans extracted text and file names, and measures UTF-8 text in code points. The cleaners build
 * new strings, while the counters and prefix_bytes only scan. Counting characters needs just the
 * lead bytes, but finding words or hidden characters means decoding each code point.
 */
#include "rag/text.h"

#include <vector>

namespace sw::rag {

// One pass over the text, writing into one buffer: a 25 MiB file is held once more, not three times.
std::string normalise_text(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  int empty_run = 0;
  bool first = true;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    // A line ends at "\r\n", "\r" or "\n".
    std::size_t end = pos;
    while (end < raw.size() && raw[end] != '\n' && raw[end] != '\r') ++end;
    std::string_view line = trim_white_space_end(raw.substr(pos, end - pos));
    // A last line without a break moves pos one past the end, which just ends the loop.
    pos = end + (end + 1 < raw.size() && raw[end] == '\r' && raw[end + 1] == '\n' ? 2 : 1);
    if (line.empty()) {
      // The third and later empty lines of a run go: "a\n\n\n\nb" becomes "a\n\n\nb".
      if (empty_run >= 2) continue;
      ++empty_run;
    } else {
      empty_run = 0;
    }
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  out.resize(trim_white_space_end(out).size());
  // The tail is already cut, so the difference in size is the leading white space alone.
  out.erase(0, out.size() - trim_white_space(out).size());
  return out;
}

std::uint64_t count_chars(std::string_view s) {
  std::uint64_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::uint64_t count_words(std::string_view s) {
  std::uint64_t words = 0;
  bool in_word = false;
  for (std::size_t pos = 0; pos < s.size();) {
    auto [cp, len] = code_point_at(s, pos);
    pos += len;
    bool ws = is_white_space(cp);
    if (!ws && !in_word) ++words;
    in_word = !ws;
  }
  return words;
}

std::size_t prefix_bytes(std::string_view s, std::uint64_t max_chars) {
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Stops at the next character's lead byte, so no character is split: "aéb" with 2 gives 3
      // bytes.
      if (seen == max_chars) return i;
      ++seen;
    }
  }
  return s.size();
}

std::string printable_name(std::string_view name) {
  std::string valid = decode_utf8_lossy(name);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t pos = 0; pos < valid.size();) {
    auto [cp, len] = code_point_at(valid, pos);
    bool hidden = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
                  (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
    if (hidden) append_utf8(out, 0xFFFD);
    else out.append(valid, pos, len);
    pos += len;
  }
  return out;
}

}  // namespace sw::rag
