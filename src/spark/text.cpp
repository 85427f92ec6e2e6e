/*
 * Appends integers, texts and raw bytes to a caller's growing vector, so the order of calls is the
 * byte layout, and converts bytes to and from text.
 */
#include "spark/text.h"

#include "util/base64.h"
#include "util/trim.h"

namespace sw::spark {

std::optional<std::vector<std::uint8_t>> decode_b64(std::string_view text) { return base64_decode(trim_white_space(text)); }

// Most significant byte first: 0x01020304 is appended as 01 02 03 04.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
// The length keeps neighbours apart: "ab" becomes 00 00 00 02 61 62. Texts must stay below 4 GiB
// for it to fit.
void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}
// No length is written, so the reader must know the size.
void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
void put_label(std::vector<std::uint8_t>& out, std::string_view label) { out.insert(out.end(), label.begin(), label.end()); }

std::string upper_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace sw::spark
