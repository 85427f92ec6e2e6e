// Verifies files against the digests this program was built with, as the application does before it
// loads one: `certify_probe id=path ...` prints "verified {id}" or the refusal sentence for each file
// and exits 0 only when every file verified. Built-in files are looked up among the built-in catalog's
// file specs (their digests come from STILLWEND_BUILTIN_SHA256), voice files in the voice list
// (STILLWEND_VOICE_SHA256) as the voice profiles' specs take them.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/catalog.h"
#include "catalog/integrity.h"
#include "catalog/published_digests.h"

namespace {

std::optional<std::string> builtin_expected(std::string_view id) {
  for (const auto& e : sw::builtin_catalog_entries()) {
    if (e.id == id) return e.expectedSha256;
    for (const auto& c : {e.draft, e.visionMmproj})
      if (c && c->id == id) return c->expectedSha256.value_or("");
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  int failed = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string_view::npos) {
      std::fprintf(stderr, "usage: certify_probe id=path ...\n");
      return 2;
    }
    const std::string id(arg.substr(0, eq)), path(arg.substr(eq + 1));
    const std::string expected = builtin_expected(id).value_or(sw::listed_digest(sw::voice_digest_list(), id));
    auto verified = sw::verify_model_file_sha256(path, expected);
    if (verified) {
      std::printf("verified %s\n", id.c_str());
    } else {
      std::printf("%s: %s\n", id.c_str(), verified.error().c_str());
      ++failed;
    }
  }
  return failed == 0 ? 0 : 1;
}
