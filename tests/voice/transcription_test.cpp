#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include "catalog/integrity.h"
#include "fixtures/whisper_fixtures.h"
#include "voice_fixture.h"
#include "net/test_hooks.h"
#include "support/test_support.h"
#include "voice/transcription.h"
#include "voice/voice_files.h"
#include "voice/whisper_model.h"

namespace sw {
namespace {

TEST(RecordingChecks, LimitsAndRates) {
  std::vector<float> one(1, 0.5f);
  EXPECT_EQ(check_recording(one, 7999), "Invalid audio sample rate 7999 Hz (expected 8000\u2013192000 Hz).");
  EXPECT_EQ(check_recording(one, 192001), "Invalid audio sample rate 192001 Hz (expected 8000\u2013192000 Hz).");
  EXPECT_EQ(check_recording(one, 8000), std::nullopt);
  EXPECT_EQ(check_recording(one, 192000), std::nullopt);
  const std::string too_long = "Audio recording exceeds the maximum 120-second dictation limit.";
  EXPECT_EQ(check_recording(std::vector<float>(2'080'000), 16000), std::nullopt);
  EXPECT_EQ(check_recording(std::vector<float>(2'080'001), 16000), too_long);
  EXPECT_EQ(check_recording(std::vector<float>(24'960'000), 192000), std::nullopt);
  EXPECT_EQ(check_recording(std::vector<float>(24'960'001), 192000), too_long);
  std::vector<float> huge = {0.0f, float_from_double(1e39), float_from_double(-1e39)};
  EXPECT_TRUE(std::isinf(huge[1]) && std::isinf(huge[2]));
  EXPECT_EQ(check_recording(huge, 16000), "Audio recording contained invalid samples. Please try again.");
}

TEST(Resampling, LinearToSixteenKilohertz) {
  EXPECT_EQ(resample_to_16k(std::vector<float>(48000, 0.25f), 48000).size(), 16000u);
  std::vector<float> in = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  auto out = resample_to_16k(in, 8000);
  ASSERT_EQ(out.size(), 20u);
  for (int j = 0; j < 19; ++j) EXPECT_EQ(out[j], j / 2.0f) << j;
  EXPECT_EQ(out[19], 9.0f);  // the last input repeats past the end
}

struct Transcription : test::VoiceTest {
  test::Answer transcribe(const std::vector<float>& samples, std::uint32_t rate = 16000) {
    return test::invoke(app, states, "transcribe_voice", Json{{"samples", samples}, {"sampleRate", rate}});
  }
  static std::vector<float> speech() {
    std::vector<float> s(1600);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = (i % 40 < 20) ? 0.3f : -0.3f;
    return s;
  }
  // A tiny model in the tiny_en slot, as a finished load of that profile leaves it.
  void load_tiny_into_slot() {
    auto m = load_whisper_model_with_config(VoiceProfile::TinyEn, fixtures::tiny_whisper_config(),
                                            whisper / "model-tiny-en-q80.gguf", whisper / "tokenizer-tiny-en.json");
    ASSERT_TRUE(m) << m.error();
    std::lock_guard l(voice.model_slot->mu);
    voice.model_slot->model = std::move(*m);
    set_loaded_voice_status(voice, static_cast<std::uint8_t>(VoiceProfile::TinyEn));
  }
};

TEST_F(Transcription, EmptySilentAndMissingFiles) {
  auto infinite = test::invoke(app, states, "transcribe_voice", Json{{"samples", Json::array({0.1, 1e39})}, {"sampleRate", 16000}});
  EXPECT_EQ(infinite.value, "Audio recording contained invalid samples. Please try again.");
  auto empty = transcribe({}, 0);
  ASSERT_TRUE(empty.ok) << empty.value.dump();
  EXPECT_EQ(empty.value, (Json{{"text", ""}, {"durationSecs", 0.0}, {"transcribeMs", 0}}));
  // The tokenizer is missing: the sentence still names the weights file's record.
  std::filesystem::create_directories(whisper);
  std::ofstream(whisper / "distil-medium-en.safetensors") << "w";
  auto missing = transcribe(speech());
  EXPECT_EQ(missing.value, "Distil-Whisper Medium EN (~755 MB) is not downloaded yet. Click the microphone button to download it.");
  // Digital silence is answered without touching the model or the flags.
  install_tiny(false);
  voice.stop->store(true);
  auto silent = transcribe(std::vector<float>(8000, 0.0f));
  ASSERT_TRUE(silent.ok) << silent.value.dump();
  EXPECT_EQ(silent.value["text"], "");
  EXPECT_EQ(silent.value["durationSecs"], 0.5);
  EXPECT_TRUE(voice.stop->load());
  EXPECT_EQ(loaded_voice_status(voice), kNoVoiceModel);
}

// Samples the shell hands over as floats (the page's Float32Array) are the recording as it came: the
// same checks and answers as for a list of numbers, and a NaN or an infinity, which no list of numbers
// can carry, is an invalid sample.
TEST_F(Transcription, FloatSamplesAreTheRecordingAsItCame) {
  const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::vector<float> samples;
    Json args;
    bool ok;
    Json answer;
  };
  const Case cases[] = {
      {"empty", {}, {{"sampleRate", 0}}, true, {{"text", ""}, {"durationSecs", 0.0}, {"transcribeMs", 0}}},
      {"a rate out of range", {0.5f}, {{"sampleRate", 1}}, false, "Invalid audio sample rate 1 Hz (expected 8000\u2013192000 Hz)."},
      {"a NaN", {0.5f, nan}, {{"sampleRate", 16000}}, false, "Audio recording contained invalid samples. Please try again."},
      {"an infinity", {-inf, 0.5f}, {{"sampleRate", 16000}}, false, "Audio recording contained invalid samples. Please try again."},
      {"too long", std::vector<float>(2'080'001), {{"sampleRate", 16000}}, false,
       "Audio recording exceeds the maximum 120-second dictation limit."},
      {"no rate", {0.5f}, Json::object(), false,
       "invalid args `sampleRate` for command `transcribe_voice`: command transcribe_voice missing required key sampleRate"},
  };
  for (const auto& c : cases) {
    test::AnswerWaiter waiter;
    dispatch(Invocation{"transcribe_voice", c.args, waiter.responder(), FloatArgs{{"samples", c.samples}}}, app, states);
    auto a = waiter.wait();
    ASSERT_TRUE(a) << c.what;
    EXPECT_EQ(a->ok, c.ok) << c.what;
    EXPECT_EQ(a->value, c.answer) << c.what << ": " << a->value.dump();
  }
}

TEST_F(Transcription, AdmittedTaskChecksDigestsBeforeLoading) {
  install_tiny(false);  // no published digest: the integrity check refuses and says why
  voice.stop->store(true);
  auto a = transcribe(speech());
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value, "This build has no published SHA-256 digest for model-tiny-en-q80.gguf, so it cannot be downloaded or verified.");
  EXPECT_FALSE(voice.stop->load());  // admitted: the stop flag was cleared
  EXPECT_TRUE(slot_empty());
  EXPECT_EQ(loaded_voice_status(voice), kNoVoiceModel);
}

TEST_F(Transcription, LoadFailureLeavesTheSlotEmpty) {
  if (!test_hooks::enabled()) GTEST_SKIP() << "needs the test hooks";
  install_tiny(true);  // verified files, but their shapes are not tiny_en's
  auto a = transcribe(speech());
  ASSERT_FALSE(a.ok);
  EXPECT_TRUE(a.value.get<std::string>().starts_with("Failed to initialize quantized Whisper model: shape mismatch for "))
      << a.value.dump();
  EXPECT_TRUE(slot_empty());
  EXPECT_EQ(loaded_voice_status(voice), kNoVoiceModel);
}

TEST_F(Transcription, ReuseAndTurnedAway) {
  install_tiny(false);
  ASSERT_NO_FATAL_FAILURE(load_tiny_into_slot());
  // The model of the selected profile is reused: no digest is checked (none would pass here).
  auto reused = transcribe(speech());
  ASSERT_TRUE(reused.ok) << reused.value.dump();
  EXPECT_TRUE(reused.value["text"].is_string());
  EXPECT_EQ(reused.value["durationSecs"], 0.1);
  EXPECT_FALSE(slot_empty());
  EXPECT_EQ(loaded_voice_status(voice), static_cast<std::uint8_t>(VoiceProfile::TinyEn));
  // A task started before a release is turned away and clears nothing.
  TranscriptionJob job;
  job.samples = speech();
  job.sample_rate = 16000;
  job.profile = VoiceProfile::TinyEn;
  job.voice = voice;
  job.generation_seen = voice.generation->load();
  unload_voice_model(voice);
  auto r = transcription_task(job);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Voice transcription cancelled.");
  EXPECT_TRUE(voice.stop->load());
  EXPECT_TRUE(slot_empty());
}

TEST_F(Transcription, ProfileChangeDuringTranscriptionReleasesTheModel) {
  install_tiny(false);
  ASSERT_NO_FATAL_FAILURE(load_tiny_into_slot());
  std::vector<float> long_speech(16000 * 100);
  for (std::size_t i = 0; i < long_speech.size(); ++i) long_speech[i] = (i % 40 < 20) ? 0.3f : -0.3f;
  std::promise<test::Answer> answer;
  std::thread dictation([&] { answer.set_value(transcribe(long_speech)); });
  // Once the task holds the slot, the profile changes under it.
  while (voice.model_slot->mu.try_lock()) {
    voice.model_slot->mu.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto changed = test::invoke(app, states, "set_voice_profile", Json{{"profile", "distil_small_en"}});
  ASSERT_TRUE(changed.ok) << changed.value.dump();
  auto a = answer.get_future().get();
  dictation.join();
  EXPECT_EQ(a.value, "Voice transcription cancelled.");
  EXPECT_TRUE(slot_empty());
  EXPECT_EQ(loaded_voice_status(voice), kNoVoiceModel);
}

}  // namespace
}  // namespace sw
