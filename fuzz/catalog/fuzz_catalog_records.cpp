// The catalog record readers (checked JSON, duplicate keys refused). The first byte picks the record;
// whatever is accepted, serialised and read again, is the same record.
#include <cstdint>
#include <string>
#include <string_view>

#include "catalog/catalog.h"

namespace {
template <class Rec, class Read, class Write>
void round_trip(std::string_view text, Read read, Write write) {
  auto rec = read(text);
  if (!rec) return;
  const std::string again_text = write(*rec).dump(2, ' ', false, sw::Json::error_handler_t::strict);
  auto again = read(again_text);
  if (!again || !(*again == *rec)) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1)
    round_trip<sw::CatalogModelEntry>(text, sw::read_catalog_entry, sw::serialize_catalog_entry);
  else
    round_trip<sw::ModelFileSpec>(text, sw::read_model_file_spec, sw::serialize_model_file_spec);
  return 0;
}
