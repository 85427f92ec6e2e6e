// The engine seen from the model commands: a plan and its resolved paths made into a load, and the
// command that starts the engine on the plan in force.
#pragma once
#include <memory>

#include "kernel/app_handle.h"
#include "kernel/app_state.h"
#include "catalog/plans.h"
#include "engine/engine_load.h"

namespace sw {

LoadTarget load_target(const ModelPlan& plan, const ModelPaths& paths);

// Loads the plan unless the loaded model already serves it (the real integrity check and bridge).
Task<Result<EngineStatus>> ensure_model_loaded(EngineHandle engine, ModelPlan plan, ModelPaths paths,
                                               HardwareProfile hardware);

// The body of `start_inference_engine`: the plan in force, loaded under the model-operation lock.
Task<Result<Json>> start_inference_engine(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state);

}  // namespace sw
