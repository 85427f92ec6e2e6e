#include "rag/pdf_layout_replay.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace sw::rag::pdf {

double LayoutReplay::layout(QPDFObjectHandle page) {
  std::vector<Frame> stack;
  content_.push_page_resources(stack, page);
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

// One glyph at device (x, y) moving the text position by (advance_x, advance_y); `tiny` when the
// glyph itself (without the character and word spacing) is under 3 points both ways.
void LayoutReplay::glyph(const Placement& s, double x, double y, double advance_x, double advance_y, bool space,
                         bool known, bool tiny, unsigned code) {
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

void LayoutReplay::show(Placement& s, const std::string& bytes) {
  const Widths* font = s.font ? s.font : widths_.unknown();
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

bool LayoutReplay::numbers(const std::vector<Operand>& ops, std::size_t n, double* out) {
  if (ops.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& o = ops[ops.size() - n + i];
    if (o.kind != Operand::Number) return false;
    out[i] = o.number;
  }
  return true;
}

// Replays one content stream with `s`, drawing the forms it invokes.
void LayoutReplay::place_in(QPDFObjectHandle stream, std::vector<Frame>& stack, Placement& s, int depth) {
  const ContentCount::Scanned& content = content_.scan(stream, true);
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
      s.font = widths_.unknown();
      const std::string key = "/" + ops[ops.size() - 2].text;
      for (auto f = stack.rbegin(); f != stack.rend(); ++f) {
        if (!f->fonts.isDictionary() || !f->fonts.hasKey(key)) continue;
        s.font = widths_.of(f->fonts.getKey(key), f->id + key);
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
void LayoutReplay::place(QPDFObjectHandle stream, std::vector<Frame> stack, int depth, bool own_resources, Placement& outer) {
  if (depth > 64 || replay_over()) return;
  auto og = stream.getObjGen();
  if (og.isIndirect() && !placing_.insert(og).second) return;
  if (own_resources) content_.push_resources(stack, stream.getDict().getKey("/Resources"), og);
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

}  // namespace sw::rag::pdf
