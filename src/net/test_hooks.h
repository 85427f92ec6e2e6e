// Test-only network settings, compiled only with STILLWEND_TEST_HOOKS (ON in development and test
// builds; release builds turn it OFF, and then none of this exists). They come from the environment so
// the end-to-end tests can drive the real application:
//   STILLWEND_TEST_CONNECT_TO   "host=port,host=port": connect these hosts to 127.0.0.1:port (loopback is
//                               allowed for exactly these hosts)
//   STILLWEND_TEST_RESOLVE      "host=address,...": resolve names without DNS (no loopback exemption)
//   STILLWEND_TEST_CA_FILE      a PEM file trusted instead of the system roots
//   STILLWEND_TEST_STALL_WINDOW_MS  the stall check's window for clients that have one (so a test of
//                               a dripping server takes seconds, not a minute)
//   STILLWEND_TEST_CATALOG_PUBLIC_KEY  the catalog key in place of the pinned one
//   STILLWEND_TEST_BUILTIN_SHA256      "id=hex,id=hex" (or ';'): digests of the built-in files in place of the
//                               build-time list (so tiny test models can stand in for the plan's files)
//   STILLWEND_TEST_INSTALL_DIR  the folder the updater replaces in place of the running program's
// They are never user settings.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sw::test_hooks {

struct NetworkHooks {
  std::vector<std::pair<std::string, std::string>> connect_to;  // host, port
  std::vector<std::pair<std::string, std::string>> resolve;     // host, address
  std::optional<std::string> ca_file;
  std::optional<long> stall_window_ms;
};

bool enabled();
NetworkHooks network();
std::optional<std::string> catalog_public_key();
std::optional<std::string> builtin_sha256();
std::optional<std::string> install_dir();

}  // namespace sw::test_hooks
