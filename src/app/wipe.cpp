// g++ 12 reports asio's coroutine frame allocator as a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "app/wipe.h"

#include "app/recent_files.h"
#include "catalog/plans.h"
#include "engine/engine_plan.h"

#include "kernel/engine_status.h"
#include "privacy/privacy_controls.h"
#include "privacy/vault.h"
#include "spark/state.h"

namespace sw {

namespace fs = std::filesystem;

namespace {

struct VoiceUnloadJob {
  VoiceHandle voice;
  void operator()() const { unload_voice_model(voice); }
};
struct EngineAbortJob {
  EngineHandle engine;
  void operator()() { (void)abort_engine(engine); }
};

// Voice unload and engine abort on the blocking pool; their failures are ignored.
Task<void> unload_voice(std::shared_ptr<AppState> state) {
  VoiceUnloadJob job{state->voice_runtime};
  std::string panic_format = "{}";
  (void)co_await run_blocking_caught(std::move(job), std::move(panic_format));
}
Task<void> abort_engine_task(std::shared_ptr<AppState> state) {
  EngineAbortJob job{state->engine};
  std::string panic_format = "{}";
  (void)co_await run_blocking_caught(std::move(job), std::move(panic_format));
}

// Reloads the plan in force after a wipe; its outcome is ignored (the status answer shows it).
Task<void> reload_engine_after_wipe(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) {
  auto plan = current_model_plan(*state, *app);
  auto paths = resolve_model_paths(*app, plan);
  if (!paths) co_return;
  auto reloaded = co_await ensure_model_loaded(state->engine, plan, std::move(*paths), state->hardware);
  (void)reloaded;
}

bool transfers_busy(const AppState& s) {
  return s.model_transfer_busy->load() || s.voice_runtime.download_busy->load();
}

struct SecretsJob {
  std::shared_ptr<AppState> state;
  std::shared_ptr<SparkState> spark;
  std::function<std::unique_ptr<KeychainStore>()> appliance_keychain;
  void operator()() const {
    // The pairing is forgotten and the cached identity seed zeroed; the identity item is removed from
    // the keychain either way (also when no appliance state was registered).
    if (spark) forget_spark_identity(*spark);
    if (appliance_keychain)
      if (auto store = appliance_keychain()) (void)store->keychain_delete(kApplianceIdentityItem);

    auto& privacy = *state->privacy;
    {
      // Held across the keychain deletion: a concurrent seal waits here and then creates a new key,
      // so no text is sealed under the key that is about to vanish.
      std::lock_guard lock(privacy.vault_key_mu);
      privacy.vault_key_cache.reset();  // VaultKey zeroes itself
      if (privacy.keychain) (void)privacy.keychain->keychain_delete(kVaultKeyItem);
    }
    privacy.air_gap.store(false);
    (void)persist_privacy_settings(privacy);
    privacy.screen_shield.store(false);
    (void)persist_privacy_settings(privacy);
    {
      std::lock_guard lock(privacy.audit_log_mu);
      privacy.audit_log.clear();
    }
    privacy.chat_bytes_sent.store(0);
  }
};

struct RemoveDirsJob {
  fs::path dir;
  Status operator()() const {
    auto removed = remove_app_data_dirs(dir);
    // Exported chats stay where the user saved them, but the desktop's recent-files list, where the
    // save dialog put them, no longer names them.
    if (removed) (void)forget_own_recent_files();
    return removed;
  }
};

SecretsJob make_secrets_job(std::shared_ptr<AppState> s, std::shared_ptr<SparkState> sp, const DeleteOptions& o) {
  return SecretsJob{std::move(s), std::move(sp), o.appliance_keychain};
}
RemoveDirsJob make_remove_job(fs::path dir) { return RemoveDirsJob{std::move(dir)}; }

void reset_selection(AppHandle& app, AppState& state) {
  if (app.has_window(kMainWindowLabel)) (void)app.set_content_protection(kMainWindowLabel, false);
  {
    std::lock_guard l(state.selected_model_mu);
    state.selected_model.reset();
  }
  std::lock_guard l(state.model_mode_mu);
  state.model_mode = ModelMode::Quality;
}

void clear_exported(AppState& state) {
  std::lock_guard l(state.exported_files_mu);
  state.exported_files.clear();
}

Result<fs::path> data_dir_for_cleanup(const AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return fail("Failed to resolve OS app-data directory: " + dir.error());
  return *dir;
}

}  // namespace

Status remove_app_data_dirs(const fs::path& data_dir) {
  std::error_code ec;
  auto models = data_dir / "models";
  if (fs::symlink_status(models, ec).type() != fs::file_type::not_found && !ec) {
    fs::remove_all(models, ec);
    if (ec) return fail("Could not remove local models directory: " + os_error_text(ec.value()));
  }
  for (auto name : {"catalog", "spark", "privacy"}) {
    std::error_code e;
    fs::remove_all(data_dir / name, e);
  }
  return {};
}

Task<Result<Json>> run_panic_wipe_runtime(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) {
  state->voice_download_cancel->store(true, std::memory_order_release);
  cancel_all_chat_streams(*state);
  co_await unload_voice(state);
  auto guard = co_await state->model_operation_lock.lock();
  bool healthy = engine_status_snapshot(state->engine).healthy;
  co_await abort_engine_task(state);
  if (healthy) co_await reload_engine_after_wipe(app, state);
  auto status = engine_status_snapshot(state->engine);
  guard.release();
  co_return engine_status_to_json(status);
}

Task<Result<Json>> run_delete_all_local_data(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                             std::shared_ptr<SparkState> spark, DeleteOptions options) {
  state->model_download_cancel->store(true, std::memory_order_release);
  state->voice_download_cancel->store(true, std::memory_order_release);
  cancel_all_chat_streams(*state);
  co_await unload_voice(state);
  co_await abort_engine_task(state);
  auto guard = co_await state->model_operation_lock.lock();

  // A transfer that is still writing after the first wait would race the removal (a partial file
  // recreated in models/); nothing is deleted until it has stopped.
  int waited = 0;
  while (transfers_busy(*state) && waited < options.polls + options.grace_polls) {
    co_await sleep_for(options.poll);
    ++waited;
  }
  if (transfers_busy(*state)) co_return fail(std::string(kTransferStillWriting));

  auto secrets = make_secrets_job(state, spark, options);
  std::string secrets_panic = "Failed to clear local secrets: {}";
  auto cleared = co_await run_blocking_caught(std::move(secrets), std::move(secrets_panic));
  if (!cleared) co_return fail(std::move(cleared.error()));

  co_await unload_voice(state);
  co_await abort_engine_task(state);
  reset_selection(*app, *state);

  auto dir = data_dir_for_cleanup(*app);
  if (!dir) co_return fail(std::move(dir.error()));
  auto remove = make_remove_job(std::move(*dir));
  std::string remove_panic = "Local cleanup task panicked: {}";
  auto removed = co_await run_blocking_caught(std::move(remove), std::move(remove_panic));
  if (!removed) co_return fail(std::move(removed.error()));
  if (!*removed) co_return fail(std::move(removed->error()));

  clear_exported(*state);
  guard.release();
  co_return Json(nullptr);
}

}  // namespace sw
