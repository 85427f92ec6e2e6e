/*
 * Turns a JSON record into a list of value nodes in declared order, which callers index by
 * position and pass to the typed readers below. Failures travel back as message text.
 */
#include "spark/records.h"

namespace sw::spark {

using cjson::Node;

// The nodes are borrowed from the parsed tree, so that tree must outlive the answer.
Result<std::vector<const Node*>> record_fields(const Node& node, std::string_view record,
                                               std::initializer_list<FieldSpec> fields) {
  std::vector<const Node*> out;
  std::string name = "struct " + std::string(record);
  if (node.kind == Node::Kind::Array) {
    // An array has no keys to mark a gap, so even optional fields need an element here.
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

// These four dereference at once, so pass a required field's node; only the optional reader takes
// nullptr.
Result<std::string> text_of(const Node* n) { return cjson::scalar_value<std::string>(*n); }
Result<bool> bool_of(const Node* n) { return cjson::scalar_value<bool>(*n); }
Result<std::uint32_t> u32_of(const Node* n) { return cjson::scalar_value<std::uint32_t>(*n); }
Result<std::uint64_t> u64_of(const Node* n) { return cjson::scalar_value<std::uint64_t>(*n); }
Result<std::optional<std::string>> optional_text_of(const Node* n) {
  if (cjson::absent(n)) return std::optional<std::string>{};
  auto t = text_of(n);
  if (!t) return fail(std::move(t.error()));
  return std::optional<std::string>(std::move(*t));
}

}  // namespace sw::spark
