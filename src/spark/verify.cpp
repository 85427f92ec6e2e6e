/*
 * Fetches a signed statement from the paired appliance and compares it with what was stored at
 * pairing. The pairing is copied under its lock, the exchange and the checks run on that copy with
 * no lock held, and the result is committed only if the same pairing is still in place. Failures
 * before the commit go through one recorder, which marks the appliance unreachable. The command
 * wrapper puts the network guard in front and the log entry behind.
 */
#include "spark/verify.h"

#include "privacy/network_guard.h"
#include "spark/attestation.h"
#include "spark/exchange.h"
#include "spark/protocol.h"
#include "spark/text.h"
#include "util/trim.h"

namespace sw {

namespace {

// Address and signing key together identify a pairing; a changed name or model still counts as the
// same one.
bool same_pairing(const PairedSparkConfig& held, const std::string& base_url, const std::string& runner_ed_b64) {
  return held.base_url == base_url && trim_white_space(held.runner_ed25519_pub_b64) == trim_white_space(runner_ed_b64);
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

}  // namespace

void record_attestation_failure(SparkState& spark, const std::string& base_url, const std::string& runner_ed_b64,
                                const std::string& error) {
  {
    // A late failure from an earlier pairing must not mark its successor unreachable, so the
    // pairing is compared before anything is written.
    std::lock_guard l(spark.config_mu);
    if (!spark.config || !same_pairing(*spark.config, base_url, runner_ed_b64)) return;
  }
  spark.reachable.store(false);
  {
    std::lock_guard l(spark.last_attestation_mu);
    spark.last_attestation_at.reset();
  }
  std::lock_guard l(spark.last_error_mu);
  spark.last_error = error;
}

Result<SparkStatus> verify_spark_attestation(SparkState& spark) {
  PairedSparkConfig snap;
  {
    std::lock_guard l(spark.config_mu);
    if (!spark.config) return fail("No Spark appliance paired yet.");
    // The copy lets the lock go before the exchange, which may take seconds.
    snap = *spark.config;
  }
  auto recorded = [&](std::string error) -> Result<SparkStatus> {
    record_attestation_failure(spark, snap.base_url, snap.runner_ed25519_pub_b64, error);
    return fail(std::move(error));
  };
  // The same fresh nonce goes into the request and into check_attestation, tying the answer to
  // this call.
  std::string nonce = random_hex(16);
  auto ex = spark::appliance_exchange(spark.client, snap.base_url + "/v1/attestation?nonce=" + nonce, nullptr, 6000, false);
  using K = spark::Exchange::Kind;
  if (ex.kind == K::Transport) return recorded("Spark appliance unreachable (" + ex.error + ")");
  if (ex.kind == K::Status) return recorded("Spark appliance returned HTTP " + std::to_string(ex.status));
  if (ex.kind == K::TooLarge) return recorded("Invalid attestation JSON from Spark appliance: Response exceeded maximum allowed JSON size.");
  if (ex.kind == K::ReadError)
    return recorded("Invalid attestation JSON from Spark appliance: Failed reading response body: " + ex.error);
  auto att = parse_signed_attestation(ex.body);
  if (!att) return recorded("Invalid attestation JSON from Spark appliance: " + att.error());
  if (auto ok = check_attestation(*att, snap.runner_ed25519_pub_b64, nonce); !ok) return recorded(std::move(ok.error()));
  const auto& p = att->payload;
  if (!p.zero_retention) return recorded("Spark appliance attestation failed: zeroRetention is false.");
  if (!p.upstream_local_only) return recorded("Spark appliance attestation failed: upstream inference engine is not local/LAN-only.");
  if (trim_white_space(p.runner_x25519_pub_b64) != trim_white_space(snap.runner_x25519_pub_b64))
    return recorded("Spark appliance X25519 encryption key changed unexpectedly. Unpair and re-pair with a fresh 6-word code.");
  // Verified weights are a one-way step: once stored as verified, neither the flag nor the hash
  // may change without pairing again.
  if (snap.sha256_verified) {
    if (!p.sha256_verified)
      return recorded("Spark appliance downgraded from SHA-256 verified weights to unverified weights. Refusing until re-paired.");
    if (!equal_ignoring_ascii_case(snap.model_sha256, trim_white_space(p.model_sha256)))
      return recorded("Spark appliance model SHA-256 changed since pairing. Unpair and re-pair to approve the new model.");
  }
  {
    // The user may have unpaired or re-paired during the exchange. Both cases return an error
    // without recording it, since the failure does not concern the pairing now held.
    std::lock_guard l(spark.config_mu);
    if (!spark.config) return fail("Spark appliance was unpaired while verification was in flight.");
    if (!same_pairing(*spark.config, snap.base_url, snap.runner_ed25519_pub_b64))
      return fail("Spark appliance pairing changed while verification was in flight.");
    // Starts from the current configuration, not the copy, so fields changed meanwhile survive.
    PairedSparkConfig updated = *spark.config;
    updated.appliance_name = p.appliance_name;
    updated.node_count = p.node_count;
    updated.model_id = p.model_id;
    updated.model_name = p.model_name;
    // An unverified pairing takes over the attested hash and flag; if that flag is true, the next
    // call enforces this hash.
    if (!updated.sha256_verified) {
      updated.model_sha256 = p.model_sha256;
      updated.sha256_verified = p.sha256_verified;
    }
    // Saved before memory changes, so a failed write leaves the old pairing in force.
    if (auto saved = save_paired_spark_config(spark.config_path, updated); !saved) return fail(std::move(saved.error()));
    spark.config = std::move(updated);
    spark.reachable.store(true);
    {
      // Taken while config_mu is held; code needing both must keep this order to avoid a deadlock.
      std::lock_guard la(spark.last_attestation_mu);
      spark.last_attestation_at = std::chrono::steady_clock::now();
    }
    std::lock_guard le(spark.last_error_mu);
    spark.last_error.reset();
  }
  return spark_status(spark);
}

Result<SparkStatus> run_verify_spark_appliance(PrivacyState& privacy, SparkState& spark) {
  auto status = spark_status(spark);
  std::string host = status.config ? status.config->base_url : "spark";
  // A refusal returns before any request, log entry or change to the recorded state.
  if (auto refusal = air_gap_guard(privacy, host, "Verify Spark appliance Ed25519 attestation")) return fail(std::move(*refusal));
  auto result = verify_spark_attestation(spark);
  append_network_log(privacy, host, "Verify Spark Ed25519 attestation", result ? "verified" : "unreachable/failed");
  return result;
}

}  // namespace sw
