#include "engine/engine_plan.h"

// g++ 12 misreads asio's recycling allocator of coroutine frames as a new/delete mismatch in large
// coroutines; the frame is allocated and freed by the same asio operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace sw {

LoadTarget load_target(const ModelPlan& plan, const ModelPaths& paths) {
  LoadTarget t;
  t.model_id = plan.primary.id;
  t.model_name = plan.primary.displayName;
  t.tier = plan.tier;
  t.mode = plan.mode;
  t.primary_path = paths.primaryPath;
  t.primary_sha256 = plan.primary.expectedSha256;
  if (plan.visionMmproj) {
    t.mmproj_path = paths.mmprojPath;
    t.mmproj_sha256 = plan.visionMmproj->expectedSha256;
  }
  if (plan.draft) {
    t.draft_path = paths.draftPath;
    t.draft_sha256 = plan.draft->expectedSha256;
  }
  return t;
}

Task<Result<EngineStatus>> ensure_model_loaded(EngineHandle engine, ModelPlan plan, ModelPaths paths, HardwareProfile hardware) {
  auto target = load_target(plan, paths);
  co_return co_await ensure_model_loaded(std::move(engine), std::move(target), std::move(hardware), default_loader_ops());
}

Task<Result<Json>> start_inference_engine(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) {
  auto held = co_await state->model_operation_lock.lock();
  auto plan = current_model_plan(*state, *app);
  auto paths = resolve_model_paths(*app, plan);
  if (!paths) co_return fail(std::move(paths.error()));
  auto status = co_await ensure_model_loaded(state->engine, plan, std::move(*paths), state->hardware);
  if (!status) co_return fail(std::move(status.error()));
  // A plan other than the hardware default becomes the selection when none is stored.
  if (plan.primary.id != plan_for_hardware(state->hardware, state->hardware_tier, plan.mode).primary.id) {
    std::lock_guard l(state->selected_model_mu);
    if (!state->selected_model) state->selected_model = plan.primary.id;
  }
  co_return engine_status_to_json(*status);
}

}  // namespace sw
