/*
 * Turns a font dictionary into glyph advances as fractions of the font size, so a width of 500
 * becomes 0.5. A composite font yields sorted code ranges plus a fallback, while other fonts yield
 * a 256-entry table taken from their own widths or, lacking those, from a standard face chosen by
 * name and flags. Each result is stored under the font's object id, or under the caller's key for
 * a font written inline, and later calls return the stored entry. A font that fails to parse is
 * stored too, as a default record.
 */
#include "rag/pdf_widths.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <optional>

#include "rag/pdf_font_widths.h"

namespace sw::rag::pdf {

namespace {

// The standard face whose metrics the page text reader uses for a simple font without widths, by
// its name and flags; none for the symbol fonts.
std::optional<StandardFace> standard_face(QPDFObjectHandle font) {
  std::string name;
  auto base = font.getKey("/BaseFont");
  if (base.isName()) name = base.getName();
  // With no face returned, the caller keeps its default record for such a font.
  if (name.find("Symbol") != std::string::npos || name.find("Dingbats") != std::string::npos) return std::nullopt;
  long long flags = 0;
  auto descriptor = font.getKey("/FontDescriptor");
  if (descriptor.isDictionary() && descriptor.getKey("/Flags").isInteger())
    flags = descriptor.getKey("/Flags").getIntValue();
  auto has = [&](const char* part) { return name.find(part) != std::string::npos; };
  bool bold = has("Bold") || has("Black") || has("Heavy") || (flags & (1 << 18));
  bool italic = has("Italic") || has("Oblique") || (flags & (1 << 6));
  // Tested before the serif flag, so a font with both bits set (flags 3) becomes Courier. Bold and
  // italic make no difference here.
  if (has("Courier") || (flags & 1)) return StandardFace::Courier;
  if (has("Times") || has("Roman") || has("Serif") || (flags & 2)) {
    if (bold) return italic ? StandardFace::TimesBoldItalic : StandardFace::TimesBold;
    return italic ? StandardFace::TimesItalic : StandardFace::Times;
  }
  return bold ? StandardFace::HelveticaBold : StandardFace::Helvetica;
}

// A character code or glyph number written as a number: within 0 to 65,535, or -1.
long long code_of(double v) {
  // Written as a negation so that NaN also gives -1.
  if (!(v >= 0)) return -1;
  // 65536 marks anything above the range, and comparing before the cast keeps a huge value from
  // overflowing the integer.
  return v > 65535 ? 65536 : static_cast<long long>(v);
}

}  // namespace

const Widths* FontWidths::of(QPDFObjectHandle font, const std::string& direct_key) {
  if (!font.isDictionary()) return &unknown_;
  auto og = font.getObjGen();
  if (og.isIndirect()) {
    auto it = indirect_.find(og);
    if (it != indirect_.end()) return &it->second;
  } else {
    // An inline font has no object id, so two different ones need different keys, or the second
    // gets the first one's widths.
    auto it = direct_.find(direct_key);
    if (it != direct_.end()) return &it->second;
  }
  Widths w;
  try {
    auto subtype = font.getKey("/Subtype");
    if (subtype.isName() && subtype.getName() == "/Type0") {
      w.two_byte = true;
      w.fallback = 1.0;
      auto enc = font.getKey("/Encoding");
      auto desc = font.getKey("/DescendantFonts");
      if (desc.isArray() && desc.getArrayNItems() > 0) {
        auto cid = desc.getArrayItem(0);
        if (cid.isDictionary()) {
          auto dw = cid.getKey("/DW");
          if (dw.isNumber()) w.fallback = dw.getNumericValue() / 1000;
          auto arr = cid.getKey("/W");
          // With the identity encoding a code is its glyph number, so the widths apply directly.
          bool identity = enc.isName() && (enc.getName() == "/Identity-H" || enc.getName() == "/Identity-V");
          if (identity && arr.isArray()) {
            w.known = true;
            int n = arr.getArrayNItems();
            // Entries take two forms: [10 [500 600] 20 22 700] gives 10 = 0.5, 11 = 0.6 and 20 to
            // 22 = 0.7. A malformed entry ends the loop, and the ranges read so far stay.
            for (int i = 0; i + 1 < n;) {
              auto first = arr.getArrayItem(i);
              auto second = arr.getArrayItem(i + 1);
              if (!first.isNumber()) break;
              long long c0 = code_of(first.getNumericValue());
              if (second.isArray()) {
                int m = second.getArrayNItems();
                for (int k = 0; k < m; ++k) {
                  auto v = second.getArrayItem(k);
                  if (v.isNumber() && c0 >= 0 && c0 + k <= 65535)
                    w.ranges.push_back({static_cast<unsigned>(c0 + k), static_cast<unsigned>(c0 + k),
                                        v.getNumericValue() / 1000});
                }
                i += 2;
              } else if (i + 2 < n && second.isNumber() && arr.getArrayItem(i + 2).isNumber()) {
                long long c1 = std::min(code_of(second.getNumericValue()), 65535ll);
                double v = arr.getArrayItem(i + 2).getNumericValue() / 1000;
                // The span is clipped to valid codes: -5 to 3 becomes 0 to 3, while a start of
                // 70000 becomes 65536, exceeds the clamped end and is dropped.
                if (std::max(0ll, c0) <= c1)
                  w.ranges.push_back({static_cast<unsigned>(std::max(0ll, c0)), static_cast<unsigned>(c1), v});
                i += 3;
              } else {
                break;
              }
            }
            // Stable, so ranges with the same start keep their order from the array.
            std::stable_sort(w.ranges.begin(), w.ranges.end(),
                             [](const Widths::Range& a, const Widths::Range& b) { return a.first < b.first; });
          } else if (identity) {
            w.known = true;
          }
        }
      }
    } else {
      auto arr = font.getKey("/Widths");
      auto first = font.getKey("/FirstChar");
      if (arr.isArray() && first.isNumber()) {
        // Type 3 widths are in glyph space, scaled by the font matrix.
        double scale = 0.001;
        auto fm = font.getKey("/FontMatrix");
        if (subtype.isName() && subtype.getName() == "/Type3" && fm.isArray() && fm.getArrayNItems() == 6 &&
            fm.getArrayItem(0).isNumber())
          scale = fm.getArrayItem(0).getNumericValue();
        double missing = 0;
        auto descriptor = font.getKey("/FontDescriptor");
        if (descriptor.isDictionary() && descriptor.getKey("/MissingWidth").isNumber())
          missing = descriptor.getKey("/MissingWidth").getNumericValue();
        // Codes outside the array, and entries in it that are not numbers, keep this value.
        w.single.assign(256, missing * scale);
        double c0 = std::max(-1e9, std::min(1e9, first.getNumericValue()));
        int n = arr.getArrayNItems();
        // Flooring never raises the code, so this bound keeps the index at 255 or below. Negative
        // codes are skipped but still use up a width: with a first code of -2, the third width
        // lands on code 0.
        for (int k = 0; k < n && c0 + k < 256; ++k) {
          double code = std::floor(c0) + k;
          if (code < 0) continue;
          auto v = arr.getArrayItem(k);
          if (v.isNumber()) w.single[static_cast<std::size_t>(code)] = v.getNumericValue() * scale;
        }
        w.known = true;
      } else if (auto face = standard_face(font)) {
        w.single.assign(256, w.fallback);
        for (unsigned code = 32; code < 127; ++code) {
          // The face tables start at the space, so code 65 reads index 33.
          w.single[code] = kStandardWidths[static_cast<int>(*face)][code - 32] / 1000.0;
          w.single_known[code] = true;
        }
      }
    }
  } catch (const std::bad_alloc&) {
    // Passed on so that running out of memory is not stored as the font's result.
    throw;
  } catch (const std::exception&) {
    // Drops whatever was half filled before the failure.
    w = Widths{};
  }
  if (!og.isIndirect()) return &(direct_[direct_key] = std::move(w));
  return &(indirect_[og] = std::move(w));
}

}  // namespace sw::rag::pdf
