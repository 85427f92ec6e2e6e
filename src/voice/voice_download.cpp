// g++ 12 reports asio's coroutine frame allocator as a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "voice/voice_download.h"

#include "downloader/download.h"
#include "privacy/network_guard.h"
#include "voice/voice_files.h"

namespace sw {

namespace {

constexpr const char* kVoiceGuardPurpose = "Download local Whisper voice model";
constexpr const char* kVoiceLogPurpose = "Download offline voice model (SHA-256 verified)";

Task<Status> fetch_voice_files(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state, VoiceProfile profile,
                               ConnectionGuard guard) {
  auto dir = whisper_models_dir(*app);
  if (!dir) co_return fail(std::move(dir.error()));
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) co_return fail("Failed to create whisper dir: " + os_error_text(ec.value()));
  auto options = download_client_options();
  options.guard = std::move(guard);
  auto client = build_download_client(std::move(options));
  if (!client) co_return fail(std::move(client.error()));
  auto shared = std::make_shared<const HttpClient>(std::move(*client));
  ProgressSink sink{"voice-download-progress", false};
  auto weights_spec = voice_model_file_spec(profile);
  auto weights = co_await download_file(app, shared, *dir, std::move(weights_spec), state->voice_download_cancel, sink);
  if (!weights) co_return fail(std::move(weights.error()));
  auto tokenizer_spec = voice_tokenizer_file_spec(profile);
  auto tokenizer = co_await download_file(app, shared, *dir, std::move(tokenizer_spec), state->voice_download_cancel, sink);
  if (!tokenizer) co_return fail(std::move(tokenizer.error()));
  co_return Status{};
}

}  // namespace

Task<Result<Json>> download_voice_model(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) {
  std::string host(release_host());
  auto privacy = state->privacy;
  if (privacy) {
    if (auto refusal = air_gap_guard(*privacy, host, kVoiceGuardPurpose)) co_return fail(*refusal);
  }
  if (!try_take_busy(*state->voice_runtime.download_busy)) co_return fail("Voice model download is already in progress.");
  BusyGuard busy(state->voice_runtime.download_busy);
  // Cleared after the first check; Air-Gap Mode switched on from here on raises the flag again, and
  // every connection asks the guard itself.
  state->voice_download_cancel->store(false, std::memory_order_release);
  auto profile = selected_voice_profile(state->voice_runtime);
  ConnectionGuard guard = [privacy](std::string_view h) -> std::optional<std::string> {
    if (!privacy) return std::nullopt;
    return air_gap_guard(*privacy, h, kVoiceGuardPurpose);
  };
  auto fetched = co_await fetch_voice_files(app, state, profile, std::move(guard));
  if (privacy)
    append_network_log(*privacy, host + " / " + std::string(mirror_host()), kVoiceLogPurpose, fetched ? "ok" : "error/cancelled");
  if (!fetched) co_return fail(std::move(fetched.error()));
  auto status = voice_status(state->voice_runtime, *app);
  if (!status) co_return fail(std::move(status.error()));
  co_return to_json(*status);
}

}  // namespace sw
