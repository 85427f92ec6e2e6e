// The command table: each wrapper takes its parameters in the declared order (the first that cannot
// be taken answers with its error and the body does not run), then calls the body of its module.
#include "app/commands.h"
#include "app/export.h"
#include "app/update_commands.h"
#include "app/wipe.h"
#include "app/model_commands.h"
#include "prompt_guard/presets.h"
#include "app/startup.h"
#include "app/status.h"
#include "privacy/privacy_controls.h"
#include "privacy/vault.h"
#include "catalog/active_catalog.h"
#include "catalog/signed_catalog.h"
#include "chat/chat_stream.h"
#include "chat/scripted_generation.h"
#include "downloader/download.h"
#include "engine/engine_plan.h"
#include "rag/extract.h"
#include "spark/chat.h"
#include "spark/pairing.h"
#include "spark/state.h"
#include "spark/verify.h"
#include "voice/voice_download.h"
#include "voice/voice_files.h"
#include "voice/transcription.h"

namespace sw {

namespace {

// Expands to several statements that declare two names in the caller's scope, so it cannot be the
// body of an unbraced if. TAKE(items, e) makes items_r, which holds the result, and items, which
// is moved out of it; on failure it returns from the enclosing function, and parameters further
// down are not read.
#define TAKE(var, expr)                              \
  auto var##_r = (expr);                             \
  if (!var##_r) return fail(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)
// The same steps for coroutines, where a plain return does not compile. A wrapper that returns a
// Task has to use this one.
#define CO_TAKE(var, expr)                              \
  auto var##_r = (expr);                                \
  if (!var##_r) co_return fail(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)

// ---- application core ----
Result<Json> get_app_version(Call&) { return Json(kAppVersion); }
// The answer is made only after stop_all_activity has returned, so the caller can take it as the
// sign to go on.
Result<Json> prepare_for_relaunch(Call& c) {
  stop_all_activity(*c.state());
  return answer_null();
}
Result<Json> cancel_model_download(Call& c) {
  // Only raises the flag; nothing here waits for the download. The answer means that the request
  // was recorded, not that the transfer has ended.
  c.state()->model_download_cancel->store(true, std::memory_order_release);
  return answer_null();
}
Result<Json> get_app_status(Call& c) {
  auto status = build_app_status(c.app(), *c.state());
  if (!status) return fail(std::move(status.error()));
  return serialize_app_status(*status);
}
Result<Json> list_prompt_presets(Call&) { return prompt_presets_json(); }

// ---- privacy and vault ----
Result<Json> vault_encrypt_batch(Call& c) {
  TAKE(items, c.arg<std::vector<std::string>>("items"));
  // The sw:: prefix matters here and in the other wrappers that share a name with their module's
  // function. Qualified lookup finds the function declared directly in sw, while the bare name
  // would find this wrapper first.
  TAKE(sealed, sw::vault_encrypt_batch(*c.state()->privacy, items));
  return Json(std::move(sealed));
}
Result<Json> vault_decrypt_batch(Call& c) {
  TAKE(items, c.arg<std::vector<std::string>>("items"));
  TAKE(opened, sw::vault_decrypt_batch(*c.state()->privacy, items));
  return Json(std::move(opened));
}
Result<Json> get_privacy_status(Call& c) { return run_get_privacy_status(*c.state()); }
// The keyring's own unlock prompt, waited for on a thread of its own: waiting for the user holds no
// other command and no worker of the blocking pool, and calls made meanwhile share the one prompt.
// Answers whether the keyring is unlocked now.
Task<Result<Json>> unlock_keychain(CallPtr c) {
  // Coroutine wrappers take CallPtr by value, so the frame keeps its own copy across a suspension;
  // a Call& could dangle there. Synchronous wrappers never suspend and can take the reference.
  auto privacy = c->state()->privacy;
  // A named object: a lambda temporary inside co_await is a known miscompilation in g++ 12.
  auto start = [privacy](auto done) { join_keychain_unlock(privacy, std::move(done)); };
  // The coroutine is suspended here until join_keychain_unlock calls done, and the bool passed to
  // done becomes the answer. A refused unlock is therefore a successful answer of false, not an
  // error.
  bool unlocked = co_await await_callback<bool>(std::move(start));
  co_return Json(unlocked);
}
Result<Json> set_screen_shield(Call& c) {
  TAKE(enabled, c.arg<bool>("enabled"));
  return run_set_screen_shield(c.app(), *c.state(), enabled);
}
Result<Json> set_air_gap_mode(Call& c) {
  TAKE(enabled, c.arg<bool>("enabled"));
  return run_set_air_gap_mode(*c.state(), enabled);
}

// ---- export, wipe, update ----
Task<Result<Json>> export_chat_file(CallPtr c) {
  // The parameters are taken before the first co_await, so a bad argument is answered before the
  // export begins.
  CO_TAKE(name, c->arg<std::string>("suggestedFilename"));
  CO_TAKE(content, c->arg<std::string>("content"));
  co_return co_await run_export_chat_file(c->app_ptr(), c->state(), std::move(name), std::move(content));
}
Result<Json> reveal_exported_file(Call& c) {
  TAKE(path, c.arg<std::string>("filePath"));
  return run_reveal_exported_file(c.app(), *c.state(), path);
}
Task<Result<Json>> panic_wipe_runtime(CallPtr c) { co_return co_await run_panic_wipe_runtime(c->app_ptr(), c->state()); }
Task<Result<Json>> delete_all_local_data(CallPtr c) {
  // Until the appliance module registers its state, the deletion still runs: the appliance's keychain
  // item and its directory are removed without it.
  // The arguments are named locals: with temporaries inside this co_await expression (a conditional
  // and the options with their std::function) g++ 12 built code that crashed the application.
  auto found = c->spark();
  // Stays null when the lookup fails. That error is dropped on purpose, unlike in the appliance
  // commands, which answer with it.
  std::shared_ptr<SparkState> spark;
  if (found) spark = *found;
  DeleteOptions options;
  co_return co_await run_delete_all_local_data(c->app_ptr(), c->state(), std::move(spark), std::move(options));
}
Task<Result<Json>> check_signed_update(CallPtr c) {
  co_return co_await run_check_signed_update(c->app_ptr(), c->state(), default_updater_config());
}
// Takes its settings from the same default_updater_config call as check_signed_update, so the
// check and the installation do not drift apart when the defaults change.
Task<Result<Json>> verify_and_install_update(CallPtr c) {
  co_return co_await run_verify_and_install_update(c->app_ptr(), c->state(), default_updater_config());
}

// ---- chat ----
// The routes of chat requests: the local engine (in test builds, the window benchmark's scripted answers
// when asked for) and the local document context; `chat_stream` adds the appliance route when the
// appliance state is ready.
std::shared_ptr<ChatRoutes> chat_routes() {
  // Built on the first chat request and shared by the later ones; initialization of a local static
  // is thread-safe. Treat the object as read-only afterwards, because requests still running may
  // hold the same pointer.
  static const auto routes = [] {
    auto r = std::make_shared<ChatRoutes>();
    r->local = scripted_or(r->local);  // test builds: the window benchmark's scripted answers
    return r;
  }();
  return routes;
}
Task<Result<Json>> chat_stream(CallPtr c) {
  CO_TAKE(request, c->arg<ChatStreamRequest>("request"));
  // The appliance state is not required: without it there is no paired appliance.
  auto spark = c->spark();
  auto routes = chat_routes();
  if (spark) {
    // The appliance route goes into a copy, not into the shared object. Otherwise one request
    // would change the routes of others that are running, and the appliance route would stay for
    // later requests. With no appliance state, the shared routes are passed on as they are.
    auto with_appliance = std::make_shared<ChatRoutes>(*routes);
    with_appliance->appliance = make_spark_route(*spark);
    routes = std::move(with_appliance);
  }
  co_return co_await sw::chat_stream(c->app_ptr(), c->state(), std::move(request), std::move(routes));
}
Task<Result<Json>> cancel_chat_stream(CallPtr c) {
  CO_TAKE(id, c->arg<std::string>("requestId"));
  // Acts on the stream with this id and answers null whether or not one was found, since no result
  // is looked at.
  sw::cancel_chat_stream(*c->state(), id);
  co_return answer_null();
}
Task<Result<Json>> start_inference_engine(CallPtr c) { co_return co_await sw::start_inference_engine(c->app_ptr(), c->state()); }

// ---- Spark appliance ----
Result<Json> get_spark_status(Call& c) {
  // Fails when the appliance state is not registered, and that error is the answer. On success the
  // shared pointer keeps the state alive for the rest of the call.
  TAKE(spark, c.spark());
  return to_json(spark_status(*spark));
}
Result<Json> set_spark_enabled(Call& c) {
  // The state is looked up before the arguments, so with no appliance state registered the caller
  // gets that error even if the arguments are wrong too.
  TAKE(spark, c.spark());
  TAKE(enabled, c.arg<bool>("enabled"));
  TAKE(fallback, c.optional_arg<bool>("autoFallbackLocal"));
  TAKE(status, sw::set_spark_enabled(*spark, enabled, fallback));
  return to_json(status);
}
Result<Json> unpair_spark_appliance(Call& c) {
  TAKE(spark, c.spark());
  return to_json(unpair_spark(*spark));
}
// The appliance exchanges block on the network; they run on the blocking pool.
struct PairJob {
  // The job owns shared pointers and its own strings, so what it uses stays alive on the pool
  // thread without reaching back into the Call or the coroutine frame.
  std::shared_ptr<AppState> state;
  std::shared_ptr<SparkState> spark;
  std::string url, code;
  Result<Json> operator()() {
    auto r = pair_with_appliance(*state->privacy, *spark, url, std::move(code));
    secure_zero(code);
    if (!r) return fail(std::move(r.error()));
    return to_json(*r);
  }
};
struct VerifyJob {
  std::shared_ptr<AppState> state;
  std::shared_ptr<SparkState> spark;
  Result<Json> operator()() {
    // Holds both states for the same reason as PairJob; it has no text to carry, because the
    // command takes no arguments.
    auto r = run_verify_spark_appliance(*state->privacy, *spark);
    if (!r) return fail(std::move(r.error()));
    return to_json(*r);
  }
};
Task<Result<Json>> pair_spark_appliance(CallPtr c) {
  CO_TAKE(spark, c->spark());
  CO_TAKE(url, c->arg<std::string>("baseUrl"));
  CO_TAKE(code, c->arg<std::string>("pairingCode"));
  // The job is filled only after all three values were taken. The moves leave spark, url and code
  // spent, so nothing below may read them.
  PairJob job{c->state(), std::move(spark), std::move(url), std::move(code)};
  co_return co_await run_blocking(std::move(job));
}
Task<Result<Json>> verify_spark_appliance(CallPtr c) {
  CO_TAKE(spark, c->spark());
  VerifyJob job{c->state(), std::move(spark)};
  co_return co_await run_blocking(std::move(job));
}

// ---- dictation and attachments ----
Result<Json> get_voice_status(Call& c) { return run_get_voice_status(c.state()->voice_runtime, c.app()); }
Result<Json> set_voice_profile(Call& c) {
  TAKE(profile, c.arg<VoiceProfile>("profile"));
  // The text of the profile has already become a VoiceProfile here; a value that cannot be
  // converted was answered by TAKE and leaves the setting as it was.
  return run_set_voice_profile(c.state()->voice_runtime, c.app(), profile);
}
Task<Result<Json>> transcribe_voice(CallPtr c) {
  CO_TAKE(samples, c->take_floats("samples"));
  CO_TAKE(rate, c->arg<std::uint32_t>("sampleRate"));
  // The samples are moved, not copied, since a recording can be large; the wrapper must not touch
  // them after this.
  co_return co_await sw::transcribe_voice(c->app_ptr(), c->state(), std::move(samples), rate);
}
Task<Result<Json>> download_voice_model(CallPtr c) { co_return co_await sw::download_voice_model(c->app_ptr(), c->state()); }
Task<Result<Json>> extract_attachment_text(CallPtr c) {
  CO_TAKE(filename, c->arg<std::string>("filename"));
  CO_TAKE(bytes, c->take_bytes("bytes"));
  // The file name and the bytes move into the closure, so the worker owns them while this
  // coroutine is suspended.
  auto work = [filename = std::move(filename), bytes = std::move(bytes)]() {
    return rag::extract_text_from_file(filename, bytes);
  };
  std::string panic_format = rag::kWorkerPanicked;
  auto r = co_await run_blocking_caught(std::move(work), std::move(panic_format));
  // Two results are nested: the outer one tells whether the work ran to its end, the inner one
  // whether the text could be extracted. The outer must be tested first, because *r is valid only
  // when it holds a value. In the last line, the first star opens the outer result and the second
  // the inner one.
  if (!r) co_return fail(std::move(r.error()));
  if (!*r) co_return fail(std::move(r->error()));
  co_return rag::to_json(std::move(**r));
}

// ---- models ----
Result<Json> get_model_catalog(Call& c) {
  // Builds a fresh status on each call; nothing is cached in this wrapper.
  auto status = build_catalog_status(c.app(), *c.state());
  if (!status) return fail(std::move(status.error()));
  return serialize_catalog_status(*status);
}
Task<Result<Json>> refresh_signed_catalog(CallPtr c) { co_return co_await sw::refresh_signed_catalog(c->app_ptr(), c->state()); }
Task<Result<Json>> download_certified_model(CallPtr c) {
  // The id is read before the draft flag, so when both are wrong the answer names the problem with
  // modelId.
  CO_TAKE(id, c->arg<std::string>("modelId"));
  CO_TAKE(draft, c->arg<bool>("includeDraft"));
  co_return co_await sw::download_certified_model(c->app_ptr(), c->state(), std::move(id), draft);
}
Task<Result<Json>> start_model_download(CallPtr c) {
  CO_TAKE(draft, c->arg<bool>("includeDraft"));
  co_return co_await sw::start_model_download(c->app_ptr(), c->state(), draft);
}
Task<Result<Json>> download_vision_projector(CallPtr c) { co_return co_await sw::download_vision_projector(c->app_ptr(), c->state()); }
Task<Result<Json>> import_certified_model(CallPtr c) { co_return co_await sw::import_certified_model(c->app_ptr(), c->state()); }
Task<Result<Json>> select_certified_model(CallPtr c) {
  CO_TAKE(id, c->arg<std::string>("modelId"));
  co_return co_await sw::select_certified_model(c->app_ptr(), c->state(), std::move(id));
}
Task<Result<Json>> switch_model_mode(CallPtr c) {
  CO_TAKE(mode, c->arg<ModelMode>("mode"));
  co_return co_await sw::switch_model_mode(c->app_ptr(), c->state(), mode);
}
Task<Result<Json>> delete_installed_model(CallPtr c) {
  CO_TAKE(id, c->arg<std::string>("modelId"));
  co_return co_await sw::delete_installed_model(c->app_ptr(), c->state(), std::move(id));
}

#undef TAKE
#undef CO_TAKE

// S fills the synchronous slot and A the asynchronous one, leaving the other null, so each row has
// exactly one body. The two kinds of body differ in parameter and return type, so using the wrong
// helper does not compile.
constexpr CommandSpec S(std::string_view n, SyncBody b) { return {n, b, nullptr}; }
constexpr CommandSpec A(std::string_view n, AsyncBody b) { return {n, nullptr, b}; }

// The string is the command's public name and the second argument its wrapper. The compiler cannot
// tell whether the two belong together: two synchronous wrappers swapped between rows would still
// build.
constexpr CommandSpec kCommands[] = {
    A("chat_stream", chat_stream),
    A("cancel_chat_stream", cancel_chat_stream),
    S("get_app_status", get_app_status),
    S("get_app_version", get_app_version),
    S("prepare_for_relaunch", prepare_for_relaunch),
    A("export_chat_file", export_chat_file),
    S("reveal_exported_file", reveal_exported_file),
    S("get_spark_status", get_spark_status),
    S("set_spark_enabled", set_spark_enabled),
    S("unpair_spark_appliance", unpair_spark_appliance),
    A("pair_spark_appliance", pair_spark_appliance),
    A("verify_spark_appliance", verify_spark_appliance),
    S("get_voice_status", get_voice_status),
    S("set_voice_profile", set_voice_profile),
    A("transcribe_voice", transcribe_voice),
    A("download_voice_model", download_voice_model),
    A("extract_attachment_text", extract_attachment_text),
    S("vault_encrypt_batch", vault_encrypt_batch),
    S("vault_decrypt_batch", vault_decrypt_batch),
    S("get_privacy_status", get_privacy_status),
    A("unlock_keychain", unlock_keychain),
    S("set_screen_shield", set_screen_shield),
    S("set_air_gap_mode", set_air_gap_mode),
    A("panic_wipe_runtime", panic_wipe_runtime),
    A("delete_all_local_data", delete_all_local_data),
    A("check_signed_update", check_signed_update),
    A("verify_and_install_update", verify_and_install_update),
    S("list_prompt_presets", list_prompt_presets),
    S("get_model_catalog", get_model_catalog),
    A("refresh_signed_catalog", refresh_signed_catalog),
    A("download_certified_model", download_certified_model),
    A("start_model_download", start_model_download),
    S("cancel_model_download", cancel_model_download),
    A("download_vision_projector", download_vision_projector),
    A("import_certified_model", import_certified_model),
    A("select_certified_model", select_certified_model),
    A("switch_model_mode", switch_model_mode),
    A("delete_installed_model", delete_installed_model),
    A("start_inference_engine", start_inference_engine),
};
// Stops the build when a row is added or dropped without changing the number: the 22 asynchronous
// and 17 synchronous rows make 39. It does not notice a name listed twice.
static_assert(std::size(kCommands) == 39);

}  // namespace

// The span points into the constant table, which has static storage, so callers may keep it for
// the life of the program.
std::span<const CommandSpec> command_table() { return kCommands; }

}  // namespace sw
