// The update package's tar reader over arbitrary bytes (the gzip layer is zlib's), then the link
// check over the tree it read.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "update/package_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  sw::ArchiveSource source = [&](char* out, std::size_t n) -> sw::Result<std::size_t> {
    // Uneven pieces, as a decompressor hands them out.
    n = std::min({n, size - at, static_cast<std::size_t>(1 + (at % 700))});
    std::memcpy(out, data + at, n);
    at += n;
    return n;
  };
  sw::ArchiveTree tree;
  std::uint64_t bytes = 0;
  auto member = [&](const sw::ArchiveMember& m) { return tree.add(m); };
  auto file_data = [&](std::string_view piece) -> sw::Status {
    bytes += piece.size();
    return {};
  };
  if (sw::read_tar(source, member, file_data)) (void)tree.check_links();
  return 0;
}
