/*
 * Parses JSON text into a tree of Node objects that remember where they end, so later errors can
 * name a line and column. Parser walks the text by recursive descent and finds the structure
 * itself, while strings, numbers and literals are cut out as tokens and read by the JSON library.
 * Repeated keys are kept in the tree; ObjectReader::check reports them, so it belongs before find,
 * which returns the first match.
 */
#include "util/checked_json.h"

#include <set>

namespace sw::cjson {

namespace {

// Good for one document, since the cursor is not reset. `t_` is a view, so the text must outlive
// the parser, but the nodes hold copies and do not need it.
class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}

  Result<std::unique_ptr<Node>> document() {
    auto v = value(0);
    if (!v) return v;
    skip_ws();
    if (i_ < t_.size()) {
      advance();
      return fail("trailing characters" + at(pos_));
    }
    return v;
  }

 private:
  std::string_view t_;
  std::size_t i_ = 0;
  Pos pos_{1, 0};

  // The one place that moves `i_` and `pos_`, keeping them in step. It needs `i_` inside the text.
  // Columns count bytes since the last newline, so a two-byte character adds 2.
  void advance() {
    if (t_[i_] == '\n') {
      ++pos_.line;
      pos_.column = 0;
    } else {
      ++pos_.column;
    }
    ++i_;
  }
  void skip_ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) advance();
  }
  std::string err(std::string_view what) { return std::string(what) + at(pos_); }

  Result<std::unique_ptr<Node>> value(int depth) {
    // Bounds the recursion, and with it the stack. The root has depth 0; depth 128 is still read
    // and 129 is refused.
    if (depth > 128) return fail(err("recursion limit exceeded"));
    skip_ws();
    if (i_ >= t_.size()) return fail(err("EOF while parsing a value"));
    auto n = std::make_unique<Node>();
    char c = t_[i_];
    if (c == '{') {
      n->kind = Node::Kind::Object;
      advance();
      skip_ws();
      // The empty object is handled apart because the loop demands a key on each round. That is
      // also why the trailing comma in {"a":1,} fails.
      if (i_ < t_.size() && t_[i_] == '}') {
        advance();
        n->end = pos_;
        return n;
      }
      for (;;) {
        skip_ws();
        if (i_ >= t_.size()) return fail(err("EOF while parsing an object"));
        if (t_[i_] != '"') {
          advance();
          return fail(err("key must be a string"));
        }
        auto key = string_token();
        if (!key) return fail(key.error());
        Member m;
        m.key = key->get<std::string>();
        m.key_end = pos_;
        skip_ws();
        if (i_ >= t_.size()) return fail(err("EOF while parsing an object"));
        if (t_[i_] != ':') {
          advance();
          return fail(err("expected `:`"));
        }
        advance();
        auto v = value(depth + 1);
        if (!v) return fail(v.error());
        m.value = std::move(*v);
        n->members.push_back(std::move(m));
        skip_ws();
        if (i_ >= t_.size()) return fail(err("EOF while parsing an object"));
        if (t_[i_] == ',') { advance(); continue; }
        if (t_[i_] == '}') { advance(); break; }
        advance();
        return fail(err("expected `,` or `}`"));
      }
      n->end = pos_;
      return n;
    }
    if (c == '[') {
      n->kind = Node::Kind::Array;
      advance();
      skip_ws();
      if (i_ < t_.size() && t_[i_] == ']') {
        advance();
        n->end = pos_;
        return n;
      }
      for (;;) {
        // After a comma a value must follow, so "[1,]" fails here with "expected value".
        auto v = value(depth + 1);
        if (!v) return fail(v.error());
        n->items.push_back(std::move(*v));
        skip_ws();
        if (i_ >= t_.size()) return fail(err("EOF while parsing a list"));
        if (t_[i_] == ',') { advance(); continue; }
        if (t_[i_] == ']') { advance(); break; }
        advance();
        return fail(err("expected `,` or `]`"));
      }
      n->end = pos_;
      return n;
    }
    if (c == '"') {
      auto s = string_token();
      if (!s) return fail(s.error());
      n->scalar = std::move(*s);
      n->end = pos_;
      return n;
    }
    // Literals and numbers: take the token and let the JSON library read it.
    std::size_t start = i_;
    // Takes the longest run of token characters, so "truex" is refused as a whole instead of being
    // read as true with text behind it.
    while (i_ < t_.size()) {
      char d = t_[i_];
      if (!(std::isalnum(static_cast<unsigned char>(d)) || d == '-' || d == '+' || d == '.')) break;
      advance();
    }
    std::string_view tok = t_.substr(start, i_ - start);
    if (tok.empty()) {
      advance();
      return fail(err("expected value"));
    }
    Json j = Json::parse(tok.begin(), tok.end(), nullptr, false);
    if (j.is_discarded() || j.is_structured() || j.is_string()) return fail(err("expected value"));
    n->scalar = std::move(j);
    n->end = pos_;
    return n;
  }

  // Expects `i_` at the opening quote and leaves it after the closing one. The token keeps both
  // quotes, because the library parses it as a complete JSON string.
  Result<Json> string_token() {
    std::size_t start = i_;
    advance();  // opening quote
    while (i_ < t_.size()) {
      char c = t_[i_];
      // Skips the character after a backslash unseen, so an escaped quote does not end the string.
      // Whether the escape is valid is left to the library.
      if (c == '\\') {
        advance();
        if (i_ < t_.size()) advance();
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        advance();
        return fail(err("control character (\\u0000-\\u001F) found while parsing a string"));
      }
      advance();
      if (c == '"') {
        std::string_view tok = t_.substr(start, i_ - start);
        Json j = Json::parse(tok.begin(), tok.end(), nullptr, false);
        if (j.is_discarded() || !j.is_string()) return fail(err("invalid escape"));
        return j;
      }
    }
    return fail(err("EOF while parsing a string"));
  }
};

}  // namespace

Result<std::unique_ptr<Node>> parse(std::string_view text) { return Parser(text).document(); }

std::string at(Pos p) { return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column); }

// Arrays and objects are shown as empty ones: the error text gets their kind without their
// contents.
Json describe(const Node& n) {
  if (n.kind == Node::Kind::Array) return Json::array();
  if (n.kind == Node::Kind::Object) return Json::object();
  return n.scalar;
}

Status ObjectReader::check() const {
  if (node_.kind != Node::Kind::Object)
    return fail(invalid_type(describe(node_), record_) + at(node_.end));
  // The views point to keys owned by the node, so nothing is copied. In {"a":1,"a":2} the second
  // key is reported, at column 10.
  std::set<std::string_view> seen;
  for (const auto& m : node_.members)
    if (!seen.insert(m.key).second) return fail("duplicate field `" + m.key + "`" + at(m.key_end));
  return {};
}

// A null pointer means the key is absent; a JSON null gives a pointer to a node. The pointer
// belongs to the tree and is valid only as long as it.
const Node* ObjectReader::find(std::string_view key) const {
  for (const auto& m : node_.members)
    if (m.key == key) return m.value.get();
  return nullptr;
}

}  // namespace sw::cjson
