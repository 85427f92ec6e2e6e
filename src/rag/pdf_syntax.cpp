#include "rag/pdf_syntax.h"

#include <cstdlib>
#include <cstring>
#include <set>

namespace sw::rag::pdf {

namespace {

bool is_space(unsigned char c) { return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }
bool is_delimiter(unsigned char c) { return std::strchr("()<>[]{}/%", c) != nullptr && c != 0; }
bool is_regular(unsigned char c) { return !is_space(c) && !is_delimiter(c); }
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A cursor over bytes with the lexical rules shared by files and content streams.
struct Cursor {
  const unsigned char* p;
  std::size_t n;
  std::size_t i = 0;

  bool at_end() const { return i >= n; }
  void skip_space() {
    while (i < n) {
      if (is_space(p[i])) {
        ++i;
      } else if (p[i] == '%') {
        while (i < n && p[i] != '\n' && p[i] != '\r') ++i;
      } else {
        break;
      }
    }
  }
  bool starts(const char* s) const {
    std::size_t len = std::strlen(s);
    return i <= n && n - i >= len && std::memcmp(p + i, s, len) == 0;
  }
  // At "/": the name with #xx escapes decoded, without the slash.
  std::string name() {
    std::string out;
    ++i;
    while (i < n && is_regular(p[i])) {
      if (p[i] == '#' && i + 2 < n && hex_value(p[i + 1]) >= 0 && hex_value(p[i + 2]) >= 0) {
        out += static_cast<char>(hex_value(p[i + 1]) * 16 + hex_value(p[i + 2]));
        i += 3;
      } else {
        out += static_cast<char>(p[i++]);
      }
    }
    return out;
  }
  // At "(": past the balanced literal string.
  void literal_string() {
    int depth = 0;
    while (i < n) {
      unsigned char c = p[i++];
      if (c == '\\') {
        if (i < n) ++i;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth == 0) return;
      }
    }
  }
  // At "<" (not "<<"): past the hex string.
  void hex_string() {
    while (i < n && p[i] != '>') ++i;
    if (i < n) ++i;
  }
  // At "(": the literal string's bytes with its escapes decoded.
  std::string literal_bytes() {
    std::string out;
    int depth = 0;
    while (i < n) {
      unsigned char c = p[i++];
      if (c == '\\') {
        if (i >= n) break;
        unsigned char e = p[i++];
        switch (e) {
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case '\r':
            if (i < n && p[i] == '\n') ++i;
            break;
          case '\n': break;
          default:
            if (e >= '0' && e <= '7') {
              int v = e - '0';
              for (int k = 0; k < 2 && i < n && p[i] >= '0' && p[i] <= '7'; ++k) v = v * 8 + (p[i++] - '0');
              out += static_cast<char>(v & 0xFF);
            } else {
              out += static_cast<char>(e);
            }
        }
        continue;
      }
      if (c == '(') {
        if (depth++ == 0) continue;
      } else if (c == ')') {
        if (--depth == 0) return out;
      }
      out += static_cast<char>(c);
    }
    return out;
  }
  // At "<" (not "<<"): the hex string's bytes.
  std::string hex_bytes() {
    std::string out;
    int high = -1;
    ++i;
    while (i < n && p[i] != '>') {
      int v = hex_value(p[i++]);
      if (v < 0) continue;
      if (high < 0) {
        high = v;
      } else {
        out += static_cast<char>(high * 16 + v);
        high = -1;
      }
    }
    if (high >= 0) out += static_cast<char>(high * 16);
    if (i < n) ++i;
    return out;
  }
  std::string word() {
    std::size_t start = i;
    while (i < n && is_regular(p[i])) ++i;
    return std::string(reinterpret_cast<const char*>(p + start), i - start);
  }
  // Past one object of any kind (nested arrays and dictionaries included), for values not looked at.
  void skip_object(int guard = 0) {
    skip_space();
    if (at_end() || guard > 100) return;
    if (starts("<<")) {
      i += 2;
      for (;;) {
        skip_space();
        if (at_end()) return;
        if (starts(">>")) {
          i += 2;
          return;
        }
        std::size_t before = i;
        skip_object(guard + 1);
        if (i == before) ++i;
      }
    }
    unsigned char c = p[i];
    if (c == '[') {
      ++i;
      for (;;) {
        skip_space();
        if (at_end()) return;
        if (p[i] == ']') {
          ++i;
          return;
        }
        std::size_t before = i;
        skip_object(guard + 1);
        if (i == before) ++i;
      }
    }
    if (c == '(') return literal_string();
    if (c == '<') return hex_string();
    if (c == '/') {
      name();
      return;
    }
    if (is_regular(c)) {
      word();
      return;
    }
    ++i;  // a stray delimiter
  }
};

struct StreamDict {
  bool is_xref = false;
  RawFilter filter;
  long long length = -1;
  long long prev = -1;        // /Prev: the previous cross-reference section
  long long xref_stream = -1;  // /XRefStm of a table's trailer
};

// At "<<": reads the top-level entries that matter and leaves the cursor after ">>".
bool read_dict(Cursor& c, StreamDict& d) {
  c.i += 2;
  for (;;) {
    c.skip_space();
    if (c.at_end()) return false;
    if (c.starts(">>")) {
      c.i += 2;
      return true;
    }
    if (c.p[c.i] != '/') {
      std::size_t before = c.i;
      c.skip_object();
      if (c.i == before) ++c.i;
      continue;
    }
    std::string key = c.name();
    c.skip_space();
    if (c.at_end()) return false;
    if (key == "Type" && c.p[c.i] == '/') {
      d.is_xref = c.name() == "XRef";
    } else if (key == "Filter" && c.p[c.i] == '/') {
      d.filter.shape = RawFilter::Name;
      d.filter.names = {c.name()};
    } else if (key == "Filter" && c.p[c.i] == '[') {
      d.filter.shape = RawFilter::Array;
      ++c.i;
      for (;;) {
        c.skip_space();
        if (c.at_end()) return false;
        if (c.p[c.i] == ']') {
          ++c.i;
          break;
        }
        if (c.p[c.i] == '/') {
          d.filter.names.push_back(c.name());
        } else {
          // A non-name element counts for the chain's length but names no filter.
          d.filter.names.push_back("");
          std::size_t before = c.i;
          c.skip_object();
          if (c.i == before) ++c.i;
        }
      }
    } else if ((key == "Prev" || key == "XRefStm") && c.p[c.i] >= '0' && c.p[c.i] <= '9') {
      std::string w = c.word();
      if (w.size() < 18 && w.find_first_not_of("0123456789") == std::string::npos)
        (key == "Prev" ? d.prev : d.xref_stream) = std::stoll(w);
    } else if (key == "Length" && c.p[c.i] >= '0' && c.p[c.i] <= '9') {
      std::string w = c.word();
      // A reference ("N G R") is not followed: the stream's end is searched for instead.
      std::size_t save = c.i;
      c.skip_space();
      bool reference = false;
      if (!c.at_end() && c.p[c.i] >= '0' && c.p[c.i] <= '9') {
        c.word();
        c.skip_space();
        if (c.starts("R") && (c.i + 1 >= c.n || !is_regular(c.p[c.i + 1]))) {
          ++c.i;
          reference = true;
        }
      }
      if (!reference) c.i = save;
      if (!reference && w.size() < 18 && w.find_first_not_of("0123456789") == std::string::npos)
        d.length = std::stoll(w);
    } else {
      c.skip_object();
    }
  }
}

bool digits_before(const unsigned char* p, std::size_t end, std::size_t& start) {
  std::size_t i = end;
  while (i > 0 && p[i - 1] >= '0' && p[i - 1] <= '9') --i;
  if (i == end || end - i > 10) return false;
  start = i;
  return true;
}

int to_int(const unsigned char* p, std::size_t from, std::size_t to) {
  long long v = 0;
  for (std::size_t i = from; i < to; ++i) v = v * 10 + (p[i] - '0');
  return v > 0x7FFFFFFF ? -1 : static_cast<int>(v);
}

const unsigned char* find_bytes(const unsigned char* p, std::size_t n, std::size_t from, const char* what) {
  std::size_t len = std::strlen(what);
  if (from >= n || n - from < len) return nullptr;
  const void* hit = memmem(p + from, n - from, what, len);
  return static_cast<const unsigned char*>(hit);
}

}  // namespace

namespace {

// After "obj" at `after_obj`: the dictionary and, when a stream follows, its data. False when no
// dictionary starts there; `dict_ran_out` when one starts but never closes.
struct StreamAt {
  StreamDict dict;
  bool is_stream = false;
  std::size_t start = 0, end = 0;
  std::size_t resume = 0;  // where the file-order search goes on
};
bool stream_after_obj(const unsigned char* data, std::size_t size, std::size_t after_obj, StreamAt& out,
                      bool& dict_ran_out) {
  dict_ran_out = false;
  Cursor c{data, size, after_obj};
  c.skip_space();
  if (!c.starts("<<")) return false;
  if (!read_dict(c, out.dict)) {
    dict_ran_out = true;
    return false;
  }
  out.resume = c.i;
  c.skip_space();
  if (!c.starts("stream") || (c.i + 6 < size && is_regular(data[c.i + 6]))) return true;
  std::size_t start = c.i + 6;
  if (start < size && data[start] == '\r') ++start;
  if (start < size && data[start] == '\n') ++start;
  std::size_t end = 0;
  bool by_length = false;
  if (out.dict.length >= 0 && static_cast<unsigned long long>(out.dict.length) <= size - start) {
    Cursor after{data, size, start + static_cast<std::size_t>(out.dict.length)};
    after.skip_space();
    if (after.starts("endstream")) {
      end = start + static_cast<std::size_t>(out.dict.length);
      by_length = true;
    }
  }
  if (!by_length) {
    const unsigned char* e = find_bytes(data, size, start, "endstream");
    end = e ? static_cast<std::size_t>(e - data) : size;
  }
  out.is_stream = true;
  out.start = start;
  out.end = end;
  out.resume = end;
  return true;
}

// The record of a cross-reference stream found as "N G obj" (digits at the two spans) followed by `s`.
RawXrefStream xref_stream_of(const unsigned char* data, std::size_t num_start, std::size_t num_end, std::size_t gen_start,
                             std::size_t gen_end, const StreamAt& s) {
  RawXrefStream x;
  x.number = to_int(data, num_start, num_end);
  x.generation = to_int(data, gen_start, gen_end);
  x.filter = s.dict.filter;
  x.offset = s.start;
  x.size = s.end - s.start;
  return x;
}

// At a cross-reference section's offset, as the PDF library reads it: a table ("xref" ... "trailer"
// and its dictionary) or an "N G obj" stream. Adds a cross-reference stream found there to `out` and
// the offsets the section points at (/Prev, /XRefStm) to `next`.
void read_section_at(const unsigned char* data, std::size_t size, std::size_t at, std::vector<RawXrefStream>& out,
                     std::vector<std::size_t>& next) {
  Cursor c{data, size, at};
  c.skip_space();
  if (c.starts("xref")) {
    const unsigned char* t = find_bytes(data, size, c.i, "trailer");
    if (!t) return;
    Cursor d{data, size, static_cast<std::size_t>(t - data) + 7};
    d.skip_space();
    StreamDict trailer;
    if (!d.starts("<<") || !read_dict(d, trailer)) return;
    if (trailer.prev >= 0) next.push_back(static_cast<std::size_t>(trailer.prev));
    if (trailer.xref_stream >= 0) next.push_back(static_cast<std::size_t>(trailer.xref_stream));
    return;
  }
  std::size_t num_start = c.i;
  while (!c.at_end() && c.p[c.i] >= '0' && c.p[c.i] <= '9') ++c.i;
  std::size_t num_end = c.i;
  if (num_end == num_start || c.at_end() || !is_space(c.p[c.i])) return;
  c.skip_space();
  std::size_t gen_start = c.i;
  while (!c.at_end() && c.p[c.i] >= '0' && c.p[c.i] <= '9') ++c.i;
  std::size_t gen_end = c.i;
  if (gen_end == gen_start) return;
  c.skip_space();
  if (!c.starts("obj")) return;
  StreamAt s;
  bool ran_out = false;
  if (!stream_after_obj(data, size, c.i + 3, s, ran_out) || !s.is_stream || !s.dict.is_xref) return;
  if (s.dict.prev >= 0) next.push_back(static_cast<std::size_t>(s.dict.prev));
  RawXrefStream x = xref_stream_of(data, num_start, num_end, gen_start, gen_end, s);
  out.push_back(std::move(x));
}

}  // namespace

std::vector<RawXrefStream> find_xref_streams(const unsigned char* data, std::size_t size) {
  std::vector<RawXrefStream> out;
  // First where the PDF library reads: what every "startxref" points at, then every /Prev and
  // /XRefStm from there, each section once.
  std::vector<std::size_t> next;
  for (std::size_t from = 0; const unsigned char* hit = find_bytes(data, size, from, "startxref");) {
    Cursor c{data, size, static_cast<std::size_t>(hit - data) + 9};
    from = c.i;
    c.skip_space();
    std::string w = c.word();
    if (!w.empty() && w.size() < 18 && w.find_first_not_of("0123456789") == std::string::npos)
      next.push_back(static_cast<std::size_t>(std::stoll(w)));
  }
  std::set<std::size_t> visited;
  while (!next.empty() && visited.size() < 100'000) {
    std::size_t at = next.back();
    next.pop_back();
    if (at >= size || !visited.insert(at).second) continue;
    read_section_at(data, size, at, out, next);
  }
  std::set<std::size_t> found;
  for (const auto& x : out) found.insert(x.offset);
  // Then every "N G obj" in file order, as the library finds objects when it rebuilds a damaged
  // cross-reference. A dictionary that never closes is passed over, not the end of the search;
  // after a few of those (each read to the end of the data) the search stops, the sections above
  // being measured already.
  int ran_out_count = 0;
  std::size_t from = 0;
  while (const unsigned char* hit = find_bytes(data, size, from, "obj")) {
    std::size_t at = static_cast<std::size_t>(hit - data);
    from = at + 3;
    if (at + 3 < size && is_regular(data[at + 3])) continue;
    // "N G obj": digits, whitespace, digits, whitespace before the keyword.
    std::size_t i = at, gen_start = 0, num_start = 0;
    if (i == 0 || !is_space(data[i - 1])) continue;
    while (i > 0 && is_space(data[i - 1])) --i;
    std::size_t gen_end = i;
    if (!digits_before(data, gen_end, gen_start) || gen_start == 0 || !is_space(data[gen_start - 1])) continue;
    i = gen_start;
    while (i > 0 && is_space(data[i - 1])) --i;
    std::size_t num_end = i;
    if (!digits_before(data, num_end, num_start)) continue;
    StreamAt s;
    bool ran_out = false;
    if (!stream_after_obj(data, size, at + 3, s, ran_out)) {
      if (ran_out && ++ran_out_count >= 16) break;
      continue;
    }
    from = s.resume;
    if (!s.is_stream || !s.dict.is_xref || found.count(s.start)) continue;
    RawXrefStream x = xref_stream_of(data, num_start, num_end, gen_start, gen_end, s);
    found.insert(s.start);
    out.push_back(std::move(x));
  }
  return out;
}

ContentScan scan_content(const std::string& content) {
  ContentScan out;
  const auto* p = reinterpret_cast<const unsigned char*>(content.data());
  Cursor c{p, content.size()};
  std::string last_name;
  bool last_was_name = false;
  std::size_t kept_from = 0;  // start of the content not yet copied to `without_images`
  while (true) {
    c.skip_space();
    if (c.at_end()) break;
    unsigned char ch = p[c.i];
    bool name_token = false;
    std::size_t token_start = c.i;
    if (ch == '/') {
      last_name = c.name();
      name_token = true;
    } else if (ch == '(') {
      c.literal_string();
    } else if (ch == '<' && c.starts("<<")) {
      c.i += 2;
    } else if (ch == '<') {
      c.hex_string();
    } else if (is_regular(ch)) {
      std::string w = c.word();
      if (w == "Do" && last_was_name) {
        out.invoked.push_back(last_name);
      } else if (w == "BI") {
        // The image's dictionary runs to "ID"; one white-space byte, then data up to an "EI"
        // that stands alone between white space and a delimiter or the end.
        for (;;) {
          c.skip_space();
          if (c.at_end()) break;
          if (is_regular(p[c.i])) {
            if (c.word() == "ID") break;
          } else {
            std::size_t before = c.i;
            c.skip_object();
            if (c.i == before) ++c.i;
          }
        }
        std::size_t search = c.i + 1;
        std::size_t end = content.size();
        while (const unsigned char* e = find_bytes(p, content.size(), search, "EI")) {
          std::size_t at = static_cast<std::size_t>(e - p);
          bool before_ok = at > 0 && is_space(p[at - 1]);
          bool after_ok = at + 2 >= content.size() || !is_regular(p[at + 2]);
          if (before_ok && after_ok) {
            end = at + 2;
            break;
          }
          search = at + 1;
        }
        out.has_inline_images = true;
        out.without_images.append(content, kept_from, token_start - kept_from);
        out.without_images += ' ';
        kept_from = end;
        c.i = end;
      }
    } else {
      ++c.i;  // ">", "[", "]", "{", "}", ")"
    }
    last_was_name = name_token;
  }
  if (out.has_inline_images) out.without_images.append(content, kept_from, std::string::npos);
  return out;
}

namespace {

bool parse_number(const std::string& w, double& out) {
  if (w.empty() || w.size() > 40) return false;
  bool digit = false;
  for (std::size_t k = 0; k < w.size(); ++k) {
    char c = w[k];
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (!(c == '.' || ((c == '-' || c == '+') && k == 0))) {
      return false;
    }
  }
  if (!digit) return false;
  out = std::strtod(w.c_str(), nullptr);
  return true;
}

// Reads one operand at the cursor (not an operator); false at an operator word, which is left unread.
bool read_operand(Cursor& c, Operand& out, int depth) {
  unsigned char ch = c.p[c.i];
  out.items.clear();
  out.text.clear();
  if (ch == '/') {
    out.kind = Operand::Name;
    out.text = c.name();
  } else if (ch == '(') {
    out.kind = Operand::String;
    out.text = c.literal_bytes();
  } else if (ch == '<' && c.starts("<<")) {
    out.kind = Operand::Other;
    c.skip_object();
  } else if (ch == '<') {
    out.kind = Operand::String;
    out.text = c.hex_bytes();
  } else if (ch == '[') {
    out.kind = Operand::Array;
    ++c.i;
    for (;;) {
      c.skip_space();
      if (c.at_end()) break;
      if (c.p[c.i] == ']') {
        ++c.i;
        break;
      }
      Operand item;
      std::size_t before = c.i;
      if (depth > 8) {
        c.skip_object();
      } else if (read_operand(c, item, depth + 1)) {
        out.items.push_back(std::move(item));
      } else {
        c.word();  // an operator word inside an array: not one of ours
      }
      if (c.i == before) ++c.i;
    }
  } else if (is_regular(ch)) {
    std::size_t start = c.i;
    std::string w = c.word();
    if (parse_number(w, out.number)) {
      out.kind = Operand::Number;
    } else if (w == "true" || w == "false" || w == "null") {
      out.kind = Operand::Other;
    } else {
      c.i = start;
      return false;
    }
  } else {
    ++c.i;  // a stray delimiter
    out.kind = Operand::Other;
  }
  return true;
}

}  // namespace

void parse_operators(const std::string& content, OperatorSink& sink) {
  Cursor c{reinterpret_cast<const unsigned char*>(content.data()), content.size()};
  std::vector<Operand> operands;
  Operand next;
  for (;;) {
    c.skip_space();
    if (c.at_end()) break;
    std::size_t before = c.i;
    if (read_operand(c, next, 0)) {
      if (operands.size() == 8) operands.erase(operands.begin());
      operands.push_back(std::move(next));
      next = Operand{};
    } else {
      sink.op(c.word(), operands);
      operands.clear();
    }
    if (c.i == before) ++c.i;
  }
}

}  // namespace sw::rag::pdf
