// PDF: load with qpdf (pdf_objects.cpp), measure every compressed stream before anything is decoded for text, then
// take the page text from poppler.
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

constexpr char kChained[] = "PDF uses unsupported chained or LZW compression filters. Refused for safety.";
constexpr char kOversized[] = "PDF contains an oversized compressed stream (>12 MB decompressed). Refused for safety.";
constexpr char kTotal[] = "PDF decompressed content exceeds the 64 MB safety limit. Refused for safety.";
constexpr char kTooComplex[] =
    "PDF is too complex to read safely (its pages draw too much repeated content). Refused for safety.";

// Sentences that name the file (kNamingFile).
const std::string kDeepPageTree = std::string(1, kNamingFile) +
                                  "PDF '{}' has a damaged page tree: its pages are nested more than " +
                                  std::to_string(pdf::kMaxPageTreeDepth) + " levels deep. Refused for safety.";
const std::string kRepeatedPages = std::string(1, kNamingFile) +
                                   "PDF '{}' has a damaged page tree: it names pages it listed before more than " +
                                   std::to_string(pdf::kMaxRepeatedPages) + " times. Refused for safety.";

struct Budget {
  std::uint64_t total = 0;
  std::vector<unsigned char> buffer = std::vector<unsigned char>(kInflateReadSize);
  // Adds `n` inflated bytes of the current stream; an error sentence when a limit is passed.
  Status add(std::uint64_t& stream, std::uint64_t n) {
    stream += n;
    if (stream > kMaxInflatedStream) return fail(kOversized);
    total += n;
    if (total > kMaxInflatedTotal) return fail(kTotal);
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
Status check_streams(std::span<const std::uint8_t> bytes, std::size_t& page_count, std::string* rewritten = nullptr) {
  Budget budget;
  Status verdict;
  auto visit = [&](pdf::Expanding kind, const unsigned char* data, std::size_t size) {
    verdict = kind == pdf::Expanding::Flate ? measure_flate(data, size, budget) : measure_run_length(data, size, budget);
    return verdict.has_value();
  };
  std::string description;
  switch (pdf::scan_pdf(bytes.data(), bytes.size(), visit, page_count, description, rewritten, kMaxPdfPages)) {
    case pdf::ScanEnd::Done: return {};
    case pdf::ScanEnd::LoadFailed: return fail("Failed to parse PDF document: " + description);
    case pdf::ScanEnd::Refused: return fail(kChained);
    case pdf::ScanEnd::Stopped: return verdict;
    case pdf::ScanEnd::Locked: return fail(kPdfPasswordProtected);
    case pdf::ScanEnd::TooComplex: return fail(kTooComplex);
    case pdf::ScanEnd::DeepPageTree: return fail(kDeepPageTree);
    case pdf::ScanEnd::RepeatedPages: return fail(kRepeatedPages);
  }
  return verdict;
}

void ignore_message(const std::string&, void*) {}

}  // namespace

Status check_pdf_streams(std::span<const std::uint8_t> bytes) {
  std::size_t pages = 0;
  return check_streams(bytes, pages);
}

Result<ReaderText> read_pdf(std::span<const std::uint8_t> bytes, PageDone page_done) {
  std::size_t page_count = 0;
  std::string rewritten;
  if (auto s = check_streams(bytes, page_count, &rewritten); !s) return fail(s.error());

  poppler::set_debug_error_function(ignore_message, nullptr);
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
  return out;
}

}  // namespace sw::rag
