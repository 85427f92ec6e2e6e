#include "app/setup.h"

#include "privacy/privacy_controls.h"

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
  // The paired-appliance state (spark/appliance.json, its keychain store and HTTP client) is built and
  // registered here by the appliance module through states.set_spark(...); until that module lands no
  // appliance state exists and the appliance commands answer that it is missing.
  return {};
}

}  // namespace sw
