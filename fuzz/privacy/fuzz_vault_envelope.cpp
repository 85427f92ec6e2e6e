// The vault envelope under a fixed key. Two properties, chosen by the first byte:
//  - opening arbitrary text never crashes and only succeeds for a prefixed, well-formed envelope;
//  - sealing the remaining bytes and opening the result gives them back (when they are UTF-8) and
//    any single flipped byte in the envelope's payload makes opening fail.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "privacy/vault.h"
#include "util/base64.h"

namespace {

sw::VaultKey fixed_key() {
  sw::VaultKey k;
  for (std::size_t i = 0; i < k.bytes.size(); ++i) k.bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}

bool utf8_ok(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t j = 1; j < n; ++j) {
      auto d = static_cast<unsigned char>(s[i + j]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const sw::VaultKey key = fixed_key();
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) == 0) {
    auto opened = sw::vault_open(key, rest);
    if (opened && !sw::vault_is_sealed(rest)) __builtin_trap();
    return 0;
  }
  std::array<std::uint8_t, sw::kVaultNonceLen> nonce{};
  for (std::size_t i = 0; i < nonce.size() && i < rest.size(); ++i) nonce[i] = static_cast<std::uint8_t>(rest[i] ^ 0x5A);
  std::span<const std::uint8_t> plain(data + 1, size - 1);
  auto sealed = sw::vault_seal(key, nonce, plain);
  if (!sealed) __builtin_trap();
  if (!sw::vault_is_sealed(*sealed)) __builtin_trap();
  auto opened = sw::vault_open(key, *sealed);
  if (utf8_ok(rest)) {
    if (!opened || *opened != rest) __builtin_trap();
  } else if (opened) {
    __builtin_trap();
  }
  // Flip one bit of the sealed bytes (nonce, ciphertext or tag): authentication must refuse it.
  auto raw = sw::base64_decode(std::string_view(*sealed).substr(sw::kVaultPrefix.size()));
  if (!raw || raw->size() != sw::kVaultNonceLen + plain.size() + sw::kVaultTagLen) __builtin_trap();
  (*raw)[rest.size() % raw->size()] ^= 0x01;
  std::string tampered = std::string(sw::kVaultPrefix) + sw::base64_encode(*raw);
  if (sw::vault_open(key, tampered)) __builtin_trap();
  return 0;
}
