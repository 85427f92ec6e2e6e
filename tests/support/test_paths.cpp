#include "support/test_paths.h"

#include <cstdio>
#include <cstdlib>

namespace sw::test {
namespace {

// The folder named by `variable`. Unset or empty, the program stops here: every path a test builds
// from it would be wrong, and the message says what to set instead of a later "no such file".
std::filesystem::path root(const char* variable, const char* what) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') {
    std::fprintf(stderr, "%s is not set: ctest sets it to the %s for every test, and a program run by hand needs it set the same way.\n",
                 variable, what);
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return value;
}

std::filesystem::path under(std::filesystem::path base, std::string_view relative) {
  if (relative.empty()) return base;
  return base / relative;
}

}  // namespace

std::filesystem::path source_path(std::string_view relative) {
  return under(root("STILLWEND_SOURCE_DIR", "source tree"), relative);
}

std::filesystem::path build_path(std::string_view relative) {
  return under(root("STILLWEND_BUILD_DIR", "build tree"), relative);
}

std::filesystem::path llama_source_path(std::string_view relative) {
  return under(build_path("tests/llama-source"), relative);
}

}  // namespace sw::test
