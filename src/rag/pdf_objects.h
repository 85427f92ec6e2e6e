// The object side of the PDF reader, over qpdf. Kept to C++17 because qpdf's headers do not compile
// as C++20 with clang (the fuzz build), so this interface uses no newer types.
#pragma once
#include <cstddef>
#include <functional>
#include <string>

namespace sw::rag::pdf {

enum class Expanding { Flate, RunLength };

enum class ScanEnd {
  Done,        // every stream looked at; the page count and the rewritten document are set
  LoadFailed,  // the document does not load (or its objects cannot be read); the description is set
  Refused,     // an LZW filter, or an expanding filter in a chain
  Stopped,     // the visitor stopped the scan
  Locked,      // encrypted with a user password
  TooComplex,  // reading the pages' text would take more than the content work budget
};

// Content bytes the page text reader may interpret for the first `max_pages` pages, counted every
// time a stream is drawn: a page's contents, each form it draws (again for every drawing, nested
// forms included) and its annotations' appearances.
inline constexpr unsigned long long kMaxContentWork = 64ull << 20;

// Gives each stream that an expanding filter alone decodes, with its raw bytes (decrypted); the
// visitor answers false to stop. Cross-reference streams come first, found in the raw bytes before the
// PDF library reads them; then the object streams, before any object inside them is read; then every
// other stream in ascending object order.
using StreamVisitor = std::function<bool(Expanding, const unsigned char*, std::size_t)>;

// When `rewritten` is given and the scan passes, the content work of the first `max_pages` pages is
// counted against kMaxContentWork, and then it receives the document as qpdf wrote it again:
// unencrypted, streams as they were measured, the page tree flattened to the pages counted, image
// data emptied and inline images cut out of the contents (no text comes from them, so the page text
// reader never decodes one). The page text reader reads that copy, so it sees exactly what was
// measured and counted.
ScanEnd scan_pdf(const unsigned char* data, std::size_t size, const StreamVisitor& visit, std::size_t& page_count,
                 std::string& description, std::string* rewritten = nullptr, std::size_t max_pages = 500);

}  // namespace sw::rag::pdf
