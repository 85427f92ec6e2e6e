/*
 * Drives `get_voice_status` and `set_voice_profile` through the fake application and compares
 * their JSON with the voice group's own state. What counts as installed comes from files the tests
 * put in a temporary Whisper folder; what counts as loaded comes from the model slot and a
 * separate status value. A profile change or a stop raises a generation counter and a stop flag,
 * then empties the slot if no task is holding it. Tests therefore fill the slot first, run one
 * command, and read the slot, status value, counter and flag afterwards.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "app/startup.h"
#include "net/test_hooks.h"
#include "support/test_support.h"
#include "voice/voice_files.h"
#include "voice_fixture.h"
#include "voice/whisper_model.h"

namespace sw {
namespace {

struct VoiceStatusTest : test::VoiceTest {
  // An `ofstream` does not create missing directories, so without this `touch` would write nothing
  // and report no error.
  void SetUp() override { std::filesystem::create_directories(whisper); }
  // One byte is enough to count as installed, so the status cannot be comparing file sizes with
  // the expected ones.
  void touch(const std::string& name) { std::ofstream(whisper / name) << "x"; }
  // Puts a model of `p` into the slot as a finished load would.
  void hold_model(VoiceProfile p) {
    // The model, its profile and the status value change under one lock, so a reader that takes
    // the lock sees them agree.
    std::lock_guard l(voice.model_slot->mu);
    voice.model_slot->model = WhisperModelPtr(new WhisperModel, WhisperModelDeleter{[](WhisperModel* m) { delete m; }});
    voice.model_slot->model->profile = p;
    set_loaded_voice_status(voice, static_cast<std::uint8_t>(p));
  }
  // A failed command is recorded with EXPECT because ASSERT needs a function that returns void;
  // the caller still gets the error value and goes on.
  Json status() {
    auto a = test::invoke(app, states, "get_voice_status");
    EXPECT_TRUE(a.ok) << a.value.dump();
    return a.value;
  }
};

// With nothing stored, the selection is the first profile. Sizes in the names count 1048576 bytes
// to the MB: 791204598 bytes give 754.6, shown as 755, and 44246895 give 42.2.
TEST_F(VoiceStatusTest, EmptyDirectory) {
  Json s = status();
  EXPECT_EQ(s["profile"], "distil_medium_en");
  EXPECT_EQ(s["ready"], false);
  EXPECT_EQ(s["loaded"], false);
  EXPECT_EQ(s["modelName"], "Distil-Whisper Medium EN (~755 MB)");
  EXPECT_EQ(s["sizeBytes"], 791204598u);
  ASSERT_EQ(s["profiles"].size(), 3u);
  const std::uint64_t sizes[] = {791204598u, 334702810u, 44246895u};
  const char* labels[] = {"High Accuracy (Recommended)", "Balanced", "Lightweight"};
  // Each name carries what the profile downloads, weights and tokenizer together, in the page's units.
  const char* names[] = {"Distil-Whisper Medium EN (~755 MB)", "Distil-Whisper Small EN (~319 MB)", "Whisper Tiny EN (~42.2 MB)"};
  // The three arrays follow the order of `kVoiceProfileNames`; a reordered profile list has to be
  // reordered here too.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(s["profiles"][i]["profile"], kVoiceProfileNames[i]);
    EXPECT_EQ(s["profiles"][i]["modelName"], names[i]);
    EXPECT_EQ(s["profiles"][i]["label"], labels[i]);
    EXPECT_EQ(s["profiles"][i]["sizeBytes"], sizes[i]);
    EXPECT_EQ(s["profiles"][i]["installed"], false);
  }
  // The summary counts in millions of bytes, so the same 44246895 bytes read 44 MB here and 42.2
  // MB in the name.
  EXPECT_EQ(s["profiles"][2]["summary"], "Whisper Tiny EN \u2014 ultra-small 44 MB fallback (lower accuracy on complex speech)");
}

TEST_F(VoiceStatusTest, InstalledNeedsBothRegularFiles) {
  // In this first round each profile has one part missing or of the wrong kind, so none may count
  // as installed.
  touch("distil-medium-en.safetensors");                                      // weights only
  touch("tokenizer-distil-small-en.json");                                    // tokenizer only
  std::filesystem::create_directories(whisper / "model-tiny-en-q80.gguf");    // a directory of that name
  touch("tokenizer-tiny-en.json");
  Json s = status();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s["profiles"][i]["installed"], false) << i;
  touch("tokenizer-distil-medium-en.json");
  touch("distil-small-en.safetensors.part");
  s = status();
  // The medium profile now has both files. The small one has its tokenizer but its weights still
  // end in `.part`, so an unfinished transfer does not count.
  EXPECT_EQ(s["profiles"][0]["installed"], true);
  EXPECT_EQ(s["ready"], true);
  EXPECT_EQ(s["profiles"][1]["installed"], false);
  // The size is the expected download, not what is on disk, where these files hold one byte each.
  EXPECT_EQ(s["sizeBytes"], 791204598u);
}

TEST_F(VoiceStatusTest, FileRecords) {
  auto w = voice_model_file_spec(VoiceProfile::TinyEn);
  auto t = voice_tokenizer_file_spec(VoiceProfile::DistilSmallEn);
  EXPECT_EQ(w.id, "whisper-tiny-en-q80");
  EXPECT_EQ(w.filename, "model-tiny-en-q80.gguf");
  // This is the weights file alone. The profile total of 44246895 leaves 2405679 bytes for the
  // tokenizer.
  EXPECT_EQ(w.expectedSizeBytes, 41841216u);
  EXPECT_EQ(w.downloadUrl, "https://" + std::string(release_host()) + "/stillwend/models/model-tiny-en-q80.gguf");
  EXPECT_TRUE(w.officialDownloadUrl->ends_with("/resolve/main/model-tiny-en-q80.gguf?download=true"));
  EXPECT_TRUE(w.optional);
  EXPECT_EQ(w.license, "MIT");
  EXPECT_EQ(t.id, "distil-whisper-small-en-tokenizer");
  EXPECT_EQ(*t.officialDownloadUrl, "https://" + std::string(mirror_host()) +
                                        "/distil-whisper/distil-small.en/resolve/main/tokenizer.json?download=true");
}

TEST_F(VoiceStatusTest, SetProfile) {
  hold_model(VoiceProfile::DistilMediumEn);
  // Taken after the slot is filled, so the later checks measure just what the commands add to the
  // counter.
  auto gen = voice.generation->load();
  // The same profile changes nothing and keeps the model.
  auto same = test::invoke(app, states, "set_voice_profile", Json{{"profile", "distil_medium_en"}});
  ASSERT_TRUE(same.ok) << same.value.dump();
  EXPECT_EQ(same.value["loaded"], true);
  EXPECT_FALSE(slot_empty());
  EXPECT_EQ(voice.generation->load(), gen);
  // Another profile is stored and the model released.
  auto other = test::invoke(app, states, "set_voice_profile", Json{{"profile", "tiny_en"}});
  ASSERT_TRUE(other.ok) << other.value.dump();
  EXPECT_EQ(other.value["profile"], "tiny_en");
  EXPECT_EQ(other.value["modelName"], "Whisper Tiny EN (~42.2 MB)");
  EXPECT_EQ(other.value["loaded"], false);
  EXPECT_TRUE(slot_empty());
  EXPECT_EQ(loaded_voice_status(voice), kNoVoiceModel);
  // One release adds exactly one. A task that remembered the earlier number can tell that it has
  // been overtaken.
  EXPECT_EQ(voice.generation->load(), gen + 1);
  EXPECT_TRUE(voice.stop->load());
  // Bad arguments fail and leave the selection alone.
  for (Json args : {Json::object(), Json{{"profile", "large_v3"}}, Json{{"profile", 2}}}) {
    // The three arguments are a missing key, an unknown profile name and a number in place of a
    // string.
    auto bad = test::invoke(app, states, "set_voice_profile", args);
    EXPECT_FALSE(bad.ok) << args.dump();
    EXPECT_NE(bad.value.get<std::string>().find("profile"), std::string::npos) << bad.value.dump();
  }
  EXPECT_EQ(selected_voice_profile(voice), VoiceProfile::TinyEn);
}

TEST_F(VoiceStatusTest, ProfileChangeNeverWaitsForABusySlot) {
  hold_model(VoiceProfile::DistilMediumEn);
  std::promise<void> held, done;
  std::thread transcription([&] {
    std::lock_guard l(voice.model_slot->mu);
    // Signalled after the lock is taken, so the command below is certain to find the slot busy. If
    // it waited for the slot, `done` would never be set and the test would hang.
    held.set_value();
    done.get_future().wait();
  });
  held.get_future().wait();
  auto a = test::invoke(app, states, "set_voice_profile", Json{{"profile", "distil_small_en"}});
  // The thread is released and joined before the first ASSERT, because a fatal failure returns at
  // once and destroying a joinable thread ends the process.
  done.set_value();
  transcription.join();
  ASSERT_TRUE(a.ok) << a.value.dump();
  // The old model stayed with the running task, but the new selection is not loaded.
  EXPECT_EQ(a.value["loaded"], false);
  EXPECT_FALSE(slot_empty());
  // The status value still names the medium model in the slot. The answer says not loaded because
  // the selected profile is now the small one.
  EXPECT_EQ(loaded_voice_status(voice), static_cast<std::uint8_t>(VoiceProfile::DistilMediumEn));
  EXPECT_TRUE(voice.stop->load());
}

TEST_F(VoiceStatusTest, StopPathsRelease) {
  // An empty slot still raises the counter and the flag.
  unload_voice_model(voice);
  // The counter starts at zero, and a release counts even when there was no model to drop.
  EXPECT_EQ(voice.generation->load(), 1u);
  EXPECT_TRUE(voice.stop->load());
  EXPECT_EQ(loaded_voice_status(voice), kNoVoiceModel);
  hold_model(VoiceProfile::TinyEn);
  stop_all_activity(*states->app());
  EXPECT_TRUE(slot_empty());
  EXPECT_EQ(loaded_voice_status(voice), kNoVoiceModel);
  // `stop_all_activity` added one more to the 1 left by the first release.
  EXPECT_EQ(voice.generation->load(), 2u);
  hold_model(VoiceProfile::TinyEn);
  unload_voice_model_on_exit(voice);
  EXPECT_TRUE(slot_empty());
  EXPECT_EQ(loaded_voice_status(voice), kNoVoiceModel);
}

struct NoDataDir : test::FakeAppHandle {
  using FakeAppHandle::FakeAppHandle;
  // Only the data directory lookup fails; the rest of the handle behaves as in the base class.
  Result<std::filesystem::path> app_data_dir() const override { return fail("no home"); }
};

// The status names the selected profile's first file without a published digest (the one the download
// would refuse), so the page can say so instead of offering a download that cannot succeed.
TEST_F(VoiceStatusTest, NamesTheFirstFileWithoutAPublishedDigest) {
  if (!test_hooks::enabled()) GTEST_SKIP() << "needs the test hooks";
  // Has the length of a SHA-256 digest in hex. It matches no file, which does not matter here
  // because just the presence and form of a digest are tested.
  const std::string hex(64, 'a');
  struct Case {
    const char* name;
    std::string digests;  // the build's list; "unrelated=00" stands for a build without voice digests
    const char* profile;
    Json unpublished;
  };
  // Weights are looked at before the tokenizer, so a missing or malformed weights digest hides the
  // tokenizer's state. A null answer means both digests of the selected profile are published.
  const std::vector<Case> cases = {
      {"no digests", "unrelated=00", "distil_medium_en", "distil-medium-en.safetensors"},
      {"weights only", "distil-whisper-medium-en=" + hex, "distil_medium_en", "tokenizer-distil-medium-en.json"},
      {"malformed weights digest", "distil-whisper-medium-en=abc;distil-whisper-medium-en-tokenizer=" + hex,
       "distil_medium_en", "distil-medium-en.safetensors"},
      {"both published", "distil-whisper-medium-en=" + hex + ";distil-whisper-medium-en-tokenizer=" + hex,
       "distil_medium_en", nullptr},
      {"another profile selected", "distil-whisper-medium-en=" + hex + ";distil-whisper-medium-en-tokenizer=" + hex,
       "tiny_en", "model-tiny-en-q80.gguf"},
      {"tiny published", "whisper-tiny-en-q80=" + hex + ";whisper-tiny-en-tokenizer=" + hex, "tiny_en", nullptr},
  };
  for (const auto& c : cases) {
    ::setenv("STILLWEND_TEST_BUILTIN_SHA256", c.digests.c_str(), 1);
    // The list changes between rounds within one process, so the digests have to be read again for
    // each command.
    auto a = test::invoke(app, states, "set_voice_profile", Json{{"profile", c.profile}});
    ASSERT_TRUE(a.ok) << c.name << ": " << a.value.dump();
    EXPECT_EQ(a.value["unpublishedFile"], c.unpublished) << c.name;
    EXPECT_EQ(status()["unpublishedFile"], c.unpublished) << c.name;
  }
  ::unsetenv("STILLWEND_TEST_BUILTIN_SHA256");
  // The fields before it are unchanged.
  Json s = status();
  // The last case left this profile selected.
  EXPECT_EQ(s["profile"], "tiny_en");
  EXPECT_EQ(s["sizeBytes"], 44246895u);
}

TEST_F(VoiceStatusTest, UnresolvableDataDirectory) {
  auto bad = std::make_shared<NoDataDir>(dir.path());
  auto a = test::invoke(bad, states, "set_voice_profile", Json{{"profile", "tiny_en"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "Failed to resolve OS app-data dir: no home");
  // The command fails, yet the selection stays changed: an error from it does not mean that
  // nothing was stored.
  EXPECT_EQ(selected_voice_profile(voice), VoiceProfile::TinyEn);  // stored before the status failed
  auto g = test::invoke(bad, states, "get_voice_status");
  EXPECT_EQ(g.value, "Failed to resolve OS app-data dir: no home");
}

}  // namespace
}  // namespace sw
