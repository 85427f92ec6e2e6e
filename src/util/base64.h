#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sw {

// Standard base64 alphabet with '=' padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Strict decoding: standard alphabet, length a multiple of 4, padding only at the end and only as
// required, no white space, and the unused bits of the last character zero. nullopt otherwise.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace sw
