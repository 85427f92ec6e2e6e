// The safetensors header reader. Whatever is accepted describes byte ranges inside the input that
// cover its data exactly, and every tensor of a float dtype converts without reading past the end.
#include <cstdint>
#include <span>
#include <vector>

#include "voice/safetensors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> file(data, size);
  auto h = sw::parse_safetensors_header(file);
  if (!h) return 0;
  std::uint64_t covered = 0;
  for (const auto& t : h->tensors) {
    if (t.begin > t.end || h->data_offset + t.end > size) __builtin_trap();
    covered += t.end - t.begin;
    std::vector<float> out(sw::safetensors_element_count(t));
    (void)sw::safetensors_read_f32(file, *h, t, out);
  }
  if (h->data_offset + covered != size) __builtin_trap();
  return 0;
}
