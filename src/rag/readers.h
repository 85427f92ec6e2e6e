// The document readers: PDF (qpdf for objects and the decompression pre-check, poppler for page text)
// and DOCX (libzip). They parse untrusted bytes, so the application runs them only inside the isolated
// reader process (isolated_reader.h); tests and fuzz targets call them directly.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rag/pdf_objects.h"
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

// The readers' refusals, word for word. The application shows a refusal from the reader process as
// it is only when it is one of these (or a described failure below), so a reader made to misbehave by
// a document cannot choose the sentence the user reads.
inline constexpr char kPdfChained[] = "PDF uses unsupported chained or LZW compression filters. Refused for safety.";
inline constexpr char kPdfOversized[] = "PDF contains an oversized compressed stream (>12 MB decompressed). Refused for safety.";
inline constexpr char kPdfTotal[] = "PDF decompressed content exceeds the 64 MB safety limit. Refused for safety.";
inline constexpr char kPdfTooComplex[] =
    "PDF is too complex to read safely (its pages draw too much repeated content). Refused for safety.";
inline constexpr char kDocxTooLarge[] = "DOCX document exceeds the 20 MB uncompressed XML safety limit.";
inline constexpr char kDocxMissing[] = "Invalid DOCX file: missing word/document.xml";
// Refusals that name the file (kNamingFile).
inline const std::string kPdfDeepPageTree = std::string(1, kNamingFile) +
                                            "PDF '{}' has a damaged page tree: its pages are nested more than " +
                                            std::to_string(pdf::kMaxPageTreeDepth) + " levels deep. Refused for safety.";
inline const std::string kPdfRepeatedPages = std::string(1, kNamingFile) +
                                             "PDF '{}' has a damaged page tree: it names pages it listed before more than " +
                                             std::to_string(pdf::kMaxRepeatedPages) + " times. Refused for safety.";
inline const std::string kPdfCannotDecode = std::string(1, kNamingFile) +
                                            "PDF '{}' has text in a script this machine cannot decode: install poppler-data.";
// Failures the reader words as one of these beginnings followed by its library's description.
inline constexpr std::string_view kReaderDescribedFailures[] = {
    "Failed to parse PDF document: ", "Failed to open DOCX archive: ", "Failed to read DOCX document XML: "};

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
