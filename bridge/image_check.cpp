/*
 * Decides from an image's bytes whether it may go on to decoding. `image_header_acceptable`
 * matches the signature, lets stb_image read the dimensions without decoding pixels, and applies
 * the size limits. PNG and GIF data that pass are then walked block by block to find animation.
 * The walkers check offsets against the length before reading, and return false for data that ends
 * early.
 */
#include "image_check.h"

#include <climits>
#include <cstring>

#include "stb/stb_image.h"

namespace bridge {
namespace {

uint32_t be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]; }

// An APNG carries an acTL chunk before its first IDAT.
bool png_is_animated(const uint8_t* d, size_t len) {
  size_t off = 8;
  while (off + 8 <= len) {
    const uint32_t n = be32(d + off);
    if (std::memcmp(d + off + 4, "acTL", 4) == 0) return true;
    if (std::memcmp(d + off + 4, "IDAT", 4) == 0) return false;
    if (n > len) return false;
    // Length, type and CRC take 12 bytes besides the data: IHDR at offset 8 with 13 data bytes
    // leads to 33. The check above keeps a huge length from wrapping the offset.
    off += 12 + static_cast<size_t>(n);
  }
  return false;
}

// Skips a chain of GIF data sub-blocks; returns the offset after the terminator or 0.
size_t gif_skip_blocks(const uint8_t* d, size_t len, size_t off) {
  while (off < len) {
    const size_t n = d[off];
    // A size byte of 5 advances 6 bytes; a size of 0 is the terminator.
    off += 1 + n;
    if (n == 0) return off;
  }
  return 0;
}

// A GIF with more than one image descriptor is an animation.
bool gif_is_animated(const uint8_t* d, size_t len) {
  if (len < 13) return false;
  size_t off = 13;
  // The header and screen descriptor take 13 bytes. A global colour table follows if the top bit
  // is set: low bits 7 mean 256 entries, or 768 bytes.
  if (d[10] & 0x80) off += 3u * (1u << ((d[10] & 0x07) + 1));
  int images = 0;
  while (off < len) {
    const uint8_t tag = d[off];
    if (tag == 0x3B) break;
    if (tag == 0x21) {
      if (off + 2 > len) break;
      off = gif_skip_blocks(d, len, off + 2);
    } else if (tag == 0x2C) {
      if (++images > 1) return true;
      if (off + 10 > len) break;
      const uint8_t flags = d[off + 9];
      off += 10;
      if (flags & 0x80) off += 3u * (1u << ((flags & 0x07) + 1));
      off = gif_skip_blocks(d, len, off + 1);  // LZW minimum code size, then the data
    } else {
      break;
    }
    // 0 means the sub-blocks ran past the end of the data.
    if (off == 0) break;
  }
  return false;
}

}  // namespace

bool image_header_acceptable(const uint8_t* d, size_t len) {
  // stb_image takes the length as an int, and the signature comparisons read up to 8 bytes.
  if (!d || len < 8 || len > static_cast<size_t>(INT_MAX)) return false;
  const bool png = std::memcmp(d, "\x89PNG\r\n\x1a\n", 8) == 0;
  const bool jpeg = d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF;
  const bool gif = std::memcmp(d, "GIF87a", 6) == 0 || std::memcmp(d, "GIF89a", 6) == 0;
  const bool bmp = d[0] == 'B' && d[1] == 'M';
  if (!png && !jpeg && !gif && !bmp) return false;
  int w = 0, h = 0, comp = 0;
  if (stbi_info_from_memory(d, static_cast<int>(len), &w, &h, &comp) != 1) return false;
  if (w < 1 || h < 1 || w > 8192 || h > 8192) return false;
  // 8192 x 4096 is exactly the limit and passes; 8192 x 8192 passes the side check but is refused
  // here.
  if (static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > 33554432ull) return false;
  if (png && png_is_animated(d, len)) return false;
  if (gif && gif_is_animated(d, len)) return false;
  return true;
}

}  // namespace bridge
