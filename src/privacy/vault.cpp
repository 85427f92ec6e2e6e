#include "util/utf8.h"
#include "privacy/vault.h"

#include <malloc.h>
#include <openssl/evp.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <climits>
#include <cstring>

#include "util/secure.h"
#include "util/trim.h"

namespace sw {
namespace {

// One AES-256-GCM context keyed once and reused for every item of a batch (each item gets its own nonce).
class Gcm {
 public:
  Gcm() : ctx_(EVP_CIPHER_CTX_new()) {}
  ~Gcm() { EVP_CIPHER_CTX_free(ctx_); }  // also cleanses the key schedule
  Gcm(const Gcm&) = delete;
  Gcm& operator=(const Gcm&) = delete;

  bool key_for_encrypt(const VaultKey& k) {
    return ctx_ && EVP_EncryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, k.bytes.data(), nullptr) == 1;
  }
  bool key_for_decrypt(const VaultKey& k) {
    return ctx_ && EVP_DecryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, k.bytes.data(), nullptr) == 1;
  }

  // out receives ciphertext (plain.size() bytes) then the tag.
  bool seal(const std::uint8_t* nonce, std::span<const std::uint8_t> plain, std::uint8_t* out) {
    if (plain.size() > static_cast<std::size_t>(INT_MAX - 64)) return false;
    int len = 0, fin = 0;
    if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) != 1) return false;
    if (!plain.empty() && EVP_EncryptUpdate(ctx_, out, &len, plain.data(), static_cast<int>(plain.size())) != 1) return false;
    if (EVP_EncryptFinal_ex(ctx_, out + len, &fin) != 1) return false;
    if (static_cast<std::size_t>(len + fin) != plain.size()) return false;
    return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, kVaultTagLen, out + plain.size()) == 1;
  }

  // Opens ct_len bytes at buf in place under the nonce; false on any failure, authentication included
  // (the buffer then holds unauthenticated plaintext, which the caller wipes).
  bool open_in_place(const std::uint8_t* nonce, std::uint8_t* buf, std::size_t ct_len, const std::uint8_t* tag) {
    if (ct_len > static_cast<std::size_t>(INT_MAX - 64)) return false;
    int len = 0, fin = 0;
    return EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) == 1 &&
           (!ct_len || EVP_DecryptUpdate(ctx_, buf, &len, buf, static_cast<int>(ct_len)) == 1) &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, kVaultTagLen, const_cast<std::uint8_t*>(tag)) == 1 &&
           EVP_DecryptFinal_ex(ctx_, buf + len, &fin) == 1 &&  // the tag check
           static_cast<std::size_t>(len + fin) == ct_len;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// Writes the base64 of n bytes at dst, followed by a NUL.
void base64_encode_into(char* dst, const std::uint8_t* in, std::size_t n, bool allow_simd);

// Prefix + base64 of nonce ‖ ciphertext ‖ tag, encoded straight into the answer string.
std::optional<std::string> seal_with(Gcm& gcm, const std::uint8_t* nonce, std::span<const std::uint8_t> plain,
                                     std::vector<std::uint8_t>& raw) {
  raw.resize(kVaultNonceLen + plain.size() + kVaultTagLen);
  std::memcpy(raw.data(), nonce, kVaultNonceLen);
  if (!gcm.seal(nonce, plain, raw.data() + kVaultNonceLen)) return std::nullopt;
  if (raw.size() > static_cast<std::size_t>(INT_MAX / 4 * 3 - 3)) return std::nullopt;
  std::size_t b64 = (raw.size() + 2) / 3 * 4;
  std::string out;
  // Room for the terminating NUL of the encoder, which the string then drops (no zero fill first).
  out.resize_and_overwrite(kVaultPrefix.size() + b64 + 1, [&](char* p, std::size_t) {
    std::memcpy(p, kVaultPrefix.data(), kVaultPrefix.size());
    base64_encode_into(p + kVaultPrefix.size(), raw.data(), raw.size(), true);
    return kVaultPrefix.size() + b64;
  });
  return out;
}

// Fresh random 12-byte nonces for the items of a batch, drawn from the random source a block at a time:
// one call for up to 4,096 nonces instead of one per item, which cost more than sealing a 1 KiB item.
class NonceBlock {
 public:
  explicit NonceBlock(std::size_t items) : left_(items) {}
  const std::uint8_t* next() {
    if (at_ == drawn_) {
      drawn_ = std::clamp<std::size_t>(left_, 1, kBlock);
      left_ -= std::min(left_, drawn_);
      buf_.resize(drawn_ * kVaultNonceLen);
      random_bytes(buf_.data(), buf_.size());
      at_ = 0;
    }
    return buf_.data() + kVaultNonceLen * at_++;
  }

 private:
  static constexpr std::size_t kBlock = 4096;
  std::vector<std::uint8_t> buf_;
  std::size_t left_, drawn_ = 0, at_ = 0;
};



#if defined(__x86_64__)
// 32 characters at a time with AVX2: every character is checked against the alphabet by a nibble
// lookup, translated to its six bits and packed into 24 bytes. Stops before the first block holding a
// character outside the alphabet (padding included) and returns the characters consumed, so the
// scalar decoder below handles the rest and reports the error.
__attribute__((target("avx2"))) std::size_t base64_decode_blocks_avx2(const unsigned char* in, std::size_t n,
                                                                       std::uint8_t* out) {
  // A character is valid when the class bits of its low nibble and of its high nibble do not meet.
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                                          0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // What to add to a character to get its value, by high nibble ('/' moves to index 1).
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                                            -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F), slash = _mm256_set1_epi8('/');
  const __m256i pack_bytes = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10,
                                              9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i pack_lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32, out += 24) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(v, 4), nibble);
    const __m256i lo = _mm256_and_si256(v, nibble);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(lut_lo, lo), _mm256_shuffle_epi8(lut_hi, hi))) break;
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(_mm256_cmpeq_epi8(v, slash), hi));
    v = _mm256_add_epi8(v, roll);
    // Four 6-bit values per 32-bit lane become one 24-bit value, then the bytes are put in order.
    v = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
    v = _mm256_madd_epi16(v, _mm256_set1_epi32(0x00011000));
    v = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, pack_bytes), pack_lanes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(v));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(v, 1));
  }
  return i;
}

// 24 bytes become 32 characters with AVX2: each 3-byte group is spread over a 32-bit lane, its four
// 6-bit fields moved into separate bytes, and the fields translated to the alphabet by range. Reads
// 28 bytes for every 24 it encodes, so it stops while fewer than 28 remain; returns the bytes encoded.
__attribute__((target("avx2"))) std::size_t base64_encode_blocks_avx2(const std::uint8_t* in, std::size_t n, char* out) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4, 3, 5, 4, 7, 6,
                                          8, 7, 10, 9, 11, 10);
  const __m256i shift_lut = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                             '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                                             'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                             '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  std::size_t i = 0;
  for (; i + 28 <= n; i += 24, out += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
    __m256i v = _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), spread);
    const __m256i a = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
    const __m256i b = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
    const __m256i idx = _mm256_or_si256(a, b);  // one 6-bit value a byte
    // 0..25 -> 13 ('A'), 26..51 -> 0 ('a'), 52..61 -> 1..10 ('0'), 62 -> 11 ('+'), 63 -> 12 ('/').
    __m256i sel = _mm256_subs_epu8(idx, _mm256_set1_epi8(51));
    sel = _mm256_or_si256(sel, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), idx), _mm256_set1_epi8(13)));
    v = _mm256_add_epi8(_mm256_shuffle_epi8(shift_lut, sel), idx);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
  }
  return i;
}

bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// True when no byte has its top bit set (plain ASCII, which is valid UTF-8 as it stands).
__attribute__((target("avx2"))) bool all_ascii_avx2(const char* p, std::size_t n) {
  __m256i acc = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) acc = _mm256_or_si256(acc, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
  if (_mm256_movemask_epi8(acc)) return false;
  for (; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
  return true;
}
#endif

void base64_encode_into(char* dst, const std::uint8_t* in, std::size_t n, bool allow_simd) {
  std::size_t i = 0;
#if defined(__x86_64__)
  if (allow_simd && cpu_has_avx2()) i = base64_encode_blocks_avx2(in, n, dst);
#else
  (void)allow_simd;
#endif
  // The rest (a whole number of 3-byte groups was done) with padding and the terminating NUL.
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(dst + i / 3 * 4), in + i, static_cast<int>(n - i));
}

bool valid_text(std::string_view s) {
#if defined(__x86_64__)
  if (cpu_has_avx2() && all_ascii_avx2(s.data(), s.size())) return true;
#endif
  return valid_utf8(s);
}

}  // namespace

namespace {

// Strict standard base64 (the rules of util/base64.h: padded, no white space, canonical final bits),
// checked and decoded in one pass into `o`, which has room for n / 4 * 3 bytes: this is the hot path
// of opening a whole chat history. Answers the decoded length, or -1 when the text breaks a rule.
std::ptrdiff_t base64_decode_into(const unsigned char* in, std::size_t n, std::uint8_t* o, bool allow_simd) {
  static const auto table = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i)
      t[static_cast<unsigned char>("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i])] = static_cast<std::int8_t>(i);
    return t;
  }();
  if (n % 4) return -1;
  if (n == 0) return 0;
  std::uint8_t* const start = o;
  const std::size_t full = n - 4;  // the last quad may carry padding
  std::size_t i = 0;
#if defined(__x86_64__)
  if (allow_simd && cpu_has_avx2()) {
    i = base64_decode_blocks_avx2(in, full, o);
    o += i / 4 * 3;
  }
#else
  (void)allow_simd;
#endif
  for (; i < full; i += 4, o += 3) {
    int a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]], d = table[in[i + 3]];
    if ((a | b | c | d) < 0) return -1;
    std::uint32_t v = static_cast<std::uint32_t>(a) << 18 | static_cast<std::uint32_t>(b) << 12 | static_cast<std::uint32_t>(c) << 6 |
                      static_cast<std::uint32_t>(d);
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  const unsigned char* q = in + full;
  std::size_t pad = q[3] == '=' ? (q[2] == '=' ? 2 : 1) : 0;
  int a = table[q[0]], b = table[q[1]], c = pad == 2 ? 0 : table[q[2]], d = pad ? 0 : table[q[3]];
  if ((a | b | c | d) < 0) return -1;
  if ((pad == 2 && (b & 15)) || (pad == 1 && (c & 3))) return -1;  // bits beyond the data must be zero
  std::uint32_t v = static_cast<std::uint32_t>(a) << 18 | static_cast<std::uint32_t>(b) << 12 | static_cast<std::uint32_t>(c) << 6 |
                    static_cast<std::uint32_t>(d);
  o[0] = static_cast<std::uint8_t>(v >> 16);
  if (pad < 2) o[1] = static_cast<std::uint8_t>(v >> 8);
  if (pad < 1) o[2] = static_cast<std::uint8_t>(v);
  return (o - start) + 3 - static_cast<std::ptrdiff_t>(pad);
}

}  // namespace

bool vault_base64_decode(std::string_view s, std::vector<std::uint8_t>& out, bool allow_simd) {
  if (s.size() % 4) return false;
  out.resize(s.size() / 4 * 3);
  auto n = base64_decode_into(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out.data(), allow_simd);
  if (n < 0) return false;
  out.resize(static_cast<std::size_t>(n));
  return true;
}

std::string vault_base64_encode(std::span<const std::uint8_t> bytes, bool allow_simd) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX / 4 * 3 - 3)) return {};
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  base64_encode_into(out.data(), bytes.data(), bytes.size(), allow_simd);
  out.pop_back();
  return out;
}

namespace {

// The envelope's base64 is decoded straight into the answer string and opened there: the nonce is
// its first 16 characters (12 bytes, never padded), ciphertext ‖ tag the rest; the string then drops
// the tag.
std::optional<std::string> open_with(Gcm& gcm, std::string_view envelope) {
  if (!vault_is_sealed(envelope)) return std::nullopt;
  const std::string_view b64 = trim_white_space(envelope.substr(kVaultPrefix.size()));
  constexpr std::size_t kNonceChars = kVaultNonceLen / 3 * 4;
  if (b64.size() < kNonceChars || b64.size() % 4) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(b64.data());
  std::uint8_t nonce[kVaultNonceLen];
  if (base64_decode_into(in, kNonceChars, nonce, true) != static_cast<std::ptrdiff_t>(kVaultNonceLen)) return std::nullopt;
  const std::size_t rest = b64.size() - kNonceChars, room = rest / 4 * 3;
  if (room < kVaultTagLen) return std::nullopt;
  std::string out;
  bool ok = false;
  out.resize_and_overwrite(room, [&](char* p, std::size_t) {
    auto* o = reinterpret_cast<std::uint8_t*>(p);
    const std::ptrdiff_t got = base64_decode_into(in + kNonceChars, rest, o, true);
    if (got < static_cast<std::ptrdiff_t>(kVaultTagLen)) return std::size_t{0};
    const std::size_t ct_len = static_cast<std::size_t>(got) - kVaultTagLen;
    ok = gcm.open_in_place(nonce, o, ct_len, o + ct_len);
    return ct_len;
  });
  if (!ok || !valid_text(out)) {
    secure_zero(out);
    return std::nullopt;
  }
  return out;
}

// Reads the key without creating one; the cache lock is held by the caller.
Result<VaultKey> read_key_locked(PrivacyState& privacy, bool create) {
  if (privacy.vault_key_cache) return *privacy.vault_key_cache;
  if (!privacy.keychain) return fail(kVaultKeychainUnavailable);
  auto got = privacy.keychain->keychain_get(kVaultKeyItem);
  if (got) {
    VaultKey key;
    bool ok = got->size() == key.bytes.size();
    if (ok) std::copy(got->begin(), got->end(), key.bytes.begin());
    secure_zero(*got);
    if (!ok) return fail(kVaultKeyInvalidLength);
    privacy.vault_key_cache = key;
    return key;
  }
  if (got.error() == KeychainError::Unavailable)
    return fail(privacy.keychain->keychain_service_answers() ? kVaultKeychainUnavailable : kVaultNoKeyringService);
  if (!create) return fail(kVaultKeyNotFound);
  std::vector<std::uint8_t> fresh(32);
  random_bytes(fresh.data(), fresh.size());
  if (!privacy.keychain->keychain_set(kVaultKeyItem, fresh)) {
    secure_zero(fresh);
    return fail(kVaultKeyNotStored);
  }
  VaultKey key;
  std::copy(fresh.begin(), fresh.end(), key.bytes.begin());
  secure_zero(fresh);
  privacy.vault_key_cache = key;
  return key;
}

}  // namespace

bool vault_is_sealed(std::string_view text) { return text.starts_with(kVaultPrefix); }

void vault_tune_heap() {
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
}

Result<VaultKey> vault_key(PrivacyState& privacy) {
  std::lock_guard l(privacy.vault_key_mu);
  return read_key_locked(privacy, true);
}

std::optional<std::string> vault_seal(const VaultKey& key, std::span<const std::uint8_t, kVaultNonceLen> nonce,
                                      std::span<const std::uint8_t> plain) {
  Gcm gcm;
  std::vector<std::uint8_t> raw;
  if (!gcm.key_for_encrypt(key)) return std::nullopt;
  return seal_with(gcm, nonce.data(), plain, raw);
}

std::optional<std::string> vault_open(const VaultKey& key, std::string_view envelope) {
  Gcm gcm;
  if (!gcm.key_for_decrypt(key)) return std::nullopt;
  return open_with(gcm, envelope);
}

Result<std::string> vault_encrypt_item(PrivacyState& privacy, std::string_view text) {
  auto batch = vault_encrypt_batch(privacy, {std::string(text)});
  if (!batch) return fail(std::move(batch.error()));
  return std::move(batch->front());
}

Result<std::vector<std::string>> vault_encrypt_batch(PrivacyState& privacy, const std::vector<std::string>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  Gcm gcm;
  std::optional<VaultKey> keyed;  // the key the context holds
  std::vector<std::uint8_t> raw;
  NonceBlock nonces(items.size());
  for (const auto& text : items) {
    // The key is fetched for every item (a cheap cache read), so a key replaced mid-batch is honoured.
    auto key = vault_key(privacy);
    if (!key) return fail(std::move(key.error()));
    if (!keyed || keyed->bytes != key->bytes) {
      if (!gcm.key_for_encrypt(*key)) return fail(kVaultEncryptFailed);
      keyed = *key;
    }
    auto sealed = seal_with(gcm, nonces.next(), {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, raw);
    if (!sealed) return fail(kVaultEncryptFailed);
    out.push_back(std::move(*sealed));
  }
  secure_zero(raw);
  return out;
}

Result<std::vector<std::string>> vault_decrypt_batch(PrivacyState& privacy, const std::vector<std::string>& items) {
  if (std::none_of(items.begin(), items.end(), [](const std::string& s) { return vault_is_sealed(s); })) return items;
  Result<VaultKey> key = [&] {
    std::lock_guard l(privacy.vault_key_mu);
    return read_key_locked(privacy, false);
  }();
  if (!key) return fail(std::move(key.error()));
  Gcm gcm;
  if (!gcm.key_for_decrypt(*key)) {
    // A context that cannot be keyed opens nothing: every sealed item shows the placeholder.
    std::vector<std::string> out;
    for (const auto& s : items) out.push_back(vault_is_sealed(s) ? std::string(kVaultPlaceholder) : s);
    return out;
  }
  std::vector<std::string> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string& s = items[i];
    // The next envelope is most likely cold; start fetching (its first 4 KiB) while this one is opened.
    if (i + 1 < items.size()) {
      const std::string& next = items[i + 1];
      for (std::size_t at = 0; at < std::min<std::size_t>(next.size(), 4096); at += 64) __builtin_prefetch(next.data() + at);
    }
    if (!vault_is_sealed(s)) {
      out.push_back(s);
      continue;
    }
    auto opened = open_with(gcm, s);
    out.push_back(opened ? std::move(*opened) : std::string(kVaultPlaceholder));
  }
  return out;
}

}  // namespace sw
