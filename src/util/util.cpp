/*
 * Converts bytes to and from hexadecimal and base64, draws random bytes and clears memory through
 * OpenSSL, and replaces files by way of a temporary one. random_tmp_path gets its unique part from
 * random_hex, which joins random_bytes and to_hex; write_file_atomic sends its data through
 * write_all. Malformed encoded text gives nullopt, file errors come back as os_error_text wording,
 * and a failed random draw ends the process.
 */
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "util/atomic_file.h"
#include "util/base64.h"
#include "util/hex.h"
#include "util/result.h"
#include "util/secure.h"
#include "util/write_all.h"

namespace sw {

std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(std::span<const std::uint8_t> in) {
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give 6 / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One byte left over gives two digits and "==", two give three digits and "=". The single byte
  // 4D becomes "TQ==".
  if (std::size_t rest = in.size() - i) {
    std::uint32_t v = in[i] << 16 | (rest == 2 ? in[i + 1] << 8 : 0);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

static int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view s) {
  if (s.size() % 4) return std::nullopt;
  std::size_t pad = 0;
  if (!s.empty() && s.back() == '=') pad = (s.size() >= 2 && s[s.size() - 2] == '=') ? 2 : 1;
  std::vector<std::uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int v[4];
    for (int k = 0; k < 4; ++k) {
      // Padding is accepted only in the final positions counted by pad; an equals sign elsewhere
      // reaches b64_value and is refused.
      bool is_pad = last && k >= 4 - static_cast<int>(pad);
      v[k] = is_pad ? 0 : b64_value(s[i + k]);
      if (v[k] < 0) return std::nullopt;
    }
    std::uint32_t n = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (!(last && pad == 2)) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (!(last && pad >= 1)) out.push_back(static_cast<std::uint8_t>(n));
    // These bits reach no output byte, so they must be zero to leave one accepted spelling per
    // value: "TQ==" passes, "TR==" does not.
    if (last && pad == 2 && (v[1] & 15)) return std::nullopt;  // non-canonical trailing bits
    if (last && pad == 1 && (v[2] & 3)) return std::nullopt;
  }
  return out;
}

void secure_zero(void* data, std::size_t size) {
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
  // again.
  if (data && size) OPENSSL_cleanse(data, size);
}

void random_bytes(void* data, std::size_t size) {
  // size must fit in an int. Aborting keeps callers from going on with a buffer that was not
  // filled.
  if (RAND_bytes(static_cast<unsigned char*>(data), static_cast<int>(size)) != 1) std::abort();
}

std::string random_hex(std::size_t n_bytes) {
  std::vector<std::uint8_t> b(n_bytes);
  random_bytes(b.data(), b.size());
  return to_hex(b);
}

std::filesystem::path random_tmp_path(const std::filesystem::path& target) {
  auto p = target;
  // Appending to the whole path keeps the temporary file in the target's directory, and so
  // normally on the same filesystem, as rename requires. The 16 bytes become 32 digits.
  p += "." + random_hex(16) + ".tmp";
  return p;
}

int write_all(int fd, std::string_view bytes, std::size_t* written) {
  std::size_t off = 0;
  int err = 0;
  while (off < bytes.size()) {
    // write may take only part of the data, so the loop goes on from off; a call interrupted by a
    // signal is repeated.
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  // Set on failure too, so a caller can tell how much went out before the error.
  if (written) *written = off;
  return err;
}

Status write_file_atomic(const std::filesystem::path& target, const std::filesystem::path& tmp_path,
                         std::string_view data, AtomicWriteOptions options) {
  if (options.create_parent && target.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return fail(os_error_text(ec.value()));
  }
  int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, options.mode);
  if (fd < 0) return fail(os_error_text(errno));
  ::fchmod(fd, options.mode);
  if (int e = write_all(fd, data); e != 0) {
    ::close(fd);
    ::unlink(tmp_path.c_str());
    return fail(os_error_text(e));
  }
  // The data is flushed before the rename, so the target name is not given to contents still
  // waiting to be written. errno is saved at once because close can change it.
  int sync_rc = ::fsync(fd), sync_err = errno;
  // A close error counts only if fsync succeeded; otherwise the earlier error is the one reported.
  if (::close(fd) != 0 && sync_rc == 0) sync_rc = -1, sync_err = errno;
  if (sync_rc != 0) {
    int e = sync_err;
    ::unlink(tmp_path.c_str());
    return fail(os_error_text(e));
  }
  // rename replaces an existing target in one step: anyone opening it gets the old file or the
  // complete new one. Until here the target is untouched, and each failure after the open removes
  // the temporary file.
  if (::rename(tmp_path.c_str(), target.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    int e = errno;
    ::unlink(tmp_path.c_str());
    return fail(os_error_text(e));
  }
  return {};
}

}  // namespace sw
