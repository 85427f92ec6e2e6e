/*
 * Reads overrides from the environment afresh on every call and keeps no state between calls.
 * Without the macro the same functions give fixed empty answers, so callers link unchanged in
 * either build.
 */
#include "net/test_hooks.h"

#include <cstdlib>
#include <string_view>

namespace sw::test_hooks {

namespace {
#ifdef STILLWEND_TEST_HOOKS
// A variable set to empty text counts as unset.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// Splits at commas, then at an item's first '=': "a=1,b,c=2=3" gives (a, 1) and (c, 2=3), while b
// is dropped.
std::vector<std::pair<std::string, std::string>> pairs(const char* name) {
  std::vector<std::pair<std::string, std::string>> out;
  auto v = env(name);
  if (!v) return out;
  std::string_view s = *v;
  while (!s.empty()) {
    auto comma = s.find(',');
    auto item = s.substr(0, comma);
    auto eq = item.find('=');
    if (eq != std::string_view::npos) out.emplace_back(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
    // Without this break the loop would never end after the last item, since npos + 1 wraps to 0
    // and removes nothing.
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}
#endif
}  // namespace

#ifdef STILLWEND_TEST_HOOKS
bool enabled() { return true; }
NetworkHooks network() {
  NetworkHooks h{pairs("STILLWEND_TEST_CONNECT_TO"), pairs("STILLWEND_TEST_RESOLVE"), env("STILLWEND_TEST_CA_FILE"), std::nullopt};
  if (auto w = env("STILLWEND_TEST_STALL_WINDOW_MS")) {
    char* end = nullptr;
    long v = std::strtol(w->c_str(), &end, 10);
    // The number must fill the whole text: "500" is taken, "500ms" stops at 'm' and leaves the
    // window unset.
    if (end && *end == '\0' && v > 0) h.stall_window_ms = v;
  }
  return h;
}
std::optional<std::string> catalog_public_key() { return env("STILLWEND_TEST_CATALOG_PUBLIC_KEY"); }
std::optional<std::string> builtin_sha256() { return env("STILLWEND_TEST_BUILTIN_SHA256"); }
std::optional<std::string> install_dir() { return env("STILLWEND_TEST_INSTALL_DIR"); }
#else
bool enabled() { return false; }
NetworkHooks network() { return {}; }
std::optional<std::string> catalog_public_key() { return std::nullopt; }
std::optional<std::string> builtin_sha256() { return std::nullopt; }
std::optional<std::string> install_dir() { return std::nullopt; }
#endif

}  // namespace sw::test_hooks
