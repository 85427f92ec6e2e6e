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
};

// Gives each stream that an expanding filter alone decodes, in ascending object order, with its raw
// bytes (decrypted); the visitor answers false to stop.
using StreamVisitor = std::function<bool(Expanding, const unsigned char*, std::size_t)>;

// When `rewritten` is given and the scan passes, it receives the document as qpdf wrote it again:
// unencrypted, streams as they were measured, and the page tree flattened to the pages counted. The
// page text reader reads that copy, so it sees exactly what was measured and counted.
ScanEnd scan_pdf(const unsigned char* data, std::size_t size, const StreamVisitor& visit, std::size_t& page_count,
                 std::string& description, std::string* rewritten = nullptr);

}  // namespace sw::rag::pdf
