/*
 * Hashes small files with SHA-256 and compares the result with an expected digest, directly and
 * through the hash job used for downloads. The tests write their files into a temporary directory
 * with contents whose digests are fixed in the constants below, so results can be compared
 * exactly. The direct check and the job share their messages, and both are held to the same
 * wording. Digest lookup is covered as well: picking one entry out of a build list, and finding a
 * catalog entry by its digest.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "catalog/integrity.h"
#include "support/test_support.h"

namespace sw {
namespace {

constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// The stream is a temporary, so it is flushed and closed at the end of its statement and callers
// can hash the file as soon as the path is returned. Binary mode keeps the bytes as given.
std::filesystem::path write(const std::filesystem::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary) << data;
  return p;
}

TEST(Integrity, DigestsAndComparisonRules) {
  test::TempDir d;
  EXPECT_EQ(*sha256_file(write(d.path() / "empty.gguf", "")), kEmpty);
  auto abc = write(d.path() / "abc.gguf", "abc");
  std::string upper = kAbc;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // Letter case and surrounding whitespace in the expected digest do not matter, and the value
  // returned is the lower-case digest whichever spelling was passed.
  for (std::string ok : {std::string(kAbc), "  " + std::string(kAbc) + "\n", upper})
    EXPECT_EQ(*verify_model_file_sha256(abc, ok), kAbc) << ok;
  // Padding is ignored when comparing, but the message quotes the expected value as it was passed,
  // spaces included.
  std::string padded = " " + std::string(kEmpty) + " ";
  auto r = verify_model_file_sha256(abc, padded);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Model integrity check failed for abc.gguf: expected SHA-256 " + padded + ", got " + kAbc +
                           ". Refusing to load tampered model.");
  // A digest this build does not have (none, or not 64 hexadecimal digits) is named as such, never as
  // tampering, and the file is not read.
  const std::string no_digest = "This build has no published SHA-256 digest for abc.gguf, so it cannot be downloaded or verified.";
  for (std::string unknown : {std::string(), std::string("  "), std::string(kAbc).substr(0, 63), std::string(kAbc) + "0",
                              std::string(63, 'a') + "g"}) {
    EXPECT_FALSE(published_digest(unknown)) << unknown;
    EXPECT_EQ(verify_model_file_sha256(abc, unknown).error(), no_digest) << unknown;
    EXPECT_EQ(download_hash_job(abc, unknown, nullptr).text, no_digest) << unknown;
  }
  // absent.gguf does not exist, yet the missing digest is what gets reported, so the digest is
  // checked before the file is opened.
  EXPECT_EQ(verify_model_file_sha256(d.path() / "absent.gguf", "").error(),
            "This build has no published SHA-256 digest for absent.gguf, so it cannot be downloaded or verified.");
  // FF FE is not valid UTF-8, so the message uses model.gguf in place of the real name.
  auto bad_name = write(d.path() / std::string("\xff\xfe.gguf"), "abc");
  EXPECT_NE(verify_model_file_sha256(bad_name, kEmpty).error().find("for model.gguf:"), std::string::npos);
  auto missing = sha256_file(d.path() / "nope.gguf");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to open " + (d.path() / "nope.gguf").string() + " for SHA-256 hashing: "));
}

// The build-time lists as the certifying script prints them (',' between entries) and as older settings
// gave them (';'), one entry or several.
TEST(Integrity, BuildListEntries) {
  ASSERT_EQ(std::getenv("STILLWEND_TEST_BUILTIN_SHA256"), nullptr);
  struct Row {
    const char* list;
    const char* id;
    const char* digest;
  } rows[] = {
      {"a=11,b=22,c=33", "a", "11"}, {"a=11,b=22,c=33", "b", "22"}, {"a=11,b=22,c=33", "c", "33"},
      {"a=11;b=22;c=33", "b", "22"}, {"a=11;b=22,c=33", "c", "33"}, {"a=11", "a", "11"},
      {"a=11", "b", ""},             {"", "a", ""},                 {"a=11,,b=22,", "b", "22"},
      {" a=11 , b=22 ", "b", "22"},  {"ab=11,a=22", "a", "22"},     {"a,b=22", "a", ""},
      {"qwen3.5-9b-ud-q5-k-xl=ff,qwen3-4b-q4-k-m=ee", "qwen3-4b-q4-k-m", "ee"},
  };
  // Ids are matched whole: looking up a in ab=11,a=22 gives 22. Empty entries and spaces are
  // skipped, both separators may be mixed, and an id that is absent or has no = gives an empty
  // string.
  for (const auto& r : rows) EXPECT_EQ(listed_digest(r.list, r.id), r.digest) << r.list << " / " << r.id;
}

TEST(Integrity, CancellationAndHashJobOutcomes) {
  test::TempDir d;
  auto abc = write(d.path() / "abc.gguf", "abc");
  auto flag = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(sha256_file(abc, flag.get()).error(), "Model integrity verification cancelled.");
  EXPECT_EQ(download_hash_job(abc, std::string(kAbc), flag).kind, HashOutcome::Kind::Cancelled);
  // An unreadable file while the flag is raised is a cancellation, not a failure.
  EXPECT_EQ(download_hash_job(d.path() / "gone.gguf", std::nullopt, flag).kind, HashOutcome::Kind::Cancelled);
  flag->store(false);
  EXPECT_EQ(download_hash_job(d.path() / "gone.gguf", std::nullopt, flag).kind, HashOutcome::Kind::Failed);
  // With nullopt there is nothing to compare, so the job reports Verified with the computed
  // digest. An empty string is different: it counts as a missing digest and is refused, as the
  // first test shows.
  auto v = download_hash_job(abc, std::nullopt, flag);
  EXPECT_EQ(v.kind, HashOutcome::Kind::Verified);
  EXPECT_EQ(v.text, kAbc);
  auto m = download_hash_job(abc, std::string(kEmpty), flag);
  EXPECT_EQ(m.kind, HashOutcome::Kind::Mismatch);
  EXPECT_EQ(m.text, mismatch_message(abc, kEmpty, kAbc));
}

TEST(Integrity, FindCertifiedTakesTheFirstMatch) {
  auto a = spec_qwen3_4b_q4_k_m();
  a.expectedSha256 = std::string(" ") + kAbc;
  auto b = spec_dspark_inkling_2_mini_q8_0();
  b.expectedSha256 = kAbc;
  auto c = spec_inkling_2_mini_mmproj_f16();
  c.expectedSha256.reset();
  // c has no digest and is passed over. Both a and b carry the digest of abc, a with a leading
  // space that is ignored, so the order c, a, b makes a the answer.
  auto found = find_certified_by_sha256({c, a, b}, kAbc);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, a.id);
  EXPECT_FALSE(find_certified_by_sha256({c}, kAbc));
}

}  // namespace
}  // namespace sw
