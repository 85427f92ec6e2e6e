// The voice download command: the selected profile's weights and tokenizer into the whisper
// directory, through the model downloader (resume, progress, size cap, SHA-256, rename into place).
#pragma once
#include <memory>

#include "kernel/app_handle.h"
#include "kernel/app_state.h"
#include "kernel/runtime.h"
#include "util/json.h"

namespace sw {

Task<Result<Json>> download_voice_model(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state);

}  // namespace sw
