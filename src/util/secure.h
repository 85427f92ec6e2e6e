// Key material and conversation buffers are overwritten with zeros before their memory is released.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sw {

void secure_zero(void* data, std::size_t size);
inline void secure_zero(std::string& s) { secure_zero(s.data(), s.size()); }
inline void secure_zero(std::vector<std::uint8_t>& v) { secure_zero(v.data(), v.size()); }

// Fills the buffer from the operating system's random source (OpenSSL RAND_bytes); aborts on failure.
void random_bytes(void* data, std::size_t size);
// n random bytes written as 2n lowercase hexadecimal digits.
std::string random_hex(std::size_t n_bytes);

}  // namespace sw
