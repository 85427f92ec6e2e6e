// The model commands through the dispatcher, over the real engine and integrity check: a signed
// catalog cached on disk lists the fixture models under their real digests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "app/commands.h"
#include "app/model_commands.h"
#include "catalog/catalog_fixture.h"
#include "catalog/integrity.h"
#include "catalog/plans.h"
#include "catalog/signed_catalog.h"
#include "kernel/engine_status.h"
#include "gguf_fixtures.h"
#include "support/test_support.h"
#include "app/startup.h"

namespace sw {
namespace {

namespace fs = std::filesystem;
using fixtures::Fixture;

fs::path fixture(Fixture f) {
  static const test::TempDir shared;  // one set of fixtures per process, removed at exit
  return fixtures::ensure(f, shared.path());
}

std::string digest_of(Fixture f) {
  auto d = sha256_file(fixture(f));
  EXPECT_TRUE(d) << d.error();
  return d ? *d : std::string(64, '0');
}

// A catalog entry on a fixture file; fits any machine.
Json entry(const std::string& id, Fixture f, const std::string& filename, std::string category = "general") {
  Json j = test::remote_entry(id, digest_of(f));  // the catalog refuses sizes below 10 MB
  j["filename"] = filename;
  j["minRamGb"] = 1;
  j["requiresGpu"] = false;
  j["category"] = category;
  j["draft"] = nullptr;
  j["visionMmproj"] = nullptr;
  return j;
}

Json mmproj_spec(const std::string& id, const std::string& filename) {
  Json s = Json::object();
  s["id"] = id;
  s["displayName"] = "Projector " + id;
  s["filename"] = filename;
  s["downloadUrl"] = "https://" + std::string(release_host()) + "/stillwend/models/" + filename;
  s["officialDownloadUrl"] = nullptr;
  s["expectedSizeBytes"] = 10000000;
  s["expectedSha256"] = digest_of(Fixture::Mmproj);
  s["optional"] = true;
  s["license"] = "Apache-2.0";
  return s;
}

struct ModelCommandsTest : ::testing::Test {
  test::LoopbackHost host;
  test::TempDir data;
  std::shared_ptr<test::FakeAppHandle> app = std::make_shared<test::FakeAppHandle>(data.path());
  Runtime runtime{1, 4};  // one runtime thread: tasks reach the lock in the order they were spawned
  std::shared_ptr<AppState> state = make_app_state(
      [] {
        HardwareProfile h;
        h.total_ram_gb = 32;
        h.physical_cpu_cores = 2;
        h.gpu_summary = "CPU-only";
        return h;
      }(),
      HardwareTier::C);
  std::shared_ptr<ManagedStates> states = std::make_shared<ManagedStates>(state);
  fs::path models() const { return data.path() / "models"; }

  void SetUp() override {
    Json shared_a = entry("fx-vision-a", Fixture::Chat, "chat.gguf");
    shared_a["visionMmproj"] = mmproj_spec("fx-mmproj", "mmproj.gguf");
    Json shared_b = entry("fx-vision-b", Fixture::Random, "random.gguf");
    shared_b["visionMmproj"] = mmproj_spec("fx-mmproj", "mmproj.gguf");
    Json models_json = Json::array({entry("fx-chat", Fixture::Chat, "chat.gguf"),
                                    entry("fx-broken", Fixture::Truncated, "truncated.gguf"),
                                    entry("fx-missing", Fixture::Random, "missing.gguf"),
                                    entry("fx-random", Fixture::Random, "random.gguf"), shared_a, shared_b,
                                    [this] {
                                      // Its projector drips from the release host: slow enough to cancel.
                                      Json e = entry("fx-vision-slow", Fixture::Chat, "chat.gguf");
                                      e["visionMmproj"] = mmproj_spec("fx-mmproj-slow", "mmproj-slow.gguf");
                                      e["visionMmproj"]["downloadUrl"] =
                                          "https://" + std::string(release_host()) + "/drip/stillwend/models/mmproj-slow.gguf";
                                      return e;
                                    }(),
                                    [this] {
                                      // Too big for any machine; the only user of the draft fixture.
                                      Json e = entry("fx-big", Fixture::Random, "big.gguf");
                                      e["minRamGb"] = 4096;
                                      e["draft"] = mmproj_spec("fx-draft", "draft.gguf");
                                      e["draft"]["displayName"] = "Draft fx-draft";
                                      e["draft"]["expectedSha256"] = digest_of(Fixture::Draft);
                                      return e;
                                    }(),
                                    [&] {
                                      // Its own primary, the projector of fx-vision-a/b.
                                      Json e = entry("fx-vision-c", Fixture::Random, "vision-c.gguf");
                                      e["visionMmproj"] = shared_a["visionMmproj"];
                                      return e;
                                    }(),
                                    [&] {
                                      // Its own primary, fx-big's draft and the shared projector; too big
                                      // like fx-big, so the draft still has no parent that can run here.
                                      Json e = entry("fx-both", Fixture::Random, "both.gguf");
                                      e["minRamGb"] = 4096;
                                      e["draft"] = mmproj_spec("fx-draft", "draft.gguf");
                                      e["draft"]["displayName"] = "Draft fx-draft";
                                      e["draft"]["expectedSha256"] = digest_of(Fixture::Draft);
                                      e["visionMmproj"] = shared_a["visionMmproj"];
                                      return e;
                                    }()});
    test::signed_pair(host, data.path() / "catalog", test::catalog_doc(models_json).dump(), false, "catalog.verified.json");
    {
      auto doc = test::read_text(data.path() / "catalog" / "catalog.verified.json");
      auto sig = test::read_text(data.path() / "catalog" / "catalog.verified.json.sig");
      auto v = verify_signed_catalog(doc, sig);
      ASSERT_TRUE(v) << v.error();
    }
    ASSERT_EQ(load_active_catalog(*app).source, "signed_remote");
    fs::create_directories(models());
  }

  void install(Fixture f) { fs::copy_file(fixture(f), models() / fixture(f).filename(), fs::copy_options::overwrite_existing); }

  test::Answer call(const std::string& name, Json args = Json::object()) {
    test::AnswerWaiter w;
    dispatch(Invocation{name, std::move(args), w.responder()}, app, states);
    auto a = w.wait(std::chrono::seconds(60));
    EXPECT_TRUE(a) << name << " gave no answer";
    return a ? *a : test::Answer{};
  }
  std::optional<std::string> selected() {
    std::lock_guard l(state->selected_model_mu);
    return state->selected_model;
  }
  ModelMode mode() {
    std::lock_guard l(state->model_mode_mu);
    return state->model_mode;
  }
};

TEST_F(ModelCommandsTest, SelectionLoadsAndStoresTheChoiceOnlyAfterSuccess) {
  install(Fixture::Chat);
  install(Fixture::Truncated);
  struct Case {
    std::string id;
    bool ok;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nope", false, "Unknown certified model id 'nope'."},
      {"fx-missing", false, "Remote fx-missing is not downloaded yet. Download it first before switching."},
      {"fx-chat", true, ""},
      {"fx-broken", false, ""},  // verified digest, but the bridge cannot load it
  };
  for (const auto& c : cases) {
    auto a = call("select_certified_model", {{"modelId", c.id}});
    EXPECT_EQ(a.ok, c.ok) << c.id << ": " << a.value.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(a.value, c.error);
    }
    if (c.ok) {
      EXPECT_EQ(a.value["sidecar"]["modelId"], c.id) << a.value.dump();
      EXPECT_EQ(engine_status_snapshot(state->engine).model_id, c.id);
    }
    // A failed selection keeps the previous choice.
    EXPECT_EQ(selected(), c.id == "nope" || c.id == "fx-missing" ? std::nullopt : std::optional<std::string>("fx-chat"))
        << c.id;
  }
  EXPECT_FALSE(engine_status_snapshot(state->engine).running);  // the failed load came after the unload
}

TEST_F(ModelCommandsTest, ModeSwitchDropsTheSelectionBeforeLoading) {
  install(Fixture::Chat);
  ASSERT_TRUE(call("select_certified_model", {{"modelId", "fx-chat"}}).ok);
  auto a = call("switch_model_mode", {{"mode", "fast"}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(selected(), std::nullopt);
  EXPECT_EQ(mode(), ModelMode::Fast);
  // The default fast plan is not downloaded: the engine ends empty and the command still succeeds.
  EXPECT_FALSE(engine_status_snapshot(state->engine).running);
  EXPECT_EQ(a.value["modelReadiness"]["primaryReady"], false) << a.value.dump();
}

TEST_F(ModelCommandsTest, DeletionRefusalsAndSharedFiles) {
  install(Fixture::Chat);
  install(Fixture::Random);
  install(Fixture::Mmproj);
  std::ofstream(models() / "missing.gguf.part") << "partial";
  ASSERT_TRUE(call("select_certified_model", {{"modelId", "fx-chat"}}).ok);

  state->model_transfer_busy->store(true);
  auto busy = call("delete_installed_model", {{"modelId", "fx-random"}});
  EXPECT_EQ(busy.value, "Wait for the active model download to finish before deleting models.");
  state->model_transfer_busy->store(false);

  struct Case {
    std::string id;
    std::string error;  // empty: success
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"fx-chat", "Switch to another installed model first before deleting the currently loaded model.", {"chat.gguf"}, {}},
      {"nope", "Unknown certified model id 'nope'.", {}, {}},
      // Only its partial file goes.
      {"fx-missing", "", {"random.gguf"}, {"missing.gguf.part"}},
      // Files are shared by name: a deletion that would remove nothing says so and who keeps the file.
      // chat.gguf is loaded as fx-chat, and random.gguf is also fx-random's file.
      {"fx-vision-a", "Remote fx-vision-a was not deleted: its file chat.gguf is also used by Remote fx-chat, so it stays on disk.",
       {"chat.gguf", "mmproj.gguf"}, {}},
      {"fx-vision-b", "Remote fx-vision-b was not deleted: its file random.gguf is also used by Remote fx-random, so it stays on disk.",
       {"random.gguf", "mmproj.gguf"}, {}},
  };
  for (const auto& c : cases) {
    auto a = call("delete_installed_model", {{"modelId", c.id}});
    if (c.error.empty())
      EXPECT_TRUE(a.ok) << c.id << ": " << a.value.dump();
    else
      EXPECT_EQ(a.value, c.error) << c.id;
    for (const auto& f : c.present) EXPECT_TRUE(fs::exists(models() / f)) << c.id << " " << f;
    for (const auto& f : c.absent) EXPECT_FALSE(fs::exists(models() / f)) << c.id << " " << f;
  }
  EXPECT_FALSE(state->model_transfer_busy->load());
  EXPECT_EQ(selected(), "fx-chat");
}

// A companion file (draft or projector) that another installed entry still uses stays, and the answer
// says what was removed and which file stays for whom; an unshared companion goes without a word.
TEST_F(ModelCommandsTest, DeletionKeepsSharedCompanionFilesAndSaysSo) {
  install(Fixture::Chat);
  install(Fixture::Mmproj);
  install(Fixture::Draft);
  for (const char* name : {"big.gguf", "vision-c.gguf", "both.gguf"}) fs::copy_file(fixture(Fixture::Random), models() / name);
  struct Case {
    std::string id;
    std::string notice;  // empty: no notice
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"fx-both",
       "Removed Remote fx-both from local storage; its file draft.gguf is also used by Remote fx-big and its file "
       "mmproj.gguf is also used by Remote fx-vision-a, so they stay on disk.",
       {"draft.gguf", "mmproj.gguf"}, {"both.gguf"}},
      {"fx-vision-c",
       "Removed Remote fx-vision-c from local storage; its file mmproj.gguf is also used by Remote fx-vision-a, so it "
       "stays on disk.",
       {"mmproj.gguf", "chat.gguf"}, {"vision-c.gguf"}},
      // fx-both is gone, so nobody else needs fx-big's draft.
      {"fx-big", "", {"mmproj.gguf"}, {"big.gguf", "draft.gguf"}},
  };
  for (const auto& c : cases) {
    auto a = call("delete_installed_model", {{"modelId", c.id}});
    ASSERT_TRUE(a.ok) << c.id << ": " << a.value.dump();
    if (c.notice.empty())
      EXPECT_FALSE(a.value.contains("notice")) << c.id << ": " << a.value.dump();
    else
      EXPECT_EQ(a.value.value("notice", ""), c.notice) << c.id;
    EXPECT_TRUE(a.value["models"].is_array()) << c.id;  // still the catalog view
    for (const auto& f : c.present) EXPECT_TRUE(fs::exists(models() / f)) << c.id << " " << f;
    for (const auto& f : c.absent) EXPECT_FALSE(fs::exists(models() / f)) << c.id << " " << f;
  }
  EXPECT_FALSE(state->model_transfer_busy->load());
}

TEST_F(ModelCommandsTest, ImportMatchesTheDigestCopiesAndLoads) {
  const auto downloads = data.path() / "user";
  fs::create_directories(downloads);
  fs::copy_file(fixture(Fixture::Chat), downloads / "Picked.GGUF");
  fs::copy_file(fixture(Fixture::NotGguf), downloads / "unknown.gguf");
  std::optional<fs::path> pick;
  FileDialogOptions seen;
  app->dialog_answer = [&](const FileDialogOptions& o) {
    seen = o;
    return pick;
  };

  auto cancelled = call("import_certified_model");
  EXPECT_TRUE(cancelled.ok);
  EXPECT_TRUE(cancelled.value.is_null());
  EXPECT_EQ(seen.title, "Import Certified Stillwend Model (.gguf)");
  ASSERT_EQ(seen.filters.size(), 1u);
  EXPECT_EQ(seen.filters[0].first, "GGUF Model");
  EXPECT_EQ(seen.filters[0].second, std::vector<std::string>{"gguf"});
  EXPECT_EQ(seen.directory, downloads);

  pick = downloads / "unknown.gguf";
  auto unknown = call("import_certified_model");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value,
            "Unrecognized or uncertified .gguf file (SHA-256: " + digest_of(Fixture::NotGguf).substr(0, 16) +
                "). Only official SHA-256 certified private models can be imported.");
  EXPECT_TRUE(fs::is_empty(models()));

  pick = downloads / "Picked.GGUF";
  auto ok = call("import_certified_model");
  ASSERT_TRUE(ok.ok) << ok.value.dump();
  EXPECT_EQ(ok.value["modelName"], "Remote fx-chat");
  EXPECT_EQ(ok.value["mode"], "quality");
  EXPECT_TRUE(fs::exists(models() / "chat.gguf"));
  EXPECT_FALSE(fs::exists(models() / "chat.gguf.part"));
  EXPECT_EQ(engine_status_snapshot(state->engine).model_id, "fx-chat");
  EXPECT_EQ(selected(), "fx-chat");

  // The very file already in place is not copied over itself; the model is loaded again.
  pick = models() / "chat.gguf";
  auto again = call("import_certified_model");
  ASSERT_TRUE(again.ok) << again.value.dump();
  EXPECT_EQ(fs::file_size(models() / "chat.gguf"), fs::file_size(fixture(Fixture::Chat)));
  EXPECT_FALSE(state->model_transfer_busy->load());
}

TEST_F(ModelCommandsTest, CommandsSerialiseInArrivalOrder) {
  install(Fixture::Chat);
  auto held = state->model_operation_lock.try_lock();
  ASSERT_TRUE(held);
  test::AnswerWaiter w1, w2;
  dispatch(Invocation{"select_certified_model", Json{{"modelId", "fx-chat"}}, w1.responder()}, app, states);
  dispatch(Invocation{"switch_model_mode", Json{{"mode", "fast"}}, w2.responder()}, app, states);
  EXPECT_FALSE(w1.wait(std::chrono::milliseconds(0)));
  held->release();
  auto a1 = w1.wait(std::chrono::seconds(60)), a2 = w2.wait(std::chrono::seconds(60));
  ASSERT_TRUE(a1 && a2);
  EXPECT_TRUE(a1->ok && a2->ok);
  // The switch came second: it dropped the selection the first command stored.
  EXPECT_EQ(selected(), std::nullopt);
  EXPECT_EQ(mode(), ModelMode::Fast);
}

TEST_F(ModelCommandsTest, ProjectorDownloadThenReloadWithVision) {
  install(Fixture::Chat);
  fs::copy_file(fixture(Fixture::Mmproj), host.root() / "mmproj.gguf");
  ASSERT_TRUE(call("select_certified_model", {{"modelId", "fx-chat"}}).ok);
  auto text_only = call("download_vision_projector");
  EXPECT_EQ(text_only.value,
            "Remote fx-chat is a text-only model. Switch to Qwen3.5 9B, Gemma 4, or Inkling 2 Mini for offline vision.");
  ASSERT_TRUE(call("select_certified_model", {{"modelId", "fx-vision-a"}}).ok);
  EXPECT_FALSE(engine_status_snapshot(state->engine).vision_ready);
  state->model_download_cancel->store(true);  // a cancel made before the command does not stop it
  auto a = call("download_vision_projector");
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_TRUE(a.value["sidecar"]["visionReady"].get<bool>());
  EXPECT_TRUE(fs::exists(models() / "mmproj.gguf"));
  EXPECT_FALSE(state->model_transfer_busy->load());
  bool progress = false;
  for (const auto& [name, payload] : app->events()) progress = progress || name == "model-download-progress";
  EXPECT_TRUE(progress);
}

TEST_F(ModelCommandsTest, ImportCandidateChecksAndCopyIntoPlace) {
  const auto src = data.path() / "src";
  fs::create_directories(src);
  auto specs = certified_import_specs(load_active_catalog(*app).models);
  struct Case {
    std::string name;
    Fixture fixture;
    std::string error;  // empty: matched
  };
  const std::vector<Case> cases = {
      {"a.GGUF", Fixture::Chat, ""},
      {"a.gguf.part", Fixture::Chat, "Only certified .gguf model files can be imported."},
      {".gguf", Fixture::Chat, "Only certified .gguf model files can be imported."},
      {"p.gguf", Fixture::Mmproj, ""},
  };
  for (const auto& c : cases) {
    fs::copy_file(fixture(c.fixture), src / c.name, fs::copy_options::overwrite_existing);
    auto r = verify_import_candidate(src / c.name, specs);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->expectedSha256, digest_of(c.fixture));
    } else {
      EXPECT_EQ(r ? std::string("matched") : r.error(), c.error) << c.name;
    }
  }
  EXPECT_EQ(verify_import_candidate(src, specs).error(), "Selected file does not exist or is not a regular file.");
  // A projector shared by two entries is listed once.
  EXPECT_EQ(std::count_if(specs.begin(), specs.end(), [](const ModelFileSpec& s) { return s.id == "fx-mmproj"; }), 1);

  // A copy whose bytes do not match leaves neither a partial file nor a changed target.
  auto spec = *verify_import_candidate(src / "a.GGUF", specs);
  std::ofstream(models() / "chat.gguf") << "old";
  spec.expectedSha256 = std::string(64, 'a');
  EXPECT_FALSE(copy_imported_model(src / "a.GGUF", models(), spec));
  EXPECT_FALSE(fs::exists(models() / "chat.gguf.part"));
  EXPECT_EQ(test::read_text(models() / "chat.gguf"), "old");
}

TEST_F(ModelCommandsTest, ProjectorDownloadRefusedInAirGapMode) {
  install(Fixture::Chat);
  ASSERT_TRUE(call("select_certified_model", {{"modelId", "fx-vision-a"}}).ok);
  state->privacy->air_gap.store(true);
  auto a = call("download_vision_projector");
  EXPECT_FALSE(a.ok);
  EXPECT_FALSE(state->model_transfer_busy->load());
  EXPECT_FALSE(fs::exists(models() / "mmproj.gguf"));
  EXPECT_TRUE(host.requests().empty());
}

TEST_F(ModelCommandsTest, ImportDuringATransferIsRefusedAfterTheDialog) {
  const auto downloads = data.path() / "user";
  fs::create_directories(downloads);
  fs::copy_file(fixture(Fixture::Chat), downloads / "chat.gguf");
  int asked = 0;
  app->dialog_answer = [&](const FileDialogOptions&) {
    ++asked;
    return std::optional<fs::path>(downloads / "chat.gguf");
  };
  state->model_transfer_busy->store(true);
  auto a = call("import_certified_model");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(a.value, "A model download or import is already in progress.");
  EXPECT_TRUE(state->model_transfer_busy->load());  // the other transfer still holds it
  EXPECT_TRUE(fs::is_empty(models()));
  EXPECT_FALSE(state->model_operation_lock.is_locked());
}

// A wipe while the random-weights model is still writing: the stream ends with one terminal event and
// the healthy engine comes back with the same model.
TEST_F(ModelCommandsTest, PanicWipeDuringAGenerationReloadsTheHealthyEngine) {
  install(Fixture::Random);
  ASSERT_TRUE(call("select_certified_model", {{"modelId", "fx-random"}}).ok);
  Json request = {{"requestId", "long"}, {"messages", Json::array({{{"role", "user"}, {"content", "Tell me a long story."}}})}};
  test::AnswerWaiter chat;
  dispatch(Invocation{"chat_stream", Json{{"request", request}}, chat.responder()}, app, states);
  for (int i = 0; i < 3000 && test::chat_stream_events(*app, "long").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(test::chat_stream_events(*app, "long").empty()) << "the generation never started";

  auto wipe = call("panic_wipe_runtime");
  ASSERT_TRUE(wipe.ok) << wipe.value.dump();
  EXPECT_EQ(wipe.value["running"], true) << wipe.value.dump();
  EXPECT_EQ(wipe.value["healthy"], true);
  EXPECT_EQ(wipe.value["modelId"], "fx-random");
  ASSERT_TRUE(chat.wait(std::chrono::seconds(30)));
  auto events = test::chat_stream_events(*app, "long");
  int terminal = 0;
  for (const auto& e : events) terminal += e["kind"] == "done" || e["kind"] == "error";
  EXPECT_EQ(terminal, 1);
  EXPECT_TRUE(events.back()["kind"] == "done" || events.back()["kind"] == "error") << events.back().dump();
  EXPECT_TRUE(state->active_streams.empty());
  EXPECT_EQ(selected(), "fx-random");
}

// The reload comes only for a healthy engine whose plan's files are still there.
TEST_F(ModelCommandsTest, PanicWipeReloadsOnlyAHealthyEngine) {
  struct Case {
    std::string name;
    std::function<void()> before;  // after fx-chat is loaded and selected
    bool running_after;
  };
  const std::vector<Case> cases = {
      {"healthy", [] {}, true},
      // The failed load leaves the engine unhealthy; the selection (fx-chat, loadable) is kept.
      {"unhealthy", [&] { EXPECT_FALSE(call("select_certified_model", {{"modelId", "fx-broken"}}).ok); }, false},
      {"file deleted", [&] { fs::remove(models() / "chat.gguf"); }, false},
  };
  for (const auto& c : cases) {
    install(Fixture::Chat);
    install(Fixture::Truncated);
    ASSERT_TRUE(call("select_certified_model", {{"modelId", "fx-chat"}}).ok) << c.name;
    c.before();
    auto wipe = call("panic_wipe_runtime");
    ASSERT_TRUE(wipe.ok) << c.name << ": " << wipe.value.dump();
    EXPECT_EQ(wipe.value["running"], c.running_after) << c.name << ": " << wipe.value.dump();
    EXPECT_EQ(engine_status_snapshot(state->engine).running, c.running_after) << c.name;
    EXPECT_EQ(selected(), "fx-chat") << c.name;
  }
}

// Makes a file's unlink fail for as long as it lives: the immutable flag when running as root (which
// ignores permissions), else a read-only parent directory. Proved by trying: `error` is the unlink's
// errno, 0 when it went through (then there is no way here and the test is skipped).
struct Undeletable {
  fs::path file;
  bool immutable = false;
  int error = 0;
  explicit Undeletable(fs::path f) : file(std::move(f)) {
    if (::geteuid() == 0) immutable = set_immutable(true);
    else fs::permissions(file.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    if (::unlink(file.c_str()) != 0) error = errno;
  }
  ~Undeletable() {
    if (immutable) set_immutable(false);
    else if (::geteuid() != 0) fs::permissions(file.parent_path(), fs::perms::owner_all);
  }
  bool set_immutable(bool on) const {
    int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  }
};

TEST_F(ModelCommandsTest, DeletionThatCannotRemoveThePrimaryKeepsItsFiles) {
  fs::copy_file(fixture(Fixture::Random), models() / "missing.gguf");
  std::ofstream(models() / "missing.gguf.part") << "partial";
  {
    Undeletable stuck(models() / "missing.gguf");
    if (stuck.error == 0) GTEST_SKIP() << "no way to make an unlink fail here";
    auto a = call("delete_installed_model", {{"modelId", "fx-missing"}});
    EXPECT_EQ(a.value, "Failed to delete Remote fx-missing: " + std::error_code(stuck.error, std::system_category()).message());
  }
  // The primary and its partial file stay.
  EXPECT_EQ(*sha256_file(models() / "missing.gguf"), digest_of(Fixture::Random));
  EXPECT_TRUE(fs::exists(models() / "missing.gguf.part"));
  EXPECT_FALSE(state->model_transfer_busy->load());
  EXPECT_FALSE(state->model_operation_lock.is_locked());
}

// A write that fails during the import's copy (a file-size limit stands in for a full disk) and a source
// larger than the free space: no partial file, and the installed model is untouched.
TEST_F(ModelCommandsTest, ImportThatCannotBeWrittenLeavesInstalledModelsIntact) {
  install(Fixture::Random);
  ASSERT_TRUE(call("select_certified_model", {{"modelId", "fx-random"}}).ok);
  const auto downloads = data.path() / "user";
  fs::create_directories(downloads);
  fs::copy_file(fixture(Fixture::Chat), downloads / "chat.gguf");
  app->dialog_answer = [&](const FileDialogOptions&) { return std::optional<fs::path>(downloads / "chat.gguf"); };

  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  small.rlim_cur = 1 << 20;  // the fixture is about 9 MB
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto a = call("import_certified_model");
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(a.value, "Failed to copy certified model into app storage: " + std::error_code(EFBIG, std::system_category()).message());
  EXPECT_FALSE(fs::exists(models() / "chat.gguf"));
  EXPECT_FALSE(fs::exists(models() / "chat.gguf.part"));
  EXPECT_EQ(digest_of(Fixture::Random), *sha256_file(models() / "random.gguf"));
  EXPECT_EQ(selected(), "fx-random");
  EXPECT_FALSE(state->model_transfer_busy->load());

  // A (sparse) source bigger than the volume's free space is refused before anything is written.
  const auto huge = downloads / "huge.gguf";
  { std::ofstream(huge).flush(); }
  fs::resize_file(huge, 1ull << 40);
  auto spec = *verify_import_candidate(downloads / "chat.gguf", certified_import_specs(load_active_catalog(*app).models));
  auto refused = copy_imported_model(huge, models(), spec);
  fs::remove(huge);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Not enough free disk space for Remote fx-chat: needs ~1024.5 GiB (including 0.5 GiB headroom), but only "))
      << refused.error();
  EXPECT_FALSE(fs::exists(models() / "chat.gguf.part"));
}

// Starts the slow projector download of the installed vision model and returns once its partial file
// has bytes; the answer arrives at `first`.
void start_slow_projector_download(ModelCommandsTest& t, test::AnswerWaiter& first) {
  t.install(Fixture::Chat);
  fs::copy_file(fixture(Fixture::Mmproj), t.host.root() / "mmproj-slow.gguf");
  const auto part = t.models() / "mmproj-slow.gguf.part";
  ASSERT_TRUE(t.call("select_certified_model", {{"modelId", "fx-vision-slow"}}).ok);
  dispatch(Invocation{"download_vision_projector", Json::object(), first.responder()}, t.app, t.states);
  for (int i = 0; i < 1000 && file_size_or_zero(part) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(file_size_or_zero(part), 0u) << "the transfer never started";
}

TEST_F(ModelCommandsTest, CancelledProjectorDownloadResumes) {
  const auto full = fs::file_size(fixture(Fixture::Mmproj));
  const auto part = models() / "mmproj-slow.gguf.part";
  test::AnswerWaiter first;
  ASSERT_NO_FATAL_FAILURE(start_slow_projector_download(*this, first));
  ASSERT_TRUE(call("cancel_model_download").ok);
  auto paused = first.wait(std::chrono::seconds(30));
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->value, "Download paused by user");
  const auto kept = file_size_or_zero(part);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, full);
  {
    std::lock_guard l(state->privacy->audit_log_mu);
    ASSERT_FALSE(state->privacy->audit_log.empty());
    EXPECT_EQ(state->privacy->audit_log.front().outcome, "error/cancelled");
  }
  EXPECT_FALSE(state->model_transfer_busy->load());

  host.clear_requests();
  auto resumed = call("download_vision_projector");
  ASSERT_TRUE(resumed.ok) << resumed.value.dump();
  EXPECT_TRUE(resumed.value["sidecar"]["visionReady"].get<bool>());
  EXPECT_EQ(fs::file_size(models() / "mmproj-slow.gguf"), full);
  EXPECT_FALSE(fs::exists(part));
  auto requests = host.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].ends_with("/drip/stillwend/models/mmproj-slow.gguf bytes=" + std::to_string(kept) + "-")) << requests[0];
}

// Air-Gap Mode switched on while the projector downloads stops it; the next attempt is refused by the
// guard and asks nothing of the release host.
TEST_F(ModelCommandsTest, ProjectorDownloadStoppedByAirGapMidTransfer) {
  test::AnswerWaiter first;
  ASSERT_NO_FATAL_FAILURE(start_slow_projector_download(*this, first));
  ASSERT_TRUE(call("set_air_gap_mode", {{"enabled", true}}).ok);
  auto stopped = first.wait(std::chrono::seconds(30));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->value, "Download paused by user");
  EXPECT_FALSE(fs::exists(models() / "mmproj-slow.gguf"));
  EXPECT_FALSE(state->model_transfer_busy->load());
  host.clear_requests();
  auto again = call("download_vision_projector");
  EXPECT_TRUE(again.value.get<std::string>().starts_with("Air-Gap Mode is enabled")) << again.value.dump();
  EXPECT_TRUE(host.requests().empty());
}

// The import by kind of certified file: what is loaded, and what becomes of the mode and selection.
TEST_F(ModelCommandsTest, ImportByKindOfCertifiedFile) {
  // A fixture no test catalog entry lists stands in for the built-in file of this tier's default plans.
  const auto defaults = plan_for_tier(HardwareTier::C, ModelMode::Fast).primary;
  ASSERT_EQ(defaults.id, plan_for_tier(HardwareTier::C, ModelMode::Quality).primary.id);
  struct DigestOverride {
    explicit DigestOverride(const std::string& list) { ::setenv("STILLWEND_TEST_BUILTIN_SHA256", list.c_str(), 1); }
    ~DigestOverride() { ::unsetenv("STILLWEND_TEST_BUILTIN_SHA256"); }
  } digests(defaults.id + "=" + digest_of(Fixture::DraftDisagree));
  const auto downloads = data.path() / "user";
  fs::create_directories(downloads);
  install(Fixture::Chat);
  install(Fixture::Random);
  struct Case {
    std::string name;
    Fixture file;
    std::string select_first;  // selected before the import
    std::string error;         // empty: success
    std::string model_id;      // loaded afterwards
    std::optional<std::string> selection;
    ModelMode mode;
    bool vision;
  };
  const std::vector<Case> cases = {
      // The projector of the selected plan: the same model comes back with vision.
      {"projector", Fixture::Mmproj, "fx-vision-a", "", "fx-vision-a", "fx-vision-a", ModelMode::Quality, true},
      // A draft whose only parent cannot run here: refused before anything is unloaded.
      {"draft", Fixture::Draft, "fx-chat",
       "Verified auxiliary model 'Draft fx-draft', but no compatible parent model can run on this computer.", "fx-chat",
       "fx-chat", ModelMode::Quality, false},
      // The primary of both default plans: the fast reading wins and the selection is cleared.
      {"default", Fixture::DraftDisagree, "fx-chat", "", defaults.id, std::nullopt, ModelMode::Fast, false},
      // A catalog model that is neither default becomes the selection, in the mode of its category.
      {"other", Fixture::Random, "fx-chat", "", "fx-missing", "fx-missing", ModelMode::Quality, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(call("select_certified_model", {{"modelId", c.select_first}}).ok) << c.name;
    const auto picked = downloads / (c.name + ".gguf");
    fs::copy_file(fixture(c.file), picked, fs::copy_options::overwrite_existing);
    app->dialog_answer = [picked](const FileDialogOptions&) { return std::optional<fs::path>(picked); };
    auto a = call("import_certified_model");
    if (c.error.empty()) {
      ASSERT_TRUE(a.ok) << c.name << ": " << a.value.dump();
      EXPECT_EQ(a.value["mode"], model_mode_name(c.mode)) << c.name;
    } else {
      EXPECT_EQ(a.value, c.error) << c.name;
    }
    auto st = engine_status_snapshot(state->engine);
    EXPECT_EQ(st.model_id, c.model_id) << c.name;
    EXPECT_EQ(st.vision_ready, c.vision) << c.name;
    EXPECT_EQ(selected(), c.selection) << c.name;
    EXPECT_EQ(mode(), c.mode) << c.name;
  }
  EXPECT_TRUE(fs::exists(models() / defaults.filename));
}

}  // namespace
}  // namespace sw
