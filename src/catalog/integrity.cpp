/*
 * Computes SHA-256 digests of model files and compares them with the published ones.
 * verify_model_file_sha256 and download_hash_job share the same path: reject an expected digest
 * that is malformed, hash the file in chunks, then compare without regard to letter case. The
 * first returns a plain error, while the second tells cancellation, failure and mismatch apart.
 * Digests of built-in files come from a text list searched by listed_digest.
 */
#include "util/utf8.h"
#include "catalog/integrity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <openssl/evp.h>

#include "net/test_hooks.h"
#include "util/hex.h"
#include "util/trim.h"

namespace sw {

namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Streams the file through one fixed buffer, so memory use does not grow with the size of the
// model. cancel may be null, which means the hashing cannot be interrupted.
Result<std::string> sha256_file(const std::filesystem::path& path, const std::atomic<bool>* cancel) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("Failed to open " + path.string() + " for SHA-256 hashing: " + os_error_text(errno));
  // Closes the descriptor on every return below, including the cancelled and failed ones.
  struct Closer { int fd; ~Closer() { ::close(fd); } } closer{fd};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<unsigned char[]> buf(new unsigned char[kHashBufferBytes]);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  for (;;) {
    // Checked once per chunk, so a cancel request takes effect after at most one more read.
    if (cancel && cancel->load(std::memory_order_relaxed)) return fail("Model integrity verification cancelled.");
    ssize_t n = ::read(fd, buf.get(), kHashBufferBytes);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; the same read is simply tried
      // again.
      if (errno == EINTR) continue;
      return fail("Failed reading " + path.string() + " during SHA-256 hashing: " + os_error_text(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<std::size_t>(n));
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return to_hex(std::span<const std::uint8_t>(md, len));
}

// Searches items of the form id=digest separated by commas or semicolons; the first match wins.
// For the list "a=11;b=22" and id b, the first item does not match, five characters are dropped,
// and "22" is returned. Spaces around an item are trimmed but those around the equals sign are
// not. An unlisted id gives an empty text.
std::string listed_digest(std::string_view build_list, std::string_view id) {
  const auto replaced = test_hooks::builtin_sha256();
  // The view points into replaced, which therefore has to live until the search ends.
  std::string_view list = replaced ? std::string_view(*replaced) : build_list;
  while (!list.empty()) {
    auto end = list.find_first_of(",;");
    auto item = trim_ascii_space(list.substr(0, end));
    auto eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == id) return std::string(item.substr(eq + 1));
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return {};
}

// Checks the form only: 64 hex digits once outer spaces are trimmed.
bool published_digest(std::string_view digest) {
  auto d = trim_ascii_space(digest);
  if (d.size() != 64) return false;
  for (char c : d)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool has_published_digest(const std::optional<std::string>& digest) { return digest && published_digest(std::string_view(*digest)); }

std::string no_published_digest_message(std::string_view filename) {
  std::string name(filename);
  if (name.empty() || !valid_utf8(name)) name = "model.gguf";
  return "This build has no published SHA-256 digest for " + name + ", so it cannot be downloaded or verified.";
}

// Only the expected side is trimmed, as it may come from a list or a catalog; the computed side
// must be bare hex.
bool digest_matches(std::string_view computed, std::string_view expected) {
  auto want = trim_ascii_space(expected);
  if (want.size() != computed.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i)
    if (lower(want[i]) != lower(computed[i])) return false;
  return true;
}

std::string mismatch_message(const std::filesystem::path& path, std::string_view expected, std::string_view computed) {
  std::string name = path.filename().string();
  if (name.empty() || !valid_utf8(name)) name = "model.gguf";
  return "Model integrity check failed for " + name + ": expected SHA-256 " + std::string(expected) + ", got " +
         std::string(computed) + ". Refusing to load tampered model.";
}

Result<std::string> verify_model_file_sha256(const std::filesystem::path& path, std::string_view expected,
                                             const std::atomic<bool>* cancel) {
  // Nothing could ever match: say so instead of hashing the file and calling it tampered.
  if (!published_digest(expected)) return fail(no_published_digest_message(path.filename().string()));
  auto d = sha256_file(path, cancel);
  if (!d) return d;
  if (digest_matches(*d, expected)) return d;
  return fail(mismatch_message(path, expected, *d));
}

// Takes the specs by value so that the match can be moved out. The first match wins, and specs
// without a digest are skipped.
std::optional<ModelFileSpec> find_certified_by_sha256(std::vector<ModelFileSpec> specs, std::string_view digest) {
  for (auto& s : specs) {
    if (!s.expectedSha256) continue;
    auto want = trim_ascii_space(*s.expectedSha256);
    if (want.size() != digest.size()) continue;
    bool eq = true;
    for (std::size_t i = 0; i < want.size() && eq; ++i) eq = lower(want[i]) == lower(digest[i]);
    if (eq) return std::move(s);
  }
  return std::nullopt;
}

HashOutcome download_hash_job(const std::filesystem::path& path, const std::optional<std::string>& expected,
                              std::shared_ptr<std::atomic<bool>> cancel, const std::optional<std::string>& precomputed) {
  if (expected && !published_digest(*expected)) return {HashOutcome::Kind::Failed, no_published_digest_message(path.filename().string())};
  // A digest already computed by the caller spares a second read of the file.
  Result<std::string> d = precomputed ? Result<std::string>(*precomputed) : sha256_file(path, cancel.get());
  if (!d) {
    // sha256_file reports cancellation as an ordinary error, so the flag is read again to tell the
    // two apart.
    if (cancel && cancel->load(std::memory_order_relaxed)) return {HashOutcome::Kind::Cancelled, {}};
    return {HashOutcome::Kind::Failed, d.error()};
  }
  // Without an expected digest nothing is compared: Verified then only means that a digest was
  // obtained, and it is passed back in the outcome.
  if (!expected || digest_matches(*d, *expected)) return {HashOutcome::Kind::Verified, *d};
  return {HashOutcome::Kind::Mismatch, mismatch_message(path, *expected, *d)};
}

}  // namespace sw
