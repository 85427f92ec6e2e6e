/*
 * Builds the sealed chat request and opens the chunks of the answer. For a request, x25519_agree
 * makes a one-time key pair and a shared secret, derive_session_keys turns that into separate
 * secrets for each direction, encrypt_payload seals the JSON, and envelope_digest yields the value
 * to sign before encrypted_request_body writes everything out. The same keys, timestamp and nonce
 * must be given to each of these steps, or the parts will not match. Answers need only the session
 * keys and the chunk's number, which open_stream_chunk works into both nonce and authenticated
 * data.
 */
#include "spark/envelope.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cmath>
#include <memory>

#include "spark/protocol.h"
#include "spark/text.h"
#include "util/base64.h"
#include "util/json.h"

namespace sw {

// The IV is a plain std::array, whose own destruction would leave its bytes in memory.
SessionKeys::~SessionKeys() { secure_zero(s2c_iv.data(), s2c_iv.size()); }

namespace {

// Overwrites every string of a JSON tree.
void wipe_strings(Json& j) {
  if (j.is_string()) secure_zero(j.get_ref<std::string&>());
  else if (j.is_structured())
    for (auto& v : j) wipe_strings(v);
}

// An output that only counts what the serializer writes.
struct ByteCount : nlohmann::detail::output_adapter_protocol<char> {
  std::size_t& count;
  explicit ByteCount(std::size_t& c) : count(c) {}
  void write_character(char) override { ++count; }
  void write_characters(const char*, std::size_t n) override { count += n; }
};

}  // namespace

Result<std::string> build_spark_chat_payload(const std::string& system_prompt,
                                             const std::vector<std::pair<std::string, std::string>>& messages,
                                             const std::vector<std::pair<std::string, std::string>>& images, float temperature,
                                             std::uint32_t max_tokens, ThinkingLevel level) {
  // Images are attached to the last user message only. If there is none, this stays empty, equals
  // no index in the loop below, and no images are put into the payload.
  std::optional<std::size_t> last_user;
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (messages[i].first == "user") last_user = i;
  // Each text is copied into the tree once. An object's members sit in a vector whose elements (with
  // their const keys) are copied, not moved, when it grows: every object gets its room first.
  auto object = [](std::size_t members) {
    Json o = Json::object();
    o.get_ref<Json::object_t&>().reserve(members);
    return o;
  };
  // Members are written in the order they are set, and the calls here set them alphabetically, as
  // the payload below also does.
  auto entry = [&object](const char* key, Json value, const char* key2, std::string value2) {
    Json o = object(2);
    o[key] = std::move(value);
    o[key2] = std::move(value2);
    return o;
  };
  Json list = Json::array();
  list.push_back(entry("content", Json(system_prompt), "role", "system"));
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& [role, content] = messages[i];
    if (!images.empty() && last_user == i) {
      Json parts = Json::array();
      for (const auto& [mime, data] : images) {
        // Built in one buffer of its final size: a growing string would free copies of the image.
        std::string url;
        // "data:" is 5 characters and ";base64," is 8. The type "image/png" with 1000 characters
        // of data gives 5 + 9 + 8 + 1000 = 1022. The data is appended unchanged, so it must
        // already be base64.
        url.reserve(5 + mime.size() + 8 + data.size());
        url.append("data:").append(mime).append(";base64,").append(data);
        Json image = object(1);
        image["url"] = std::move(url);
        parts.push_back(entry("image_url", std::move(image), "type", "image_url"));
      }
      parts.push_back(entry("text", Json(content), "type", "text"));
      list.push_back(entry("content", std::move(parts), "role", role));
    } else {
      list.push_back(entry("content", Json(content), "role", role));
    }
  }
  Json payload = object(4);
  payload["maxTokens"] = max_tokens;
  payload["messages"] = std::move(list);
  double t = static_cast<double>(temperature);
  // JSON has no NaN or infinity, so those become null. Widening a float shows its real value: 0.7f
  // is written as about 0.699999988.
  payload["temperature"] = std::isfinite(t) ? Json(t) : Json(nullptr);
  // The enum value is the index, so the names table must keep the order of the enumerators.
  payload["thinkingLevel"] = std::string(JsonEnumNames<ThinkingLevel>::names[static_cast<std::size_t>(level)]);
  std::string out;
  try {
    // Written into a buffer of its final size (measured by a first pass), so that no copy of the
    // text is left behind in memory freed as the buffer grows.
    std::size_t bytes = 0;
    // Both passes need the same arguments, or the reserved size would be wrong. A string that is
    // not valid UTF-8 throws already in this pass, before any text reaches `out`.
    nlohmann::detail::serializer<Json>(std::make_shared<ByteCount>(bytes), ' ').dump(payload, false, false, 0);
    out.reserve(bytes);
    nlohmann::detail::serializer<Json>(nlohmann::detail::output_adapter<char, std::string>(out), ' ').dump(payload, false, false, 0);
  } catch (const std::exception& e) {
    wipe_strings(payload);
    secure_zero(out);
    return fail("Failed serializing encrypted Spark payload: " + std::string(e.what()));
  }
  // The tree held copies of the hidden prompt, the conversation and the images: every string in it
  // is overwritten before release.
  wipe_strings(payload);
  return out;
}

namespace {

// `out` must have room for 32 bytes, the full SHA-256 output.
void hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> msg, std::uint8_t* out) {
  unsigned int len = 32;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out, &len);
}

// HKDF-Expand for at most one block (32 bytes).
void expand(const Secret32& prk, std::string_view info, std::uint8_t* out, std::size_t n) {
  std::vector<std::uint8_t> msg(info.begin(), info.end());
  msg.push_back(1);
  Secret32 t;
  hmac_sha256(prk.bytes, msg, t.bytes.data());
  std::copy(t.bytes.begin(), t.bytes.begin() + static_cast<long>(n), out);
}

// Shared by envelope_aad and envelope_digest, so both cover the same protocol version and keys in
// the same order.
void put_keys(std::vector<std::uint8_t>& m, const EnvelopeKeys& k) {
  spark::put_u32(m, spark::kProtocolVersion);
  spark::put_bytes(m, k.desktop_ed);
  spark::put_bytes(m, k.runner_ed);
  spark::put_bytes(m, k.eph_pub);
  spark::put_bytes(m, k.runner_x);
}

}  // namespace

// HKDF with SHA-256: the four public keys form the salt and the shared secret is the input, so a
// change in any key changes every output. The salt has its own key order, different from put_keys,
// and both ends must use it.
SessionKeys derive_session_keys(const Secret32& shared, const EnvelopeKeys& k) {
  std::vector<std::uint8_t> salt;
  spark::put_bytes(salt, k.eph_pub);
  spark::put_bytes(salt, k.runner_x);
  spark::put_bytes(salt, k.desktop_ed);
  spark::put_bytes(salt, k.runner_ed);
  Secret32 prk;
  hmac_sha256(salt, shared.bytes, prk.bytes.data());  // HMAC hashes the 128-byte key itself
  SessionKeys keys;
  // One label for each output keeps the two directions and the IV apart although they come from
  // the same prk.
  expand(prk, spark::kC2sKeyLabel, keys.c2s_key.bytes.data(), 32);
  expand(prk, spark::kS2cKeyLabel, keys.s2c_key.bytes.data(), 32);
  expand(prk, spark::kS2cIvLabel, keys.s2c_iv.data(), 12);
  return keys;
}

// These bytes are authenticated but not encrypted. The receiver must rebuild them exactly, or the
// tag check fails.
std::vector<std::uint8_t> envelope_aad(const EnvelopeKeys& keys, std::uint64_t timestamp) {
  std::vector<std::uint8_t> m;
  spark::put_label(m, spark::kRequestAadLabel);
  put_keys(m, keys);
  spark::put_u64(m, timestamp);
  return m;
}

// Returns the ciphertext with the 16-byte tag appended, the same layout that open_stream_chunk
// expects for answers.
Result<std::vector<std::uint8_t>> encrypt_payload(const Secret32& key, const std::array<std::uint8_t, 12>& nonce,
                                                  const std::string& payload, const std::vector<std::uint8_t>& aad) {
  constexpr const char* kEncryptFailed = "Failed to encrypt Spark chat envelope.";
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce.data()) != 1)
    return fail("Failed to init c2s AES-256-GCM.");
  int len = 0;
  // A null output pointer tells OpenSSL that this is additional data. GCM needs all of it before
  // the first payload byte.
  if (EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) return fail(kEncryptFailed);
  // GCM does not pad, so the ciphertext is as long as the payload and the tag starts at
  // payload.size().
  std::vector<std::uint8_t> out(payload.size() + 16);
  if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, reinterpret_cast<const std::uint8_t*>(payload.data()),
                        static_cast<int>(payload.size())) != 1)
    return fail(kEncryptFailed);
  int fin = 0;
  // Writes no further bytes in GCM but completes the tag, so it must come before the tag is read.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1) return fail(kEncryptFailed);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + payload.size()) != 1) return fail(kEncryptFailed);
  return out;
}

// Only sets up a context and decrypts nothing. The chat code calls it when the response head
// arrives, so a setup failure is not mistaken for a tampered frame.
bool gcm_available(const Secret32& key, const std::array<std::uint8_t, 12>& iv) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  return ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), iv.data()) == 1;
}

// The ciphertext enters as its own SHA-256 hash, so the outer input stays short however large the
// images are. The leading label differs from the one for the authenticated data, which keeps the
// two uses apart.
std::array<std::uint8_t, 32> envelope_digest(const EnvelopeKeys& keys, std::uint64_t timestamp,
                                             const std::array<std::uint8_t, 12>& nonce, const std::vector<std::uint8_t>& ct) {
  std::vector<std::uint8_t> m;
  spark::put_label(m, spark::kEnvelopeDigestLabel);
  put_keys(m, keys);
  spark::put_u64(m, timestamp);
  spark::put_bytes(m, nonce);
  std::array<std::uint8_t, 32> ct_hash{};
  SHA256(ct.data(), ct.size(), ct_hash.data());
  spark::put_bytes(m, ct_hash);
  std::array<std::uint8_t, 32> d{};
  SHA256(m.data(), m.size(), d.data());
  return d;
}

// The runner's two keys are covered by the digest and the authenticated data but not sent, so the
// receiver has to supply its own. The other values must be the very ones that were encrypted and
// signed.
std::string encrypted_request_body(const EnvelopeKeys& keys, std::uint64_t timestamp, const std::array<std::uint8_t, 12>& nonce,
                                   const std::vector<std::uint8_t>& ct, const std::array<std::uint8_t, 64>& signature) {
  Json j;
  j["protocolVersion"] = spark::kProtocolVersion;
  j["clientEd25519PubB64"] = base64_encode(keys.desktop_ed);
  j["clientEphemeralX25519B64"] = base64_encode(keys.eph_pub);
  j["timestampEpochSecs"] = timestamp;
  j["nonceB64"] = base64_encode(nonce);
  j["ciphertextB64"] = base64_encode(ct);
  j["signatureB64"] = base64_encode(signature);
  return j.dump();
}

// Returns nullopt when the keys or the context cannot be set up, and an all-zero shared secret
// when the derivation itself is refused. Callers must test for both.
std::optional<Ephemeral> x25519_agree(const KeyBytes& runner_x) {
  Ephemeral e;
  random_bytes(e.secret.bytes.data(), 32);
  using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  Pkey mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, e.secret.bytes.data(), 32), EVP_PKEY_free);
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, runner_x.data(), 32), EVP_PKEY_free);
  if (!mine || !peer) return std::nullopt;
  std::size_t len = 32;
  if (EVP_PKEY_get_raw_public_key(mine.get(), e.pub.data(), &len) != 1) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(mine.get(), nullptr), EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) return std::nullopt;
  // The length is both input and output, so it is set again after the earlier call wrote to it.
  len = 32;
  // OpenSSL refuses an all-zero result itself; it reads as the non-contributory case.
  if (EVP_PKEY_derive(ctx.get(), e.shared.bytes.data(), &len) != 1 || len != 32) e.shared.bytes.fill(0);
  return e;
}

// ORs every byte without leaving early, so the running time does not depend on where a non-zero
// byte is.
bool all_zero(const Secret32& s) {
  std::uint8_t acc = 0;
  for (auto b : s.bytes) acc |= b;
  return acc == 0;
}

// XORs the number, high byte first, into bytes 4 to 11 and leaves the first four alone. Number 1
// changes only byte 11 and 256 only byte 10. Different numbers thus give different nonces, which
// GCM requires under one key.
std::array<std::uint8_t, 12> answer_nonce(const std::array<std::uint8_t, 12>& iv, std::uint64_t seq) {
  auto n = iv;
  for (int i = 0; i < 8; ++i) n[static_cast<std::size_t>(4 + i)] ^= static_cast<std::uint8_t>(seq >> (56 - 8 * i));
  return n;
}

std::vector<std::uint8_t> answer_aad(std::uint64_t seq) {
  std::vector<std::uint8_t> m;
  spark::put_label(m, spark::kAnswerAadLabel);
  spark::put_u32(m, spark::kProtocolVersion);
  spark::put_u64(m, seq);
  return m;
}

// Returns nullopt for input shorter than a tag, for a setup failure and for a failed tag check
// alike. Input of exactly 16 bytes can open to an empty string.
std::optional<std::string> open_stream_chunk(const SessionKeys& keys, std::uint64_t seq, const std::vector<std::uint8_t>& ct) {
  if (ct.size() < 16) return std::nullopt;
  auto nonce = answer_nonce(keys.s2c_iv, seq);
  auto aad = answer_aad(seq);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, keys.s2c_key.bytes.data(), nonce.data()) != 1)
    return std::nullopt;
  int len = 0;
  if (EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) return std::nullopt;
  std::string out(ct.size() - 16, '\0');
  // Writes plain text before the tag has been checked. It must not leave this function until the
  // final step succeeds, and the failure paths wipe it.
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<std::uint8_t*>(out.data()), &len, ct.data(), static_cast<int>(out.size())) != 1) {
    secure_zero(out);
    return std::nullopt;
  }
  std::array<std::uint8_t, 16> tag{};
  std::copy(ct.end() - 16, ct.end(), tag.begin());
  int fin = 0;
  // The expected tag has to be set before the final call, because that call does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<std::uint8_t*>(out.data()) + len, &fin) != 1) {
    secure_zero(out);
    return std::nullopt;
  }
  return out;
}

}  // namespace sw
