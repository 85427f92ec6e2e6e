/*
 * Brings one model into the engine's slot, reusing the current one when it already serves the
 * request. ensure_model_loaded holds the load lock from start to finish, so loads run one at a
 * time. It compares the slot with the target, empties the slot on a mismatch, waits for running
 * work, then clears the abort flags before handing a LoadJob to the blocking pool. load_model_task
 * hashes the files, loads them and publishes the result under the slot's mutex. Cancellation is
 * shared through the shutdown flag, the abort flag and a generation number.
 */
#include "engine/engine_load.h"

#include <cstdio>
#include <system_error>

#include "llama_bridge.h"

// g++ 12 misreads asio's recycling allocator of coroutine frames as a new/delete mismatch in large
// coroutines; the frame is allocated and freed by the same asio operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace sw {

namespace fs = std::filesystem;

std::optional<FileIdentity> file_identity(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  auto size = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  FileIdentity id{p, size, std::nullopt};
  // An unreadable timestamp doesn't discard the identity; modified stays empty and the path and
  // size still count.
  auto t = fs::last_write_time(p, ec);
  if (!ec) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::file_clock::to_sys(t).time_since_epoch())
                  .count();
    auto secs = ns / 1'000'000'000;
    auto rem = ns % 1'000'000'000;
    // Integer division truncates toward zero, so times before 1970 need a borrow to keep the
    // nanoseconds non-negative. For -1.5 s, secs is -1 and rem is -500,000,000; they become -2 and
    // 500,000,000.
    if (rem < 0) {
      rem += 1'000'000'000;
      --secs;
    }
    id.modified = FileIdentity::Time{secs, static_cast<std::uint32_t>(rem)};
  }
  return id;
}

namespace {

// Compares text first, then components, so "a//b" equals "a/b". The disk isn't consulted: two
// links to one file count as different paths.
bool same_path(const fs::path& a, const fs::path& b) {
  return a.native() == b.native() || std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

// Two absent files match, so a model loaded without a draft still serves a target that has none.
bool same_file_identity(const std::optional<FileIdentity>& a, const std::optional<FileIdentity>& b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  return same_path(a->path, b->path) && a->size_bytes == b->size_bytes && a->modified == b->modified;
}

bool loaded_model_matches(const LoadedModel& m, const LoadTarget& target, const std::optional<fs::path>& desired_projector,
                          const std::optional<FileIdentity>& desired_draft) {
  if (m.model_id != target.model_id || m.mode != target.mode) return false;
  if (m.projector_path.has_value() != desired_projector.has_value()) return false;
  if (m.projector_path && !same_path(*m.projector_path, *desired_projector)) return false;
  if (!same_file_identity(m.draft_identity, desired_draft)) return false;
  // A projector path alone isn't enough: if the bridge reported no vision for the loaded model,
  // the match fails and the model is loaded again.
  if (desired_projector && !m.vision_ready) return false;
  return true;
}

namespace {

struct LoadJob {
  EngineHandle engine;
  std::uint64_t expected = 0;
  LoadTarget target;
  std::optional<fs::path> projector;  // desired projector
  std::optional<FileIdentity> draft_identity;
  HardwareProfile hardware;
  std::shared_ptr<const ModelLoaderOps> ops;
  EngineOperation operation;  // begun before the task starts; ends when the task's data goes
};

Result<void> load_model_task(LoadJob& job) {
  auto& e = job.engine;
  // True once shutdown or abort is flagged, or the generation has moved on. A job started with
  // expected 7 is stale as soon as the counter reads 8.
  auto cancelled = [&] {
    return e.shutting_down->load() || e.abort->load() || e.generation->load() != job.expected;
  };
  const char* const kCancelled = "Model load cancelled.";
  if (cancelled()) return fail(kCancelled);

  auto& t = job.target;
  bool verified = false;
  if (t.primary_sha256) {
    auto r = job.ops->verify(t.primary_path, *t.primary_sha256, e.abort);
    if (!r) return fail(std::move(r.error()));
    verified = true;
  }
  if (cancelled()) return fail(kCancelled);

  std::optional<fs::path> projector;
  std::error_code ec;
  // A projector is used only with a digest to check it against. Once it is found on disk, a failed
  // check ends the whole load, unlike the draft's below.
  if (job.projector && t.mmproj_sha256 && fs::exists(*job.projector, ec)) {
    auto r = job.ops->verify(*job.projector, *t.mmproj_sha256, e.abort);
    if (!r) return fail(std::move(r.error()));
    projector = job.projector;
  }
  if (cancelled()) return fail(kCancelled);

  std::optional<fs::path> draft;
  if (t.draft_path && t.draft_sha256 && fs::exists(*t.draft_path, ec)) {
    auto r = job.ops->verify(*t.draft_path, *t.draft_sha256, e.abort);
    if (!r) {
      // A cancelled hash also comes back as an error, so this test keeps a cancellation from being
      // treated as a bad draft and continuing with the primary.
      if (cancelled()) return fail(kCancelled);
      std::fprintf(stderr, "[engine] Optional draft accelerator failed SHA-256 verification (%s); loading primary model only.\n",
                   r.error().c_str());
    } else {
      draft = t.draft_path;
    }
  }
  if (cancelled()) return fail(kCancelled);

  auto handle = job.ops->load(t.primary_path, projector, draft, t.tier, t.mode, job.hardware);
  if (!handle) return fail(std::move(handle.error()));
  auto model = std::make_shared<LoadedModel>();
  model->handle = *handle;  // owned from here on, freed with the model
  model->model_id = t.model_id;
  model->model_name = t.model_name;
  model->projector_path = projector;
  // Recorded even when the draft was rejected above. The next request then matches while that file
  // is unchanged, rather than reloading the model each time.
  model->draft_identity = job.draft_identity;
  model->mode = t.mode;
  model->tier = t.tier;
  model->using_draft = job.ops->has_draft(*handle);
  model->vision_ready = job.ops->has_vision(*handle);
  if (job.ops->placement) model->placement = job.ops->placement(*handle);
  model->verified_sha256 = verified;

  std::shared_ptr<LoadedModel> previous;
  bool refused = false;
  {
    std::lock_guard l(e.model_slot->mu);
    // Tested again under the lock because the load may have taken long; a model whose load was
    // cancelled meanwhile must not enter the slot.
    refused = cancelled();
    if (refused) {
      previous = std::move(model);  // freed below, outside the lock
    } else {
      previous = std::exchange(e.model_slot->slot.model, std::move(model));
      e.model_slot->slot.last_error.reset();
    }
  }
  previous.reset();  // a replaced or refused model is freed outside the slot's lock
  if (refused) return fail("Model load cancelled during shutdown.");
  return {};
}

}  // namespace

Task<Result<EngineStatus>> ensure_model_loaded(EngineHandle engine, LoadTarget target, HardwareProfile hardware,
                                               std::shared_ptr<const ModelLoaderOps> ops) {
  auto held = co_await engine.load_lock->lock();
  if (engine.shutting_down->load()) co_return fail(kEngineShuttingDown);

  // The files the target asks for.
  std::optional<fs::path> projector;
  std::error_code ec;
  if (target.mmproj_sha256 && target.mmproj_path && fs::exists(*target.mmproj_path, ec)) projector = target.mmproj_path;
  std::optional<FileIdentity> draft_identity;
  if (target.draft_sha256 && target.draft_path) draft_identity = file_identity(*target.draft_path);

  std::shared_ptr<LoadedModel> old;
  bool matched = false;
  {
    std::lock_guard l(engine.model_slot->mu);
    auto& m = engine.model_slot->slot.model;
    matched = m && loaded_model_matches(*m, target, projector, draft_identity);
    // The slot is emptied before the new load begins, so a failure from here on leaves the engine
    // without a model.
    if (!matched) old = std::exchange(m, nullptr);
  }
  if (matched) co_return engine_status_snapshot(engine);

  // The old model is released on the blocking pool, never under a lock, then running work gets 5 s.
  auto wait = [old = std::move(old), in_flight = engine.in_flight]() mutable {
    old.reset();
    return wait_engine_idle(*in_flight);
  };
  std::string wait_panic = "{}";
  auto idle = co_await run_blocking_caught(std::move(wait), std::move(wait_panic));
  // An exception in the wait and a wait that ends with work still running get the same answer.
  if (!idle || !*idle) co_return fail(kEngineWindingDown);
  if (engine.shutting_down->load()) co_return fail(kEngineShuttingDown);

  // Read before the abort flags are cleared. If the generation changes in between, the reset could
  // wipe out that abort request, so the comparison below detects it and raises both flags again.
  const auto expected = engine.generation->load();
  engine.abort->store(false);
  llama_bridge_reset_abort();
  if (engine.shutting_down->load() || engine.generation->load() != expected) {
    engine.abort->store(true);
    llama_bridge_request_abort();
    co_return fail("Model load cancelled.");
  }

  auto job = std::make_shared<LoadJob>(LoadJob{.engine = engine,
                                               .expected = expected,
                                               .target = std::move(target),
                                               .projector = std::move(projector),
                                               .draft_identity = std::move(draft_identity),
                                               .hardware = std::move(hardware),
                                               .ops = std::move(ops),
                                               .operation = EngineOperation::begin(engine.in_flight)});
  auto work = [job = std::move(job)]() mutable {
    auto owned = std::move(job);  // the operation ends when this returns or throws
    return load_model_task(*owned);
  };
  std::string panic_format = "Model loader thread panicked: {}";
  auto loaded = co_await run_blocking_caught(std::move(work), std::move(panic_format));
  // Two layers of result: the outer one fails when the task threw, the inner one when the load
  // itself was refused. Only the inner error is stored in last_error.
  if (!loaded) co_return fail(std::move(loaded.error()));
  if (!*loaded) {
    {
      std::lock_guard l(engine.model_slot->mu);
      if (!engine.model_slot->slot.model) engine.model_slot->slot.last_error = loaded->error();
    }
    co_return fail(std::move(loaded->error()));
  }
  co_return engine_status_snapshot(engine);
}

// The lambda keeps its own copy of the engine handle, so the work doesn't depend on the
// coroutine's parameter.
Task<void> abort_engine_task(EngineHandle engine) {
  auto work = [engine]() mutable { abort_engine(engine); };
  co_await run_blocking(std::move(work));
}

}  // namespace sw
