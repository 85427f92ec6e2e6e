/*
 * Splits XML at its angle brackets into tags and character data and writes out the data that
 * counts as document text. Data is gathered until the next tag begins, so an entity is decoded as
 * a whole, and only then may the tag change the skip depth or add a line feed or tab. Nothing
 * checks that the XML is well formed; stray characters are carried along as text.
 */
#include "rag/docx_text.h"

#include <cstdint>
#include <optional>

#include "rag/text.h"

namespace sw::rag {

namespace {

// Digits read as an unsigned 32-bit number; one leading "+" is allowed.
std::optional<std::uint32_t> parse_u32(std::string_view digits, int base) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // Wider than the result, so that one more digit cannot overflow before the range check.
  std::uint64_t v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    v = v * base + d;
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<std::string> decode_reference(std::string_view name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  if (name.empty() || name.front() != '#') return std::nullopt;
  name.remove_prefix(1);
  std::optional<std::uint32_t> v;
  if (!name.empty() && (name.front() == 'x' || name.front() == 'X')) v = parse_u32(name.substr(1), 16);
  else v = parse_u32(name, 10);
  // Numbers beyond Unicode's range and surrogate halves have no UTF-8 form, so such references
  // stay literal.
  if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
  std::string out;
  append_utf8(out, *v);
  return out;
}

}  // namespace

std::string decode_xml_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    auto semi = text.find(';', amp + 1);
    std::optional<std::string> decoded;
    if (semi != std::string_view::npos) decoded = decode_reference(text.substr(amp + 1, semi - amp - 1));
    if (decoded) {
      out += *decoded;
      i = semi + 1;
    } else {
      // Only the ampersand is passed over, so a real reference before the same semicolon is still
      // found: "a & b &lt; c" becomes "a & b < c".
      out += '&';
      i = amp + 1;
    }
  }
  return out;
}

std::string docx_xml_text(std::string_view xml) {
  std::string out;
  out.reserve(xml.size() / 4);
  std::string tag, text;
  bool in_tag = false;
  // Depth of open elements whose text is left out; while it is above zero, breaks and tabs are
  // dropped too.
  std::uint64_t skip = 0;
  auto flush_text = [&] {
    if (!text.empty()) {
      if (skip == 0) out += decode_xml_entities(text);
      text.clear();
    }
  };
  auto process_tag = [&] {
    std::string_view t = trim_white_space(tag);
    // A self-closing element has no end tag to lower skip again, so it must not raise it;
    // otherwise the rest of the document would be lost.
    bool self_closing = !t.empty() && t.back() == '/';
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    // the first word: up to the first white space character
    std::size_t end = 0;
    // Attributes are cut off and closing slashes are already gone, so "w:br w:type=..." and
    // "w:br/" both compare as "w:br".
    while (end < t.size()) {
      auto [cp, len] = code_point_at(t, end);
      if (is_white_space(cp)) break;
      end += len;
    }
    std::string_view name = t.substr(0, end);
    if ((name == "w:delText" || name == "w:instrText") && !self_closing) {
      ++skip;
    } else if (name == "/w:delText" || name == "/w:instrText") {
      // An unmatched end tag must not wrap the unsigned counter.
      if (skip > 0) --skip;
    } else if (skip == 0 && (name == "/w:p" || name == "w:br" || name == "/w:tr")) {
      out += '\n';
    } else if (skip == 0 && (name == "w:tab" || name == "/w:tc")) {
      out += '\t';
    }
  };
  for (char c : xml) {
    if (c == '<') {
      // Comes before the tag is handled, so the text is judged by the depth in force where it
      // stood.
      flush_text();
      tag.clear();
      in_tag = true;
    } else if (c == '>' && in_tag) {
      process_tag();
      in_tag = false;
    } else if (in_tag) {
      tag += c;
    } else {
      text += c;
    }
  }
  // Writes out text after the last tag.
  flush_text();
  return out;
}

}  // namespace sw::rag
