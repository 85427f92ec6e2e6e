// Strict base64: whatever decodes must encode back to the same text.
#include <cstdint>
#include <string_view>

#include "util/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = sw::base64_decode(text)) {
    if (sw::base64_encode(*bytes) != text) __builtin_trap();
  }
  return 0;
}
