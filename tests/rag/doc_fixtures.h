// Small real documents for the extraction tests and fuzz seeds: PDFs written by qpdf, DOCX archives
// written by libzip, hostile ones included.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sw::test {

using Bytes = std::vector<std::uint8_t>;

// A stream outside the pages: its /Filter written as PDF syntax ("/FlateDecode", "[/A85 /Fl]"), or
// "indirect:/FlateDecode" for a filter name held in an object of its own; its raw (encoded) bytes.
struct PdfStream {
  std::string filter;
  std::string raw;
};
struct PdfRecipe {
  std::vector<std::string> pages;  // text of each page; "" gives a page without text
  std::vector<PdfStream> streams;
  bool encrypt = false;            // AES-256 with an empty user password
  bool compress_pages = false;     // page contents Flate-compressed
  long long claimed_count = -1;    // a /Count in the page tree other than the real one
};
Bytes make_pdf(const PdfRecipe& recipe);

std::string zlib_compress(const std::string& data);
// A PDF whose cross-reference stream inflates to `inflated` zero bytes: the PDF library itself decodes
// it while loading, before any pre-check can look at it.
Bytes make_xref_bomb_pdf(std::size_t inflated);
// RunLength encoding of `n` copies of one byte.
std::string run_length_of(std::size_t n, char byte);

// A ZIP archive of the named entries (deflated).
Bytes make_zip(const std::vector<std::pair<std::string, std::string>>& entries);
// A DOCX holding `document_xml` as word/document.xml.
Bytes make_docx(const std::string& document_xml);
// Paragraphs of plain runs wrapped in a minimal document element.
std::string docx_body(const std::vector<std::string>& paragraphs);

}  // namespace sw::test
