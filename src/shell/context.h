// The application context: identity, the one window, the page's policy and the plugin settings. Built
// once at start-up and never changed.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "util/result.h"
#include "util/version.h"

namespace sw::shell {

struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = "Quillet Zendri Stillwend (Beta)";
  int width = 1160, height = 780;
  int min_width = 820, min_height = 600;
};

struct AppContext {
  std::string product_name = "Quillet Zendri Stillwend";
  std::string executable_name = "Quillet-Zendri-Stillwend";
  std::string version = kAppVersion;
  std::string identifier = "com.tavimoor.desktop";
  WindowConfig window;
  std::string csp;                   // with the build's script hashes
  std::vector<std::string> preload;  // SQL databases opened at start
  std::vector<std::uint8_t> icon_rgba;  // 32 x 32 RGBA
  static constexpr int kIconSize = 32;
};

// Fails when the embedded front end lacks its page skeleton.
Result<AppContext> generate_context();

}  // namespace sw::shell
