/*
 * Checks that a model catalog is accepted only with a matching minisign signature and only if its
 * content passes the catalog's own rules. The fixture signs a payload with a key held by a
 * loopback host and returns the document with its signature text, and verify_signed_catalog gets
 * both. Content tests sign bad documents correctly, so the signature passes and the rule under
 * test produces the error. The rules for file names, timestamps and downgrades are also called
 * directly.
 */
#include <gtest/gtest.h>

#include "catalog/active_catalog.h"
#include "catalog/catalog_fixture.h"
#include "catalog/signed_catalog.h"
#include "util/base64.h"

namespace sw {
namespace {

constexpr const char* kFailed = "Cryptographic Ed25519 signature verification FAILED for model catalog. Refusing untrusted catalog.";

std::string b64(std::string_view s) { return base64_encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}); }

struct SignedCatalog : ::testing::Test {
  test::LoopbackHost host;
  test::TempDir work;
  // Returns the document and its signature text. It also leaves catalog.json and catalog.json.sig
  // in the work directory, which the check with the real tool reads. With legacy set, the
  // signature is of minisign's older kind, which is refused even when the key is right.
  std::pair<std::string, std::string> sign(const std::string& payload, bool legacy = false) {
    return test::signed_pair(host, work.path(), payload, legacy);
  }
};

TEST_F(SignedCatalog, AcceptsMinisignSignaturesInBothEncodings) {
  auto [doc, sig] = sign(test::catalog_doc(Json::array({test::remote_entry("remote-one")})).dump());
  auto r = verify_signed_catalog(doc, sig);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->models.at(0).id, "remote-one");
  // The signature may be minisign's own text or the base64 of that text; the public key, set next,
  // may be base64 too.
  EXPECT_TRUE(verify_signed_catalog(doc, b64(sig)));
  ::setenv("STILLWEND_TEST_CATALOG_PUBLIC_KEY", b64(host.public_key_text()).c_str(), 1);
  EXPECT_TRUE(verify_signed_catalog(doc, sig));
  // The real tool accepts what we accept.
  std::ofstream(work.path() / "key.pub") << host.public_key_text();
  // -V verifies, and -H makes the tool insist on a prehashed signature, the kind accepted here.
  test::run_tool("minisign -V -H -p '" + (work.path() / "key.pub").string() + "' -m '" + (work.path() / "catalog.json").string() +
                 "' -x '" + (work.path() / "catalog.json.sig").string() + "'");
}

TEST_F(SignedCatalog, RefusesBadSignaturesAndDocuments) {
  auto good = test::catalog_doc(Json::array({test::remote_entry("remote-one")})).dump();
  auto [doc, sig] = sign(good);
  // Wrong key.
  std::ofstream(work.path() / "other.json") << good;
  // The other key signs the same bytes, so the key is all that differs from the good case.
  host.sign_with(host.other_secret_key(), work.path() / "other.json", work.path() / "other.sig");
  auto wrong_key = test::read_text(work.path() / "other.sig");
  // Legacy signature by the right key.
  auto legacy = test::signed_pair(host, work.path() / "legacy", good, true).second;
  // Trusted comment changed after signing.
  std::string tc = sig;
  tc.replace(tc.find("trusted comment: ") + 17, 9, "timestamp");
  // Only one digit changes, so the file still parses. In minisign a second signature covers the
  // trusted comment, and that one no longer matches, although the document itself is unchanged.
  tc.replace(tc.find("timestamp:1"), 11, "timestamp:2");
  std::string tampered = doc;
  // Flipping one bit keeps the size within bounds, so it is the signature check that has to refuse
  // the document.
  tampered[tampered.size() / 2] ^= 1;
  struct Case {
    std::string payload, signature, want;
  };
  // The size is checked before the signature, so an empty payload and one byte over kCatalogCap
  // get the size message although the signature does not match them either. "!!!" is taken as
  // base64 and fails there, while text that starts with the comment line is parsed as a minisign
  // file and fails for having two lines.
  std::vector<Case> cases = {
      {doc, wrong_key, kFailed},
      {doc, legacy, kFailed},
      {doc, tc, kFailed},
      {tampered, sig, kFailed},
      {"", sig, "Signed model catalog payload size is out of bounds."},
      {std::string(kCatalogCap + 1, ' '), sig, "Signed model catalog payload size is out of bounds."},
      {doc, "!!!", "Invalid catalog signature encoding: base64 decode failed: Invalid symbol, padding or length"},
      {doc, "untrusted comment: x\nAAAA\n", "Failed to parse minisign catalog signature: signature file has fewer than four lines"},
  };
  for (const auto& c : cases) {
    auto r = verify_signed_catalog(c.payload, c.signature);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error(), c.want);
  }
  ::setenv("STILLWEND_TEST_CATALOG_PUBLIC_KEY", "untrusted comment: k\nAAAA\n", 1);
  // AAAA decodes to three bytes, too few for a minisign key. Document and signature are both good
  // here, so the error must come from the key.
  EXPECT_EQ(verify_signed_catalog(doc, sig).error(),
            "Failed to decode pinned minisign public key: unsupported key algorithm or length");
}

TEST_F(SignedCatalog, ContentChecksOfSignedDocuments) {
  auto one = [](Json e) { return Json::array({std::move(e)}); };
  Json no_sha_proj = test::remote_entry("p");
  no_sha_proj["visionMmproj"] = serialize_model_file_spec(spec_qwen3_5_9b_mmproj_f16());
  no_sha_proj["visionMmproj"]["expectedSha256"] = nullptr;
  // This copy still lacks a digest, yet the size error is expected, so a projector's size is
  // checked before its digest.
  Json small_proj = no_sha_proj;
  small_proj["visionMmproj"]["expectedSizeBytes"] = 5;
  Json upper = test::remote_entry("u", std::string(64, 'A'));
  Json many = Json::array();
  // 65 entries are too many and an empty list too few; both give the same message.
  for (int i = 0; i < 65; ++i) many.push_back(test::remote_entry("m" + std::to_string(i)));
  Json dup_text_base = test::remote_entry("d");
  std::string dup_doc = test::catalog_doc(one(dup_text_base)).dump();
  // The second key is inserted into the text because a Json object cannot hold the same key twice.
  dup_doc.replace(dup_doc.find("\"catalogVersion\""), 0, "\"schemaVersion\":1,");
  Json http = test::remote_entry("h");
  // The scheme is compared with its case, so HTTPS in capitals is refused.
  http["downloadUrl"] = "HTTPS://x/y.gguf";
  struct Case {
    std::string payload, want;
  };
  // The last payload is 19 characters long, so its missing field is reported at the closing brace,
  // when the object has ended without it.
  std::vector<Case> cases = {
      {[&] { auto d = test::catalog_doc(one(test::remote_entry("a"))); d["schemaVersion"] = 2; return d.dump(); }(),
       "Unsupported catalog schema version 2"},
      {test::catalog_doc(one(test::remote_entry("a")), "2026-12-01 00:00:00Z").dump(),
       "Catalog published_at '2026-12-01 00:00:00Z' is not a valid RFC-3339 UTC timestamp."},
      {test::catalog_doc(Json::array()).dump(), "Catalog model list count is out of bounds."},
      {test::catalog_doc(many).dump(), "Catalog model list count is out of bounds."},
      {test::catalog_doc(one(test::remote_entry(std::string(81, 'x')))).dump(), "Invalid model id '" + std::string(81, 'x') + "'"},
      {test::catalog_doc(Json::array({test::remote_entry("a"), test::remote_entry("a")})).dump(),
       "Duplicate model id 'a' in catalog."},
      {test::catalog_doc(one(test::remote_entry("a", std::string(63, 'a')))).dump(),
       "Model 'a' is missing a valid 64-char hex SHA-256 digest."},
      {test::catalog_doc(one(http)).dump(), "Model 'h' download URL must use HTTPS."},
      {test::catalog_doc(one(test::remote_entry("a", std::string(64, 'a'), 9999999))).dump(), "Model 'a' size is implausibly small."},
      {test::catalog_doc(one(no_sha_proj)).dump(), "Vision mmproj 'qwen3.5-9b-mmproj-f16' is missing a valid 64-char hex SHA-256 digest."},
      {test::catalog_doc(one(small_proj)).dump(), "Vision mmproj 'qwen3.5-9b-mmproj-f16' size is implausibly small."},
      {dup_doc, "Signed catalog JSON failed to parse: duplicate field `schemaVersion` at line 1 column"},
      {"{\"schemaVersion\":1}", "Signed catalog JSON failed to parse: missing field `catalogVersion` at line 1 column 19"},
  };
  for (const auto& c : cases) {
    // Each payload is signed as it stands, so a refusal here comes from the content. Comparing
    // prefixes leaves the exact column open where the expected text stops at "column".
    auto [doc, sig] = sign(c.payload);
    auto r = verify_signed_catalog(doc, sig);
    ASSERT_FALSE(r) << c.want;
    EXPECT_TRUE(r.error().starts_with(c.want)) << r.error();
  }
  // Upper-case hexadecimal digits are accepted in a digest.
  auto [doc, sig] = sign(test::catalog_doc(one(upper)).dump());
  EXPECT_TRUE(verify_signed_catalog(doc, sig));
}

TEST(CatalogRules, FileNamesTimestampsAndDowngrades) {
  for (std::string bad : {"model.GGUF", "../x.gguf", "a/b.gguf", "c:x.gguf", "a..b.gguf", "x\t.gguf", "a\\b.gguf"})
    EXPECT_FALSE(is_safe_model_filename(bad)) << bad;
  EXPECT_TRUE(is_safe_model_filename(".gguf"));
  // 155 characters and the five of .gguf make 160, the longest name accepted; one more is refused.
  EXPECT_TRUE(is_safe_model_filename(std::string(155, 'a') + ".gguf"));
  EXPECT_FALSE(is_safe_model_filename(std::string(156, 'a') + ".gguf"));
  // C2 85 is U+0085, a control character outside ASCII, while C3 A9 is an ordinary letter, so the
  // check has to look beyond ASCII.
  EXPECT_TRUE(has_control_chars("a\xc2\x85"));
  EXPECT_FALSE(has_control_chars("caf\xc3\xa9"));
  EXPECT_EQ(*parse_rfc3339_utc("2026-11-29T22:00:00Z"), 1795989600);
  EXPECT_EQ(*parse_rfc3339_utc("2026-11-29t22:00:00z"), 1795989600);
  // 22:00 at +01:00 is 21:00 UTC, hence the 3600 seconds taken off; the fraction is dropped.
  EXPECT_EQ(*parse_rfc3339_utc("2026-11-29T22:00:00.123+01:00"), 1795989600 - 3600);
  EXPECT_TRUE(parse_rfc3339_utc("2026-12-31T23:59:60Z"));
  // 2026 has no 29 February, and a zone is required, with a colon in its offset. A decimal point
  // needs digits after it. The last text looks like the epoch, but its offset moves it an hour
  // before 1970.
  for (const char* bad : {"2026-02-29T00:00:00Z", "1969-12-31T23:59:59Z", "2026-11-29T22:00:00", "2026-11-29T22:00:00.Z",
                          "2026-11-29T22:00:00+0100", "1970-01-01T00:00:00+01:00"})
    EXPECT_FALSE(parse_rfc3339_utc(bad)) << bad;
  // The candidate's time comes first, the current one second. Equal times are no downgrade. An
  // unreadable candidate counts as one, but an unreadable current time blocks nothing.
  EXPECT_FALSE(is_catalog_downgrade("2026-11-29T22:00:00Z", "2026-11-29T22:00:00Z"));
  EXPECT_TRUE(is_catalog_downgrade("2026-11-29T21:59:59Z", "2026-11-29T22:00:00Z"));
  EXPECT_TRUE(is_catalog_downgrade("garbage", "2026-11-29T22:00:00Z"));
  EXPECT_FALSE(is_catalog_downgrade("2020-01-01T00:00:00Z", "garbage"));
  EXPECT_EQ(catalog_tmp_path("/d/catalog.verified.json").parent_path(), "/d");
  auto tmp = catalog_tmp_path("/d/catalog.verified.json.sig").filename().string();
  // 22 is the length of "catalog.verified.json." and 4 that of ".tmp", with 32 characters between
  // them. The sum leaves no room for .sig, so that last extension is replaced.
  EXPECT_TRUE(tmp.starts_with("catalog.verified.json.") && tmp.ends_with(".tmp") && tmp.size() == 22 + 32 + 4) << tmp;
}

}  // namespace
}  // namespace sw
