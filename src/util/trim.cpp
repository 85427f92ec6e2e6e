/*
 * Trims Unicode white space by moving offsets and returning a view into the caller's bytes, which
 * must outlive it. The front is walked forwards by code point, then trim_white_space_end walks the
 * rest backwards.
 */
#include "util/trim.h"

#include <cstddef>

#include "util/utf8.h"

namespace sw {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    auto last = static_cast<unsigned char>(s[end - 1]);
    if (last < 0x80) {
      if (!is_ascii_space(static_cast<char>(last))) break;
      --end;
      continue;
    }
    // The start of the last code point: at most three continuation bytes back.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    auto cp = next_code_point(s.substr(0, end), next);
    // The decoded character must finish exactly at end. In E2 80 80 80 the space takes three
    // bytes, so the stray fourth stops the trim.
    if (!cp || next != end || !is_white_space(*cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    auto cp = next_code_point(s, next);
    if (!cp || !is_white_space(*cp)) break;
    begin = next;
  }
  return trim_white_space_end(s.substr(begin));
}

}  // namespace sw
