// Pairing and verification against the loopback test appliance, with the desktop identity in a real
// (private) keyring: the whole handshake, and tables of refusals with nothing stored after each.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "privacy/network_guard.h"
#include "servers/spark_appliance_host.h"
#include "spark/identity.h"
#include "spark/pairing.h"
#include "spark/verify.h"
#include "support/test_support.h"

namespace sw {
namespace {

namespace fs = std::filesystem;
// Runs pairing and verification over real HTTP to a loopback appliance whose faults are switched
// on through control(). pair() performs the handshake and fills the SparkState, and verification
// then compares a new attestation with what that pairing pinned. The refusal tables change the
// appliance's behaviour row by row and check the error, the state in memory and, for pairing, the
// file and the audit log. Three tests run a second thread or a dead address against the same
// state, so the order of waiting, changing and joining matters there.
constexpr const char* kCode = "amber river stone cloud seven lamp";

class PairingTest : public ::testing::Test {
 protected:
  PairingTest() : appliance(kCode) {
    auto client = build_spark_http_client();
    spark = build_spark_state(dir.path() / "spark" / "appliance.json", make_keychain_store(kSparkKeychainService),
                              std::move(*client));
  }
  Result<SparkStatus> pair(std::string code = kCode) { return pair_with_appliance(privacy, *spark, appliance.base_url(), code); }
  // Copies the entries under the log's mutex, so the tests can index the result without holding
  // it. The newest entry is at index 0: after two pairings and a verification, log()[0] is the
  // verification.
  std::vector<AuditLogEntry> log() {
    std::lock_guard l(privacy.audit_log_mu);
    return {privacy.audit_log.begin(), privacy.audit_log.end()};
  }
  // Members are built in this order and destroyed in reverse, so the directory exists before the
  // constructor body forms the config path and outlives the fixture's hold on the state.
  test::TempDir dir;
  test::SparkApplianceHost appliance;
  PrivacyState privacy;
  std::shared_ptr<SparkState> spark;
};

TEST_F(PairingTest, PairsPinsAndVerifies) {
  // The code is compared in a normal form: outer spaces, upper case and an underscore between
  // words still match kCode.
  auto st = pair("  AMBER river_stone cloud seven lamp ");
  ASSERT_TRUE(st) << st.error();
  EXPECT_TRUE(st->paired);
  EXPECT_TRUE(st->enabled);
  EXPECT_TRUE(st->auto_fallback_local);
  EXPECT_TRUE(st->reachable);
  ASSERT_TRUE(st->config);
  EXPECT_EQ(st->config->base_url, appliance.base_url());
  EXPECT_TRUE(st->config->zero_retention);
  EXPECT_EQ(st->config->appliance_name, "Loopback Spark");
  EXPECT_EQ(st->config->node_count, 2u);
  auto id = load_desktop_identity(*spark);
  ASSERT_TRUE(id);
  EXPECT_EQ(st->desktop_fingerprint, key_fingerprint(id->public_key));
  EXPECT_TRUE(fs::exists(spark->config_path));
  ASSERT_EQ(log().size(), 1u);
  EXPECT_EQ(log()[0].outcome, "paired");
  EXPECT_EQ(log()[0].purpose, "Pair Spark appliance (mutual HMAC + Ed25519 attestation)");

  // Re-pairing keeps the desktop identity.
  auto again = pair();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->desktop_fingerprint, st->desktop_fingerprint);

  // The pinned hash is 64 lower-case letters, so this one differs in case and has a trailing
  // space. Verification still passes, which shows that the comparison ignores both, and the new
  // model name is taken over.
  appliance.control({{"modelName", "Renamed Model"}, {"modelSha256", std::string(64, 'A') + " "}});
  auto verified = run_verify_spark_appliance(privacy, *spark);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->config->model_name, "Renamed Model");
  EXPECT_EQ(log()[0].outcome, "verified");
  EXPECT_EQ(log()[0].purpose, "Verify Spark Ed25519 attestation");
}

TEST_F(PairingTest, RefusalsStoreNothing) {
  const char* mitm = "Spark appliance failed mutual pairing proof (possible MITM interception). Refusing to pair.";
  // Each row gives a change in behaviour and the start of the expected error. Rows with two faults
  // fix the order of the checks: a declined pairing is reported before a foreign key, a foreign
  // key before a wrong proof, and a short nonce before a wrong protocol version. For an HTTP
  // failure, the body's JSON error text is used if there is one, otherwise the status line, as the
  // two 503 rows show.
  const std::pair<Json, std::string> cases[] = {
      {{{"serverProof", "wrong"}}, mitm},
      {{{"serverProof", "short"}}, "Invalid server pairing proof length."},
      {{{"serverProof", "notbase64"}}, "Invalid server pairing proof encoding."},
      {{{"paired", false}, {"otherKeyInAnswer", true}}, "Spark appliance declined pairing."},
      {{{"otherKeyInAnswer", true}, {"serverProof", "wrong"}},
       "Spark appliance Ed25519 identity key mismatch! Possible MITM or reinstalled runner."},
      {{{"zeroRetention", false}, {"upstreamLocalOnly", false}}, "Refusing Spark appliance that does not attest zero-retention mode."},
      {{{"upstreamLocalOnly", false}}, "Refusing Spark appliance whose upstream inference engine is not local/LAN-only."},
      {{{"protocolVersion", 1}}, "Spark appliance protocol version 1 is incompatible (expected v2). Update quillet-spark-runner."},
      {{{"clockSkew", 600}}, "Spark appliance attestation timestamp is stale or outside allowed \u00b1120s clock window."},
      {{{"nonceUpper", true}}, "Spark appliance attestation challenge nonce mismatch (possible replay)."},
      {{{"fingerprintLower", true}}, "Spark appliance fingerprint does not match its Ed25519 public key."},
      {{{"badSignature", true}}, "Spark appliance Ed25519 attestation signature verification FAILED."},
      {{{"serverNonceBytes", 16}, {"protocolVersion", 1}}, "Invalid server pairing nonce length."},
      {{{"status", {{"/v1/pair/challenge", {503, R"({"error":"Runner is still loading its model."})"}}}}},
       "Runner is still loading its model."},
      {{{"status", {{"/v1/pair/challenge", {503, "busy"}}}}}, "Pairing challenge failed with HTTP 503 Service Unavailable."},
      {{{"status", {{"/v1/pair/challenge", {301, ""}}}}}, "Pairing challenge failed with HTTP 301 Moved Permanently."},
      {{{"status", {{"/v1/pair", {418, "[]"}}}}}, "Pairing failed with HTTP 418 <unknown status code>."},
      {{{"status", {{"/v1/pair/challenge", {200, R"({"serverNonceB64":"AAAA"})"}}}}},
       "Invalid pairing challenge from Spark appliance: missing field `attestation`"},
      {{{"bigBody", {{"/v1/pair/challenge", 262145}}}}, "Response exceeded maximum allowed JSON size."},
  };
  for (const auto& [behaviour, message] : cases) {
    Json change = behaviour;
    // The reset travels with the new fault, so a row does not inherit the fault of the row before
    // it.
    change["reset"] = true;
    appliance.control(change);
    auto r = pair();
    ASSERT_FALSE(r) << message;
    EXPECT_TRUE(r.error().starts_with(message)) << r.error() << "\nexpected: " << message;
    // Memory and disk are checked after each row, so a pairing that leaks through is reported at
    // the row that caused it.
    EXPECT_FALSE(spark_status(*spark).paired);
    EXPECT_FALSE(fs::exists(spark->config_path));
    EXPECT_EQ(log()[0].outcome, "failed");
  }
  appliance.control({{"reset", true}});
  auto wrong = pair("amber river stone cloud seven lamps");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "Wrong pairing code.") << "the appliance's own error text";
  // 256 * 1024 is 262144, the largest body accepted; the table above refuses 262145, one byte
  // more.
  appliance.control({{"bigBody", {{"/v1/pair/challenge", 262144}}}});
  EXPECT_TRUE(pair()) << "a body of exactly 256 KiB is read";
}

TEST_F(PairingTest, ChecksBeforeTheNetwork) {
  auto bad = pair_with_appliance(privacy, *spark, "http://203.0.113.7:9443", kCode);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Plain HTTP is only allowed for private LAN / .local / Tailscale addresses. Use HTTPS for public hosts.");
  // An address that fails the URL rules is refused before an audit entry is made, whereas the
  // blank code below is logged as failed.
  EXPECT_TRUE(log().empty());

  auto empty = pair(" \t ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Enter the 6-word pairing code printed by quillet-spark-runner.");
  ASSERT_EQ(log().size(), 1u);
  EXPECT_EQ(log()[0].outcome, "failed");

  privacy.air_gap = true;
  // The code is empty as well, yet the Air-Gap message comes back, so that check must run before
  // the one on the code.
  auto blocked = pair("");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Air-Gap Mode is enabled")) << blocked.error();
  ASSERT_EQ(log().size(), 2u);
  EXPECT_EQ(log()[0].outcome, "blocked (Air-Gap Mode)");
  EXPECT_EQ(log()[0].purpose, "Pair private Spark inference appliance");
  // None of the refusals so far may have sent a pairing request; only reads of the request record
  // are allowed in the list.
  for (const auto& r : appliance.requests()) EXPECT_TRUE(r.starts_with("GET /_requests")) << r;

  privacy.air_gap = false;
  // A loopback address passes the plain HTTP rule, so the error here comes from the connection
  // attempt and not from the URL check.
  auto unreachable = pair_with_appliance(privacy, *spark, "http://127.0.0.1:1", kCode);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("Could not reach Spark appliance at http://127.0.0.1:1: ")) << unreachable.error();
}

TEST_F(PairingTest, AnUnpairDuringTheHandshakeWins) {
  appliance.control({{"delay", {{"/v1/pair", 1.0}}}});
  std::thread unpairer([&] {
    // Waiting for the request makes the unpair fall inside the handshake; an unpair that ran
    // before it would not test an interruption.
    EXPECT_TRUE(appliance.wait_for_request("POST /v1/pair"));  // the handshake's last step, held by its delay
    (void)unpair_spark(*spark);
  });
  auto r = pair();
  // The join comes before the assertions because ASSERT_FALSE returns from the test, and
  // destroying a std::thread that is still joinable ends the program.
  unpairer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kPairingCancelledByUnpair);
  EXPECT_FALSE(spark_status(*spark).paired);
  EXPECT_FALSE(fs::exists(spark->config_path));
}

TEST_F(PairingTest, VerificationRefusals) {
  auto nothing = run_verify_spark_appliance(privacy, *spark);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "No Spark appliance paired yet.");
  // With no pairing there is no address to log, so the entry names the host as plain spark.
  EXPECT_EQ(log()[0].host, "spark");
  EXPECT_EQ(log()[0].outcome, "unreachable/failed");

  ASSERT_TRUE(pair());
  // One pairing serves the whole table, and each row is judged against its pins. For example, the
  // pinned hash is 64 times a, so a valid hash of 64 times b is refused as a changed model.
  const std::pair<Json, std::string> cases[] = {
      {{{"sha256Verified", false}},
       "Spark appliance downgraded from SHA-256 verified weights to unverified weights. Refusing until re-paired."},
      {{{"modelSha256", std::string(64, 'b')}},
       "Spark appliance model SHA-256 changed since pairing. Unpair and re-pair to approve the new model."},
      {{{"otherX25519", true}},
       "Spark appliance X25519 encryption key changed unexpectedly. Unpair and re-pair with a fresh 6-word code."},
      {{{"zeroRetention", false}}, "Spark appliance attestation failed: zeroRetention is false."},
      {{{"upstreamLocalOnly", false}}, "Spark appliance attestation failed: upstream inference engine is not local/LAN-only."},
      {{{"replayNonce", true}}, "Spark appliance attestation challenge nonce mismatch (possible replay)."},
      {{{"status", {{"/v1/attestation", {503, "{}"}}}}}, "Spark appliance returned HTTP 503"},
      {{{"status", {{"/v1/attestation", {302, ""}}}}}, "Spark appliance returned HTTP 302"},
      {{{"status", {{"/v1/attestation", {200, "{\"payload\":{}}"}}}}}, "Invalid attestation JSON from Spark appliance: missing field"},
      {{{"bigBody", {{"/v1/attestation", 262145}}}},
       "Invalid attestation JSON from Spark appliance: Response exceeded maximum allowed JSON size."},
  };
  for (const auto& [behaviour, message] : cases) {
    Json change = behaviour;
    change["reset"] = true;
    appliance.control({{"reset", true}});
    // The clean run makes the appliance reachable again, so the reachable check below measures
    // this row's refusal and not the previous one.
    ASSERT_TRUE(verify_spark_attestation(*spark)) << "a clean run first";
    appliance.control(change);
    auto r = verify_spark_attestation(*spark);
    ASSERT_FALSE(r) << message;
    EXPECT_TRUE(r.error().starts_with(message)) << r.error();
    auto st = spark_status(*spark);
    EXPECT_TRUE(st.paired) << "a refused appliance stays paired";
    EXPECT_FALSE(st.reachable);
    EXPECT_EQ(st.last_error, r.error());
    // A refusal must not store what the appliance offered; otherwise the next run would compare
    // against the rejected values.
    EXPECT_TRUE(st.config->sha256_verified);
    EXPECT_EQ(st.config->model_sha256, std::string(64, 'a'));
  }
  appliance.control({{"reset", true}, {"bigBody", {{"/v1/attestation", 262144}}}});
  EXPECT_TRUE(verify_spark_attestation(*spark));

  // An unverified pairing becomes verified, never the reverse.
  {
    // The test edits the live config, so it takes the mutex that guards it. The pin is now
    // unverified with the hash "old", and the next run replaces both with the appliance's values,
    // although a changed hash on a verified pin was refused above.
    std::lock_guard l(spark->config_mu);
    spark->config->sha256_verified = false;
    spark->config->model_sha256 = "old";
  }
  appliance.control({{"reset", true}});
  auto up = verify_spark_attestation(*spark);
  ASSERT_TRUE(up) << up.error();
  EXPECT_TRUE(up->config->sha256_verified);
  EXPECT_EQ(up->config->model_sha256, std::string(64, 'a'));

  // A flag switched during the run is kept.
  appliance.control({{"delay", {{"/v1/attestation", 0.6}}}});
  // Each change lands while the appliance holds the attestation request it has received.
  std::size_t asked = appliance.received("GET /v1/attestation");
  std::thread toggler([&] {
    // Attestation requests from earlier runs must not satisfy this wait, so it is given the count
    // taken before the thread started.
    EXPECT_TRUE(appliance.wait_for_request("GET /v1/attestation", asked));
    (void)set_spark_enabled(*spark, false, std::nullopt);
  });
  auto kept = verify_spark_attestation(*spark);
  toggler.join();
  ASSERT_TRUE(kept) << kept.error();
  // The flag was true when the run began, so writing back a config copied at the start would undo
  // the switch made meanwhile.
  EXPECT_FALSE(kept->enabled);

  // An unpair in flight wins.
  asked = appliance.received("GET /v1/attestation");
  // No reset was sent since the last run, so the 0.6 delay on the attestation still holds this
  // request open.
  std::thread unpairer([&] {
    EXPECT_TRUE(appliance.wait_for_request("GET /v1/attestation", asked));
    (void)unpair_spark(*spark);
  });
  auto gone = verify_spark_attestation(*spark);
  unpairer.join();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Spark appliance was unpaired while verification was in flight.");
  EXPECT_FALSE(spark_status(*spark).paired);
  // Unlike the refusals in the table, a run cancelled by an unpair records no error, because the
  // pairing it would describe is gone.
  EXPECT_FALSE(spark_status(*spark).last_error);
}

TEST_F(PairingTest, UnreachableApplianceIsRecorded) {
  ASSERT_TRUE(pair());
  {
    // Only the address in memory changes; the pins and the saved file stay, so the run fails on
    // connecting.
    std::lock_guard l(spark->config_mu);
    spark->config->base_url = "http://127.0.0.1:1";
  }
  auto r = verify_spark_attestation(*spark);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Spark appliance unreachable (")) << r.error();
  // Pairing had set this to true, so false can only come from the failed run.
  EXPECT_FALSE(spark->reachable.load());
  EXPECT_FALSE(spark->last_attestation_at);
}

}  // namespace
}  // namespace sw
