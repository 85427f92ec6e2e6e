// Settings and caches are written to a temporary file in the same directory and renamed over the target;
// a failed rename removes the temporary file, so the target is always the old or the new complete file.
#pragma once
#include <filesystem>
#include <string_view>
#include <sys/types.h>

#include "util/result.h"

namespace sw {

struct AtomicWriteOptions {
  mode_t mode = 0644;        // permissions of the new file (applied before any byte is written)
  bool create_parent = true;  // create the parent directory first
};

// Writes `data` to `tmp_path`, flushes it to disk, renames it over `target`. Error texts carry the
// system's description ("... (os error N)").
Status write_file_atomic(const std::filesystem::path& target, const std::filesystem::path& tmp_path,
                         std::string_view data, AtomicWriteOptions options = {});

// The temporary name used beside `target` when a caller has no exact form of its own:
// "<name>.<32 random hex digits>.tmp".
std::filesystem::path random_tmp_path(const std::filesystem::path& target);

}  // namespace sw
