// The update package's archive (a gzip-compressed tar file) read by our own code, so that nothing
// but what an application folder holds is ever unpacked: folders, regular files and symbolic links
// that resolve inside the unpacked tree. Modes are set by us (0755 for folders and programs, 0644
// for other files), whatever the archive says and whatever the umask is.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace sw {

inline constexpr std::uint64_t kPackageUnpackedCap = 4ull << 30;  // all files together
inline constexpr std::size_t kPackageMemberCap = 100000;
// Everything read that is not a file's data: headers, extended headers and the bytes skipped after
// folders and links (which carry none).
inline constexpr std::uint64_t kPackageOverheadCap = 256ull << 20;
// The longest member path and link target (the system's PATH_MAX).
inline constexpr std::size_t kPackagePathMax = 4096;

struct ArchiveMember {
  enum class Kind { Folder, File, Link };
  Kind kind = Kind::File;
  std::string path;         // relative, normalised: no ".", "..", empty or leading "/" pieces
  std::string link_target;  // for a link
  std::uint64_t size = 0;   // for a file
  bool executable = false;  // for a file: any execute bit in the archive's mode
};

// Reads tar data (ustar, GNU long names, pax path and size records) from `read`, which fills up to n
// bytes and returns how many (0 at the end). `member` is called for every member, `data` with the
// file's bytes in order right after its member. Refuses anything but folders, regular files and
// symbolic links, unsafe names, paths and link targets longer than kPackagePathMax, and more than
// the caps (each checked at the header, before the bytes it announces are read). Sentences in lower case (they follow a prefix).
using ArchiveSource = std::function<Result<std::size_t>(char* out, std::size_t n)>;
Status read_tar(const ArchiveSource& read, const std::function<Status(const ArchiveMember&)>& member,
                const std::function<Status(std::string_view)>& data);

// The tree an archive describes, for the link check: each folder, file and link once, by its own
// name inside its folder (a deep path costs its pieces, not every ancestor's whole path again).
struct ArchiveTree {
  struct Node {
    ArchiveMember::Kind kind = ArchiveMember::Kind::Folder;
    std::string link_target;  // for a link
    const Node* parent = nullptr;
    std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
  };
  Node root;
  std::size_t nodes = 0;                     // below the root, folders made for members included
  std::map<std::string, const Node*> links;  // every link, by its path
  // Adds a member and the folders above it; refuses a second member of the same name (a folder
  // again is fine), a member below something that is not a folder, and more than kPackageMemberCap
  // entries in all.
  Status add(const ArchiveMember& m);
  // Every link resolves, as the file system would resolve it from inside the tree, to a folder or
  // file of the tree: relative, never above the tree's top, no loops, nothing missing.
  Status check_links() const;
};

// Unpacks the gzip-compressed tar file `archive` into the existing empty folder `root`, which ends
// with mode 0755. Links are made last, after every link was checked.
Status unpack_package(const std::filesystem::path& archive, const std::filesystem::path& root);

}  // namespace sw
