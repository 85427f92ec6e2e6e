/*
 * Maps a model file into memory, validates its table of tensors and copies single tensors out as
 * floats. The bytes of MappedFile go to parse_safetensors_header, whose result is then passed with
 * the same bytes to safetensors_read_f32. Tensor offsets are relative to the data after the
 * header, so each read adds data_offset. The parser proves that byte ranges, shapes and dtypes
 * agree, and the later functions rely on this when they derive element counts from byte ranges
 * alone. Nothing here owns the mapping except MappedFile, which must outlive the spans taken from
 * it.
 */
#include "voice/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>

#include "util/checked_json.h"

namespace sw {

namespace {

struct DtypeInfo {
  std::string_view name;
  SafetensorsDtype dtype;
  std::uint64_t size;
};
// Names are matched exactly, including case. A new SafetensorsDtype needs a row here, since both
// the parser and dtype_size take element sizes from this table.
constexpr DtypeInfo kDtypes[] = {
    {"BOOL", SafetensorsDtype::Bool, 1}, {"U8", SafetensorsDtype::U8, 1},     {"I8", SafetensorsDtype::I8, 1},
    {"F8_E5M2", SafetensorsDtype::F8_E5M2, 1}, {"F8_E4M3", SafetensorsDtype::F8_E4M3, 1},
    {"I16", SafetensorsDtype::I16, 2},   {"U16", SafetensorsDtype::U16, 2},   {"F16", SafetensorsDtype::F16, 2},
    {"BF16", SafetensorsDtype::BF16, 2}, {"I32", SafetensorsDtype::I32, 4},   {"U32", SafetensorsDtype::U32, 4},
    {"F32", SafetensorsDtype::F32, 4},   {"F64", SafetensorsDtype::F64, 8},   {"I64", SafetensorsDtype::I64, 8},
    {"U64", SafetensorsDtype::U64, 8},
};

std::uint64_t dtype_size(SafetensorsDtype d) {
  for (const auto& i : kDtypes)
    if (i.dtype == d) return i.size;
  // Reached only for a value without a row in the table; being non-zero, it keeps the division in
  // safetensors_element_count defined.
  return 1;
}

// The header is at most 100 MB, as the format itself requires.
constexpr std::uint64_t kMaxHeader = 100'000'000;

// Tests by division before multiplying, because an unsigned product would wrap silently. `out` is
// left alone on overflow, and it may be the variable passed as `a`, which is taken by value.
bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return true;
  out = a * b;
  return false;
}

// The header's own sentence names the tensor, not the position, so this is not cjson::scalar_value.
Result<std::uint64_t> unsigned_of(const cjson::Node& n, std::string_view what, const std::string& name) {
  // Negative numbers and numbers written with a fraction, such as 2.0, are refused too.
  if (n.kind != cjson::Node::Kind::Scalar || !n.scalar.is_number_unsigned())
    return fail("invalid " + std::string(what) + " of tensor " + name);
  return n.scalar.get<std::uint64_t>();
}

// Widens a half-precision float without loss: the sign moves from bit 15 to bit 31, the exponent
// bias changes from 15 to 127, and the 10 mantissa bits become the top of 23. For example 0x3C00
// has exponent 15, which becomes 127, giving 1.0.
float half_to_float(std::uint16_t h) {
  std::uint32_t sign = (h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1F;
  std::uint32_t mant = h & 0x3FF;
  std::uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      // Shifts until the leading one reaches bit 10, where it becomes the implicit bit, and lowers
      // the exponent to match. For mant = 1 this takes ten shifts, so e = 9 and the exponent field
      // is 103, which is 2^-24.
      int e = -1;
      do {
        ++e;
        mant <<= 1;
      } while ((mant & 0x400) == 0);
      bits = sign | static_cast<std::uint32_t>(127 - 15 - e) << 23 | (mant & 0x3FF) << 13;
    }
  } else if (exp == 31) {
    // A zero mantissa gives infinity; any other stays a NaN.
    bits = sign | 0x7F800000u | mant << 13;
  } else {
    bits = sign | (exp + 127 - 15) << 23 | mant << 13;
  }
  return std::bit_cast<float>(bits);
}

template <class T>
T load_le(const std::uint8_t* p) {
  // Copied rather than read through a cast pointer: the header may have any length, so the data
  // after it need not be aligned for T.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;  // the platform is little-endian, as the format is
}

}  // namespace

Result<SafetensorsHeader> parse_safetensors_header(std::span<const std::uint8_t> file) {
  if (file.size() < 8) return fail("file too small to hold a safetensors header");
  std::uint64_t n = load_le<std::uint64_t>(file.data());
  if (n > kMaxHeader) return fail("header too large");
  // The subtraction cannot wrap, since shorter files were refused above. Comparing this way also
  // avoids adding 8 to an unchecked length.
  if (n > file.size() - 8) return fail("invalid header size: the header runs past the end of the file");
  std::string_view text(reinterpret_cast<const char*>(file.data() + 8), n);
  if (text.empty() || text.front() != '{') return fail("invalid header start: expected a JSON object");
  auto root = cjson::parse(text);
  if (!root) return fail("invalid header JSON: " + root.error());
  cjson::ObjectReader r(**root, "header");
  if (auto c = r.check(); !c) return fail("invalid header: " + c.error());
  SafetensorsHeader h;
  h.data_offset = 8 + n;
  const std::uint64_t data_size = file.size() - h.data_offset;
  for (const auto& m : (*root)->members) {
    // Free-form metadata is not a tensor; its value is skipped unchecked.
    if (m.key == "__metadata__") continue;
    const cjson::Node& t = *m.value;
    if (t.kind != cjson::Node::Kind::Object) return fail("invalid entry for tensor " + m.key);
    cjson::ObjectReader tr(t, "tensor");
    if (auto c = tr.check(); !c) return fail("invalid entry for tensor " + m.key + ": " + c.error());
    SafetensorsTensor out;
    out.name = m.key;
    const cjson::Node* dtype = tr.find("dtype");
    const cjson::Node* shape = tr.find("shape");
    const cjson::Node* offsets = tr.find("data_offsets");
    if (!dtype || dtype->kind != cjson::Node::Kind::Scalar || !dtype->scalar.is_string())
      return fail("missing dtype of tensor " + m.key);
    auto dname = dtype->scalar.get<std::string>();
    auto info = std::find_if(std::begin(kDtypes), std::end(kDtypes), [&](const DtypeInfo& i) { return i.name == dname; });
    if (info == std::end(kDtypes)) return fail("unknown dtype " + dname + " of tensor " + m.key);
    out.dtype = info->dtype;
    if (!shape || shape->kind != cjson::Node::Kind::Array) return fail("missing shape of tensor " + m.key);
    // Starting from 1 makes an empty shape a scalar with one element. A dimension of 0 makes the
    // count 0, which then requires an empty byte range.
    std::uint64_t count = 1;
    for (const auto& d : shape->items) {
      auto v = unsigned_of(*d, "shape", m.key);
      if (!v) return fail(std::move(v.error()));
      out.shape.push_back(*v);
      if (mul_overflows(count, *v, count)) return fail("shape of tensor " + m.key + " is too large");
    }
    if (!offsets || offsets->kind != cjson::Node::Kind::Array || offsets->items.size() != 2)
      return fail("missing data_offsets of tensor " + m.key);
    auto b = unsigned_of(*offsets->items[0], "data_offsets", m.key);
    if (!b) return fail(std::move(b.error()));
    auto e = unsigned_of(*offsets->items[1], "data_offsets", m.key);
    if (!e) return fail(std::move(e.error()));
    out.begin = *b;
    out.end = *e;
    std::uint64_t bytes = 0;
    if (mul_overflows(count, info->size, bytes)) return fail("shape of tensor " + m.key + " is too large");
    // The order test comes first so that the subtraction below cannot wrap. A F16 tensor of shape
    // [2, 3] must then span exactly 6 × 2 = 12 bytes.
    if (out.begin > out.end || out.end > data_size) return fail("data of tensor " + m.key + " lies outside the file");
    if (out.end - out.begin != bytes) return fail("data size of tensor " + m.key + " does not match its shape and dtype");
    h.tensors.push_back(std::move(out));
  }
  // The tie on `begin` is broken by `end` so that an empty tensor comes before the one that starts
  // at the same place. With [0, 8) ahead of [0, 0), the walk below would stand at 8 and report an
  // overlap.
  std::sort(h.tensors.begin(), h.tensors.end(), [](const auto& a, const auto& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
  });
  // Each tensor must start where the previous one ended: [0, 8) then [8, 12) leaves `at` at 12,
  // which must equal data_size. Without tensors, the data must be empty.
  std::uint64_t at = 0;
  for (const auto& t : h.tensors) {
    if (t.begin != at) return fail("data of tensor " + t.name + " overlaps another or leaves a gap");
    at = t.end;
  }
  if (at != data_size) return fail("the tensors do not cover the data to the end of the file");
  return h;
}

std::uint64_t safetensors_element_count(const SafetensorsTensor& t) { return (t.end - t.begin) / dtype_size(t.dtype); }

Status safetensors_read_f32(std::span<const std::uint8_t> file, const SafetensorsHeader& h, const SafetensorsTensor& t,
                            std::span<float> out) {
  const std::uint64_t count = safetensors_element_count(t);
  // `out` must hold exactly the element count, as the loops below are bounded by `count` alone.
  if (out.size() != count || h.data_offset + t.end > file.size()) return fail("size mismatch reading tensor " + t.name);
  const std::uint8_t* p = file.data() + h.data_offset + t.begin;
  switch (t.dtype) {
    case SafetensorsDtype::F32:
      // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
      if (count) std::memcpy(out.data(), p, count * 4);
      break;
    case SafetensorsDtype::F16:
      for (std::uint64_t i = 0; i < count; ++i) out[i] = half_to_float(load_le<std::uint16_t>(p + 2 * i));
      break;
    case SafetensorsDtype::BF16:
      // BF16 is the upper half of a 32-bit float, so a shift by 16 restores it exactly: 0x3F80
      // becomes 0x3F800000, which is 1.0.
      for (std::uint64_t i = 0; i < count; ++i)
        out[i] = std::bit_cast<float>(static_cast<std::uint32_t>(load_le<std::uint16_t>(p + 2 * i)) << 16);
      break;
    case SafetensorsDtype::F64:
      for (std::uint64_t i = 0; i < count; ++i) out[i] = static_cast<float>(load_le<double>(p + 8 * i));
      break;
    default:
      return fail("unsupported dtype of tensor " + t.name + " (expected F32, F16, BF16 or F64)");
  }
  return {};
}

Result<MappedFile> MappedFile::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail(os_error_text(err));
  }
  // Opening a directory read-only succeeds, so the file type has to be tested separately.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  // mmap refuses a length of zero. An empty file therefore becomes an empty span, which the header
  // parser reports as too small.
  if (st.st_size == 0) {
    ::close(fd);
    return MappedFile(nullptr, 0);
  }
  // The mapping stays valid after the descriptor is closed, so no descriptor is kept in the
  // object.
  void* m = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  int err = errno;
  ::close(fd);
  if (m == MAP_FAILED) return fail(os_error_text(err));
  return MappedFile(static_cast<const std::uint8_t*>(m), static_cast<std::size_t>(st.st_size));
}

// A null pointer marks both an empty file and an object that was moved from; neither has anything
// to unmap.
MappedFile::~MappedFile() {
  if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

}  // namespace sw
