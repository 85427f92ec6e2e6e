#include "app/setup.h"

namespace sw {

Status setup_app(const std::shared_ptr<AppHandle>& app, ManagedStates& states) {
  auto dir = app->app_data_dir();
  if (!dir) return fail("Failed to resolve app data dir: " + dir.error());
  if (auto& state = states.app()) {
    std::lock_guard l(state->privacy->settings_path_mu);
    state->privacy->settings_path = *dir / "privacy" / "settings.json";
  }
  return {};
}

}  // namespace sw
