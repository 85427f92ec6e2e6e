/*
 * Pairs the desktop with an appliance through a short code that both sides know. A first request
 * fetches the server's nonce and signed attestation; a second sends the desktop's key, a new nonce
 * and an HMAC proof keyed from the code, and brings back the server's own proof and a second
 * attestation. Only when both attestations, the server proof and the policy flags pass is the
 * configuration saved and then published in SparkState. The code itself is never sent, and its
 * copies are zeroed once the MAC key exists or an earlier step fails.
 */
#include "spark/pairing.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "privacy/network_guard.h"
#include "spark/exchange.h"
#include "spark/identity.h"
#include "spark/protocol.h"
#include "spark/records.h"
#include "spark/text.h"
#include "spark/url.h"
#include "util/base64.h"
#include "util/hex.h"
#include "util/trim.h"

namespace sw {

namespace {

Secret32 hmac(const Secret32& key, const std::vector<std::uint8_t>& msg) {
  Secret32 out;
  unsigned int len = 32;
  HMAC(EVP_sha256(), key.bytes.data(), 32, msg.data(), msg.size(), out.bytes.data(), &len);
  return out;
}

// The order is part of the protocol: label, client nonce, server nonce, desktop key, runner key.
// Both sides must build the same bytes, so swapping two fields makes every proof fail to match.
std::vector<std::uint8_t> proof_input(std::string_view label, const Bytes32& cn, const Bytes32& sn, const Bytes32& dk,
                                      const Bytes32& rk) {
  std::vector<std::uint8_t> m;
  spark::put_label(m, label);
  spark::put_bytes(m, cn);
  spark::put_bytes(m, sn);
  spark::put_bytes(m, dk);
  spark::put_bytes(m, rk);
  return m;
}

// Reads the body of a pairing request by the exchange rules; the texts are the request's own.
struct RequestTexts {
  std::string transport;  // prefix, the client's description follows
  std::string status;     // "... HTTP {}."
  std::string parse;      // prefix, the reader's description follows
};

Result<std::string> pairing_exchange(const SparkState& spark, const std::string& url, const std::string* body, long limit_ms,
                                     const RequestTexts& texts) {
  // Asks for the failure body too, so that the appliance's own error text can replace the generic
  // status message.
  auto ex = spark::appliance_exchange(spark.client, url, body, limit_ms, true);
  using K = spark::Exchange::Kind;
  switch (ex.kind) {
    case K::Transport:
      return fail(texts.transport + ex.error);
    case K::Status: {
      if (auto text = spark::appliance_error_text(ex.body)) return fail(*text);
      // The status text must contain "{}", since the result of the search is used unchecked to cut
      // the text around the placeholder.
      auto pos = texts.status.find("{}");
      return fail(texts.status.substr(0, pos) + status_text(ex.status) + texts.status.substr(pos + 2));
    }
    case K::TooLarge:
      return fail("Response exceeded maximum allowed JSON size.");
    case K::ReadError:
      return fail("Failed reading response body: " + ex.error);
    case K::Ok:
      break;
  }
  return std::move(ex.body);
}

// Tells two failures apart through wrong_length: with N = 32, text that isn't valid base64 leaves
// it false, while text that decodes to 31 bytes sets it to true.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_exact(std::string_view text, bool& wrong_length) {
  wrong_length = false;
  auto bytes = spark::decode_b64(text);
  if (!bytes) return std::nullopt;
  if (bytes->size() != N) {
    wrong_length = true;
    return std::nullopt;
  }
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

// The fields come back in the order of the list given to record_fields, so the indexes below must
// change along with that list.
Result<PairChallengeResponse> parse_pair_challenge(std::string_view text) {
  auto node = cjson::parse(text);
  if (!node) return fail(std::move(node.error()));
  auto f = spark::record_fields(**node, "PairChallengeResponse", {{"serverNonceB64"}, {"attestation"}});
  if (!f) return fail(std::move(f.error()));
  PairChallengeResponse r;
  auto nonce = spark::text_of((*f)[0]);
  if (!nonce) return fail(std::move(nonce.error()));
  r.server_nonce_b64 = std::move(*nonce);
  auto att = read_signed_attestation(*(*f)[1]);
  if (!att) return fail(std::move(att.error()));
  r.attestation = std::move(*att);
  return r;
}

Result<PairResponse> parse_pair_response(std::string_view text) {
  auto node = cjson::parse(text);
  if (!node) return fail(std::move(node.error()));
  auto f = spark::record_fields(**node, "PairResponse", {{"paired"}, {"serverProofB64"}, {"attestation"}});
  if (!f) return fail(std::move(f.error()));
  PairResponse r;
  auto paired = spark::bool_of((*f)[0]);
  if (!paired) return fail(std::move(paired.error()));
  r.paired = *paired;
  auto proof = spark::text_of((*f)[1]);
  if (!proof) return fail(std::move(proof.error()));
  r.server_proof_b64 = std::move(*proof);
  auto att = read_signed_attestation(*(*f)[2]);
  if (!att) return fail(std::move(att.error()));
  r.attestation = std::move(*att);
  return r;
}

// Only the first 16 of the 32 nonce bytes are used, giving 32 hexadecimal digits. The attestation
// checks compare against this short form, while the proofs cover the whole nonce.
std::string challenge_nonce_text(const Bytes32& nonce) { return to_hex(std::span<const std::uint8_t>(nonce.data(), 16)); }

// Maps the ways a user may type the code to one spelling: " Able_Baker cat " becomes
// "able-baker-cat". Each separator is replaced singly, so two spaces in a row give two hyphens and
// thus a different key.
std::string normalize_pairing_code(std::string_view code) {
  std::string out(trim_white_space(code));
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    else if (c == ' ' || c == '_') c = '-';
  }
  return out;
}

// Hashes the label followed by the normalized code, so differences in case or separator style
// don't change the key. Both temporaries hold the code in clear and are zeroed before returning.
Secret32 pairing_mac_key(std::string_view code) {
  std::string normal = normalize_pairing_code(code);
  std::vector<std::uint8_t> input;
  spark::put_label(input, spark::kPairMacKeyLabel);
  input.insert(input.end(), normal.begin(), normal.end());
  Secret32 key;
  SHA256(input.data(), input.size(), key.bytes.data());
  secure_zero(normal);
  secure_zero(input);
  return key;
}

Secret32 client_pairing_proof(const Secret32& mac_key, const Bytes32& cn, const Bytes32& sn, const Bytes32& dk, const Bytes32& rk) {
  return hmac(mac_key, proof_input(spark::kClientPairLabel, cn, sn, dk, rk));
}

// Covers the client proof's four values under the server label, plus the attestation digest, so
// that the attested settings can't be changed without knowing the code.
Secret32 server_pairing_proof(const Secret32& mac_key, const Bytes32& cn, const Bytes32& sn, const Bytes32& dk, const Bytes32& rk,
                              const Bytes32& digest) {
  auto m = proof_input(spark::kServerPairLabel, cn, sn, dk, rk);
  spark::put_bytes(m, digest);
  return hmac(mac_key, m);
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, so timing doesn't show how
// much of a proof matched.
bool proofs_equal(const Secret32& a, const Secret32& b) { return CRYPTO_memcmp(a.bytes.data(), b.bytes.data(), 32) == 0; }

namespace {

Result<SparkStatus> handshake(SparkState& spark, const std::string& base, std::string& code) {
  // Taken before any network traffic and compared again just before saving, to notice an unpairing
  // that happens while the requests run.
  auto generation = spark.pairing_generation.load(std::memory_order_seq_cst);
  std::string trimmed(trim_white_space(code));
  // From here the trimmed copy is the one to clear, so each early return below zeroes it until the
  // MAC key has been derived.
  secure_zero(code);
  if (trimmed.empty()) return fail("Enter the 6-word pairing code printed by quillet-spark-runner.");

  auto challenge_body = pairing_exchange(spark, base + "/v1/pair/challenge", nullptr, 8000,
                                         {"Could not reach Spark appliance at " + base + ": ",
                                          "Pairing challenge failed with HTTP {}.",
                                          "Invalid pairing challenge from Spark appliance: "});
  if (!challenge_body) {
    secure_zero(trimmed);
    return fail(std::move(challenge_body.error()));
  }
  auto challenge = parse_pair_challenge(*challenge_body);
  if (!challenge) {
    secure_zero(trimmed);
    return fail("Invalid pairing challenge from Spark appliance: " + challenge.error());
  }
  bool wrong_length = false;
  auto server_nonce = decode_exact<32>(challenge->server_nonce_b64, wrong_length);
  if (!server_nonce) {
    secure_zero(trimmed);
    return fail(wrong_length ? "Invalid server pairing nonce length." : "Invalid server pairing nonce encoding.");
  }
  // No runner key is known yet, so none is passed; the attestation has to answer the server's
  // nonce. The second check passes this runner key and the client's nonce instead.
  if (auto ok = check_attestation(challenge->attestation, std::nullopt, challenge_nonce_text(*server_nonce)); !ok) {
    secure_zero(trimmed);
    return fail(std::move(ok.error()));
  }
  const auto& runner_key_text = challenge->attestation.payload.runner_ed25519_pub_b64;
  Bytes32 runner_key{};
  {
    auto k = spark::decode_b64(runner_key_text);  // 32 bytes: the attestation check made sure
    std::copy(k->begin(), k->end(), runner_key.begin());
  }

  // Comes after the attestation check, so an appliance that fails it doesn't cause a new identity
  // to be written to the keychain.
  auto identity = load_or_create_desktop_identity(spark);
  if (!identity) {
    secure_zero(trimmed);
    return fail(std::move(identity.error()));
  }
  Bytes32 client_nonce{};
  random_bytes(client_nonce.data(), client_nonce.size());
  Secret32 mac_key = pairing_mac_key(trimmed);
  secure_zero(trimmed);
  Secret32 client_proof = client_pairing_proof(mac_key, client_nonce, *server_nonce, identity->public_key, runner_key);

  Json body;
  body["clientEd25519PubB64"] = base64_encode(identity->public_key);
  body["clientNonceB64"] = base64_encode(client_nonce);
  body["serverNonceB64"] = base64_encode(*server_nonce);
  body["clientProofB64"] = base64_encode(client_proof.bytes);
  std::string body_text = body.dump();
  auto answer_body = pairing_exchange(spark, base + "/v1/pair", &body_text, 10000,
                                      {"Could not complete pairing with Spark appliance: ", "Pairing failed with HTTP {}.",
                                       "Invalid pairing response from Spark appliance: "});
  if (!answer_body) return fail(std::move(answer_body.error()));
  auto answer = parse_pair_response(*answer_body);
  if (!answer) return fail("Invalid pairing response from Spark appliance: " + answer.error());
  if (!answer->paired) return fail("Spark appliance declined pairing.");
  const auto& att = answer->attestation;
  // Binds the second answer to this run: it must carry the runner key seen in the challenge and
  // answer the nonce just created here.
  if (auto ok = check_attestation(att, runner_key_text, challenge_nonce_text(client_nonce)); !ok) return fail(std::move(ok.error()));
  auto proof = decode_exact<32>(answer->server_proof_b64, wrong_length);
  if (!proof) return fail(wrong_length ? "Invalid server pairing proof length." : "Invalid server pairing proof encoding.");
  Secret32 received;
  received.bytes = *proof;
  // Computed from the desktop's own view of the nonces and keys, and from the payload that is
  // about to be stored. A match shows that the other side knows the code and saw the same values.
  Secret32 expected =
      server_pairing_proof(mac_key, client_nonce, *server_nonce, identity->public_key, runner_key, attestation_digest(att.payload));
  if (!proofs_equal(expected, received))
    return fail("Spark appliance failed mutual pairing proof (possible MITM interception). Refusing to pair.");
  // The policy flags are read only after the proof has matched, since until then the payload isn't
  // tied to the pairing code.
  const auto& p = att.payload;
  if (!p.zero_retention) return fail("Refusing Spark appliance that does not attest zero-retention mode.");
  if (!p.upstream_local_only) return fail("Refusing Spark appliance whose upstream inference engine is not local/LAN-only.");

  PairedSparkConfig config;
  config.base_url = base;
  config.appliance_name = p.appliance_name;
  config.node_count = p.node_count;
  config.runner_ed25519_pub_b64 = p.runner_ed25519_pub_b64;
  config.runner_x25519_pub_b64 = p.runner_x25519_pub_b64;
  config.fingerprint = p.fingerprint;
  config.model_id = p.model_id;
  config.model_name = p.model_name;
  config.model_sha256 = p.model_sha256;
  config.sha256_verified = p.sha256_verified;
  config.zero_retention = true;
  config.enabled = true;
  config.auto_fallback_local = true;
  {
    std::lock_guard l(spark.config_mu);
    // If the counter was 4 at the start and is 5 now, the result is dropped and nothing is saved.
    // The comparison, the save and the update share one lock, so no other holder of config_mu can
    // come between them.
    if (spark.pairing_generation.load(std::memory_order_seq_cst) != generation) return fail(kPairingCancelledByUnpair);
    // Written to disk first, so a failed save leaves the configuration in memory unchanged.
    auto saved = save_paired_spark_config(spark.config_path, config);
    if (!saved) return fail(std::move(saved.error()));
    spark.config = std::move(config);
  }
  spark.reachable.store(true);
  {
    // Each lock has its own block and is released before the next is taken; none is still held
    // when spark_status runs.
    std::lock_guard l(spark.last_attestation_mu);
    spark.last_attestation_at = std::chrono::steady_clock::now();
  }
  {
    std::lock_guard l(spark.last_error_mu);
    spark.last_error.reset();
  }
  return spark_status(spark);
}

}  // namespace

Result<SparkStatus> pair_with_appliance(PrivacyState& privacy, SparkState& spark, std::string_view base_url, std::string code) {
  auto base = validate_appliance_url(base_url);
  if (!base) {
    secure_zero(code);
    return fail(std::move(base.error()));
  }
  // Must come before the handshake, which sends the first request; a refusal returns without any
  // traffic.
  if (auto refusal = air_gap_guard(privacy, *base, "Pair private Spark inference appliance")) {
    secure_zero(code);
    return fail(std::move(*refusal));
  }
  auto result = handshake(spark, *base, code);
  secure_zero(code);
  // Logs failed attempts as well as successful ones, but not those turned away above, which never
  // reached the network step.
  append_network_log(privacy, *base, "Pair Spark appliance (mutual HMAC + Ed25519 attestation)", result ? "paired" : "failed");
  return result;
}

}  // namespace sw
