// The update package's tar reader over archives built from the input as members (files, folders and
// links with long and deep names, pax and GNU name records, global headers, stated sizes far past
// the data), so that the reader's limits are reached: paths and link targets of the system's
// PATH_MAX, the entry cap of the tree, and the bytes read besides files' data. What the reader
// accepts must keep within them.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "update/package_archive.h"

namespace {

constexpr std::size_t kBlock = 512;

// The archive as pieces: bytes, or a run of zeros handed out without being stored.
struct Piece {
  std::string bytes;
  std::uint64_t zeros = 0;
};

void octal(char* at, std::size_t width, std::uint64_t v) {
  std::snprintf(at, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(v));
}

std::string header(std::string_view name, char type, std::uint64_t size, std::string_view link = {}) {
  std::string h(kBlock, '\0');
  std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  octal(h.data() + 100, 8, 0755);
  octal(h.data() + 108, 8, 0);
  octal(h.data() + 116, 8, 0);
  if (size < (1ull << 33)) {
    octal(h.data() + 124, 12, size);
  } else {  // base-256
    h[124] = static_cast<char>(0x80);
    for (int i = 0; i < 8; ++i) h[135 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
  }
  octal(h.data() + 136, 12, 0);
  h[156] = type;
  std::memcpy(h.data() + 157, link.data(), std::min<std::size_t>(link.size(), 100));
  std::memcpy(h.data() + 257, "ustar\0" "00", 8);
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  h[155] = ' ';
  return h;
}

std::string padded(std::string s) {
  s.resize((s.size() + kBlock - 1) / kBlock * kBlock, '\0');
  return s;
}

std::string pax_record(std::string_view key, std::string_view value) {
  const std::size_t body = key.size() + value.size() + 3;  // ' ', '=', '\n'
  std::size_t len = body + 1;
  while (std::to_string(len).size() + body != len) ++len;
  return std::to_string(len) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

// Names made of a few pieces repeated, so that lengths and depths near the limits are cheap to reach.
std::string make_name(FuzzedDataProvider& in) {
  static const char* const kPieces[] = {"a", "b", "..", ".", "", "dir", "name-of-some-length"};
  std::string out;
  const auto runs = in.ConsumeIntegralInRange<int>(1, 4);
  for (int r = 0; r < runs; ++r) {
    const char* piece = kPieces[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kPieces) - 1)];
    const auto times = in.ConsumeIntegralInRange<std::size_t>(1, 3000);
    for (std::size_t i = 0; i < times; ++i) {
      if (!out.empty()) out += '/';
      out += piece;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<Piece> pieces;
  int count = 0;
  while (in.remaining_bytes() > 0 && count++ < 64) {
    switch (in.ConsumeIntegralInRange<int>(0, 6)) {
      case 0: {  // a file
        const auto n = in.ConsumeIntegralInRange<std::uint64_t>(0, 4096);
        pieces.push_back({header(make_name(in), '0', n)});
        pieces.push_back({{}, (n + kBlock - 1) / kBlock * kBlock});
        break;
      }
      case 1: {  // a folder stating a size, with as many zeros after it as it likes
        const auto stated = in.ConsumeIntegral<std::uint32_t>() * std::uint64_t{in.ConsumeIntegralInRange<unsigned>(1, 4)};
        pieces.push_back({header(make_name(in), '5', stated)});
        pieces.push_back({{}, std::min<std::uint64_t>(stated, in.ConsumeIntegral<std::uint32_t>())});
        break;
      }
      case 2: {  // a link, short target in the header
        auto target = make_name(in);
        pieces.push_back({header(make_name(in), '2', 0, target.substr(0, 100))});
        break;
      }
      case 3: {  // a pax header with a path and a link target, then a link or folder
        std::string records = pax_record("path", make_name(in));
        if (in.ConsumeBool()) records += pax_record("linkpath", make_name(in));
        pieces.push_back({header("PaxHeader", 'x', records.size())});
        pieces.push_back({padded(records)});
        pieces.push_back({header("ignored", in.ConsumeBool() ? '2' : '5', 0, "x")});
        break;
      }
      case 4: {  // global headers, not read for anything, many of them
        const auto n = in.ConsumeIntegralInRange<std::uint64_t>(0, 2u << 20);
        const auto times = in.ConsumeIntegralInRange<int>(1, 400);
        for (int i = 0; i < times; ++i) {
          pieces.push_back({header("GlobalHead", 'g', n)});
          pieces.push_back({{}, (n + kBlock - 1) / kBlock * kBlock});
        }
        break;
      }
      case 5: {  // a GNU long name, then a file
        std::string name = make_name(in);
        pieces.push_back({header("././@LongLink", 'L', name.size() + 1)});
        pieces.push_back({padded(name + '\0')});
        pieces.push_back({header("x", '0', 0)});
        break;
      }
      default: {  // the same deep folder chain many times over under other tops
        const auto depth = in.ConsumeIntegralInRange<std::size_t>(1, 2047);
        const auto tops = in.ConsumeIntegralInRange<int>(1, 64);
        for (int t = 0; t < tops; ++t) {
          std::string name = "t" + std::to_string(t);
          for (std::size_t i = 0; i < depth; ++i) name += "/d";
          std::string records = pax_record("path", name);
          pieces.push_back({header("PaxHeader", 'x', records.size())});
          pieces.push_back({padded(records)});
          pieces.push_back({header("ignored", '5', 0)});
        }
        break;
      }
    }
  }

  std::size_t at = 0;
  std::uint64_t offset = 0, consumed = 0;
  sw::ArchiveSource source = [&](char* out, std::size_t n) -> sw::Result<std::size_t> {
    while (at < pieces.size()) {
      const Piece& p = pieces[at];
      const std::uint64_t length = p.zeros ? p.zeros : p.bytes.size();
      if (offset >= length) {
        ++at;
        offset = 0;
        continue;
      }
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(n, length - offset));
      if (p.zeros) std::memset(out, 0, take);
      else std::memcpy(out, p.bytes.data() + offset, take);
      offset += take;
      consumed += take;
      return take;
    }
    return std::size_t{0};
  };
  sw::ArchiveTree tree;
  std::uint64_t file_bytes = 0, files = 0;
  auto member = [&](const sw::ArchiveMember& m) -> sw::Status {
    if (m.path.size() >= sw::kPackagePathMax || m.link_target.size() >= sw::kPackagePathMax) std::abort();
    if (m.kind == sw::ArchiveMember::Kind::File) ++files;
    return tree.add(m);
  };
  auto file_data = [&](std::string_view piece) -> sw::Status {
    file_bytes += piece.size();
    return {};
  };
  const bool read = static_cast<bool>(sw::read_tar(source, member, file_data));
  if (tree.nodes > sw::kPackageMemberCap) std::abort();
  // Whatever the outcome, nothing but files' data (and their padding) was read past the overhead cap.
  if (consumed > file_bytes + files * kBlock + sw::kPackageOverheadCap + kBlock) std::abort();
  if (read) (void)tree.check_links();
  return 0;
}
