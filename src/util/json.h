// JSON values keep their key order: answers and files are written with keys in the documented order.
// Decoding follows the JSON reader texts the front end knows ("invalid type: {}, expected {}").
#pragma once
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace sw {

using Json = nlohmann::ordered_json;

// How a value is named in a type error: "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "null", "sequence", "map".
std::string json_unexpected(const Json& v);
std::string invalid_type(const Json& v, std::string_view expected);
// Writes a float the way the reader's messages do (shortest form, always with a decimal point).
std::string float_text(double d);
// Writes `s` quoted and escaped as the reader's messages show strings.
std::string debug_quoted(std::string_view s);

// A JSON number as a 32-bit float, where a value beyond the single-precision range becomes infinite.
inline float float_from_double(double v) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (v > kMax) return std::numeric_limits<float>::infinity();
  if (v < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

// Decoder of a JSON value into T; the error is the reader's reason text.
template <class T, class Enable = void>
struct JsonDecode;

template <>
struct JsonDecode<bool> {
  static Result<bool> decode(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return fail(invalid_type(v, "a boolean"));
  }
};

template <>
struct JsonDecode<std::string> {
  static Result<std::string> decode(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return fail(invalid_type(v, "a string"));
  }
};

template <class T>
constexpr std::string_view integer_type_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

template <class T>
struct JsonDecode<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Result<T> decode(const Json& v) {
    constexpr auto name = integer_type_name<T>();
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return fail("invalid value: integer `" + std::to_string(u) + "`, expected " + std::string(name));
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0) return fail("invalid value: integer `" + std::to_string(i) + "`, expected " + std::string(name));
        if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return fail("invalid value: integer `" + std::to_string(i) + "`, expected " + std::string(name));
      } else {
        if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
          return fail("invalid value: integer `" + std::to_string(i) + "`, expected " + std::string(name));
      }
      return static_cast<T>(i);
    }
    return fail(invalid_type(v, name));
  }
};

template <class T>
struct JsonDecode<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static Result<T> decode(const Json& v) {
    if (v.is_number()) return static_cast<T>(v.get<double>());
    return fail(invalid_type(v, std::is_same_v<T, float> ? "f32" : "f64"));
  }
};

template <class T>
struct JsonDecode<std::vector<T>> {
  static Result<std::vector<T>> decode(const Json& v) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      auto r = JsonDecode<T>::decode(e);
      if (!r) return fail(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }
};

// A byte list: a list of numbers, or the bytes the shell read straight from the message.
template <>
struct JsonDecode<std::vector<std::uint8_t>> {
  static Result<std::vector<std::uint8_t>> decode(const Json& v) {
    if (v.is_binary()) return std::vector<std::uint8_t>(v.get_binary().begin(), v.get_binary().end());
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    std::vector<std::uint8_t> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      auto r = JsonDecode<std::uint8_t>::decode(e);
      if (!r) return fail(std::move(r.error()));
      out.push_back(*r);
    }
    return out;
  }
};

template <class T>
struct JsonDecode<std::optional<T>> {
  static Result<std::optional<T>> decode(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = JsonDecode<T>::decode(v);
    if (!r) return fail(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }
};

// Enumerations travel as their names. Specialise JsonEnumNames<E> with `static constexpr names`
// (an array of string_view in value order) to make E decodable.
template <class E>
struct JsonEnumNames;

template <class E>
struct JsonDecode<E, std::enable_if_t<std::is_enum_v<E>>> {
  static Result<E> decode(const Json& v) {
    std::string name;
    const Json* content = nullptr;
    if (v.is_object()) {
      if (v.size() != 1) return fail("invalid value: map, expected map with a single key");
      name = v.begin().key();
      content = &v.begin().value();
    } else if (v.is_string()) {
      name = v.get<std::string>();
    } else {
      return fail(invalid_type(v, "string or map"));
    }
    const auto& names = JsonEnumNames<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) {
        if (content && !content->is_null()) return fail(invalid_type(*content, "unit variant"));
        return static_cast<E>(i);
      }
    }
    std::string msg = "unknown variant `" + name + "`, expected ";
    if (names.size() == 1) msg += "`" + std::string(names[0]) + "`";
    else {
      msg += "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) msg += (i ? ", `" : "`") + std::string(names[i]) + "`";
    }
    return fail(msg);
  }
};

// Reads field `key` of an object for a record decoder: "missing field `key`" when absent.
template <class T>
Result<T> decode_field(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if constexpr (requires { typename T::value_type; } && std::is_same_v<T, std::optional<typename T::value_type>>)
      return T{};
    return fail("missing field `" + std::string(key) + "`");
  }
  return JsonDecode<T>::decode(*it);
}

}  // namespace sw

namespace sw {
// A raw JSON argument, taken as it is.
template <>
struct JsonDecode<Json> {
  static Result<Json> decode(const Json& v) { return v; }
};
}  // namespace sw
