// What the dictation tests share: an application on a 16 GB CPU-only machine, its voice group and
// Whisper folder, and the tiny model installed there.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "catalog/integrity.h"
#include "fixtures/whisper_fixtures.h"
#include "support/test_support.h"
#include "voice/voice_files.h"

namespace sw::test {

struct VoiceTest : ::testing::Test {
  Runtime runtime{2, 2};
  TempDir dir;
  std::shared_ptr<FakeAppHandle> app = std::make_shared<FakeAppHandle>(dir.path());
  std::shared_ptr<ManagedStates> states = cpu_only_states(16, HardwareTier::C);
  VoiceHandle& voice = states->app()->voice_runtime;
  std::filesystem::path whisper = dir.path() / "models" / "whisper";

  void TearDown() override { ::unsetenv("STILLWEND_TEST_BUILTIN_SHA256"); }

  // The tiny model and its tokenizer in the Whisper folder and the tiny_en profile selected; with
  // `pin_digests`, their digests are taken as the build's published ones.
  void install_tiny(bool pin_digests) {
    std::filesystem::create_directories(whisper);
    fixtures::write_tiny_whisper_gguf(whisper / "model-tiny-en-q80.gguf");
    fixtures::write_whisper_tokenizer(whisper / "tokenizer-tiny-en.json");
    if (pin_digests) {
      std::string list = "whisper-tiny-en-q80=" + *sha256_file(whisper / "model-tiny-en-q80.gguf") +
                         ";whisper-tiny-en-tokenizer=" + *sha256_file(whisper / "tokenizer-tiny-en.json");
      ::setenv("STILLWEND_TEST_BUILTIN_SHA256", list.c_str(), 1);
    }
    std::lock_guard l(voice.profile->mu);
    voice.profile->profile = VoiceProfile::TinyEn;
  }

  bool slot_empty() {
    std::lock_guard l(voice.model_slot->mu);
    return !voice.model_slot->model;
  }
};

}  // namespace sw::test
