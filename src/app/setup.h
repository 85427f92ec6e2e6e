// The setup hook: runs once on the main thread after window "main" exists, before any command.
#pragma once
#include <memory>

#include "kernel/app_handle.h"
#include "app/commands.h"

namespace sw {

// Resolves the application-data directory, restores the privacy switches, applies the screen shield
// and registers the appliance state. An error stops start-up with its message.
Status setup_app(const std::shared_ptr<AppHandle>& app, ManagedStates& states);

}  // namespace sw
