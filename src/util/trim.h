// White space at the ends of a text, in one place: one trim over the white-space sets the formats
// use (ASCII blanks for fields of files, HTTP's optional white space, HTML's white space), and the
// Unicode White_Space trim for text a person wrote or a model produced.
#pragma once
#include <string_view>

namespace sw {

// Space, tab, line feed, vertical tab, form feed and carriage return: the C locale's isspace.
constexpr bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// HTML's ASCII white space: the same without the vertical tab.
constexpr bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
// HTTP's optional white space around field values: space and tab.
constexpr bool is_http_space(char c) { return c == ' ' || c == '\t'; }

template <class IsSpace>
constexpr std::string_view trim_front_if(std::string_view s, IsSpace is_space) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}
template <class IsSpace>
constexpr std::string_view trim_if(std::string_view s, IsSpace is_space) {
  s = trim_front_if(s, is_space);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}
constexpr std::string_view trim_ascii_space(std::string_view s) { return trim_if(s, is_ascii_space); }

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// The text (taken as UTF-8) without White_Space at its ends; bytes that are not well-formed UTF-8 are
// not white space, so they end the trim.
std::string_view trim_white_space(std::string_view s);
std::string_view trim_white_space_end(std::string_view s);

}  // namespace sw
