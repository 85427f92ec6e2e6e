// Text helpers of the appliance protocol: big-endian framing, the protocol's base64 reading and
// hexadecimal writing (white space is trimmed by util/trim.h).
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sw::spark {

// Base64 of the protocol: white space at both ends removed, then strict canonical decoding.
std::optional<std::vector<std::uint8_t>> decode_b64(std::string_view text);

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v);
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v);
void put_text(std::vector<std::uint8_t>& out, std::string_view text);  // 4-byte length, then the bytes
void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes);
void put_label(std::vector<std::uint8_t>& out, std::string_view label);

std::string upper_hex(std::span<const std::uint8_t> bytes);

}  // namespace sw::spark
