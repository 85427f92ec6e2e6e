// The maintainer's certification script on fixture files: the build settings it prints make this
// build's built-in and voice files verify them, and the catalog it writes and signs with minisign
// verifies against its public key, with digests that verify the files.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "catalog/catalog_fixture.h"
#include "catalog/integrity.h"
#include "catalog/signed_catalog.h"
#include "net/test_hooks.h"
#include "support/test_paths.h"
#include "util/base64.h"
#include "voice/voice_files.h"

namespace sw {
namespace {

namespace fs = std::filesystem;

// Runs the script through the shell and returns what it wrote to standard output. The arguments
// are pasted in unquoted, so callers must put single quotes round paths. The pipe is read to its
// end before pclose, whose status must be 0; otherwise the test is marked failed with the command
// and output shown, but the text is still returned.
std::string run_script(const std::string& args) {
  std::string command = "bash '" + test::source_path("scripts/certify-models.sh").string() + "' " + args;
  FILE* p = ::popen(command.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  EXPECT_EQ(p ? ::pclose(p) : -1, 0) << command << "\n" << out;
  return out;
}

// Returns the rest of the first line that starts with "name=". Only that first '=' is cut off, so
// a value such as "id=digest" keeps its own. A missing setting fails the test and gives an empty
// string.
std::string setting(const std::string& out, const std::string& name) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name + "=")) return line.substr(name.size() + 1);
  ADD_FAILURE() << name << " missing in:\n" << out;
  return {};
}

// The script's own table of files is this build's: every built-in and voice file, id and name.
TEST(Certify, KnowsEveryFileOfThisBuild) {
  // Sets, because a companion shared by several models would otherwise be wanted more than once,
  // and because the script may list its files in any order. An entry is "id filename size", so a
  // difference in any of the three shows up.
  std::set<std::string> want, listed;
  for (const auto& e : builtin_catalog_entries()) {
    want.insert(e.id + " " + e.filename + " " + std::to_string(e.expectedSizeBytes));
    for (const auto& c : {e.draft, e.visionMmproj})
      if (c) want.insert(c->id + " " + c->filename + " " + std::to_string(c->expectedSizeBytes));
  }
  for (auto p : kVoiceProfiles)
    for (const auto& s : {voice_model_file_spec(p), voice_tokenizer_file_spec(p)})
      want.insert(s.id + " " + s.filename + " " + std::to_string(s.expectedSizeBytes));
  std::istringstream in(run_script("--list"));
  for (std::string line; std::getline(in, line);) listed.insert(line);
  // Equality works both ways: a file the script lacks fails, and so does one it lists that this
  // build doesn't have.
  EXPECT_EQ(listed, want);
}

TEST(Certify, PrintedSettingsAndSignedCatalogVerifyTheFiles) {
  // The digests and later the public key are handed to this process through STILLWEND_TEST_
  // environment variables, so the test needs the hooks.
  if (!test_hooks::enabled()) GTEST_SKIP() << "needs the test hooks";
  test::TempDir dir;
  const fs::path files = dir.path() / "published";
  // write_test_file returns the digest of what it wrote, which gives the script's output something
  // independent to be held against.
  const auto model = test::write_test_file(files / "Qwen3-4B-Q4_K_M.gguf", 10000000, 11);
  const auto projector = test::write_test_file(files / "inkling-2-mini-mmproj-F16.gguf", 10000000, 12);
  const auto tokenizer = test::write_test_file(files / "tokenizer-tiny-en.json", 3000, 13);

  const auto out = run_script("'" + files.string() + "'");
  const auto builtin = setting(out, "STILLWEND_BUILTIN_SHA256"), voice = setting(out, "STILLWEND_VOICE_SHA256");
  // Only files found in the directory are listed, as id=digest pairs joined by commas, with the
  // voice tokenizer kept apart in its own setting.
  EXPECT_EQ(builtin, "qwen3-4b-q4-k-m=" + model + ",inkling-2-mini-mmproj-f16=" + projector);
  EXPECT_EQ(voice, "whisper-tiny-en-tokenizer=" + tokenizer);
  ::setenv("STILLWEND_TEST_BUILTIN_SHA256", (builtin + "," + voice).c_str(), 1);
  // The specs are fetched only now, after the variable is set, because their digests have to be
  // the ones just printed.
  EXPECT_TRUE(verify_model_file_sha256(files / "Qwen3-4B-Q4_K_M.gguf", *spec_qwen3_4b_q4_k_m().expectedSha256));
  EXPECT_TRUE(verify_model_file_sha256(files / "inkling-2-mini-mmproj-F16.gguf", *spec_inkling_2_mini_mmproj_f16().expectedSha256));
  EXPECT_TRUE(verify_model_file_sha256(files / "tokenizer-tiny-en.json",
                                       *voice_tokenizer_file_spec(VoiceProfile::TinyEn).expectedSha256));
  // A file that was not there has no digest, and says so.
  EXPECT_FALSE(has_published_digest(spec_inkling_2_mini_ud_q4_k_xl().expectedSha256));
  ::unsetenv("STILLWEND_TEST_BUILTIN_SHA256");

  // The remote catalog: a template without digests, filled from the files and signed.
  test::run_tool("minisign -G -W -p '" + (dir.path() / "key.pub").string() + "' -s '" + (dir.path() / "key.sec").string() +
                 "' >/dev/null");
  // The empty digest, the zero size and the companion's null digest are the blanks the script has
  // to fill. The filename is replaced because remote_entry would make it published-model.gguf,
  // which is not among the files.
  Json entry = test::remote_entry("published-model", "");
  entry["filename"] = "Qwen3-4B-Q4_K_M.gguf";
  entry["expectedSizeBytes"] = 0;
  entry["visionMmproj"] = serialize_model_file_spec(spec_inkling_2_mini_mmproj_f16());
  entry["visionMmproj"]["expectedSha256"] = nullptr;
  // The temporary stream closes at the end of this statement, so the script started next reads a
  // complete template.
  std::ofstream(dir.path() / "template.json") << test::catalog_doc(Json::array({entry})).dump(2);
  run_script("--catalog '" + (dir.path() / "template.json").string() + "' --key '" + (dir.path() / "key.sec").string() +
             "' --out '" + (dir.path() / "upload").string() + "' '" + files.string() + "'");
  // The whole key file is taken, not just its key line, and base64-encoded as a single value for
  // the variable.
  const auto pub = test::read_text(dir.path() / "key.pub");
  ::setenv("STILLWEND_TEST_CATALOG_PUBLIC_KEY", base64_encode(std::span<const std::uint8_t>(
                                                     reinterpret_cast<const std::uint8_t*>(pub.data()), pub.size())).c_str(), 1);
  // Checked while the variable holds the new public key. It is unset before the ASSERT below,
  // which could otherwise leave the test early and leak the key into later ones.
  auto verified = verify_signed_catalog(test::read_text(dir.path() / "upload" / "catalog.json"),
                                        test::read_text(dir.path() / "upload" / "catalog.json.sig"));
  ::unsetenv("STILLWEND_TEST_CATALOG_PUBLIC_KEY");
  ASSERT_TRUE(verified) << verified.error();
  const auto& m = verified->models.at(0);
  // The template said 0, so this size was measured from the file.
  EXPECT_EQ(m.expectedSizeBytes, 10000000u);
  EXPECT_TRUE(verify_model_file_sha256(files / m.filename, m.expectedSha256));
  ASSERT_TRUE(m.visionMmproj);
  EXPECT_TRUE(verify_model_file_sha256(files / m.visionMmproj->filename, *m.visionMmproj->expectedSha256));
}

}  // namespace
}  // namespace sw
