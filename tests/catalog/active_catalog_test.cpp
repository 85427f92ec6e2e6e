/*
 * Builds signed catalog documents at run time and checks which catalog the application ends up
 * using, what a refresh does to the cached copy, and how the catalog is presented as rows. A
 * document gets in by one of two ways: written straight into the cache directory, or published on
 * the loopback host and fetched by the refresh command. Both are signed through the same host, so
 * a refusal can be pinned on the one thing a case changes. The cache, the audit log and the
 * Air-Gap flag carry over from step to step within a test, so the order of the steps matters.
 */
#include <gtest/gtest.h>

#include "catalog/active_catalog.h"
#include "catalog/catalog_fixture.h"
#include "catalog/signed_catalog.h"

namespace sw {
namespace {

// The member order matters: app is built from data.path(), so data must come before it, and being
// destroyed later it also outlives the fixture's own reference to app.
struct ActiveCatalogTest : ::testing::Test {
  test::LoopbackHost host;
  test::TempDir data;
  std::shared_ptr<test::FakeAppHandle> app = std::make_shared<test::FakeAppHandle>(data.path());
  Runtime runtime{2, 2};
  // The row test's tier label, its "32 GB · CPU-only" sentence and its choice of active model all
  // follow from this device, so changing it changes those expectations.
  std::shared_ptr<ManagedStates> states = test::cpu_only_states(32, HardwareTier::A);
  std::filesystem::path cache_dir() const { return data.path() / "catalog"; }

  // Publishes a signed document on the release host.
  void publish(const std::string& payload) { test::signed_pair(host, host.root(), payload); }
  // Puts a document where the loader looks for an already verified copy, with its signature beside
  // it as catalog.verified.json.sig. The false is the legacy flag, spelled out only to reach the
  // name argument.
  void cache(const std::string& payload) {
    test::signed_pair(host, cache_dir(), payload, false, "catalog.verified.json");
  }
  // Flattens each audit entry to "purpose: outcome" in log order, holding the log's mutex while it
  // copies.
  std::vector<std::string> log_outcomes() {
    std::vector<std::string> out;
    std::lock_guard l(states->app()->privacy->audit_log_mu);
    for (const auto& e : states->app()->privacy->audit_log) out.push_back(e.purpose + ": " + e.outcome);
    return out;
  }
};

TEST_F(ActiveCatalogTest, BuiltinWithoutCacheAndMergeWithVerifiedCache) {
  auto c = load_active_catalog(*app);
  EXPECT_EQ(c.source, "builtin");
  EXPECT_EQ(c.models.size(), 11u);
  auto builtin = builtin_catalog_entries();
  Json twin = serialize_catalog_entry(builtin[4]);  // inkling q4: same id and digest, no companions given
  std::string upper = builtin[4].expectedSha256;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  // The digest is upper-cased to show that the twin comparison ignores case. A build without a
  // digest for this model gets 64 times 'A' instead, which matches no built-in digest, so no
  // companions are expected then.
  twin["expectedSha256"] = upper.empty() ? std::string(64, 'A') : upper;
  twin["draft"] = nullptr;
  twin["visionMmproj"] = nullptr;
  Json replaced = test::remote_entry("qwen3-4b-q4-k-m");
  cache(test::catalog_doc(Json::array({replaced, twin})).dump());
  c = load_active_catalog(*app);
  ASSERT_EQ(c.source, "signed_remote");
  EXPECT_EQ(c.catalogVersion, "2026.12.01-test");
  // The two remote entries replace the built-in ones with the same ids and come first, in document
  // order; the other nine follow: 2 + 9 = 11.
  ASSERT_EQ(c.models.size(), 11u);
  EXPECT_EQ(c.models[0].displayName, "Remote qwen3-4b-q4-k-m");
  EXPECT_EQ(c.models[1].id, "inkling-2-mini-ud-q4-k-xl");
  // Companions are filled only from a built-in twin with the same digest.
  EXPECT_EQ(c.models[1].draft.has_value(), !builtin[4].expectedSha256.empty());
  EXPECT_EQ(c.models[2].id, "gemma-4-31b-q8-0");

  // One byte changed in the cache, or the signature missing: the built-in catalog, silently.
  auto doc = test::read_text(cache_dir() / "catalog.verified.json");
  // Flips one bit and leaves the signature file alone, so the pair no longer matches.
  doc[10] ^= 1;
  std::ofstream(cache_dir() / "catalog.verified.json", std::ios::binary) << doc;
  EXPECT_EQ(load_active_catalog(*app).source, "builtin");
  // The signature is good this time, so only the publication date can turn the cache down.
  cache(test::catalog_doc(Json::array({replaced}), "2026-11-29T21:59:59Z").dump());
  EXPECT_EQ(load_active_catalog(*app).source, "builtin");
  // A cache dated exactly kBuiltinPublishedAt still wins, so the age check must refuse only
  // strictly older documents.
  cache(test::catalog_doc(Json::array({replaced}), kBuiltinPublishedAt).dump());
  EXPECT_EQ(load_active_catalog(*app).source, "signed_remote");
  std::filesystem::remove(cache_dir() / "catalog.verified.json.sig");
  EXPECT_EQ(load_active_catalog(*app).source, "builtin");
}

TEST_F(ActiveCatalogTest, RefreshAcceptsRefusesAndKeepsTheGoodCache) {
  // Not published yet.
  auto a = test::invoke(app, states, "refresh_signed_catalog");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "Signed model catalog is not published yet on " + std::string(release_host()) +
                         " (HTTP 404). Using built-in certified catalog.");
  publish(test::catalog_doc(Json::array({test::remote_entry("remote-one")})).dump());
  a = test::invoke(app, states, "refresh_signed_catalog");
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value["source"], "signed_remote");
  EXPECT_EQ(a.value["models"][0]["entry"]["id"], "remote-one");
  auto good = test::read_text(cache_dir() / "catalog.verified.json");

  struct Bad {
    std::string payload;
    std::string want;
  };
  // Every payload here is properly signed by publish, so each refusal comes from the content. The
  // first is dated one second before the active edition's 2026-12-01T00:00:00Z, the second is one
  // byte over the cap, and the third has a digest that is not 64 hex characters.
  std::vector<Bad> bad = {
      {test::catalog_doc(Json::array({test::remote_entry("older")}), "2026-11-30T23:59:59Z").dump(),
       "Remote signed catalog is older than the currently active certified catalog. Refusing downgrade."},
      {std::string(kCatalogCap + 1, ' '), "Remote catalog exceeded maximum allowed size."},
      {test::catalog_doc(Json::array({test::remote_entry("x", "zz")})).dump(), "Model 'x' is missing a valid 64-char hex SHA-256 digest."},
  };
  for (const auto& b : bad) {
    publish(b.payload);
    a = test::invoke(app, states, "refresh_signed_catalog");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, b.want);
    // Compared byte for byte: a refused download must leave the last good cache as it was.
    EXPECT_EQ(test::read_text(cache_dir() / "catalog.verified.json"), good);
  }
  // A signature made with a legacy signature is refused the same way.
  test::signed_pair(host, host.root(), good, true);
  a = test::invoke(app, states, "refresh_signed_catalog");
  EXPECT_NE(a.value.get<std::string>().find("FAILED"), std::string::npos);
  // The same edition again is accepted and rewrites the cache.
  publish(good);
  // An equal publication date is not a downgrade, so fetching the active edition again succeeds.
  EXPECT_TRUE(test::invoke(app, states, "refresh_signed_catalog").ok);
  auto outcomes = log_outcomes();
  // The first refresh of this test failed and the last one succeeded, so a verified entry at the
  // front means the log runs newest first.
  EXPECT_EQ(outcomes.front(), "Ed25519-signed model catalog check: verified");
  // Five refusals: the 404, the three bad payloads and the legacy signature.
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "Ed25519-signed model catalog check: unavailable/rejected"), 5);
  for (const auto& f : std::filesystem::directory_iterator(cache_dir()))
    EXPECT_FALSE(f.path().string().ends_with(".tmp")) << f.path();

  // Air-Gap Mode: the guard's sentence and no request at all.
  states->app()->privacy->air_gap = true;
  // Forgets the earlier refreshes' requests, so the empty list below speaks for the air-gapped
  // call alone.
  host.clear_requests();
  a = test::invoke(app, states, "refresh_signed_catalog");
  EXPECT_TRUE(a.value.get<std::string>().starts_with("Air-Gap Mode is enabled"));
  EXPECT_TRUE(host.requests().empty());
}

TEST_F(ActiveCatalogTest, CatalogViewRows) {
  std::filesystem::create_directories(data.path() / "models");
  // Three kinds of disk content: a finished companion of 5 bytes, an unfinished .part download of
  // 3 bytes, and a directory bearing a model's filename. Only the first adds to
  // totalInstalledBytes; the .part shows up as its row's partialBytes.
  std::ofstream(data.path() / "models" / "inkling-2-mini-mmproj-F16.gguf") << "12345";
  std::ofstream(data.path() / "models" / "Inkling-2-Mini-UD-IQ4_XS.gguf.part") << "123";
  std::filesystem::create_directories(data.path() / "models" / "Qwen3-4B-Q4_K_M.gguf");
  auto a = test::invoke(app, states, "get_model_catalog");
  ASSERT_TRUE(a.ok) << a.value;
  const auto& v = a.value;
  EXPECT_EQ(v["source"], "builtin");
  EXPECT_EQ(v["signatureVerified"], true);
  EXPECT_EQ(v["hardwareTier"], "tier_a");
  EXPECT_EQ(v["hardwareTierLabel"], "Tier A (32 GB+ CPU)");
  EXPECT_EQ(v["totalInstalledBytes"], 5);  // the shared projector counts once, without its primary
  const auto& rows = v["models"];
  ASSERT_EQ(rows.size(), 11u);
  EXPECT_EQ(rows[5]["partialBytes"], 3);
  EXPECT_EQ(rows[5]["active"], true);  // the current plan's primary (IQ4_XS on 32 GB without GPU)
  EXPECT_EQ(rows[5]["recommendedForDevice"], true);
  EXPECT_EQ(rows[10]["installed"], false);  // a directory is not a model file
  EXPECT_EQ(rows[0]["compatible"], false);
  EXPECT_EQ(rows[0]["incompatibilityReason"], "Requires 128 GB+ RAM with GPU acceleration (your device: 32 GB \u00b7 CPU-only).");
  EXPECT_TRUE(rows[10]["incompatibilityReason"].is_null());
  // Comparing vectors pins the order of the keys as well as their names.
  std::vector<std::string> keys;
  for (auto it = rows[0].begin(); it != rows[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"entry", "installed", "installedBytes", "partialBytes", "compatible",
                                            "incompatibilityReason", "active", "recommendedForDevice"}));
}

}  // namespace
}  // namespace sw
