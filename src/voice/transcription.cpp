// g++ 12 reports asio's coroutine frame allocator as a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "voice/transcription.h"

#include <chrono>
#include <cmath>

#include "catalog/integrity.h"
#include "voice/voice_files.h"
#include "voice/whisper_loader.h"

namespace sw {

namespace {

constexpr std::uint32_t kMinRate = 8000, kMaxRate = 192000;
// 130 seconds at kMaxRate.
constexpr std::size_t kMaxSamples = 24'960'000;

// Tells whether a job is out of date before it starts: the generation has moved on since the job
// was made, or another profile is selected. Acting on the stop flag here would be wrong, as it may
// be left over from an earlier release.
bool turned_away(const TranscriptionJob& job) {
  return job.voice.generation->load(std::memory_order_acquire) != job.generation_seen ||
         selected_voice_profile(job.voice) != job.profile;
}
// The test used once the job has cleared the stop flag, when a set flag means a release during
// this job.
bool release_requested(const TranscriptionJob& job) {
  return job.voice.stop->load(std::memory_order_relaxed) || selected_voice_profile(job.voice) != job.profile;
}

// Whole milliseconds since `start`, truncated.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  return static_cast<std::uint64_t>(ns / 1'000'000);
}

}  // namespace

Json to_json(const TranscriptionResult& r) {
  Json j;
  j["text"] = r.text;
  j["durationSecs"] = r.duration_secs;
  j["transcribeMs"] = r.transcribe_ms;
  return j;
}

std::optional<std::string> check_recording(std::span<const float> samples, std::uint32_t rate) {
  if (rate < kMinRate || rate > kMaxRate)
    return "Invalid audio sample rate " + std::to_string(rate) + " Hz (expected 8000\u2013192000 Hz).";
  // 130 seconds are accepted although the sentence names 120: the recorder stops a little late.
  if (samples.size() > kMaxSamples || samples.size() > 130ull * rate)
    return "Audio recording exceeds the maximum 120-second dictation limit.";
  // A NaN would make the loudness NaN as well, which compares false with the silence threshold and
  // would pass that gate.
  for (float s : samples)
    if (!std::isfinite(s)) return "Audio recording contained invalid samples. Please try again.";
  return std::nullopt;
}

std::vector<float> resample_to_16k(std::vector<float> s, std::uint32_t rate) {
  if (rate == 16000 || s.empty()) return s;
  const double r = static_cast<double>(rate) / 16000.0;
  const std::size_t n = s.size();
  // At least one sample is kept: two samples at 48,000 Hz give floor(2 / 3) = 0, raised to 1.
  const std::size_t m = std::max<std::size_t>(static_cast<std::size_t>(std::floor(static_cast<double>(n) / r)), 1);
  std::vector<float> out(m);
  for (std::size_t j = 0; j < m; ++j) {
    double p = r * static_cast<double>(j);
    auto i0 = static_cast<std::size_t>(std::floor(p));
    // Both neighbours are clamped to the last sample. Two samples at 8000 Hz give m = 4, and j = 3
    // lies at 1.5, between index 1 and a missing index 2; the last sample is repeated instead of
    // reading past the end.
    std::size_t a = std::min(i0, n - 1), b = std::min(i0 + 1, n - 1);
    float w = static_cast<float>(p - static_cast<double>(i0));
    out[j] = s[a] + (s[b] - s[a]) * w;
  }
  return out;
}

// Needs at least one sample, since the mean square below divides by their number; transcribe_voice
// answers an empty recording itself.
Result<TranscriptionResult> transcription_task(TranscriptionJob job) {
  const auto start = std::chrono::steady_clock::now();
  auto samples = resample_to_16k(std::move(job.samples), job.sample_rate);
  TranscriptionResult result;
  result.duration_secs = static_cast<double>(samples.size()) / 16000.0;
  double sum = 0;
  for (float v : samples) sum += static_cast<double>(v) * static_cast<double>(v);
  float rms = static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
  // Near-silence returns empty text before the lock is taken, so it neither waits for another job
  // nor loads a model. A steady level of 0.001 has an RMS of 0.001 and stops here.
  if (rms < 0.002f) {
    result.transcribe_ms = elapsed_ms(start);
    return result;
  }
  const VoiceHandle& v = job.voice;
  std::lock_guard slot(v.model_slot->mu);  // held to the end: loads and transcriptions run one at a time
  // Checked only once the lock is held, because the wait for another job may be long enough for
  // this one to go out of date.
  if (turned_away(job)) return fail(kVoiceCancelled);
  v.stop->store(false, std::memory_order_release);
  // A release between the first check and the clearing of the flag is caught here.
  if (turned_away(job)) {
    // The clearing above may have wiped out a release request, so the flag is put back before
    // leaving.
    v.stop->store(true, std::memory_order_release);
    return fail(kVoiceCancelled);
  }
  // Frees the model when a release came in while this job was using it. It touches the slot, so it
  // may run only under the lock.
  auto drop_if_released = [&] {
    if (release_requested(job)) {
      v.model_slot->model.reset();
      set_loaded_voice_status(v, kNoVoiceModel);
    }
  };
  if (!v.model_slot->model || whisper_model_profile(*v.model_slot->model) != job.profile) {
    // The old model goes before the new one is loaded, so the slot does not hold on to it
    // meanwhile. Resetting the status with it keeps the two in step if a check or the load below
    // fails.
    v.model_slot->model.reset();
    set_loaded_voice_status(v, kNoVoiceModel);
    for (const auto& [path, digest] : {std::pair{job.weights_path, job.weights_sha256}, std::pair{job.tokenizer_path, job.tokenizer_sha256}}) {
      // Both files are checked before either is loaded, and only when a load is needed; a model
      // already in the slot is reused without hashing. The stop flag is handed along with each
      // check.
      auto checked = verify_model_file_sha256(path, digest, v.stop.get());
      if (!checked) return fail(std::move(checked.error()));
    }
    if (release_requested(job)) return fail(kVoiceCancelled);
    auto loaded = load_whisper_model(job.profile, job.weights_path, job.tokenizer_path);
    if (!loaded) return fail(std::move(loaded.error()));
    if (release_requested(job)) return fail(kVoiceCancelled);  // the new model goes with `loaded`
    v.model_slot->model = std::move(*loaded);
    // Published only once the model is in the slot.
    set_loaded_voice_status(v, static_cast<std::uint8_t>(job.profile));
  }
  auto text = transcribe_samples(*v.model_slot->model, samples, *v.stop);
  // Runs before the result is examined, so a failed transcription also gives up the model. Text
  // that was finished despite a release is still returned.
  drop_if_released();
  if (!text) return fail(std::move(text.error()));
  result.text = std::move(*text);
  result.transcribe_ms = elapsed_ms(start);
  return result;
}

namespace {

// Carries the job to the blocking pool as a callable. The call moves the job out, so it can be
// made only once.
struct TranscriptionRun {
  TranscriptionJob job;
  Result<TranscriptionResult> operator()() { return transcription_task(std::move(job)); }
};

}  // namespace

Task<Result<Json>> transcribe_voice(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                    std::vector<float> samples, std::uint32_t sample_rate) {
  if (samples.empty()) co_return to_json(TranscriptionResult{});
  if (auto refusal = check_recording(samples, sample_rate)) co_return fail(*refusal);
  // A reference into `state`, which this coroutine holds by value, so it stays valid across the
  // wait below.
  const VoiceHandle& voice = state->voice_runtime;
  auto profile = selected_voice_profile(voice);
  auto dir = whisper_models_dir(*app);
  if (!dir) co_return fail(std::move(dir.error()));
  auto weights = voice_model_file_spec(profile);
  auto tokenizer = voice_tokenizer_file_spec(profile);
  auto weights_path = *dir / weights.filename;
  auto tokenizer_path = *dir / tokenizer.filename;
  // Both files are looked for here, so a missing download is reported without queuing any work.
  if (!voice_file_present(weights_path) || !voice_file_present(tokenizer_path))
    co_return fail(weights.displayName + " is not downloaded yet. Click the microphone button to download it.");
  TranscriptionRun run;
  run.job.samples = std::move(samples);
  run.job.sample_rate = sample_rate;
  run.job.profile = profile;
  run.job.weights_path = std::move(weights_path);
  run.job.tokenizer_path = std::move(tokenizer_path);
  run.job.weights_sha256 = weights.expectedSha256.value_or("");
  run.job.tokenizer_sha256 = tokenizer.expectedSha256.value_or("");
  run.job.voice = voice;
  // The job's reference point: turned_away later compares against this value, so a change after
  // this line turns the job away even if it has not started yet.
  run.job.generation_seen = voice.generation->load(std::memory_order_acquire);
  std::string panic_format = "Voice transcription thread panicked: {}";
  auto done = co_await run_blocking_caught(std::move(run), std::move(panic_format));
  // Two layers of failure: the outer one means the call itself did not complete, the inner one is
  // the error that transcription_task returned.
  if (!done) co_return fail(std::move(done.error()));
  if (!*done) co_return fail(std::move(done->error()));
  co_return to_json(**done);
}

}  // namespace sw
