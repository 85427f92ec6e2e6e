// The document readers: PDF (qpdf for objects and the decompression pre-check, poppler for page text)
// and DOCX (libzip). They parse untrusted bytes, so the application runs them only inside the isolated
// reader process (isolated_reader.h); tests and fuzz targets call them directly.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "util/result.h"

namespace sw::rag {

inline constexpr std::uint64_t kMaxInflatedStream = 12'582'912;   // 12 MiB
inline constexpr std::uint64_t kMaxInflatedTotal = 67'108'864;    // 64 MiB
inline constexpr std::size_t kInflateReadSize = 32'768;
inline constexpr std::size_t kMaxPdfPages = 500;
inline constexpr std::size_t kMaxPdfGatheredBytes = 2'400'000;
inline constexpr std::uint64_t kMaxDocxXmlBytes = 20'971'520;      // 20 MiB

// The reader's answer for a PDF that needs a password to open; the application words the sentence
// with the file's name.
inline constexpr char kPdfPasswordProtected[] = "pdf-password-protected";

// A reader's refusal that names the file begins with this byte; the application puts the file's
// name where the rest of the sentence has "{}" (the reader is never told the name).
inline constexpr char kNamingFile = '\x01';

// The raw text of a document (before normalisation) and, for a PDF, the number of pages.
struct ReaderText {
  std::string text;
  std::optional<std::uint64_t> page_count;
};

// Readies the page text reader while files can still be opened: poppler's data folder (its
// character maps and tables for CJK and Thai text) is set to `data_folder` and poppler's tables are
// loaded from it; the maps a font needs are opened from there later, as fonts use them. Once per
// process, before the first read_pdf.
void prepare_pdf_reader(const char* data_folder);

// Loads the PDF and runs the stream pre-check only.
Status check_pdf_streams(std::span<const std::uint8_t> bytes);
// `page_done`, when given, is called with 0 once the document's structure is checked and the pages are
// about to be read, then with the number of each page read.
using PageDone = void (*)(std::size_t);
Result<ReaderText> read_pdf(std::span<const std::uint8_t> bytes, PageDone page_done = nullptr);
Result<ReaderText> read_docx(std::span<const std::uint8_t> bytes);

}  // namespace sw::rag
