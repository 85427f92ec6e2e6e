// UTF-8 in one place: the strict check and decoder, the lossy decoder, and the encoder.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sw {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s);

// Strict decoding of the sequence at `i`: its code point, advancing `i` past it; nullopt, advancing
// `i` by one byte, when the bytes there are not well-formed UTF-8.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i);

// Bytes as UTF-8 text, each ill-formed part (its maximal subpart, as Unicode recommends) becoming one
// U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// The code point starting at `pos` of text already known to be valid UTF-8, and its length in bytes.
struct CodePoint {
  char32_t cp;
  std::size_t len;
};
CodePoint code_point_at(std::string_view s, std::size_t pos);

void append_utf8(std::string& out, char32_t cp);

}  // namespace sw
