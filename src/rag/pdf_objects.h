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
  TooComplex,  // reading the pages' text would take more than the content or layout work budget
  DeepPageTree,   // the page tree is nested deeper than kMaxPageTreeDepth
  RepeatedPages,  // the page tree names pages it named before more than kMaxRepeatedPages times
};

// The page tree is walked before qpdf lists the pages. qpdf's own walk recurses once a level on the
// stack (25,000 levels overrun the main thread's 8 MiB), and it copies every page the tree names
// again (a node naming one page 400,000 times: 10 s and 1.6 GB). Real page trees are a few levels
// deep and name each page once; a tree deeper than this, or naming pages again more often than the
// pages read, is refused. (A few repeats are kept: the page text reader reads them like any page.)
inline constexpr std::size_t kMaxPageTreeDepth = 128;
inline constexpr std::size_t kMaxRepeatedPages = 500;

// Content bytes the page text reader may interpret for the first `max_pages` pages, counted every
// time a stream is drawn: a page's contents, each form it draws (again for every drawing, nested
// forms included) and its annotations' appearances.
inline constexpr unsigned long long kMaxContentWork = 64ull << 20;

// The page text reader keeps the words of a page in bands of 4 points of baseline. Its removal of
// duplicated text compares each word with every other of its band, and a word that overlaps its
// neighbour on the line by more than half its size starts a line of its own, every such line being
// compared with every other line of its block: the layout work grows with the square of the words
// in one band and with the square of the overlapping words. Text stacked on one spot, piled along
// one line or drawn glyph over glyph is therefore costly, while the same text spread over the page
// is not. The layout work of a page is counted as the sum over its bands of the squared word count
// plus the squared count of overlapping words, the words found from the glyph positions the way the
// reader finds them (with the fonts' widths, or the standard fonts' metrics).
// Measured with distinct words: 8,000 on one spot take 0.7 s, 16,000 take 2.0 s, 32,000 take 8.9 s;
// 16,000 and 32,000 along one line take 1.7 s and 6.9 s; 32,000 spread over the page take 0.75 s;
// 28,500 and 90,000 wide glyphs each a tenth of an em after the last (475 to a line) take 2.3 s and
// 30 s. Readable pages count far less: a two-column 6 pt page drawn twice (fake bold) about 750,000,
// a page of 4 pt digits, 150 on each of 172 lines, about 4 million. So a page may count 50 million
// (0.2 to 0.4 s of layout), and the first `max_pages` pages together a billion (at most a few
// seconds, far from the reader's CPU limit; 500 pages like the two-column one count 375 million).
inline constexpr double kMaxPageLayoutWork = 5e7;
inline constexpr double kMaxLayoutWork = 1e9;

// Gives each stream that an expanding filter alone decodes, with its raw bytes (decrypted); the
// visitor answers false to stop. Cross-reference streams come first, found in the raw bytes before the
// PDF library reads them; then the object streams, before any object inside them is read; then every
// other stream in ascending object order.
using StreamVisitor = std::function<bool(Expanding, const unsigned char*, std::size_t)>;

// When `rewritten` is given and the scan passes, the content work of the first `max_pages` pages is
// counted against kMaxContentWork and their layout work against kMaxPageLayoutWork and kMaxLayoutWork,
// and then it receives the document as qpdf wrote it again:
// unencrypted, streams as they were measured, the page tree flattened to the pages counted, image
// data and every stream with an image filter (JBIG2, JPX, DCT, CCITT) emptied and inline images cut
// out of the contents (no text comes from them, so the page text reader never decodes one). The page
// text reader reads that copy, so it sees exactly what was measured and counted. A plain document
// (unencrypted, read without a warning, its page tree's count that of the pages listed, no inline
// image on the pages, image filters on images alone and never on a stream the pages draw or on their
// fonts' streams) is not rewritten: `rewritten` is left empty and the page text reader reads the
// document itself.
// What the fonts of the first `max_pages` pages need of poppler's data folder beyond the character
// maps, which poppler itself reports missing: glyph names of its Thai table (all of them begin with
// "Thai"; without the table poppler takes such glyphs for Latin-1 letters, silently).
struct FontNeeds {
  bool thai_glyph_names = false;
};
ScanEnd scan_pdf(const unsigned char* data, std::size_t size, const StreamVisitor& visit, std::size_t& page_count,
                 std::string& description, std::string* rewritten = nullptr, std::size_t max_pages = 500,
                 FontNeeds* fonts = nullptr);

}  // namespace sw::rag::pdf
