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
  bool encrypt = false;            // AES-256 with `user_password` (empty: opens without one)
  std::string user_password;
  bool compress_pages = false;     // page contents Flate-compressed
  long long claimed_count = -1;    // a /Count in the page tree other than the real one
};
Bytes make_pdf(const PdfRecipe& recipe);

std::string zlib_compress(const std::string& data);
// A PDF whose cross-reference stream inflates to `inflated` zero bytes: the PDF library itself decodes
// it while loading, before any pre-check can look at it.
Bytes make_xref_bomb_pdf(std::size_t inflated);
// A PDF with one page of text whose objects sit in object streams, one for each entry of `padding`,
// each holding one small object and then that many bytes of padding: the PDF library decodes an
// object stream whole as soon as it reads an object inside it.
Bytes make_object_stream_pdf(const std::vector<std::size_t>& padding);
// One page of text that draws a form `draws` times; the form shows `words` words one by one. With
// `inherited`, the page has no resources of its own: it takes them from a page tree node between it and
// the root.
Bytes make_form_reuse_pdf(std::size_t draws, std::size_t words, bool inherited = false);
// `pages` pages sharing one compressed content stream of about `content_bytes` bytes of text.
Bytes make_shared_content_pdf(std::size_t pages, std::size_t content_bytes);
// One page of text followed by an inline image whose data inflates to `inflated` bytes.
Bytes make_inline_image_pdf(std::size_t inflated);
// Text laid out the way the page text reader finds costly or cheap. `shows` distinct words shown one
// by one: stacked on one spot, each shifted by a hundredth of a point (`Spot`), along one baseline a
// fraction of a point apart (`Line`), or the stacked spot inside a form the page draws once (`Form`);
// or `shows` single wide glyphs, 475 to a line on lines 4 points apart, each a tenth of an em after
// the one before and so overlapping it (`Steps`).
enum class Stacking { Spot, Line, Form, Steps };
Bytes make_stacked_text_pdf(std::size_t shows, Stacking how = Stacking::Spot);
// `pages` pages, each stacking `shows` distinct words on one spot.
Bytes make_stacked_pages_pdf(std::size_t pages, std::size_t shows);
// Readable dense pages: two columns of 6 pt text drawn twice (a fake bold); every glyph placed with
// its own Td and Tj; every glyph of a line kerned in one TJ array with a font that lists its widths.
enum class DensePage { TwoColumns, GlyphByGlyph, KernedArray };
Bytes make_dense_page_pdf(DensePage kind);
// A two-byte font whose /W array repeats the range 0 to 65535 `repeats` times, one line of text.
Bytes make_wide_width_ranges_pdf(std::size_t repeats);
// A font written directly in the page's resources, selected `selections` times, each time for a word.
Bytes make_direct_font_pdf(std::size_t selections);
// `forms` forms, each drawing a word and then every form (itself included); the page draws the first.
Bytes make_forms_drawing_each_other_pdf(std::size_t forms);
// The cross-reference stream bomb with an unclosed dictionary written before it.
Bytes make_xref_bomb_after_unclosed_dict_pdf(std::size_t inflated);
// A page tree `depth` levels deep: each /Pages node holds only the next one, the last one page of text.
Bytes make_deep_page_tree_pdf(std::size_t depth);
// One /Pages node naming the same page of text `times` times.
Bytes make_repeated_page_pdf(std::size_t times);
// One page of text whose page also draws a stream that only an image decoder reads: a content
// stream in JBIG2 declaring a page of 60,000 x 60,000 pixels, a form in DCT, a Type 3 glyph in JBIG2,
// an embedded TrueType program in JPX, or a ToUnicode map in CCITT; or, as a plain document would, an
// image in DCT.
enum class ImageFiltered { Jbig2Content, DctForm, Jbig2Glyph, JpxFontFile, CcittToUnicode, DctImage };
Bytes make_image_filtered_pdf(ImageFiltered kind);
// `pages` pages, each a line of text and a small CCITT content stream that decodes to about 48 MB
// (a blank row of 100,000 pixels per bit of data): a small file whose pages each take the page text
// reader a large part of a second.
Bytes make_slow_ccitt_pages_pdf(std::size_t pages);
// Text in scripts whose fonts need poppler's data (Debian's poppler-data) to be read, with fonts that
// are not embedded and have no ToUnicode map, as ReportLab writes its CJK fonts: Chinese, Japanese and
// Korean with the predefined UCS-2 character maps ("中文字符的排版系统", "日本語の文書です",
// "한국어 문서입니다"), Japanese as Adobe-Japan1 glyph numbers with the identity map; or Thai
// ("ภาษาไทย") in a simple font whose glyph names only poppler's Thai table knows. `latin_line` adds a
// line in Helvetica before it ("Latin line").
enum class Script { ChineseUcs2, JapaneseUcs2, KoreanUcs2, JapaneseIdentity, Thai };
Bytes make_script_pdf(Script script, bool latin_line);
// A PDF written by hand from its objects, numbered from 1 (the first one the catalog), with a
// classic cross-reference table.
Bytes make_raw_pdf(const std::vector<std::string>& objects);
// zlib data of `n` copies of `byte`, made in pieces (for sizes that do not fit in memory).
std::string zlib_of_repeated(std::size_t n, char byte);

// RunLength encoding of `n` copies of one byte.
std::string run_length_of(std::size_t n, char byte);

// A ZIP archive of the named entries (deflated).
Bytes make_zip(const std::vector<std::pair<std::string, std::string>>& entries);
// A DOCX holding `document_xml` as word/document.xml.
Bytes make_docx(const std::string& document_xml);
// Paragraphs of plain runs wrapped in a minimal document element.
std::string docx_body(const std::vector<std::string>& paragraphs);

// The small documents of the fuzz seeds, by name ("pdf-..." and "docx-...").
std::vector<std::pair<std::string, Bytes>> seed_documents();

}  // namespace sw::test
