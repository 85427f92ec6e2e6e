// A small JSON reader that keeps the position of every value and every object key, so record readers
// can refuse duplicate keys and report errors with "at line {} column {}" the way the front end knows.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace sw::cjson {

struct Pos {
  std::size_t line = 1;
  std::size_t column = 0;
};

struct Node;
struct Member {
  std::string key;
  Pos key_end;
  std::unique_ptr<Node> value;
};

struct Node {
  enum class Kind { Scalar, Array, Object } kind = Kind::Scalar;
  Json scalar;  // null, bool, number or string
  std::vector<std::unique_ptr<Node>> items;
  std::vector<Member> members;
  Pos end;  // position of the value's last character
};

// Parses one complete document; trailing non-blank content is refused.
Result<std::unique_ptr<Node>> parse(std::string_view text);

std::string at(Pos p);
// A stand-in Json value to name a node in a type error ("map", "sequence", or the scalar itself).
Json describe(const Node& n);

// Field-by-field reading of one object into a record.
class ObjectReader {
 public:
  ObjectReader(const Node& n, std::string_view record_name) : node_(n), record_(record_name) {}
  // Checks the node is an object without duplicate keys.
  Status check() const;
  // The member's node, or nullptr when absent.
  const Node* find(std::string_view key) const;
  Pos end() const { return node_.end; }
  std::string missing(std::string_view key) const { return "missing field `" + std::string(key) + "`" + at(node_.end); }

 private:
  const Node& node_;
  std::string record_;
};

// An absent member or a null: an optional field without a value.
inline bool absent(const Node* n) { return !n || (n->kind == Node::Kind::Scalar && n->scalar.is_null()); }

// The word the reader's type errors use for T.
template <class T>
std::string expected_name() {
  if constexpr (std::is_same_v<T, bool>) return "a boolean";
  else if constexpr (std::is_same_v<T, std::string>) return "a string";
  else return std::string(integer_type_name<T>());
}

// Reads a scalar node as T with the reader's error texts, its position appended.
template <class T>
Result<T> scalar_value(const Node& n) {
  if (n.kind != Node::Kind::Scalar) return fail(invalid_type(describe(n), expected_name<T>()) + at(n.end));
  auto v = JsonDecode<T>::decode(n.scalar);
  if (!v) return fail(v.error() + at(n.end));
  return v;
}

// A required scalar member: missing is an error.
template <class T>
Result<T> scalar_field(const ObjectReader& r, std::string_view key) {
  const Node* n = r.find(key);
  if (!n) return fail(r.missing(key));
  return scalar_value<T>(*n);
}

// An optional scalar member: absent or null is nothing.
template <class T>
Result<std::optional<T>> optional_scalar_field(const ObjectReader& r, std::string_view key) {
  const Node* n = r.find(key);
  if (absent(n)) return std::optional<T>{};
  auto v = scalar_value<T>(*n);
  if (!v) return fail(v.error());
  return std::optional<T>(std::move(*v));
}

}  // namespace sw::cjson
