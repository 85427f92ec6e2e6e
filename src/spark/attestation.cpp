/*
 * Reads an appliance's signed attestation from JSON, rebuilds the byte string that its signature
 * covers, and decides whether to accept it. Reading and checking are separate: a record that
 * parses has only had its fields typed, and its claims count for nothing until
 * check_attestation_at returns success. That check runs from plain comparisons to the key and then
 * the signature, and stops at the first failure with a message for the caller. The curve test on
 * the key is done here with OpenSSL big numbers, ahead of OpenSSL's own signature check.
 */
#include "spark/attestation.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <chrono>
#include <memory>

#include "privacy/network_guard.h"
#include "spark/identity.h"
#include "spark/protocol.h"
#include "spark/records.h"
#include "spark/text.h"
#include "util/trim.h"

namespace sw {

using spark::FieldSpec;

Result<SignedSparkAttestation> read_signed_attestation(const cjson::Node& node) {
  auto outer = spark::record_fields(node, "SignedSparkAttestation", {{"payload"}, {"signatureB64"}});
  if (!outer) return fail(std::move(outer.error()));
  auto f = spark::record_fields(*(*outer)[0], "SparkAttestationPayload",
                                {{"protocolVersion"}, {"runnerVersion"}, {"applianceName"}, {"nodeCount"}, {"modelId"},
                                 {"modelName"}, {"modelSha256"}, {"sha256Verified"}, {"zeroRetention"},
                                 {"upstreamLocalOnly"}, {"runnerEd25519PubB64"}, {"runnerX25519PubB64"}, {"fingerprint"},
                                 {"issuedAtEpochSecs"}, {"challengeNonce", false}});
  if (!f) return fail(std::move(f.error()));
  const auto& v = *f;
  SignedSparkAttestation a;
  auto& p = a.payload;
// The index is the position of the name in the list above, counted from 0, so fingerprint is 12. A
// name inserted in that list shifts every later index. The first field that fails to convert ends
// the whole read with its error.
#define READ(target, fn, i)                          \
  {                                                  \
    auto r = spark::fn(v[i]);                        \
    if (!r) return fail(std::move(r.error()));       \
    target = std::move(*r);                          \
  }
  READ(p.protocol_version, u32_of, 0)
  READ(p.runner_version, text_of, 1)
  READ(p.appliance_name, text_of, 2)
  READ(p.node_count, u32_of, 3)
  READ(p.model_id, text_of, 4)
  READ(p.model_name, text_of, 5)
  READ(p.model_sha256, text_of, 6)
  READ(p.sha256_verified, bool_of, 7)
  READ(p.zero_retention, bool_of, 8)
  READ(p.upstream_local_only, bool_of, 9)
  READ(p.runner_ed25519_pub_b64, text_of, 10)
  READ(p.runner_x25519_pub_b64, text_of, 11)
  READ(p.fingerprint, text_of, 12)
  READ(p.issued_at_epoch_secs, u64_of, 13)
  READ(p.challenge_nonce, optional_text_of, 14)
#undef READ
  // The signature is the outer record's second field.
  auto sig = spark::text_of((*outer)[1]);
  if (!sig) return fail(std::move(sig.error()));
  a.signature_b64 = std::move(*sig);
  return a;
}

Result<SignedSparkAttestation> parse_signed_attestation(std::string_view text) {
  auto node = cjson::parse(text);
  if (!node) return fail(std::move(node.error()));
  return read_signed_attestation(**node);
}

// Field order, integer widths and the one-byte booleans must equal what the appliance signed. Any
// change here makes ed25519_verify fail for attestations that are otherwise good.
std::vector<std::uint8_t> attestation_message(const SparkAttestationPayload& p) {
  std::vector<std::uint8_t> m;
  m.reserve(512);
  spark::put_label(m, spark::kAttestationLabel);
  spark::put_u32(m, p.protocol_version);
  spark::put_text(m, p.runner_version);
  spark::put_text(m, p.appliance_name);
  spark::put_u32(m, p.node_count);
  spark::put_text(m, p.model_id);
  spark::put_text(m, p.model_name);
  spark::put_text(m, p.model_sha256);
  m.push_back(p.sha256_verified ? 1 : 0);
  m.push_back(p.zero_retention ? 1 : 0);
  m.push_back(p.upstream_local_only ? 1 : 0);
  spark::put_text(m, p.runner_ed25519_pub_b64);
  spark::put_text(m, p.runner_x25519_pub_b64);
  spark::put_text(m, p.fingerprint);
  spark::put_u64(m, p.issued_at_epoch_secs);
  // An absent nonce and an empty one give the same bytes here. check_attestation_at tells them
  // apart by refusing an absent one.
  spark::put_text(m, p.challenge_nonce ? std::string_view(*p.challenge_nonce) : std::string_view());
  return m;
}

// Ed25519 hashes its input itself, so check_attestation_at passes the full message to
// ed25519_verify and not this digest.
std::array<std::uint8_t, 32> attestation_digest(const SparkAttestationPayload& p) {
  auto m = attestation_message(p);
  std::array<std::uint8_t, 32> d{};
  SHA256(m.data(), m.size(), d.data());
  return d;
}

namespace {
using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
BnPtr bn() { return BnPtr(BN_new(), BN_free); }
}  // namespace

// Reads exactly 32 bytes from `key`, so the caller must have checked the length. A failed
// allocation also gives false, so it counts as an invalid key.
bool ed25519_point_valid(const std::uint8_t* key) {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  auto p = bn(), d = bn(), y = bn(), u = bn(), v = bn(), t = bn(), x = bn(), e = bn(), one = bn(), chk = bn(), neg = bn();
  if (!ctx || !p || !d || !y || !u || !v || !t || !x || !e || !one || !chk || !neg) return false;
  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_one(one.get());
  BN_set_word(t.get(), 121666);
  // t becomes the inverse of 121666, which turns the division into a multiplication; the last
  // step, p minus the product, supplies the minus sign.
  BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get());
  BN_set_word(d.get(), 121665);
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());
  // y from the little-endian bytes without the sign bit; it must be below p.
  std::uint8_t le[32];
  std::copy(key, key + 32, le);
  // The top bit of the last byte holds the sign of x, not part of y, so it is saved and then
  // cleared before the number is read.
  int sign = le[31] >> 7;
  le[31] &= 0x7F;
  BN_lebin2bn(le, 32, y.get());
  // After masking, y can be as large as 2^255 - 1, which leaves 19 values from p upwards. They
  // would be second encodings of small numbers: p itself would stand for 0.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  // u = y^2 - 1, v = d y^2 + 1; x^2 = u / v must have a root.
  BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  if (BN_is_zero(v.get())) return false;
  BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get());
  BN_mod_mul(t.get(), u.get(), t.get(), p.get(), ctx.get());  // t = x^2
  // x = 0 has no distinct negative, so only a sign bit of 0 is a proper encoding. This happens for
  // y = 1, where u = 1 - 1 = 0.
  if (BN_is_zero(t.get())) return sign == 0;
  // Euler's criterion: t^((p-1)/2) == 1 when t is a square.
  BN_copy(e.get(), p.get());
  // p is odd, so p - 1 is even and the one-bit shift halves it exactly. A non-square t gives p - 1
  // instead of 1.
  BN_sub_word(e.get(), 1);
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(chk.get(), t.get(), e.get(), p.get(), ctx.get());
  return BN_is_one(chk.get());
}

bool ed25519_verify(const std::uint8_t* key, const std::uint8_t* sig, const std::vector<std::uint8_t>& message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pk(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, 32),
                                                         EVP_PKEY_free);
  if (!pk) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 signs the message in one shot. The comparisons with 1
  // matter, since OpenSSL may report errors with negative values, which would read as true.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pk.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, message.data(), message.size()) == 1;
}

Status check_attestation(const SignedSparkAttestation& a, std::optional<std::string_view> pinned_key,
                         std::string_view expected_challenge) {
  return check_attestation_at(a, pinned_key, expected_challenge, epoch_secs(std::chrono::system_clock::now()));
}

Status check_attestation_at(const SignedSparkAttestation& a, std::optional<std::string_view> pinned_key,
                            std::string_view expected_challenge, std::uint64_t now) {
  const auto& p = a.payload;
  if (p.protocol_version != spark::kProtocolVersion)
    return fail("Spark appliance protocol version " + std::to_string(p.protocol_version) + " is incompatible (expected v" +
                std::to_string(spark::kProtocolVersion) + "). Update quillet-spark-runner.");
  // The values are unsigned, so the smaller is taken from the larger: now = 1000 and issued = 1050
  // give 50 instead of wrapping. A difference of 120 passes and 121 fails.
  std::uint64_t diff = now > p.issued_at_epoch_secs ? now - p.issued_at_epoch_secs : p.issued_at_epoch_secs - now;
  if (diff > 120) return fail("Spark appliance attestation timestamp is stale or outside allowed \u00b1120s clock window.");
  if (!p.challenge_nonce || *p.challenge_nonce != expected_challenge)
    return fail("Spark appliance attestation challenge nonce mismatch (possible replay).");
  auto key_text = trim_white_space(p.runner_ed25519_pub_b64);
  // Without a pinned key this comparison is skipped, and the later steps show only that the record
  // agrees with the key it carries itself.
  if (pinned_key && trim_white_space(*pinned_key) != key_text)
    return fail("Spark appliance Ed25519 identity key mismatch! Possible MITM or reinstalled runner.");
  auto key = spark::decode_b64(key_text);
  if (!key) return fail("Invalid Spark Ed25519 public key encoding.");
  // This must come before the 32-byte span and the raw pointers below, which take the length for
  // granted.
  if (key->size() != 32) return fail("Invalid Spark Ed25519 public key length.");
  if (key_fingerprint(std::span<const std::uint8_t, 32>(key->data(), 32)) != trim_white_space(p.fingerprint))
    return fail("Spark appliance fingerprint does not match its Ed25519 public key.");
  auto sig = spark::decode_b64(a.signature_b64);
  if (!sig) return fail("Invalid Spark attestation signature encoding.");
  if (sig->size() != 64) return fail("Invalid Spark attestation signature length.");
  if (!ed25519_point_valid(key->data())) return fail("Invalid Spark Ed25519 public key.");
  if (!ed25519_verify(key->data(), sig->data(), attestation_message(p)))
    return fail("Spark appliance Ed25519 attestation signature verification FAILED.");
  return {};
}

}  // namespace sw
