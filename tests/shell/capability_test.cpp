// Which commands the page may call.
#include <gtest/gtest.h>

#include "shell/assets.h"
#include "shell/capability.h"
#include "shell/context.h"

namespace sw::shell {
namespace {

// Runs a table of command, window and origin through command_refusal, where an empty string means
// allowed, then checks asset lookup and that the content policy lists exactly the hashes of the
// embedded scripts.
TEST(Capability, GrantsOnlyTheTableToWindowMainOnLocalPages) {
  struct Case {
    const char* command;
    const char* window;
    bool local;
    bool allowed;
  };
  // The last two rows each change one input of an allowed row, the window or the local flag, so
  // only that input can cause the refusal.
  const Case cases[] = {
      {"get_app_version", "main", true, true},          // application commands need no grant
      {"no_such_command", "main", true, true},          // left to the dispatcher's "not found"
      {"plugin:sql|load", "main", true, true},
      {"plugin:sql|usage", "main", true, true},
      {"plugin:event|listen", "main", true, true},
      {"plugin:window|title", "main", true, true},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:dialog|open", "main", true, false},
      {"plugin:process|exit", "main", true, false},
      {"plugin:updater|check", "main", true, false},
      {"plugin:sql|load", "other", true, false},
      {"get_app_version", "main", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(command_refusal(c.command, c.window, c.local).empty(), c.allowed) << c.command;
}

TEST(Assets, ExactPathsAndPolicy) {
  EXPECT_NE(find_asset("/index.html"), nullptr);
  // The leading slash is part of the key, and "/" does not fall back to the index page.
  EXPECT_EQ(find_asset("index.html"), nullptr);
  EXPECT_EQ(find_asset("/"), nullptr);
  EXPECT_EQ(find_asset("/index.html")->mime, "text/html");
  // One hash for each embedded script (the entry and the chunks it loads), all of them in the policy.
  auto hashes = csp_hashes("/index.html");
  std::size_t scripts = 0;
  for (const auto& a : all_assets()) scripts += a.path.ends_with(".js");
  // With no scripts, the count and the loop below would pass on empty lists.
  ASSERT_GE(scripts, 1u);
  ASSERT_EQ(hashes.size(), scripts);
  std::string listed;
  for (const auto& h : hashes) {
    // 8 characters of prefix, 44 of base64 for a 32-byte digest, and the closing quote make 53.
    EXPECT_EQ(h.size(), 53u);
    EXPECT_TRUE(h.starts_with("'sha256-")) << h;
    listed += " " + h;
  }
  EXPECT_EQ(csp_hashes("/assets/other.js"), hashes);
  auto csp = content_security_policy();
  // The semicolon right after the hashes makes an extra script source fail the match.
  EXPECT_NE(csp.find("script-src 'self'" + listed + ";"), std::string::npos);
  auto ctx = generate_context();
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(ctx->window.title, "Quillet Zendri Stillwend (Beta)");
  EXPECT_EQ(ctx->icon_rgba.size(), 4096u);
}

}  // namespace
}  // namespace sw::shell
