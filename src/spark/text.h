// Text helpers of the appliance protocol: Unicode white-space trimming, big-endian framing, the
// protocol's base64 reading and hexadecimal writing.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sw::spark {

// Removes Unicode White_Space at both ends (the text is taken as UTF-8; invalid bytes are not blank).
std::string_view trim_unicode(std::string_view s);
// Removes ASCII blanks (space, tab, line feed, carriage return, form feed, vertical tab) at both ends.
std::string_view trim_ascii(std::string_view s);

// Base64 of the protocol: white space at both ends removed, then strict canonical decoding.
std::optional<std::vector<std::uint8_t>> decode_b64(std::string_view text);

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v);
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v);
void put_text(std::vector<std::uint8_t>& out, std::string_view text);  // 4-byte length, then the bytes
void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes);
void put_label(std::vector<std::uint8_t>& out, std::string_view label);

std::string upper_hex(std::span<const std::uint8_t> bytes);

}  // namespace sw::spark
