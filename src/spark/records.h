// Reading the appliance's JSON records: an object (keys in any order, unknown keys skipped, a repeated
// or missing required key refused) or an array of all values in declared order; strict types and
// integer ranges; the reader's messages name the record ("struct PairResponse").
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "util/checked_json.h"
#include "util/result.h"

namespace sw::spark {

struct FieldSpec {
  std::string_view name;
  bool required = true;
};

// The node of each field in declared order (nullptr for an absent optional field).
Result<std::vector<const cjson::Node*>> record_fields(const cjson::Node& node, std::string_view record,
                                                      std::initializer_list<FieldSpec> fields);

Result<std::string> text_of(const cjson::Node* n);
Result<bool> bool_of(const cjson::Node* n);
Result<std::uint32_t> u32_of(const cjson::Node* n);
Result<std::uint64_t> u64_of(const cjson::Node* n);
// Absent or null: nothing.
Result<std::optional<std::string>> optional_text_of(const cjson::Node* n);

}  // namespace sw::spark
