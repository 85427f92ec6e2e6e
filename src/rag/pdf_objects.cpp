#include "rag/pdf_objects.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <qpdf/QPDFExc.hh>

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "rag/pdf_font_widths.h"
#include "rag/pdf_syntax.h"

namespace sw::rag::pdf {

namespace {

enum class Kind { None, Flate, RunLength, Lzw, Chained };

// Abbreviated names count too: the page text reader accepts them on any stream, not only on inline
// images.
Kind classify(const std::string& name) {
  if (name == "/FlateDecode" || name == "/Fl") return Kind::Flate;
  if (name == "/RunLengthDecode" || name == "/RL") return Kind::RunLength;
  if (name == "/LZWDecode" || name == "/LZW") return Kind::Lzw;
  return Kind::None;
}

// The verdict on a filter array of `n` entries given its names ("" for an entry that is no name).
Kind classify_array(const std::vector<std::string>& names) {
  Kind kind = Kind::None;
  int expanding = 0;
  for (const auto& name : names) {
    if (name.empty()) continue;
    Kind k = classify(name);
    if (k == Kind::Lzw) return Kind::Lzw;
    if (k != Kind::None) {
      ++expanding;
      kind = k;
    }
  }
  if (expanding > 0 && names.size() > 1) return Kind::Chained;
  return kind;
}

// qpdf resolves references: a filter given by reference is judged like a direct one.
Kind classify_stream(QPDFObjectHandle& obj) {
  QPDFObjectHandle filter = obj.getDict().getKey("/Filter");
  if (filter.isName()) return classify(filter.getName());
  if (!filter.isArray()) return Kind::None;
  std::vector<std::string> names;
  int n = filter.getArrayNItems();
  for (int i = 0; i < n; ++i) {
    auto item = filter.getArrayItem(i);
    names.push_back(item.isName() ? item.getName() : std::string());
  }
  return classify_array(names);
}

bool is_type(QPDFObjectHandle dict, const char* key, const char* value) {
  auto v = dict.getKey(key);
  return v.isName() && v.getName() == value;
}

// Filters only an image decoder runs (abbreviated names included). The page text reader would decode
// any stream with them that it reads as contents, a form, a glyph, a font or a character map: a JBIG2
// "content" stream of a few bytes declaring a page of 60,000 x 60,000 pixels makes it allocate 450 MB,
// and a CCITT one of 475 bytes decodes to 48 MB of nothing in most of a second. No text is ever in
// such a stream, so none of them reaches it.
bool is_image_filter(const std::string& name) {
  return name == "/DCTDecode" || name == "/DCT" || name == "/CCITTFaxDecode" || name == "/CCF" ||
         name == "/JBIG2Decode" || name == "/JPXDecode";
}

bool has_image_filter(QPDFObjectHandle stream) {
  if (!stream.isStream()) return false;
  QPDFObjectHandle filter = stream.getDict().getKey("/Filter");
  if (filter.isName()) return is_image_filter(filter.getName());
  if (!filter.isArray()) return false;
  int n = filter.getArrayNItems();
  for (int i = 0; i < n; ++i) {
    auto item = filter.getArrayItem(i);
    if (item.isName() && is_image_filter(item.getName())) return true;
  }
  return false;
}

// Counts the content work of the pages as the page text reader would do it: every stream drawn adds
// its decoded size, a form as often as it is drawn. Results are kept per stream and resource context,
// so the count itself costs little however often a form is reused. Once a page's content work is
// known to be within the budget, its text is placed by replaying the streams (forms as often as
// drawn) to count its layout work.
class ContentWork {
 public:
  // The resources a page without its own takes from the nearest node above it that has them, and
  // the object that holds them (the page, the node or the resources themselves) to key what is kept
  // about them.
  struct Inherited {
    QPDFObjectHandle resources;
    QPDFObjGen owner;
  };

  ContentWork(unsigned long long limit, std::map<QPDFObjGen, Inherited> inherited)
      : inherited_(std::move(inherited)), limit_(limit) {}

  bool over() const { return used_ > limit_; }
  bool inline_images() const { return inline_images_; }
  // A stream the page text reader would decode (contents, a form, an appearance, or a font's program,
  // glyphs or character maps in the resources of these) has an image filter.
  bool image_filtered() const { return image_filtered_; }
  // A simple font of those resources names its glyphs as poppler's Thai glyph table does.
  bool thai_glyph_names() const { return thai_glyph_names_; }

  // Drops the decoded contents held for the page just counted.
  void release_content() {
    for (Scanned* scanned : holding_) {
      std::string().swap(scanned->content);
      scanned->kept = false;
    }
    holding_.clear();
    std::string().swap(direct_.content);
  }

  // One page: its contents and its annotations' appearances, drawn with the page's resources.
  void page(QPDFObjectHandle page) {
    std::vector<Frame> stack;
    push_page_resources(stack, page);
    auto contents = page.getKey("/Contents");
    if (contents.isStream()) {
      add(used_, draw(contents, stack, 0, false));
    } else if (contents.isArray()) {
      for (auto& item : contents.aitems()) {
        if (over()) return;
        if (item.isStream()) add(used_, draw(item, stack, 0, false));
      }
    }
    auto annots = page.getKey("/Annots");
    if (!annots.isArray()) return;
    for (auto& annot : annots.aitems()) {
      if (over() || !annot.isDictionary()) return;
      auto normal = annot.getKey("/AP");
      if (!normal.isDictionary()) continue;
      normal = normal.getKey("/N");
      if (normal.isStream()) {
        add(used_, draw(normal, stack, 0, true));
      } else if (normal.isDictionary()) {
        for (auto& [key, state] : normal.ditems())
          if (state.isStream()) add(used_, draw(state, stack, 0, true));
      }
    }
  }

  // The text layout work of one page (already counted by page()): the sum, over the 4-point baseline
  // bands of the page, of the square of the number of words whose baseline falls in the band, and the
  // square of the number of words that overlap their neighbour on the line.
  double layout(QPDFObjectHandle page) {
    std::vector<Frame> stack;
    push_page_resources(stack, page);
    found_.clear();
    word_ = Word{};
    tiny_ = 0;
    replay_total_ += replay_work_;
    replay_work_ = 0;
    Placement state;
    auto contents = page.getKey("/Contents");
    if (contents.isStream()) {
      place(contents, stack, 0, false, state);
    } else if (contents.isArray()) {
      // The parts of a page's contents run as one stream: the state carries over.
      for (auto& item : contents.aitems())
        if (item.isStream()) place_in(item, stack, state, 0);
    }
    auto annots = page.getKey("/Annots");
    if (annots.isArray()) {
      for (auto& annot : annots.aitems()) {
        if (!annot.isDictionary()) continue;
        auto normal = annot.getKey("/AP");
        if (!normal.isDictionary()) continue;
        normal = normal.getKey("/N");
        Placement fresh;
        if (normal.isStream()) {
          place(normal, stack, 0, true, fresh);
        } else if (normal.isDictionary()) {
          for (auto& [key, s] : normal.ditems())
            if (s.isStream()) place(s, stack, 0, true, fresh);
        }
      }
    }
    if (found_.size() > kMaxPageWords || replay_over()) return kMaxPageWords * static_cast<double>(kMaxPageWords);
    // By band, then along the line: the words of a band, the duplicates the reader drops (the same
    // glyphs within a tenth of the size, as a fake bold draws them) and the words that overlap the one
    // before by more than half their size, each of which starts a line of its own in the reader.
    std::sort(found_.begin(), found_.end(), [](const Found& a, const Found& b) {
      return a.band != b.band ? a.band < b.band : a.start < b.start;
    });
    // Overlapping words are counted by inch-wide strip across the lines: the reader compares lines
    // within one block, and a page's columns are blocks of their own.
    std::map<long long, double> overlaps;
    double sum = 0;
    for (std::size_t i = 0; i < found_.size();) {
      std::size_t j = i;
      double last_end = 0;
      for (; j < found_.size() && found_[j].band == found_[i].band; ++j) {
        const Found& w = found_[j];
        bool duplicate = false;
        for (std::size_t k = j; k > i && k + 16 > j && !duplicate;) {
          const Found& v = found_[--k];
          if (w.start - v.start >= 0.1 * w.size) break;
          duplicate = v.hash == w.hash && std::fabs(v.end - w.end) < 0.1 * w.size;
        }
        if (duplicate) continue;
        if (j > i && w.start - last_end < -0.5 * w.size)
          ++overlaps[static_cast<long long>(std::max(-1e12, std::min(1e12, std::floor(w.start / 72)))) * 4 +
                     found_[i].band % 4];
        last_end = w.end;
      }
      double words = static_cast<double>(j - i);
      sum += words * words;
      i = j;
    }
    for (const auto& [strip, n] : overlaps) sum += n * n;
    return sum;
  }

 private:
  struct Frame {
    QPDFObjectHandle xobjects;
    std::string id;
    QPDFObjectHandle fonts;
  };
  struct Scanned {
    unsigned long long size = 0;
    std::vector<std::string> invoked;
    std::string content;  // decoded, inline images cut out: replayed by the text layout count
    bool kept = false;    // `content` is held
  };

  void push_page_resources(std::vector<Frame>& stack, QPDFObjectHandle page) {
    if (page.hasKey("/Resources")) return push_resources(stack, page.getKey("/Resources"), page.getObjGen());
    auto it = inherited_.find(page.getObjGen());
    if (it != inherited_.end()) push_resources(stack, it->second.resources, it->second.owner);
  }

  void push_resources(std::vector<Frame>& stack, QPDFObjectHandle resources, QPDFObjGen owner) {
    if (!resources.isDictionary()) return;
    check_fonts(resources.getKey("/Font"));
    QPDFObjGen id = resources.isIndirect() ? resources.getObjGen() : owner;
    stack.push_back({resources.getKey("/XObject"), std::to_string(id.getObj()) + "." + std::to_string(id.getGen()),
                     resources.getKey("/Font")});
  }

  // The streams of each font of a resource dictionary that the page text reader reads when it loads
  // the font (it loads every font of the resources it draws with): the embedded program, a character
  // map given as a stream and the maps it uses, the glyph number map, the ToUnicode map, the glyphs.
  void check_fonts(QPDFObjectHandle fonts) {
    if (!fonts.isDictionary()) return;
    if (fonts.isIndirect() && !fonts_checked_.insert(fonts.getObjGen()).second) return;
    for (auto& [name, font] : fonts.ditems()) {
      if (!font.isDictionary() || (font.isIndirect() && !fonts_checked_.insert(font.getObjGen()).second)) continue;
      QPDFObjectHandle parts[2] = {font, QPDFObjectHandle::newNull()};
      auto descendants = font.getKey("/DescendantFonts");
      if (descendants.isArray() && descendants.getArrayNItems() > 0) parts[1] = descendants.getArrayItem(0);
      for (auto& part : parts) {
        if (!part.isDictionary()) continue;
        auto descriptor = part.getKey("/FontDescriptor");
        if (descriptor.isDictionary())
          for (const char* key : {"/FontFile", "/FontFile2", "/FontFile3"})
            image_filtered_ = image_filtered_ || has_image_filter(descriptor.getKey(key));
        image_filtered_ = image_filtered_ || has_image_filter(part.getKey("/ToUnicode")) ||
                          has_image_filter(part.getKey("/CIDToGIDMap"));
        auto cmap = part.getKey("/Encoding");
        for (int used = 0; cmap.isStream() && used < 8; ++used) {
          image_filtered_ = image_filtered_ || has_image_filter(cmap);
          cmap = cmap.getDict().getKey("/UseCMap");
        }
        auto glyphs = part.getKey("/CharProcs");
        if (glyphs.isDictionary())
          for (auto& [glyph, proc] : glyphs.ditems()) image_filtered_ = image_filtered_ || has_image_filter(proc);
        if (cmap.isDictionary() && !thai_glyph_names_) {
          auto differences = cmap.getKey("/Differences");
          int n = differences.isArray() ? differences.getArrayNItems() : 0;
          for (int i = 0; i < n && !thai_glyph_names_; ++i) {
            auto item = differences.getArrayItem(i);
            thai_glyph_names_ = item.isName() && item.getName().rfind("/Thai", 0) == 0;
          }
        }
      }
    }
  }

  void add(unsigned long long& to, unsigned long long n) const {
    to = n > limit_ - std::min(to, limit_) ? limit_ + 1 : to + n;
  }

  // Decodes a content stream once: its size, the names it draws, and its inline images cut out.
  // The decoded content is kept only while the page that needed it is counted (release_content);
  // a stream drawn again on a later page is decoded again then.
  const Scanned& scan(QPDFObjectHandle stream, bool need_content = false) {
    if (has_image_filter(stream)) image_filtered_ = true;
    auto og = stream.getObjGen();
    Scanned* again = nullptr;
    if (og.isIndirect()) {
      auto it = scanned_.find(og);
      if (it != scanned_.end() && (!need_content || it->second.kept)) return it->second;
      if (it != scanned_.end()) again = &it->second;
    }
    if (again) {
      try {
        auto buffer = stream.getStreamData(qpdf_dl_generalized);
        again->content.assign(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
      } catch (const std::bad_alloc&) {
        throw;
      } catch (const std::exception&) {
      }
      again->kept = true;
      holding_.push_back(again);
      return *again;
    }
    Scanned out;
    out.kept = true;
    try {
      auto buffer = stream.getStreamData(qpdf_dl_generalized);
      std::string content(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
      out.size = content.size();
      auto found = scan_content(content);
      out.invoked = std::move(found.invoked);
      if (found.has_inline_images) {
        inline_images_ = true;
        stream.replaceStreamData(found.without_images, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
        content = std::move(found.without_images);
      }
      out.content = std::move(content);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
      // Undecodable: the page text reader cannot read it either.
    }
    if (!og.isIndirect()) {
      direct_ = std::move(out);
      return direct_;
    }
    Scanned& kept = scanned_[og] = std::move(out);
    holding_.push_back(&kept);
    return kept;
  }

  // The work of drawing `stream` (a page content stream, a form or an appearance) within `stack`.
  unsigned long long draw(QPDFObjectHandle stream, std::vector<Frame> stack, int depth, bool own_resources) {
    if (over()) return 0;
    // Forms nested deeper than any real document are refused rather than followed.
    if (depth > 64) return limit_ + 1;
    auto og = stream.getObjGen();
    if (own_resources) push_resources(stack, stream.getDict().getKey("/Resources"), og);
    std::string key = std::to_string(og.getObj()) + "." + std::to_string(og.getGen());
    for (auto& f : stack) key += "/" + f.id;
    if (og.isIndirect()) {
      auto it = memo_.find(key);
      if (it != memo_.end()) return it->second;
      // A form drawn inside itself is not drawn again by the page text reader. A count that met such
      // a loop depends on the forms being drawn around it, so it is not kept for reuse.
      if (!active_.insert(og).second) {
        cut_ = true;
        return kDrawCost;
      }
    }
    bool cut_outside = cut_;
    cut_ = false;
    const Scanned& content = scan(stream);
    // Each drawing costs something however small the form, so that forms drawing each other many
    // ways round reach the budget.
    unsigned long long cost = content.size + kDrawCost;
    std::vector<std::string> invoked = content.invoked;
    for (const auto& name : invoked) {
      if (cost > limit_) break;
      for (auto f = stack.rbegin(); f != stack.rend(); ++f) {
        if (!f->xobjects.isDictionary() || !f->xobjects.hasKey("/" + name)) continue;
        auto x = f->xobjects.getKey("/" + name);
        // Images give no text; only forms are drawn.
        if (x.isStream() && is_type(x.getDict(), "/Subtype", "/Form")) add(cost, draw(x, stack, depth + 1, true));
        break;
      }
    }
    if (og.isIndirect()) {
      active_.erase(og);
      if (!cut_) memo_[key] = cost;
    }
    cut_ = cut_ || cut_outside;
    return cost;
  }


  // ----- Text placement, as far as the page text reader's word building goes.
  using Matrix = std::array<double, 6>;
  static Matrix multiply(const Matrix& m, const Matrix& n) {  // m then n
    return {m[0] * n[0] + m[1] * n[2],        m[0] * n[1] + m[1] * n[3],
            m[2] * n[0] + m[3] * n[2],        m[2] * n[1] + m[3] * n[3],
            m[4] * n[0] + m[5] * n[2] + n[4], m[4] * n[1] + m[5] * n[3] + n[5]};
  }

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

  // The standard face whose metrics the page text reader uses for a simple font without widths, by
  // its name and flags; none for the symbol fonts.
  static std::optional<StandardFace> standard_face(QPDFObjectHandle font) {
    std::string name;
    auto base = font.getKey("/BaseFont");
    if (base.isName()) name = base.getName();
    if (name.find("Symbol") != std::string::npos || name.find("Dingbats") != std::string::npos) return std::nullopt;
    long long flags = 0;
    auto descriptor = font.getKey("/FontDescriptor");
    if (descriptor.isDictionary() && descriptor.getKey("/Flags").isInteger())
      flags = descriptor.getKey("/Flags").getIntValue();
    auto has = [&](const char* part) { return name.find(part) != std::string::npos; };
    bool bold = has("Bold") || has("Black") || has("Heavy") || (flags & (1 << 18));
    bool italic = has("Italic") || has("Oblique") || (flags & (1 << 6));
    if (has("Courier") || (flags & 1)) return StandardFace::Courier;
    if (has("Times") || has("Roman") || has("Serif") || (flags & 2)) {
      if (bold) return italic ? StandardFace::TimesBoldItalic : StandardFace::TimesBold;
      return italic ? StandardFace::TimesItalic : StandardFace::Times;
    }
    return bold ? StandardFace::HelveticaBold : StandardFace::Helvetica;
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

  // A character code or glyph number written as a number: within 0 to 65,535, or -1.
  static long long code_of(double v) {
    if (!(v >= 0)) return -1;
    return v > 65535 ? 65536 : static_cast<long long>(v);
  }

  // A font's widths, read once: by object for an indirect font, by resources and name for one
  // written directly in the resources.
  const Widths* widths_of(QPDFObjectHandle font, const std::string& direct_key) {
    if (!font.isDictionary()) return &unknown_;
    auto og = font.getObjGen();
    if (og.isIndirect()) {
      auto it = widths_.find(og);
      if (it != widths_.end()) return &it->second;
    } else {
      auto it = direct_widths_.find(direct_key);
      if (it != direct_widths_.end()) return &it->second;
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
                  if (std::max(0ll, c0) <= c1)
                    w.ranges.push_back({static_cast<unsigned>(std::max(0ll, c0)), static_cast<unsigned>(c1), v});
                  i += 3;
                } else {
                  break;
                }
              }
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
          w.single.assign(256, missing * scale);
          double c0 = std::max(-1e9, std::min(1e9, first.getNumericValue()));
          int n = arr.getArrayNItems();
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
            w.single[code] = kStandardWidths[static_cast<int>(*face)][code - 32] / 1000.0;
            w.single_known[code] = true;
          }
        }
      }
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
      w = Widths{};
    }
    if (!og.isIndirect()) return &(direct_widths_[direct_key] = std::move(w));
    return &(widths_[og] = std::move(w));
  }

  // One glyph at device (x, y) moving the text position by (advance_x, advance_y); `tiny` when the
  // glyph itself (without the character and word spacing) is under 3 points both ways.
  void glyph(const Placement& s, double x, double y, double advance_x, double advance_y, bool space, bool known,
             bool tiny, unsigned code) {
    // The font's transform, as the page text reader classifies a word's rotation with it.
    const Matrix& tm = s.tm;
    const Matrix& c = s.ctm;
    double m0 = (tm[0] * c[0] + tm[1] * c[2]) * s.size, m1 = (tm[0] * c[1] + tm[1] * c[3]) * s.size;
    double m2 = (tm[2] * c[0] + tm[3] * c[2]) * s.size, m3 = (tm[2] * c[1] + tm[3] * c[3]) * s.size;
    double size = std::sqrt(m2 * m2 + m3 * m3);
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(size) || !std::isfinite(advance_x) ||
        !std::isfinite(advance_y))
      return;
    // The page text reader keeps only the first 50,000 tiny glyphs of a page.
    if (tiny && ++tiny_ > 50'000) return;
    if (space) {
      word_.active = false;
      return;
    }
    int rot = std::fabs(m0 * m3) > std::fabs(m1 * m2) ? ((m0 > 0 || m3 < 0) ? 0 : 2) : (m2 > 0 ? 1 : 3);
    double base = rot % 2 == 0 ? y : x;
    double primary = rot == 0 ? x : rot == 1 ? y : rot == 2 ? -x : -y;
    double advance = rot == 0 ? advance_x : rot == 1 ? advance_y : rot == 2 ? -advance_x : -advance_y;
    bool starts = true;
    if (word_.active && word_.rot == rot) {
      double sp = primary - word_.end, delta = primary - word_.last_start, db = base - word_.base;
      bool overlap = std::fabs(delta) < 0.1 * word_.size && std::fabs(db) < 0.2 * word_.size;
      // Without the font's widths the previous glyph's end is a guess: the window is wider.
      bool exact = word_.known && known;
      // (Glyphs of the standard fonts are 0.19 to 1 em wide, guessed as 0.5 em.)
      double lo = exact ? -0.2 : -0.35, hi = exact ? 0.1 : 0.6;
      starts = overlap || word_.last_overlap || sp < lo * word_.size || sp > hi * word_.size ||
               std::fabs(db) > 0.5 || std::fabs(size - word_.size) > 1e-9 * size || advance < 0;
      word_.last_overlap = overlap;
    } else {
      word_.last_overlap = false;
    }
    if (starts) {
      double band = std::floor(base / 4);
      band = std::max(-1e12, std::min(1e12, band));
      word_.active = true;
      word_.rot = rot;
      word_.base = base;
      word_.size = size;
      if (found_.size() <= kMaxPageWords)
        found_.push_back({static_cast<long long>(band) * 4 + rot, primary, primary, size, 1469598103934665603ull});
    }
    word_.known = known;
    word_.last_start = primary;
    word_.end = primary + advance;
    if (!found_.empty() && found_.size() <= kMaxPageWords) {
      Found& w = found_.back();
      w.start = std::min(w.start, primary);
      w.end = std::max(w.end, word_.end);
      w.hash = (w.hash ^ code) * 1099511628211ull;
    }
  }

  void show(Placement& s, const std::string& bytes) {
    const Widths* font = s.font ? s.font : &unknown_;
    std::size_t step = font->two_byte ? 2 : 1;
    replay_work_ += bytes.size() / step;
    for (std::size_t i = 0; i + step <= bytes.size() && !replay_over(); i += step) {
      unsigned code = static_cast<unsigned char>(bytes[i]);
      if (step == 2) code = code << 8 | static_cast<unsigned char>(bytes[i + 1]);
      bool space = step == 1 && code == 32;
      bool known = false;
      double width = font->width(code, known) * s.size * s.scale;
      double tx = width + (s.char_space + (space ? s.word_space : 0)) * s.scale;
      Matrix m = multiply(s.tm, s.ctm);
      bool tiny = std::fabs(width * m[0]) < 3 && std::fabs(width * m[1]) < 3;
      glyph(s, m[4], m[5], tx * m[0], tx * m[1], space, known, tiny, code);
      s.tm = multiply(Matrix{1, 0, 0, 1, tx, 0}, s.tm);
    }
  }

  static bool numbers(const std::vector<Operand>& ops, std::size_t n, double* out) {
    if (ops.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
      const auto& o = ops[ops.size() - n + i];
      if (o.kind != Operand::Number) return false;
      out[i] = o.number;
    }
    return true;
  }

  // Replays one content stream with `s`, drawing the forms it invokes.
  void place_in(QPDFObjectHandle stream, std::vector<Frame>& stack, Placement& s, int depth) {
    const Scanned& content = scan(stream, true);
    std::vector<Placement> saved;
    for_each_operator(content.content, [&](const std::string& op, const std::vector<Operand>& ops) {
      if (replay_over()) return;
      ++replay_work_;
      double v[6];
      if (op == "q") {
        if (saved.size() < 4096) saved.push_back(s);
      } else if (op == "Q") {
        // The page text reader restores the text position with the rest of the state.
        if (!saved.empty()) {
          s = saved.back();
          saved.pop_back();
        }
      } else if (op == "cm" && numbers(ops, 6, v)) {
        s.ctm = multiply(Matrix{v[0], v[1], v[2], v[3], v[4], v[5]}, s.ctm);
      } else if (op == "BT") {
        s.tm = s.tlm = Matrix{1, 0, 0, 1, 0, 0};
      } else if (op == "Tm" && numbers(ops, 6, v)) {
        s.tm = s.tlm = Matrix{v[0], v[1], v[2], v[3], v[4], v[5]};
      } else if ((op == "Td" || op == "TD") && numbers(ops, 2, v)) {
        if (op == "TD") s.leading = -v[1];
        s.tm = s.tlm = multiply(Matrix{1, 0, 0, 1, v[0], v[1]}, s.tlm);
      } else if (op == "T*") {
        s.tm = s.tlm = multiply(Matrix{1, 0, 0, 1, 0, -s.leading}, s.tlm);
      } else if (op == "TL" && numbers(ops, 1, v)) {
        s.leading = v[0];
      } else if (op == "Tc" && numbers(ops, 1, v)) {
        s.char_space = v[0];
      } else if (op == "Tw" && numbers(ops, 1, v)) {
        s.word_space = v[0];
      } else if (op == "Tz" && numbers(ops, 1, v)) {
        s.scale = v[0] / 100;
      } else if (op == "Tf" && ops.size() >= 2 && ops[ops.size() - 2].kind == Operand::Name &&
                 ops.back().kind == Operand::Number) {
        s.size = ops.back().number;
        s.font = &unknown_;
        const std::string key = "/" + ops[ops.size() - 2].text;
        for (auto f = stack.rbegin(); f != stack.rend(); ++f) {
          if (!f->fonts.isDictionary() || !f->fonts.hasKey(key)) continue;
          s.font = widths_of(f->fonts.getKey(key), f->id + key);
          break;
        }
      } else if (op == "Tj" && !ops.empty() && ops.back().kind == Operand::String) {
        show(s, ops.back().text);
      } else if (op == "'" && !ops.empty() && ops.back().kind == Operand::String) {
        s.tm = s.tlm = multiply(Matrix{1, 0, 0, 1, 0, -s.leading}, s.tlm);
        show(s, ops.back().text);
      } else if (op == "\"" && ops.size() >= 3 && ops.back().kind == Operand::String &&
                 ops[ops.size() - 3].kind == Operand::Number && ops[ops.size() - 2].kind == Operand::Number) {
        s.word_space = ops[ops.size() - 3].number;
        s.char_space = ops[ops.size() - 2].number;
        s.tm = s.tlm = multiply(Matrix{1, 0, 0, 1, 0, -s.leading}, s.tlm);
        show(s, ops.back().text);
      } else if (op == "TJ" && !ops.empty() && ops.back().kind == Operand::Array) {
        for (const auto& item : ops.back().items) {
          if (item.kind == Operand::String) {
            show(s, item.text);
          } else if (item.kind == Operand::Number) {
            // The page text reader moves by the adjustment without the horizontal scaling.
            double tx = -item.number / 1000 * s.size;
            s.tm = multiply(Matrix{1, 0, 0, 1, tx, 0}, s.tm);
          }
        }
      } else if (op == "Do" && !ops.empty() && ops.back().kind == Operand::Name) {
        const std::string key = "/" + ops.back().text;
        for (auto f = stack.rbegin(); f != stack.rend(); ++f) {
          if (!f->xobjects.isDictionary() || !f->xobjects.hasKey(key)) continue;
          auto x = f->xobjects.getKey(key);
          if (x.isStream() && is_type(x.getDict(), "/Subtype", "/Form")) place(x, stack, depth + 1, true, s);
          break;
        }
      }
    });
  }

  // Draws a form (or a page's single content stream) within `stack` from the state `outer`.
  void place(QPDFObjectHandle stream, std::vector<Frame> stack, int depth, bool own_resources, Placement& outer) {
    if (depth > 64 || replay_over()) return;
    auto og = stream.getObjGen();
    if (og.isIndirect() && !placing_.insert(og).second) return;
    if (own_resources) push_resources(stack, stream.getDict().getKey("/Resources"), og);
    if (depth == 0 && !own_resources) {
      place_in(stream, stack, outer, depth);
    } else {
      Placement s = outer;
      auto m = stream.getDict().getKey("/Matrix");
      if (m.isArray() && m.getArrayNItems() == 6) {
        Matrix f;
        bool ok = true;
        for (int i = 0; i < 6; ++i) {
          auto item = m.getArrayItem(i);
          ok = ok && item.isNumber();
          f[static_cast<std::size_t>(i)] = ok ? item.getNumericValue() : 0;
        }
        if (ok) s.ctm = multiply(f, s.ctm);
      }
      place_in(stream, stack, s, depth);
    }
    if (og.isIndirect()) placing_.erase(og);
  }

  std::map<QPDFObjGen, Inherited> inherited_;
  Widths unknown_;
  std::map<std::string, Widths> direct_widths_;
  unsigned long long replay_work_ = 0, replay_total_ = 0;
  std::map<QPDFObjGen, Widths> widths_;
  std::vector<Found> found_;
  std::set<QPDFObjGen> placing_;
  Word word_;
  unsigned long tiny_ = 0;

  unsigned long long limit_;
  unsigned long long used_ = 0;
  std::map<QPDFObjGen, Scanned> scanned_;
  std::vector<Scanned*> holding_;  // entries whose content is held
  Scanned direct_;
  std::map<std::string, unsigned long long> memo_;
  std::set<QPDFObjGen> active_;
  bool cut_ = false;
  bool inline_images_ = false;
  bool image_filtered_ = false;
  bool thai_glyph_names_ = false;
  std::set<QPDFObjGen> fonts_checked_;
  static constexpr unsigned long long kDrawCost = 256;
};

// Walks the page tree the way qpdf lists its pages (a kid that has /Kids is a node, any other kid a
// page), with a stack of its own instead of recursion, so that qpdf's recursive walk only ever meets a
// tree of bounded depth. A node reached again is not walked again (qpdf refuses such a tree itself).
std::optional<ScanEnd> check_page_tree(QPDFObjectHandle root) {
  struct Node {
    QPDFObjectHandle node;
    std::size_t depth;
  };
  std::vector<Node> stack;
  std::set<QPDFObjGen> nodes, pages;
  std::size_t repeats = 0;
  auto enter = [&](QPDFObjectHandle node, std::size_t depth) -> bool {
    if (depth > kMaxPageTreeDepth) return false;
    if (!node.isIndirect() || nodes.insert(node.getObjGen()).second) stack.push_back({node, depth});
    return true;
  };
  if (!root.isDictionary() || !enter(root, 1)) return std::nullopt;
  while (!stack.empty()) {
    Node top = stack.back();
    stack.pop_back();
    QPDFObjectHandle kids = top.node.getKey("/Kids");
    if (!kids.isArray()) continue;
    int n = kids.getArrayNItems();
    for (int i = 0; i < n; ++i) {
      QPDFObjectHandle kid = kids.getArrayItem(i);
      if (kid.isDictionary() && kid.hasKey("/Kids")) {
        if (!enter(kid, top.depth + 1)) return ScanEnd::DeepPageTree;
      } else if (kid.isIndirect() && !pages.insert(kid.getObjGen()).second && ++repeats > kMaxRepeatedPages) {
        return ScanEnd::RepeatedPages;
      }
    }
  }
  return std::nullopt;
}

// The resources each page inherits, as qpdf's pushInheritedAttributesToPage would put them on the
// page (walking down from the root: a node's own resources stand for those above it; a page that has
// none takes the nearest), without changing the document: qpdf makes an inherited dictionary an
// indirect object, and its first new object makes it resolve every object of the file (for a large
// manual, most of the reader's memory). Run after qpdf listed the pages, which refuses loops.
std::map<QPDFObjGen, ContentWork::Inherited> inherited_resources(QPDFObjectHandle root) {
  std::map<QPDFObjGen, ContentWork::Inherited> out;
  struct Node {
    QPDFObjectHandle node;
    ContentWork::Inherited above;  // resources not initialized: none above
  };
  std::vector<Node> stack;
  std::set<QPDFObjGen> seen;
  if (root.isDictionary()) stack.push_back({root, {}});
  while (!stack.empty()) {
    Node top = std::move(stack.back());
    stack.pop_back();
    if (top.node.isIndirect() && !seen.insert(top.node.getObjGen()).second) continue;
    auto here = top.above;
    if (top.node.hasKey("/Resources")) {
      auto r = top.node.getKey("/Resources");
      here = ContentWork::Inherited{r, r.isIndirect() ? r.getObjGen() : top.node.getObjGen()};
    }
    auto kids = top.node.getKey("/Kids");
    if (!kids.isArray()) continue;
    for (auto& kid : kids.aitems()) {
      if (kid.isDictionary() && kid.hasKey("/Kids")) {
        stack.push_back({kid, here});
      } else if (here.resources.isInitialized() && kid.isDictionary() && kid.isIndirect() &&
                 !kid.hasKey("/Resources")) {
        out.emplace(kid.getObjGen(), here);
      }
    }
  }
  return out;
}

}  // namespace

ScanEnd scan_pdf(const unsigned char* data, std::size_t size, const StreamVisitor& visit, std::size_t& page_count,
                 std::string& description, std::string* rewritten, std::size_t max_pages, FontNeeds* fonts) {
  // Cross-reference streams are decoded by qpdf while it loads the file, so they are found and
  // measured in the raw bytes first.
  std::set<QPDFObjGen> measured;
  for (const auto& x : find_xref_streams(data, size)) {
    Kind kind = Kind::None;
    if (x.filter.shape == RawFilter::Name) kind = classify("/" + x.filter.names[0]);
    if (x.filter.shape == RawFilter::Array) {
      std::vector<std::string> names;
      for (const auto& n : x.filter.names) names.push_back(n.empty() ? n : "/" + n);
      kind = classify_array(names);
    }
    if (kind == Kind::Lzw || kind == Kind::Chained) return ScanEnd::Refused;
    if (kind == Kind::None) continue;
    if (!visit(kind == Kind::Flate ? Expanding::Flate : Expanding::RunLength, data + x.offset, x.size))
      return ScanEnd::Stopped;
    measured.insert(QPDFObjGen(x.number, x.generation));
  }

  QPDF doc;
  doc.setSuppressWarnings(true);
  try {
    doc.processMemoryFile("document", reinterpret_cast<const char*>(data), size);
    // Judges one stream by its filter and measures it; an end of the scan, or none to go on.
    auto judge = [&](QPDFObjectHandle& obj) -> std::optional<ScanEnd> {
      Kind kind = classify_stream(obj);
      if (kind == Kind::Lzw || kind == Kind::Chained) return ScanEnd::Refused;
      if (kind == Kind::None) return std::nullopt;
      // The raw data comes decrypted, so encrypted streams are measured like plain ones.
      std::shared_ptr<Buffer> raw;
      try {
        raw = obj.getRawStreamData();
      } catch (const std::exception&) {
        return std::nullopt;  // unreadable raw data: nothing to measure
      }
      if (!visit(kind == Kind::Flate ? Expanding::Flate : Expanding::RunLength, raw->getBuffer(), raw->getSize()))
        return ScanEnd::Stopped;
      return std::nullopt;
    };
    // Object streams are decoded as soon as an object inside them is read: measure them first.
    std::set<int> object_streams;
    for (const auto& [og, entry] : doc.getXRefTable())
      if (entry.getType() == 2) object_streams.insert(entry.getObjStreamNumber());
    for (int number : object_streams) {
      auto obj = doc.getObjectByID(number, 0);
      if (!obj.isStream() || measured.count(obj.getObjGen())) continue;
      if (auto end = judge(obj)) return *end;
      measured.insert(obj.getObjGen());
    }
    // Streams are never inside object streams, so the uncompressed entries hold them all; the
    // compressed objects are not resolved here (for a large manual, resolving them all costs seconds
    // and hundreds of megabytes).
    std::vector<QPDFObjectHandle> objects;
    for (const auto& [og, entry] : doc.getXRefTable()) {
      if (entry.getType() != 1) continue;
      auto obj = doc.getObjectByObjGen(og);
      if (obj.isStream()) objects.push_back(obj);
    }
    for (auto& obj : objects) {
      if (measured.count(obj.getObjGen())) continue;
      if (auto end = judge(obj)) return *end;
    }
    if (auto end = check_page_tree(doc.getRoot().getKey("/Pages"))) return *end;
    auto pages = QPDFPageDocumentHelper(doc).getAllPages();
    page_count = pages.size();
    if (rewritten) {
      ContentWork work(kMaxContentWork, inherited_resources(doc.getRoot().getKey("/Pages")));
      double layout = 0;
      for (std::size_t i = 0; i < pages.size() && i < max_pages; ++i) {
        work.page(pages[i].getObjectHandle());
        if (work.over()) return ScanEnd::TooComplex;
        double page_layout = work.layout(pages[i].getObjectHandle());
        work.release_content();
        layout += page_layout;
        if (page_layout > kMaxPageLayoutWork || layout > kMaxLayoutWork) return ScanEnd::TooComplex;
      }
      if (fonts) fonts->thai_glyph_names = work.thai_glyph_names();
      // A plain document, which qpdf read without a warning, whose page tree counts the pages it
      // lists and whose pages hold no inline image, is read by the page text reader as it is: the
      // streams it decodes are the ones measured, and it decodes no image for text. Rewriting it
      // would make qpdf resolve every object (for a large manual, seconds and hundreds of megabytes).
      // Streams with an image filter are left in it only where they are images: an image outside the
      // pages' drawings is never decoded for text.
      bool image_filtered = work.image_filtered();
      for (auto& obj : objects)
        image_filtered = image_filtered ||
                         (has_image_filter(obj) && !is_type(obj.getDict(), "/Subtype", "/Image"));
      auto count = doc.getRoot().getKey("/Pages").getKey("/Count");
      if (!doc.isEncrypted() && !doc.anyWarnings() && !work.inline_images() && !image_filtered && count.isInteger() &&
          count.getIntValue() == static_cast<long long>(pages.size())) {
        rewritten->clear();
        return ScanEnd::Done;
      }
      // Image data is never needed for text: emptied, it cannot be decoded. So are the streams that
      // only an image decoder reads, whatever they claim to be.
      for (auto& obj : objects)
        if (obj.isStream() && (is_type(obj.getDict(), "/Subtype", "/Image") || has_image_filter(obj)))
          obj.replaceStreamData("", QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
      // The pages become the root's kids, so each takes what it inherited from the nodes between.
      doc.pushInheritedAttributesToPage();
      auto tree = doc.getRoot().getKey("/Pages");
      auto kids = QPDFObjectHandle::newArray();
      for (auto& page : pages) {
        auto h = page.getObjectHandle();
        h.replaceKey("/Parent", tree);
        kids.appendItem(h);
      }
      tree.replaceKey("/Kids", kids);
      tree.replaceKey("/Count", QPDFObjectHandle::newInteger(static_cast<long long>(pages.size())));
      QPDFWriter writer(doc);
      writer.setOutputMemory();
      writer.setStreamDataMode(qpdf_s_preserve);
      writer.setPreserveEncryption(false);
      writer.write();
      auto buffer = writer.getBufferSharedPointer();
      rewritten->assign(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
    }
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const QPDFExc& e) {
    if (e.getErrorCode() == qpdf_e_password) return ScanEnd::Locked;
    description = e.what();
    return ScanEnd::LoadFailed;
  } catch (const std::exception& e) {
    description = e.what();
    return ScanEnd::LoadFailed;
  }
  return ScanEnd::Done;
}

}  // namespace sw::rag::pdf
