/*
 * Builds the start-up context once the embedded front end is known to have its index page, and
 * draws the window icon pixel by pixel.
 */
#include "shell/context.h"

#include <cmath>

#include "shell/assets.h"

namespace sw::shell {
namespace {

// The window icon: an amber disc with a dark wing-like cut, drawn at 32 x 32.
std::vector<std::uint8_t> draw_icon() {
  constexpr int n = AppContext::kIconSize;
  std::vector<std::uint8_t> px(n * n * 4, 0);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      // Adding 0.5 measures from the pixel's centre, so columns 0 and 31 lie at -15.5 and 15.5.
      double dx = x + 0.5 - n / 2.0, dy = y + 0.5 - n / 2.0;
      double r = std::sqrt(dx * dx + dy * dy);
      auto* p = &px[(y * n + x) * 4];
      // Pixels further out than 15 keep their initial zeros and so stay fully transparent.
      if (r > n / 2.0 - 1) continue;
      bool wing = dy < 0.35 * dx + 2 && dy > 0.35 * dx - 4 && dx > -9;
      p[0] = wing ? 0x0a : 0xf5;
      p[1] = wing ? 0x12 : 0xb7;
      p[2] = wing ? 0x20 : 0x00;
      p[3] = 0xff;
    }
  return px;
}

}  // namespace

Result<AppContext> generate_context() {
  if (!find_asset("/index.html")) return fail("The embedded front end has no /index.html.");
  AppContext c;
  c.csp = content_security_policy();
  c.preload = {"sqlite:chat_history.db"};
  c.icon_rgba = draw_icon();
  return c;
}

}  // namespace sw::shell
