// Header checks of attached images, done before any decoding.
#pragma once
#include <cstddef>
#include <cstdint>

namespace bridge {

// True for a still PNG, JPEG, BMP or GIF whose header declares 1..8192 x 1..8192 pixels and at
// most 32 Mi pixels. Animated PNG and GIF files, other formats and unreadable headers are false.
bool image_header_acceptable(const uint8_t* data, size_t len);

}  // namespace bridge
