// Reading safetensors files: the header (an 8-byte little-endian length, then a JSON table of tensors
// with dtype, shape and data offsets) checked against the file, a read-only memory map, and tensors
// converted to 32-bit floats.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

namespace sw {

enum class SafetensorsDtype { Bool, U8, I8, F8_E5M2, F8_E4M3, I16, U16, F16, BF16, I32, U32, F32, F64, I64, U64 };

struct SafetensorsTensor {
  std::string name;
  SafetensorsDtype dtype = SafetensorsDtype::F32;
  std::vector<std::uint64_t> shape;
  std::uint64_t begin = 0;  // offsets into the data that follows the header
  std::uint64_t end = 0;
};

struct SafetensorsHeader {
  std::vector<SafetensorsTensor> tensors;  // in file order of their data
  std::uint64_t data_offset = 0;           // where the data begins in the file
};

// Checks the header of a whole file's bytes: sizes within the file, a JSON object without repeated
// keys, known dtypes, byte ranges that match their shapes and cover the data exactly once.
Result<SafetensorsHeader> parse_safetensors_header(std::span<const std::uint8_t> file);

// Number of elements of a tensor.
std::uint64_t safetensors_element_count(const SafetensorsTensor& t);
// Writes a tensor's elements as 32-bit floats into `out` (its element count long). F32, F16, BF16 and
// F64 are converted; other dtypes are refused.
Status safetensors_read_f32(std::span<const std::uint8_t> file, const SafetensorsHeader& h, const SafetensorsTensor& t,
                            std::span<float> out);

// A read-only memory map of a whole file, unmapped when the object goes.
class MappedFile {
 public:
  static Result<MappedFile> open(const std::string& path);
  MappedFile(MappedFile&& o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr, o.size_ = 0; }
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile();
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  MappedFile(const std::uint8_t* d, std::size_t n) : data_(d), size_(n) {}
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace sw
