// The attestation check: its order of refusals, each sentence, and the reading rules of the records.
#include <gtest/gtest.h>

#include <functional>

#include "spark/attestation.h"
#include "spark/identity.h"
#include "spark/pairing.h"
#include "util/base64.h"

namespace sw {
namespace {

// Passed to the check as the present time and also signed into the record, so an unedited record
// has no clock skew and the window can be tested to the second.
constexpr std::uint64_t kNow = 1'800'000'000;
constexpr const char* kNonce = "00112233445566778899aabbccddeeff";

// The seed is 32 bytes of one value, so an identity is the same on every run and different fills
// give different appliances. A test that edits a record from make() must call sign() again if the
// record is to stay valid.
struct Signer {
  DesktopIdentity id;
  Signer(std::uint8_t fill) {
    Secret32 seed;
    seed.bytes.fill(fill);
    id = *identity_from_seed(seed);
  }
  SignedSparkAttestation make() const {
    SignedSparkAttestation a;
    auto& p = a.payload;
    p.protocol_version = 2;
    p.runner_version = "2.0";
    p.appliance_name = "Lab";
    p.node_count = 1;
    p.model_id = "m";
    p.model_name = "M";
    p.model_sha256 = "ab";
    p.sha256_verified = true;
    p.zero_retention = true;
    p.upstream_local_only = true;
    p.runner_ed25519_pub_b64 = base64_encode(id.public_key);
    p.runner_x25519_pub_b64 = base64_encode(id.public_key);
    p.fingerprint = key_fingerprint(id.public_key);
    p.issued_at_epoch_secs = kNow;
    p.challenge_nonce = kNonce;
    sign(a);
    return a;
  }
  void sign(SignedSparkAttestation& a) const { a.signature_b64 = base64_encode(*identity_sign(id, attestation_message(a.payload))); }
};

TEST(Attestation, RefusalsInTheirOrder) {
  Signer s(7);
  auto pinned = base64_encode(s.id.public_key);
  Signer other(9);
  using Edit = std::function<void(SignedSparkAttestation&)>;
  // The first row has a wrong version, time and nonce and gets the version sentence; the second,
  // one second past the window and without a nonce, gets the clock sentence. No row is signed
  // again, so payload edits also spoil the signature, and the key and fingerprint sentences show
  // that those checks run before the verification. A 64-byte signature ends in "==" as base64, so
  // dropping two characters removes just the padding, which the decoder insists on.
  const std::pair<Edit, const char*> cases[] = {
      {[](auto& a) { a.payload.protocol_version = 1; a.payload.issued_at_epoch_secs = 0; a.payload.challenge_nonce.reset(); },
       "Spark appliance protocol version 1 is incompatible (expected v2). Update quillet-spark-runner."},
      {[](auto& a) { a.payload.issued_at_epoch_secs = kNow - 121; a.payload.challenge_nonce.reset(); },
       "Spark appliance attestation timestamp is stale or outside allowed \u00b1120s clock window."},
      {[](auto& a) { a.payload.issued_at_epoch_secs = kNow + 121; },
       "Spark appliance attestation timestamp is stale or outside allowed \u00b1120s clock window."},
      {[](auto& a) { a.payload.challenge_nonce.reset(); }, "Spark appliance attestation challenge nonce mismatch (possible replay)."},
      {[](auto& a) { a.payload.challenge_nonce = "00112233445566778899AABBCCDDEEFF"; },
       "Spark appliance attestation challenge nonce mismatch (possible replay)."},
      {[&](auto& a) { a.payload.runner_ed25519_pub_b64 = base64_encode(other.id.public_key); },
       "Spark appliance Ed25519 identity key mismatch! Possible MITM or reinstalled runner."},
      {[&](auto& a) { a.payload.fingerprint = std::string(a.payload.fingerprint); for (auto& c : a.payload.fingerprint) c = static_cast<char>(std::tolower(c)); },
       "Spark appliance fingerprint does not match its Ed25519 public key."},
      {[](auto& a) { a.signature_b64.pop_back(); a.signature_b64.pop_back(); },
       "Invalid Spark attestation signature encoding."},
      {[](auto& a) { a.signature_b64 = base64_encode(std::vector<std::uint8_t>(63, 1)); }, "Invalid Spark attestation signature length."},
      {[](auto& a) { a.signature_b64 = base64_encode(std::vector<std::uint8_t>(65, 1)); }, "Invalid Spark attestation signature length."},
      {[](auto& a) { a.payload.zero_retention = false; }, "Spark appliance Ed25519 attestation signature verification FAILED."},
      {[](auto& a) { a.payload.model_name += " "; }, "Spark appliance Ed25519 attestation signature verification FAILED."},
  };
  for (const auto& [edit, message] : cases) {
    auto a = s.make();
    edit(a);
    auto r = check_attestation_at(a, pinned, kNonce, kNow);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error(), message);
  }
}

TEST(Attestation, AcceptedVariants) {
  Signer s(7);
  auto pinned = base64_encode(s.id.public_key);
  EXPECT_TRUE(check_attestation_at(s.make(), std::nullopt, kNonce, kNow));
  EXPECT_TRUE(check_attestation_at(s.make(), " " + pinned + "\n", kNonce, kNow)) << "blanks around the pinned key";
  // Both edges belong to the window: 120 seconds pass here, 121 are refused in the table above.
  for (std::int64_t skew : {-120, 120}) {
    auto a = s.make();
    a.payload.issued_at_epoch_secs = static_cast<std::uint64_t>(static_cast<std::int64_t>(kNow) + skew);
    // The time is part of the signed bytes, so without a new signature the record would fail
    // verification.
    s.sign(a);
    EXPECT_TRUE(check_attestation_at(a, pinned, kNonce, kNow)) << skew;
  }
  // White space around the key passes the key checks; the signature covers the text as received.
  auto a = s.make();
  a.payload.runner_ed25519_pub_b64 = " " + a.payload.runner_ed25519_pub_b64 + " ";
  s.sign(a);
  EXPECT_TRUE(check_attestation_at(a, pinned, kNonce, kNow));
  auto padded = pinned;
  // The 44 characters of a 32-byte key end in one "=". With "A" there the text still decodes, but
  // to 33 bytes, and the refusal is a key mismatch and not an encoding error.
  padded.back() = 'A';
  auto mismatch = check_attestation_at(s.make(), padded, kNonce, kNow);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "Spark appliance Ed25519 identity key mismatch! Possible MITM or reinstalled runner.");
}

TEST(Attestation, KeysThatAreNoPointAreRefused) {
  // y = 2 has no x on the curve: (y^2-1)/(d y^2+1) is not a square.
  std::array<std::uint8_t, 32> bad{};
  // Ed25519 stores y in little-endian order, so 2 in the first byte and zeros after it mean y = 2.
  bad[0] = 2;
  EXPECT_FALSE(ed25519_point_valid(bad.data()));
  Signer s(7);
  EXPECT_TRUE(ed25519_point_valid(s.id.public_key.data()));
  auto a = s.make();
  a.payload.runner_ed25519_pub_b64 = base64_encode(bad);
  // The fingerprint is made to fit the bad key and no key is pinned, so the record passes those
  // checks. The signature still belongs to the old payload, yet the key is named as the reason:
  // the point is tested before the signature is verified.
  a.payload.fingerprint = key_fingerprint(bad);
  auto r = check_attestation_at(a, std::nullopt, kNonce, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid Spark Ed25519 public key.");
}

TEST(Attestation, SignedStringLayout) {
  SparkAttestationPayload p;
  p.protocol_version = 2;
  p.runner_version = "ab";
  auto m = attestation_message(p);
  std::string label = "stillwend-spark/v2/attestation";
  ASSERT_GE(m.size(), label.size() + 10);
  EXPECT_EQ(std::string(m.begin(), m.begin() + static_cast<long>(label.size())), label);
  std::vector<std::uint8_t> after(m.begin() + static_cast<long>(label.size()), m.begin() + static_cast<long>(label.size()) + 10);
  // The version is a bare 32-bit big-endian number, while a text carries its length in the same
  // form before its bytes: 0 0 0 2, then "ab". The label has no length before it.
  EXPECT_EQ(after, (std::vector<std::uint8_t>{0, 0, 0, 2, 0, 0, 0, 2, 'a', 'b'}));
  // 15 items: label, 4, 4+2, 4, 4, 4, 4, 4, 1, 1, 1, 4, 4, 4, 8, 4 (absent nonce = empty text).
  EXPECT_EQ(m.size(), label.size() + 4 + 6 + 4 + 4 + 4 + 4 + 4 + 3 + 12 + 8 + 4);
}

TEST(AttestationRecords, ReadingRules) {
  Signer s(7);
  auto a = s.make();
  Json p;
  p["protocolVersion"] = 2;
  p["runnerVersion"] = "2.0";
  p["applianceName"] = "Lab";
  p["nodeCount"] = 1;
  p["modelId"] = "m";
  p["modelName"] = "M";
  p["modelSha256"] = "ab";
  p["sha256Verified"] = true;
  p["zeroRetention"] = true;
  p["upstreamLocalOnly"] = true;
  p["runnerEd25519PubB64"] = a.payload.runner_ed25519_pub_b64;
  p["runnerX25519PubB64"] = a.payload.runner_x25519_pub_b64;
  p["fingerprint"] = a.payload.fingerprint;
  p["issuedAtEpochSecs"] = kNow;
  p["challengeNonce"] = kNonce;
  Json doc = {{"signatureB64", a.signature_b64}, {"payload", p}, {"extra", {{"x", 1}}}};
  auto read = parse_signed_attestation(doc.dump());
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(check_attestation_at(*read, std::nullopt, kNonce, kNow));
  // The array forms.
  Json values = Json::array();
  // The array form has no names and matches by position, so the values must come out in the order
  // the keys were set above.
  for (auto& [k, v] : p.items()) values.push_back(v);
  auto arr = parse_signed_attestation(Json::array({values, a.signature_b64}).dump());
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->payload.fingerprint, a.payload.fingerprint);

  // Returns the document text with one payload field replaced, or removed when the value is a
  // discarded Json. The old signature stays, since reading does not verify it.
  auto with = [&](const char* key, Json v) {
    Json q = p;
    if (v.is_discarded()) q.erase(key);
    else q[key] = v;
    return Json{{"payload", q}, {"signatureB64", a.signature_b64}}.dump();
  };
  std::string dup = doc.dump();
  // The second key is put into the text, right after the opening brace, because a Json object
  // cannot hold the same key twice.
  dup.insert(1, "\"signatureB64\":\"x\",");
  // 4294967296 is 2^32, one more than a u32 can hold. The last row has an empty needle, which is
  // found in any text, so it asks just for a refusal of what follows the document.
  const std::pair<std::string, std::string> bad[] = {
      {with("nodeCount", 1.5), "invalid type: floating point"},
      {with("nodeCount", -1), "invalid value: integer `-1`, expected u32"},
      {with("nodeCount", 4294967296ull), "expected u32"},
      {with("zeroRetention", "true"), "expected a boolean"},
      {with("modelId", Json(Json::value_t::discarded)), "missing field `modelId`"},
      {dup, "duplicate field `signatureB64`"},
      {Json::array({values}).dump(), "expected struct SignedSparkAttestation with 2 elements"},
      {"\"text\"", "expected struct SignedSparkAttestation"},
      {doc.dump() + " {}", ""},
  };
  for (const auto& [text, needle] : bad) {
    auto r = parse_signed_attestation(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().find(needle), std::string::npos) << r.error();
  }
  // The nonce may be missing and then reads as an empty optional, unlike modelId, whose absence is
  // an error.
  auto absent = parse_signed_attestation(with("challengeNonce", Json(Json::value_t::discarded)));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->payload.challenge_nonce);
}

TEST(PairingCode, NormalisedCodesShareTheirMacKey) {
  auto key = [](std::string_view c) { return pairing_mac_key(c).bytes; };
  auto base = key("amber-river-stone-cloud-seven-lamp");
  EXPECT_EQ(key("  Amber River_stone-CLOUD seven lamp\t"), base);
  EXPECT_NE(key("amber  river-stone-cloud-seven-lamp"), base) << "two blanks make two hyphens";
  EXPECT_NE(key("amber-river-stone-cloud-seven-lam"), base);
  // The outer blanks go, but the inner tab stays: a blank or an underscore becomes a hyphen, a tab
  // does not.
  EXPECT_EQ(normalize_pairing_code(" A\tB_C D "), "a\tb-c-d");
  Bytes32 nonce{};
  for (int i = 0; i < 32; ++i) nonce[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  // Of the 32 nonce bytes the text holds the first 16, 00 to 0f, as 32 hex digits.
  EXPECT_EQ(challenge_nonce_text(nonce), "000102030405060708090a0b0c0d0e0f");
  Secret32 a, b;
  // The difference sits in the last byte, so a comparison that ends early would wrongly report a
  // match.
  b.bytes[31] = 1;
  EXPECT_TRUE(proofs_equal(a, a));
  EXPECT_FALSE(proofs_equal(a, b));
}

}  // namespace
}  // namespace sw
