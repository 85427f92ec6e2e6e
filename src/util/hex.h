#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sw {

// Lowercase hexadecimal of the bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);
inline std::string to_hex(std::string_view bytes) {
  return to_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}
// Decodes hexadecimal (either case, even length, nothing else); nullopt on any other character.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

}  // namespace sw
