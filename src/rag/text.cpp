#include "rag/text.h"

#include <vector>

namespace sw::rag {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

CodePoint code_point_at(std::string_view s, std::size_t pos) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  if (c < 0xE0 && pos + 1 < s.size()) return {static_cast<char32_t>(((c & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  if (c < 0xF0 && pos + 2 < s.size())
    return {static_cast<char32_t>(((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)), 3};
  if (pos + 3 < s.size())
    return {static_cast<char32_t>(((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F)),
            4};
  return {0xFFFD, 1};  // not reached for valid UTF-8
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {
// Length of the valid sequence at `i` (0 when invalid) and, when invalid, the length of its maximal
// ill-formed subpart.
std::size_t valid_sequence(std::span<const std::uint8_t> in, std::size_t i, std::size_t& bad) {
  std::size_t n = in.size();
  unsigned char c = in[i];
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  if (need == 0) return 0;
  std::size_t j = 1;
  for (; j <= need; ++j) {
    if (i + j >= n) break;
    unsigned char d = in[i + j];
    bool ok = j == 1 ? (d >= lo && d <= hi) : (d >= 0x80 && d <= 0xBF);
    if (!ok) break;
  }
  if (j > need) return need + 1;
  bad = j;
  return 0;
}
}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  std::size_t bad;
  for (std::size_t i = 0; i < in.size();) {
    std::size_t len = valid_sequence(in, i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string decode_utf8_lossy(std::span<const std::uint8_t> in) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0, n = in.size();
  std::size_t bad;
  while (i < n) {
    std::size_t len = valid_sequence(in, i, bad);
    if (len > 0) {
      out.append(reinterpret_cast<const char*>(in.data() + i), len);
      i += len;
    } else {
      out += kReplacement;  // the maximal ill-formed subpart becomes one replacement character
      i += bad;
    }
  }
  return out;
}

std::string_view trim_white_space_end(std::string_view s) {
  std::size_t end = 0, pos = 0;
  while (pos < s.size()) {
    auto [cp, len] = code_point_at(s, pos);
    pos += len;
    if (!is_white_space(cp)) end = pos;
  }
  return s.substr(0, end);
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto [cp, len] = code_point_at(s, pos);
    if (!is_white_space(cp)) break;
    pos += len;
  }
  return trim_white_space_end(s.substr(pos));
}

std::string normalise_text(std::string_view raw) {
  std::string unified;
  unified.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      unified += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      unified += raw[i];
    }
  }
  std::string out;
  out.reserve(unified.size());
  std::string_view rest = unified;
  int empty_run = 0;
  bool first = true;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    line = trim_white_space_end(line);
    if (line.empty()) {
      if (empty_run >= 2) continue;
      ++empty_run;
    } else {
      empty_run = 0;
    }
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return std::string(trim_white_space(out));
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
      if (seen == max_chars) return i;
      ++seen;
    }
  }
  return s.size();
}

std::string printable_name(std::string_view name) {
  std::string valid = decode_utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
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
