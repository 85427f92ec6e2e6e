/*
 * Turns a JSON value into the wording that decode errors use. invalid_type frames the phrase from
 * json_unexpected, which passes floats to float_text and strings to debug_quoted. Arrays, objects
 * and binary values are named by kind alone, so their contents stay out of the message.
 */
#include "util/json.h"

#include <charconv>
#include <cstdio>

namespace sw {

std::string float_text(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  // The shortest form of a whole number has no point: 5.0 comes out as 5 and gets ".0" added. 1.5
  // and 1e+30 stay as they are, and the n in the set leaves inf and nan alone.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        // Bytes from 0x80 up pass through, keeping UTF-8 intact; as signed chars they would be
        // negative and match here.
        if (c < 0x20 || c == 0x7f) {
          char b[16];
          std::snprintf(b, sizeof b, "\\u{%x}", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string json_unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case Json::value_t::string: return "string " + debug_quoted(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    default: return "null";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + json_unexpected(v) + ", expected " + std::string(expected);
}

}  // namespace sw
