// A font's advance widths as the page text reader takes them (C++17, over qpdf): the font's own
// tables, or for a simple font without them the standard fonts' metrics (pdf_font_widths.h).
#pragma once
#include <qpdf/QPDFObjectHandle.hh>

#include <algorithm>
#include <bitset>
#include <map>
#include <string>
#include <vector>

namespace sw::rag::pdf {

// Advance widths of a font, in text space units per 1 of font size, as the page text reader takes
// them: the font's own tables, or for a simple font without them the standard fonts' metrics. A
// width is `known` when it comes from there, and a guess of half an em otherwise.
struct Widths {
  bool two_byte = false;
  bool known = false;  // every code (one-byte fonts: the codes marked in `single_known`)
  double fallback = 0.5;
  std::vector<double> single;          // by code, one-byte fonts
  std::bitset<256> single_known;
  // Two-byte fonts with /W: code ranges sorted by their first code, one per entry of the array, so
  // that reading them costs in proportion to the array however wide each range is.
  struct Range {
    unsigned first, last;
    double width;
  };
  std::vector<Range> ranges;
  double width(unsigned code, bool& is_known) const {
    if (!two_byte) {
      is_known = code < 256 && (known || single_known[code]);
      return code < single.size() ? single[code] : fallback;
    }
    is_known = known;
    auto it = std::upper_bound(ranges.begin(), ranges.end(), code,
                               [](unsigned c, const Range& r) { return c < r.first; });
    if (it == ranges.begin()) return fallback;
    --it;
    return code <= it->last ? it->width : fallback;
  }
};

// The widths of the fonts of one document, each read once: by object for an indirect font, by
// resources and name for one written directly in the resources.
class FontWidths {
 public:
  const Widths* of(QPDFObjectHandle font, const std::string& direct_key);
  // A font whose widths are not known.
  const Widths* unknown() const { return &unknown_; }

 private:
  Widths unknown_;
  std::map<std::string, Widths> direct_;
  std::map<QPDFObjGen, Widths> indirect_;
};

}  // namespace sw::rag::pdf
