// SHA-256 of model files: streamed through one 8 MiB buffer, cancellable before every read.
#pragma once
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "util/result.h"

namespace sw {

inline constexpr std::size_t kHashBufferBytes = 8u << 20;

Result<std::string> sha256_file(const std::filesystem::path& path, const std::atomic<bool>* cancel = nullptr);
// The computed digest when it equals `expected` (trimmed, ASCII case-insensitive), else the refusal.
Result<std::string> verify_model_file_sha256(const std::filesystem::path& path, std::string_view expected,
                                             const std::atomic<bool>* cancel = nullptr);
std::optional<ModelFileSpec> find_certified_by_sha256(std::vector<ModelFileSpec> specs, std::string_view digest);

// True when `digest` is 64 hexadecimal digits (surrounding white space ignored): a digest this build can
// check a file against. A file without one can never pass, so it is refused before any work.
bool published_digest(std::string_view digest);
// The digest of file `id` in a build-time list "id=hex,id=hex" (';' separates entries too; test-hook
// builds may replace the list from the environment). A file without one gets an empty digest, which no computed digest equals: it
// never passes the integrity check.
std::string listed_digest(std::string_view build_list, std::string_view id);
bool has_published_digest(const std::optional<std::string>& digest);
// The refusal for a file whose digest this build does not know (downloads and loads alike).
std::string no_published_digest_message(std::string_view filename);

// True when `computed` matches the expected text (trimmed, same length, ASCII case-insensitive).
bool digest_matches(std::string_view computed, std::string_view expected);
std::string mismatch_message(const std::filesystem::path& path, std::string_view expected, std::string_view computed);

struct HashOutcome {
  enum class Kind { Verified, Mismatch, Cancelled, Failed } kind;
  std::string text;  // the digest when verified, else the message (empty when cancelled)
};

// The download hash job. `precomputed` is the digest the transfer already computed while writing the
// file, when it saw every byte; then the file is not read again.
HashOutcome download_hash_job(const std::filesystem::path& path, const std::optional<std::string>& expected,
                              std::shared_ptr<std::atomic<bool>> cancel, const std::optional<std::string>& precomputed = {});

}  // namespace sw
