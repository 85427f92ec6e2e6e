// The update commands: the check, and the download, verification and installation followed by the
// restart, each step on the blocking pool; the updater itself is src/update.
#pragma once
#include <memory>

#include "kernel/app_handle.h"
#include "kernel/app_state.h"
#include "kernel/runtime.h"
#include "update/update.h"
#include "util/json.h"
#include "util/result.h"

namespace sw {

Task<Result<Json>> run_check_signed_update(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state, UpdaterConfig config);
Task<Result<Json>> run_verify_and_install_update(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                                 UpdaterConfig config);

}  // namespace sw
