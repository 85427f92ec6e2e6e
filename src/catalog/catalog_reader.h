// Record decoders over parsed nodes of the checked reader, shared with the signed catalog reader.
#pragma once
#include "catalog/catalog.h"
#include "util/checked_json.h"

namespace sw {
Result<ModelFileSpec> decode_model_file_spec(const cjson::Node& n);
Result<CatalogModelEntry> decode_catalog_entry(const cjson::Node& n);
}  // namespace sw
