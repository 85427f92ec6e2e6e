// Text helpers shared by extraction and retrieval (UTF-8 and trimming are util/utf8.h and util/trim.h): the
// normalisation of extracted text and counts in Unicode scalar values.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/trim.h"
#include "util/utf8.h"

namespace sw::rag {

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
