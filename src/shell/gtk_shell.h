// The GTK 3 + WebKitGTK application shell: window "main", the embedded page on its own URI scheme,
// the command channel, events, native dialogs, and exit or restart.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "kernel/app_handle.h"
#include "app/startup.h"
#include "shell/context.h"

namespace sw::shell {

struct ShellOptions {
  bool automation = false;         // launched for WebDriver
  std::vector<std::string> argv;   // for a restart
};

// Initialises GTK; fails with one sentence when no display can be opened.
Result<std::shared_ptr<AppHandle>> build_app(AppContext context, ShellSetup setup, ShellOptions options);

// Runs the event loop on this thread; ends the process (or re-executes it for a restart).
[[noreturn]] void run_app(const std::shared_ptr<AppHandle>& app);

}  // namespace sw::shell
