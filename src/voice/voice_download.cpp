// g++ 12 reports asio's coroutine frame allocator as a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "voice/voice_download.h"

#include "catalog/integrity.h"
#include "downloader/download.h"
#include "privacy/network_guard.h"
#include "voice/voice_files.h"

namespace sw {

namespace {

constexpr const char* kVoiceGuardPurpose = "Download local Whisper voice model";
constexpr const char* kVoiceLogPurpose = "Download offline voice model (SHA-256 verified)";

Task<Status> fetch_voice_files(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state, VoiceProfile profile,
                               ConnectionGuard guard) {
  // Both files are checked first: the weights are not fetched when the tokenizer could never verify.
  for (const auto& spec : {voice_model_file_spec(profile), voice_tokenizer_file_spec(profile)})
    if (!has_published_digest(spec.expectedSha256)) co_return fail(no_published_digest_message(spec.filename));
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
  const std::string log_host = host + " / " + std::string(mirror_host());
  if (!try_take_busy(*state->voice_runtime.download_busy)) {
    // Another download runs: this attempt is refused, and logged like every other outcome past the guard.
    if (privacy) append_network_log(*privacy, log_host, kVoiceLogPurpose, "error/cancelled");
    co_return fail("Voice model download is already in progress.");
  }
  Result<Json> answer = fail("Voice model download did not finish.");
  {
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
    if (!fetched) {
      answer = fail(std::move(fetched.error()));
    } else if (auto status = voice_status(state->voice_runtime, *app); !status) {
      answer = fail(std::move(status.error()));
    } else {
      answer = to_json(*status);
    }
  }
  // The busy flag is down before the entry is written, and the entry tells the final outcome (a status
  // that cannot be built is a failure).
  if (privacy) append_network_log(*privacy, log_host, kVoiceLogPurpose, answer ? "ok" : "error/cancelled");
  co_return answer;
}

}  // namespace sw
