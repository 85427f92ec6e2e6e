/*
 * Checks, decodes and encodes UTF-8 by hand. valid_utf8 is built on next_code_point, which moves
 * its index on success and failure alike, so a loop over it always ends. decode_utf8_lossy uses
 * valid_sequence instead, because it needs the length of each ill-formed part. code_point_at does
 * no such checks and relies on text that has already passed them.
 */
#include "util/utf8.h"

#include <cstdint>
#include <cstring>

namespace sw {

std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // A sequence cut off by the end of the text is refused here, before the loop below could read
  // beyond it.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return std::nullopt;
  }
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 0x2) {
      ++i;
      return std::nullopt;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  // Smallest code point for each length, indexed by len. C0 80 decodes to 0, which is below 0x80
  // and so refused as overlong.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return std::nullopt;
  }
  i += len;
  return cp;
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    // ASCII runs, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      // memcpy allows the load at an unaligned address.
      std::memcpy(&w, p + i, 8);
      // The mask tests the top bit of all eight bytes, so byte order does not matter. On a hit i
      // stays put: one code point is decoded below, then the block test is tried again.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    if (!next_code_point(s, i)) return false;
  }
  return true;
}

namespace {
// Length of the valid sequence at `i` (0 when invalid) and, when invalid, the length of its maximal
// ill-formed subpart.
std::size_t valid_sequence(std::string_view in, std::size_t i, std::size_t& bad) {
  std::size_t n = in.size();
  auto c = static_cast<unsigned char>(in[i]);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need = 0;
  // Narrowing the second byte rules out bad values before they are decoded: E0 and F0 would allow
  // overlong forms, ED surrogates, and F4 values above U+10FFFF.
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
    auto d = static_cast<unsigned char>(in[i + j]);
    bool ok = j == 1 ? (d >= lo && d <= hi) : (d >= 0x80 && d <= 0xBF);
    if (!ok) break;
  }
  if (j > need) return need + 1;
  // j counts the lead byte and the continuation bytes accepted so far. E2 82 41 gives 2, so 41 is
  // kept as a character of its own.
  bad = j;
  return 0;
}
}  // namespace

std::string decode_utf8_lossy(std::string_view in) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0, n = in.size();
  std::size_t bad;
  while (i < n) {
    std::size_t len = valid_sequence(in, i, bad);
    if (len > 0) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += kReplacement;  // the maximal ill-formed subpart becomes one replacement character
      i += bad;
    }
  }
  return out;
}

// pos must be inside the text and at the first byte of a character; continuation bytes are masked
// without being tested.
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

// Takes cp as given, without a range check. U+20AC goes through the three-byte branch and becomes
// E2 82 AC.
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

}  // namespace sw
