// Text helpers shared by extraction and retrieval (UTF-8 itself is util/utf8.h): Unicode White_Space, trimming,
// the normalisation of extracted text and counts in Unicode scalar values.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/utf8.h"

namespace sw::rag {

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

std::string_view trim_white_space(std::string_view s);
std::string_view trim_white_space_end(std::string_view s);

// CRLF and CR to LF, trailing white space of each line dropped, at most two empty lines in a row,
// the whole trimmed.
std::string normalise_text(std::string_view raw);

// A file name fit to be shown or framed: control characters (C0, DEL, C1), the line and paragraph
// separators and the bidirectional embedding, override and isolate controls each become U+FFFD, so a
// name can neither break a sentence or frame across lines nor display reordered. Invalid UTF-8 becomes
// U+FFFD too.
std::string printable_name(std::string_view name);

std::uint64_t count_chars(std::string_view s);
std::uint64_t count_words(std::string_view s);
// Byte length of the first `max_chars` characters (all of `s` when it is shorter).
std::size_t prefix_bytes(std::string_view s, std::uint64_t max_chars);

}  // namespace sw::rag
