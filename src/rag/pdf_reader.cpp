// PDF: load with qpdf, measure every compressed stream before anything is decoded for text, then
// take the page text from poppler.
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <vector>

#include "rag/readers.h"
#include "rag/text.h"

namespace sw::rag {

namespace {

constexpr char kChained[] = "PDF uses unsupported chained or LZW compression filters. Refused for safety.";
constexpr char kOversized[] = "PDF contains an oversized compressed stream (>12 MB decompressed). Refused for safety.";
constexpr char kTotal[] = "PDF decompressed content exceeds the 64 MB safety limit. Refused for safety.";

// Filters that expand their input. Abbreviated names count too: the page text reader accepts them
// on any stream, not only on inline images.
enum class Expanding { None, Flate, RunLength, Lzw };

Expanding classify(const std::string& name) {
  if (name == "/FlateDecode" || name == "/Fl") return Expanding::Flate;
  if (name == "/RunLengthDecode" || name == "/RL") return Expanding::RunLength;
  if (name == "/LZWDecode" || name == "/LZW") return Expanding::Lzw;
  return Expanding::None;
}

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

// Inflates a zlib stream piece by piece, discarding the output. Damaged data ends it silently.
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

Status check_streams(QPDF& pdf) {
  auto objects = pdf.getAllObjects();
  std::sort(objects.begin(), objects.end(),
            [](QPDFObjectHandle& a, QPDFObjectHandle& b) { return a.getObjGen() < b.getObjGen(); });
  Budget budget;
  for (auto& obj : objects) {
    if (!obj.isStream()) continue;
    // Indirect values are resolved by qpdf: a filter given by reference is judged like a direct one.
    QPDFObjectHandle filter = obj.getDict().getKey("/Filter");
    Expanding kind = Expanding::None;
    if (filter.isName()) {
      kind = classify(filter.getName());
    } else if (filter.isArray()) {
      int n = filter.getArrayNItems();
      int expanding = 0;
      for (int i = 0; i < n; ++i) {
        auto item = filter.getArrayItem(i);
        if (!item.isName()) continue;
        auto k = classify(item.getName());
        if (k == Expanding::Lzw) return fail(kChained);
        if (k != Expanding::None) {
          ++expanding;
          kind = k;
        }
      }
      if (expanding > 0 && n > 1) return fail(kChained);
    }
    if (kind == Expanding::Lzw) return fail(kChained);
    if (kind == Expanding::None) continue;
    // The raw data comes decrypted, so encrypted streams are measured like plain ones.
    std::shared_ptr<Buffer> raw;
    try {
      raw = obj.getRawStreamData();
    } catch (const std::exception&) {
      continue;  // unreadable raw data: nothing to measure
    }
    auto s = kind == Expanding::Flate ? measure_flate(raw->getBuffer(), raw->getSize(), budget)
                                      : measure_run_length(raw->getBuffer(), raw->getSize(), budget);
    if (!s) return s;
  }
  return {};
}

std::unique_ptr<QPDF> load(std::span<const std::uint8_t> bytes, std::string& error) {
  auto pdf = std::make_unique<QPDF>();
  pdf->setSuppressWarnings(true);
  try {
    pdf->processMemoryFile("document", reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } catch (const std::exception& e) {
    error = "Failed to parse PDF document: " + std::string(e.what());
    return nullptr;
  }
  return pdf;
}

void ignore_message(const std::string&, void*) {}

}  // namespace

Status check_pdf_streams(std::span<const std::uint8_t> bytes) {
  std::string error;
  auto pdf = load(bytes, error);
  if (!pdf) return fail(error);
  try {
    return check_streams(*pdf);
  } catch (const std::exception& e) {
    return fail("Failed to parse PDF document: " + std::string(e.what()));
  }
}

Result<ReaderText> read_pdf(std::span<const std::uint8_t> bytes) {
  std::string error;
  auto pdf = load(bytes, error);
  if (!pdf) return fail(error);
  std::size_t page_count = 0;
  try {
    if (auto s = check_streams(*pdf); !s) return fail(s.error());
    page_count = QPDFPageDocumentHelper(*pdf).getAllPages().size();
  } catch (const std::exception& e) {
    return fail("Failed to parse PDF document: " + std::string(e.what()));
  }
  pdf.reset();

  poppler::set_debug_error_function(ignore_message, nullptr);
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size())));
  if (!doc) return fail("Failed to parse PDF document: the page text reader could not open the document");
  ReaderText out{.page_count = page_count};
  std::size_t pages = std::min(page_count, kMaxPdfPages);
  for (std::size_t i = 0; i < pages; ++i) {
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
