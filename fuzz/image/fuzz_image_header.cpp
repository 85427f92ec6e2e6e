// The attached-image header check: no crash or UB on any bytes, and an accepted image has a known
// signature and declared dimensions inside the limits (as stb_image's header reader sees them).
#include <cstdint>
#include <cstring>

#include "image_check.h"
#include "stb/stb_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!bridge::image_header_acceptable(data, size)) return 0;
  int w = 0, h = 0, comp = 0;
  if (stbi_info_from_memory(data, static_cast<int>(size), &w, &h, &comp) != 1) __builtin_trap();
  if (w < 1 || h < 1 || w > 8192 || h > 8192 || static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > 33554432ull)
    __builtin_trap();
  const bool known = std::memcmp(data, "\x89PNG", 4) == 0 || (data[0] == 0xFF && data[1] == 0xD8) ||
                     std::memcmp(data, "GIF8", 4) == 0 || (data[0] == 'B' && data[1] == 'M');
  if (!known) __builtin_trap();
  return 0;
}
