/*
 * Checks the transcription path from the bottom up: how samples are cut into frames and segments,
 * how the log-mel values are scaled, how tokens are picked and loops noticed, and then whole calls
 * on tiny generated models. The first tests call the helper functions directly with hand-computed
 * numbers. The later ones share a fixture that writes a tokenizer before each test, while the test
 * itself writes the weights before loading them. They compare repeated and parallel runs with each
 * other rather than with a fixed transcript.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "fixtures/whisper_fixtures.h"
#include "support/test_support.h"
#include "voice/mel_filters.h"
#include "voice/whisper_model.h"
#include "voice/whisper_transcribe.h"
#include "util/trim.h"

namespace sw {
namespace {

TEST(WhisperSegments, FramesAndSegments) {
  struct Case {
    std::size_t samples, total, content, segments;
  };
  // One frame stands for 160 samples. The totals fit 1500 frames of padding, rounded up to a
  // multiple of 1500: 2,080,000 samples give 13,000 frames, plus 1500 is 14,500, so 15,000.
  // Content is at least 1 even for no samples.
  for (const auto& c : std::vector<Case>{{480'000, 4500, 3000, 1}, {480'160, 6000, 3001, 2}, {2'080'000, 15'000, 13'000, 5},
                                        {159, 1500, 1, 1}, {0, 1500, 1, 1}}) {
    auto f = whisper_mel_frames(c.samples);
    EXPECT_EQ(f.total, c.total) << c.samples;
    EXPECT_EQ(f.content, c.content) << c.samples;
    auto segs = whisper_segments(f);
    EXPECT_EQ(segs.size(), c.segments) << c.samples;
    for (auto [start, len] : segs) EXPECT_EQ(len, c.samples < 160 ? 1500u : 3000u) << c.samples << " " << start;
  }
}

TEST(WhisperLogMel, SilenceAndDynamicRange) {
  auto filters = whisper_mel_filters(80);
  auto silent = whisper_log_mel(std::vector<float>(1600, 0.0f), filters, 80);
  // 1600 samples make 10 frames; with padding that is 1510, rounded up to 3000 for each of the 80
  // filters.
  ASSERT_EQ(silent.size(), 80u * 3000);
  for (float v : silent) ASSERT_EQ(v, -1.5f);  // −10 everywhere, the loudest value too
  std::vector<float> tone(16000, 0.0f);
  // Only the first half carries the tone, so the later frames are silent and must sit at the
  // floor.
  for (std::size_t i = 0; i < 8000; ++i) tone[i] = 0.5f * static_cast<float>(std::sin(2 * 3.14159265358979 * 440 * i / 16000.0));
  auto mel = whisper_log_mel(tone, filters, 80);
  float top = *std::max_element(mel.begin(), mel.end());
  // The bound works out to 0.5, which means the loudest log value lies above −2. The floor of M −
  // 8 is then above −10 and really clamps the silence.
  EXPECT_GT(top, (-2.0f - 8.0f) / 4.0f + 1.0f + 2.0f);
  // Values are stored filter by filter, 3000 frames each, so index 1400 is still in the first
  // filter.
  EXPECT_FLOAT_EQ(mel[1400], top - 2.0f);  // a silent frame of filter 0: (M − 8) / 4 + 1 with M = 4 × (top − 1)
}

TEST(WhisperGreedy, ArgmaxAndRepetition) {
  // On a tie the last index wins: 3 stands at 1 and 3, and 3 is returned.
  EXPECT_EQ(whisper_argmax(std::vector<float>{1, 3, 2, 3}), 3u);
  EXPECT_EQ(whisper_argmax(std::vector<float>{-std::numeric_limits<float>::infinity(), -0.0f, 0.0f}), 2u);
  // NaN ranks above 7 here, so its index is the result.
  EXPECT_EQ(whisper_argmax(std::vector<float>{5, std::numeric_limits<float>::quiet_NaN(), 7}), 1u);
  // A loop counts from the fourth repeat on: three equal tokens pass, four do not, and a pair
  // needs eight tokens.
  std::vector<std::uint32_t> same = {4, 4, 4};
  EXPECT_FALSE(whisper_repeats(same));
  same.push_back(4);
  EXPECT_TRUE(whisper_repeats(same));
  std::vector<std::uint32_t> ab = {1, 2, 1, 2, 1, 2, 1};
  EXPECT_FALSE(whisper_repeats(ab));
  ab.push_back(2);
  EXPECT_TRUE(whisper_repeats(ab));
  // The pattern 1, 2, 3 comes only three times and the 9 breaks it, so the tail holds no loop.
  EXPECT_FALSE(whisper_repeats(std::vector<std::uint32_t>{1, 2, 3, 1, 2, 3, 1, 2, 3, 9, 1, 2}));
  // The ideographic and no-break spaces at the ends go too, but the double space inside stays.
  EXPECT_EQ(trim_white_space("\u3000 hello  world\u00a0\n"), "hello  world");
  EXPECT_EQ(trim_white_space(" \t"), "");
}

struct TinyTranscription : ::testing::Test {
  test::TempDir dir;
  // Initialised from dir, so it must stay declared after it.
  std::filesystem::path tok = dir.path() / "t.json";
  void SetUp() override { fixtures::write_whisper_tokenizer(tok); }
  // A failed load is recorded without ending the test and gives null, so callers assert on the
  // pointer before using it.
  WhisperModelPtr load(VoiceProfile p, const std::filesystem::path& w) {
    auto m = load_whisper_model_with_config(p, fixtures::tiny_whisper_config(), w, tok);
    EXPECT_TRUE(m) << m.error();
    return m ? std::move(*m) : nullptr;
  }
  // A fixed sine rather than real speech: the same length always gives the same samples, which the
  // comparisons between runs rely on.
  static std::vector<float> speech(std::size_t n) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = 0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    return s;
  }
};

TEST_F(TinyTranscription, BothModelKindsRunAndGiveTheSameTextTwice) {
  fixtures::write_tiny_whisper_gguf(dir.path() / "w.gguf");
  fixtures::write_tiny_whisper_safetensors(dir.path() / "w.safetensors");
  std::atomic<bool> stop{false};
  for (auto [profile, file] : {std::pair{VoiceProfile::TinyEn, "w.gguf"}, std::pair{VoiceProfile::DistilSmallEn, "w.safetensors"}}) {
    auto m = load(profile, dir.path() / file);
    ASSERT_TRUE(m);
    auto a = transcribe_samples(*m, speech(16000), stop);
    ASSERT_TRUE(a) << a.error();
    auto b = transcribe_samples(*m, speech(16000), stop);
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(*a, *b) << file;  // nothing of one call stays behind for the next
    // Trimming again changes nothing, so the returned text has no white space at its ends.
    EXPECT_EQ(trim_white_space(*a), *a);
  }
}

// Each transcription has a runtime of its own: one model serves several at once, and each gives what
// it gives alone.
TEST_F(TinyTranscription, OneModelServesTranscriptionsAtOnce) {
  fixtures::write_tiny_whisper_gguf(dir.path() / "w.gguf");
  auto m = load(VoiceProfile::TinyEn, dir.path() / "w.gguf");
  ASSERT_TRUE(m);
  const WhisperModel& model = *m;
  std::atomic<bool> stop{false};
  // Different lengths make mixed-up state between calls visible, and the repeated 16000 puts the
  // same input on two threads.
  const std::vector<std::size_t> lengths = {16000, 40000, 24000, 16000};
  std::vector<std::string> alone;
  for (auto n : lengths) {
    auto r = transcribe_samples(model, speech(n), stop);
    ASSERT_TRUE(r) << r.error();
    alone.push_back(*r);
  }
  // Sized before the threads start, so each one writes its own element and nothing is reallocated.
  // A slot left unwritten would fail with "not run".
  std::vector<Result<std::string>> together(lengths.size(), fail("not run"));
  {
    // The jthreads join when this block closes, so the checks below read the results only after
    // every call has ended.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < lengths.size(); ++i)
      threads.emplace_back([&, i] { together[i] = transcribe_samples(model, speech(lengths[i]), stop); });
  }
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    ASSERT_TRUE(together[i]) << together[i].error();
    EXPECT_EQ(*together[i], alone[i]) << lengths[i];
  }
}

TEST_F(TinyTranscription, StopFlagEndsTheCall) {
  fixtures::write_tiny_whisper_gguf(dir.path() / "w.gguf");
  auto m = load(VoiceProfile::TinyEn, dir.path() / "w.gguf");
  ASSERT_TRUE(m);
  // Set before the call, so the outcome does not depend on timing.
  std::atomic<bool> stop{true};
  auto r = transcribe_samples(*m, speech(800), stop);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Voice transcription cancelled.");
}

}  // namespace
}  // namespace sw
