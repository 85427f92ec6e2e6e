// PDF: load with qpdf (pdf_objects.cpp), measure every compressed stream before anything is decoded for text, then
// take the page text from poppler.
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <vector>

#include "rag/pdf_objects.h"
#include "rag/readers.h"
#include "rag/text.h"

namespace sw::rag {

namespace {

struct Budget {
  std::uint64_t total = 0;
  std::vector<unsigned char> buffer = std::vector<unsigned char>(kInflateReadSize);
  // Adds `n` inflated bytes of the current stream; an error sentence when a limit is passed.
  Status add(std::uint64_t& stream, std::uint64_t n) {
    stream += n;
    if (stream > kMaxInflatedStream) return fail(kPdfOversized);
    total += n;
    if (total > kMaxInflatedTotal) return fail(kPdfTotal);
    return {};
  }
};

// Inflates a zlib stream 32 KiB at a time, discarding the output. Damaged data ends it silently.
Status measure_flate(const unsigned char* data, std::size_t size, Budget& budget) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return {};
  z.next_in = const_cast<unsigned char*>(data);
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(size, 0xFFFFFFFFu));
  std::uint64_t stream = 0;
  Status verdict;
  while (stream <= kMaxInflatedStream) {
    std::uint64_t want = std::min<std::uint64_t>(kInflateReadSize, kMaxInflatedStream + 1 - stream);
    z.next_out = budget.buffer.data();
    z.avail_out = static_cast<uInt>(want);
    int rc = inflate(&z, Z_NO_FLUSH);
    std::uint64_t got = want - z.avail_out;
    if (got > 0) {
      verdict = budget.add(stream, got);
      if (!verdict) break;
    }
    if (rc != Z_OK) break;  // end of data, damaged data or no further progress
  }
  inflateEnd(&z);
  return verdict;
}

// Counts the output of RunLengthDecode without producing it.
Status measure_run_length(const unsigned char* data, std::size_t size, Budget& budget) {
  std::uint64_t stream = 0;
  std::size_t i = 0;
  while (i < size) {
    unsigned len = data[i++];
    if (len == 128) break;
    std::uint64_t out;
    if (len < 128) {
      out = std::min<std::uint64_t>(len + 1, size - i);
      i += out;
    } else {
      if (i >= size) break;
      ++i;
      out = 257 - len;
    }
    if (auto s = budget.add(stream, out); !s) return s;
  }
  return {};
}

// Runs the stream pre-check; on success `page_count` holds the page list's length.
Status check_streams(std::span<const std::uint8_t> bytes, std::size_t& page_count, std::string* rewritten = nullptr,
                     pdf::FontNeeds* fonts = nullptr) {
  Budget budget;
  Status verdict;
  auto visit = [&](pdf::Expanding kind, const unsigned char* data, std::size_t size) {
    verdict = kind == pdf::Expanding::Flate ? measure_flate(data, size, budget) : measure_run_length(data, size, budget);
    return verdict.has_value();
  };
  std::string description;
  switch (pdf::scan_pdf(bytes.data(), bytes.size(), visit, page_count, description, rewritten, kMaxPdfPages, fonts)) {
    case pdf::ScanEnd::Done: return {};
    case pdf::ScanEnd::LoadFailed: return fail("Failed to parse PDF document: " + description);
    case pdf::ScanEnd::Refused: return fail(kPdfChained);
    case pdf::ScanEnd::Stopped: return verdict;
    case pdf::ScanEnd::Locked: return fail(kPdfPasswordProtected);
    case pdf::ScanEnd::TooComplex: return fail(kPdfTooComplex);
    case pdf::ScanEnd::DeepPageTree: return fail(kPdfDeepPageTree);
    case pdf::ScanEnd::RepeatedPages: return fail(kPdfRepeatedPages);
  }
  return verdict;
}

// poppler says so when a font needs the character maps of a script that its data folder does not
// hold (Debian's poppler-data is not installed, or its files could not be opened); the font's text is
// then left out of the page, silently.
bool missing_language_pack = false;
// Whether poppler's Thai glyph table was there to be read when poppler was readied (it reads its
// glyph tables then); without it Thai glyph names come out as Latin-1 letters, and poppler says nothing.
bool thai_glyph_table = true;
void note_message(const std::string& message, void*) {
  if (message.find("Missing language pack") != std::string::npos) missing_language_pack = true;
}


}  // namespace

void prepare_pdf_reader(const char* data_folder) {
  thai_glyph_table = ::access((std::string(data_folder) + "/nameToUnicode/Thai").c_str(), R_OK) == 0;
  poppler::set_data_dir(data_folder);
  poppler::set_debug_error_function(note_message, nullptr);
  // poppler reads its data folder's tables (and lists its character maps) when its first document
  // opens, and keeps them while a document is open: this empty one stays open for the process's life.
  static const char kEmpty[] =
      "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\n"
      "endobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
  static std::unique_ptr<poppler::document> kept(
      poppler::document::load_from_raw_data(kEmpty, static_cast<int>(sizeof kEmpty - 1)));
}

Status check_pdf_streams(std::span<const std::uint8_t> bytes) {
  std::size_t pages = 0;
  return check_streams(bytes, pages);
}

Result<ReaderText> read_pdf(std::span<const std::uint8_t> bytes, PageDone page_done) {
  std::size_t page_count = 0;
  std::string rewritten;
  pdf::FontNeeds fonts;
  if (auto s = check_streams(bytes, page_count, &rewritten, &fonts); !s) return fail(s.error());
  if (fonts.thai_glyph_names && !thai_glyph_table) return fail(kPdfCannotDecode);

  poppler::set_debug_error_function(note_message, nullptr);
  missing_language_pack = false;
  // An empty rewrite: the document is read as it is.
  const char* data = rewritten.empty() ? reinterpret_cast<const char*>(bytes.data()) : rewritten.data();
  std::size_t size = rewritten.empty() ? bytes.size() : rewritten.size();
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(data, static_cast<int>(size)));
  if (!doc) return fail("Failed to parse PDF document: the page text reader could not open the document");
  ReaderText out{.page_count = page_count};
  std::size_t pages = std::min(page_count, kMaxPdfPages);
  if (page_done) page_done(0);
  for (std::size_t i = 0; i < pages; ++i) {
    if (page_done && i > 0) page_done(i);
    if (out.text.size() > kMaxPdfGatheredBytes) break;
    if (static_cast<int>(i) >= doc->pages()) break;
    std::unique_ptr<poppler::page> page(doc->create_page(static_cast<int>(i)));
    if (!page) continue;
    auto utf8 = page->text().to_utf8();
    std::string_view trimmed = trim_white_space(std::string_view(utf8.data(), utf8.size()));
    if (trimmed.empty()) continue;
    if (!out.text.empty()) out.text += "\n\n";
    out.text += "[Page " + std::to_string(i + 1) + "]\n";
    out.text += trimmed;
  }
  if (missing_language_pack) return fail(kPdfCannotDecode);
  return out;
}

}  // namespace sw::rag
