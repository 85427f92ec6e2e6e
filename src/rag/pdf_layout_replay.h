// The layout replay of the PDF reader (C++17, over qpdf): the pages' text placed by replaying their
// content streams as the page text reader would (text matrix, CTM, font size, spacing, scaling, forms
// with their matrices, the fonts' widths), and its words found as the reader finds them, to count the
// page's layout work (pdf_objects.h says what is counted and why).
#pragma once
#include <qpdf/QPDFObjectHandle.hh>

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "rag/pdf_content_count.h"
#include "rag/pdf_syntax.h"
#include "rag/pdf_widths.h"

namespace sw::rag::pdf {

class LayoutReplay {
 public:
  // Replays the streams `content` decoded; its resources and decoded contents are the count's.
  explicit LayoutReplay(ContentCount& content) : content_(content) {}

  // The text layout work of one page (already counted by page()): the sum, over the 4-point baseline
  // bands of the page, of the square of the number of words whose baseline falls in the band, and the
  // square of the number of words that overlap their neighbour on the line.
  double layout(QPDFObjectHandle page);

 private:
  using Matrix = std::array<double, 6>;
  static Matrix multiply(const Matrix& m, const Matrix& n) {  // m then n
    return {m[0] * n[0] + m[1] * n[2],        m[0] * n[1] + m[1] * n[3],
            m[2] * n[0] + m[3] * n[2],        m[2] * n[1] + m[3] * n[3],
            m[4] * n[0] + m[5] * n[2] + n[4], m[4] * n[1] + m[5] * n[3] + n[5]};
  }

  struct Placement {
    Matrix ctm{1, 0, 0, -1, 0, 0};  // device space of the page text reader at 72 dpi: y grows downwards
    Matrix tm{1, 0, 0, 1, 0, 0}, tlm{1, 0, 0, 1, 0, 0};
    double char_space = 0, word_space = 0, scale = 1, leading = 0, size = 0;
    const Widths* font = nullptr;
  };

  // The word being built, as the page text reader builds it: a glyph joins it when it lies on the
  // same baseline just after the previous glyph; one that overlaps the previous glyph (duplicated
  // text) stands as a word of its own, and so does the one after it.
  struct Word {
    bool active = false;
    int rot = 0;
    double base = 0, size = 0, last_start = 0, end = 0;
    bool known = false, last_overlap = false;
  };
  // A word found on the page: its band (and rotation), its extent along the line, its size and a
  // hash of its glyph codes.
  struct Found {
    long long band = 0;
    double start = 0, end = 0, size = 0;
    std::uint64_t hash = 0;
  };
  // More words than this on one page are refused without laying them out.
  static constexpr std::size_t kMaxPageWords = 500'000;
  // The replay's own work (operators and glyphs, forms as often as drawn) stops at a budget, for a
  // page and for the pages together, so the count never costs more than the reading it predicts.
  static constexpr unsigned long long kMaxPageReplay = 8'000'000;
  static constexpr unsigned long long kMaxReplay = 64'000'000;
  bool replay_over() const { return replay_work_ > kMaxPageReplay || replay_total_ + replay_work_ > kMaxReplay; }

  void glyph(const Placement& s, double x, double y, double advance_x, double advance_y, bool space, bool known,
             bool tiny, unsigned code);
  void show(Placement& s, const std::string& bytes);
  static bool numbers(const std::vector<Operand>& ops, std::size_t n, double* out);
  void place_in(QPDFObjectHandle stream, std::vector<Frame>& stack, Placement& s, int depth);
  void place(QPDFObjectHandle stream, std::vector<Frame> stack, int depth, bool own_resources, Placement& outer);

  ContentCount& content_;
  FontWidths widths_;
  unsigned long long replay_work_ = 0, replay_total_ = 0;
  std::vector<Found> found_;
  std::set<QPDFObjGen> placing_;
  Word word_;
  unsigned long tiny_ = 0;
};

}  // namespace sw::rag::pdf
