#include "spark/records.h"

namespace sw::spark {

using cjson::Node;

Result<std::vector<const Node*>> record_fields(const Node& node, std::string_view record,
                                               std::initializer_list<FieldSpec> fields) {
  std::vector<const Node*> out;
  std::string name = "struct " + std::string(record);
  if (node.kind == Node::Kind::Array) {
    if (node.items.size() != fields.size())
      return fail("invalid length " + std::to_string(node.items.size()) + ", expected " + name + " with " +
                  std::to_string(fields.size()) + " elements" + cjson::at(node.end));
    for (const auto& item : node.items) out.push_back(item.get());
    return out;
  }
  cjson::ObjectReader reader(node, name);
  if (auto ok = reader.check(); !ok) return fail(std::move(ok.error()));
  for (const auto& f : fields) {
    const Node* n = reader.find(f.name);
    if (!n && f.required) return fail(reader.missing(f.name));
    out.push_back(n);
  }
  return out;
}

namespace {
template <class T>
Result<T> scalar(const Node* n, std::string_view expected) {
  if (n->kind != Node::Kind::Scalar) return fail(invalid_type(cjson::describe(*n), expected) + cjson::at(n->end));
  auto v = JsonDecode<T>::decode(n->scalar);
  if (!v) return fail(v.error() + cjson::at(n->end));
  return v;
}
}  // namespace

Result<std::string> text_of(const Node* n) { return scalar<std::string>(n, "a string"); }
Result<bool> bool_of(const Node* n) { return scalar<bool>(n, "a boolean"); }
Result<std::uint32_t> u32_of(const Node* n) { return scalar<std::uint32_t>(n, "u32"); }
Result<std::uint64_t> u64_of(const Node* n) { return scalar<std::uint64_t>(n, "u64"); }
Result<std::optional<std::string>> optional_text_of(const Node* n) {
  if (!n || (n->kind == Node::Kind::Scalar && n->scalar.is_null())) return std::optional<std::string>{};
  auto t = text_of(n);
  if (!t) return fail(std::move(t.error()));
  return std::optional<std::string>(std::move(*t));
}

}  // namespace sw::spark
