#include "app/setup.h"

#include "app/status.h"

#include "privacy/privacy_controls.h"
#include "spark/state.h"

namespace sw {

Status setup_app(const std::shared_ptr<AppHandle>& app, ManagedStates& states) {
  auto dir = app->app_data_dir();
  if (!dir) return fail("Failed to resolve app data dir: " + dir.error());
  if (const auto& state = states.app()) {
    restore_privacy_settings(*state->privacy, *dir / "privacy" / "settings.json");
    if (state->privacy->screen_shield.load() && app->has_window(kMainWindowLabel)) {
      // A window system that cannot shield the window leaves the flag on; the status still shows it.
      (void)app->set_content_protection(kMainWindowLabel, true);
    }
  }
  // The paired-appliance state: the pairing from spark/appliance.json, its keychain store and client.
  auto client = build_spark_http_client();
  if (!client) return fail("spark HTTP client init");
  (void)states.set_spark(build_spark_state(*dir / "spark" / "appliance.json", make_keychain_store(kSparkKeychainService),
                                           std::move(*client)));
  // The page's first frame shows the boot screen this status selects, without a round trip first.
  // As for the command, a body that throws answers nothing: the page then asks for the status itself.
  if (const auto& state = states.app()) {
    try {
      if (auto status = build_app_status(*app, *state)) app->offer_start_status(serialize_app_status(*status));
    } catch (...) {
    }
  }
  return {};
}

}  // namespace sw
