#include "rag/extract.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "rag/readers.h"
#include "rag/text.h"

namespace sw::rag {

namespace {

constexpr std::array<std::string_view, 29> kTextExtensions = {
    "c",   "h",   "md",  "rs",  "ts",  "js",  "py",  "go",  "sh",   "txt",  "csv",  "tsv",  "yml",   "xml",     "htm",
    "log", "tsx", "jsx", "cpp", "hpp", "sql", "css", "json", "yaml", "toml", "html", "java", "jsonl", "markdown"};

std::string extension_of(const std::string& name) {
  auto dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? name : name.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// A sentence naming the file, its name made printable.
std::string with_name(std::string_view format, const std::string& name) {
  std::string out(format);
  auto pos = out.find("{}");
  if (pos != std::string::npos) out.replace(pos, 2, printable_name(name));
  return out;
}

// A refusal from the reader process as the user reads it. The reader parses untrusted documents and
// could be made to say anything, so only its own sentences are shown as they are (a described failure
// with its description cleaned like file names); any other text goes behind "Could not read '{file}':",
// cleaned the same way.
std::string reader_refusal(const std::string& text, const std::string& filename) {
  if (text == kPdfPasswordProtected) return with_name("PDF '{}' is password-protected and cannot be read.", filename);
  for (const std::string* naming : {&kPdfDeepPageTree, &kPdfRepeatedPages, &kPdfCannotDecode})
    if (text == *naming) return with_name(std::string_view(*naming).substr(1), filename);
  for (std::string_view fixed : {kPdfChained, kPdfOversized, kPdfTotal, kPdfTooComplex, kDocxTooLarge, kDocxMissing})
    if (text == fixed) return text;
  for (std::string_view start : kReaderDescribedFailures)
    if (text.starts_with(start)) return std::string(start) + printable_name(std::string_view(text).substr(start.size()));
  std::string_view said = text;
  while (said.ends_with('.')) said.remove_suffix(1);
  return with_name("Could not read '{}': ", filename) + printable_name(said) + ".";
}

// Bytes as normalised UTF-8 text. Valid UTF-8 is read where it lies; only other bytes are copied to
// mend them, so a large file is not held a second time.
std::string normalised(std::string_view bytes) {
  return valid_utf8(bytes) ? normalise_text(bytes) : normalise_text(decode_utf8_lossy(bytes));
}

}  // namespace

Json to_json(ExtractedAttachmentText t) {
  Json j = Json::object();
  j["filename"] = std::move(t.filename);
  j["mimeKind"] = std::move(t.mime_kind);
  j["text"] = std::move(t.text);
  j["charCount"] = t.char_count;
  j["wordCount"] = t.word_count;
  j["pageCount"] = t.page_count ? Json(*t.page_count) : Json(nullptr);
  j["truncated"] = t.truncated;
  return j;
}

Result<ExtractedAttachmentText> extract_text_from_file(const std::string& filename, std::span<const std::uint8_t> bytes,
                                                       const IsolationLimits& limits) {
  if (bytes.empty()) return fail(with_name("File '{}' is empty.", filename));
  if (bytes.size() > kMaxUploadBytes)
    return fail(with_name("File '{}' exceeds the 25 MB local upload limit.", filename));

  ExtractedAttachmentText out;
  out.filename = filename;
  std::string ext = extension_of(filename);
  if (ext == "pdf" || ext == "docx") {
    out.mime_kind = ext;
    auto outcome = run_isolated_reader(document_reader_program(), ext == "pdf" ? DocumentKind::Pdf : DocumentKind::Docx,
                                       bytes, limits);
    if (auto* broke = std::get_if<ReaderBroke>(&outcome)) {
      // Ended for passing its CPU budget: the document is too complex, at the page it was reading.
      if (broke->over_document_budget)
        return fail(with_name("PDF '{}' is too complex to read safely (reading it takes longer than a document of its "
                              "size and pages should). Refused for safety.",
                              filename));
      if (broke->over_budget_at_page) {
        auto page = *broke->over_budget_at_page;
        return fail("PDF is too complex to read safely (" +
                    (page == 0 ? std::string("its structure takes too long to read")
                               : "page " + std::to_string(page) + " takes too long to read") +
                    "). Refused for safety.");
      }
      return fail(with_name("Could not read '{}': ", filename) + broke->description + ".");
    }
    auto& verdict = std::get<ReaderVerdict>(outcome);
    if (!verdict) return fail(reader_refusal(verdict.error(), filename));
    // The reader's text is taken as bytes: whatever it holds, the answer stays valid UTF-8.
    out.text = normalised(verdict->text);
    out.page_count = verdict->page_count;
  } else {
    if (std::find(kTextExtensions.begin(), kTextExtensions.end(), ext) != kTextExtensions.end()) {
      out.mime_kind = ext;
    } else {
      auto window = bytes.first(std::min(bytes.size(), kSniffWindow));
      if (std::find(window.begin(), window.end(), 0) != window.end())
        return fail(with_name(
            "Unsupported binary file '{}'. Supported formats: PDF, DOCX, TXT, MD, CSV, JSON, and code files.", filename));
      out.mime_kind = "text";
    }
    out.text = normalised(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  if (out.text.empty())
    return fail(with_name("No readable text could be extracted from '{}'. (Scanned image-only PDFs require OCR first.)",
                          filename));
  auto cut = prefix_bytes(out.text, kMaxTextChars);
  if (cut < out.text.size()) {
    out.text.resize(cut);
    out.truncated = true;
  }
  out.char_count = count_chars(out.text);
  out.word_count = count_words(out.text);
  return out;
}

}  // namespace sw::rag
