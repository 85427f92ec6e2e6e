// The model commands through the dispatcher, over the real engine and integrity check: a signed
// catalog cached on disk lists the fixture models under their real digests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "app/commands.h"
#include "app/model_commands.h"
#include "catalog/catalog_fixture.h"
#include "catalog/integrity.h"
#include "catalog/signed_catalog.h"
#include "engine/engine_status.h"
#include "gguf_fixtures.h"
#include "support/test_support.h"

namespace sw {
namespace {

namespace fs = std::filesystem;
using fixtures::Fixture;

fs::path fixture(Fixture f) {
  static const test::TempDir* shared = new test::TempDir();  // one set of fixtures per process
  return fixtures::ensure(f, shared->path());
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
                                    entry("fx-random", Fixture::Random, "random.gguf"), shared_a, shared_b});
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
      // chat.gguf is loaded under another id and the projector is shared with an installed entry.
      {"fx-vision-a", "", {"chat.gguf", "mmproj.gguf"}, {}},
      // Files are shared by name: chat.gguf still installs fx-vision-a, so the projector stays, and
      // random.gguf is also fx-random's file.
      {"fx-vision-b", "", {"random.gguf", "mmproj.gguf"}, {}},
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

std::vector<Json> chat_events(const test::FakeAppHandle& app, const std::string& id) {
  std::vector<Json> out;
  for (const auto& [name, payload] : app.events())
    if (name == "chat-stream-event" && payload["requestId"] == id) out.push_back(payload);
  return out;
}

// A wipe while the random-weights model is still writing: the stream ends with one terminal event and
// the healthy engine comes back with the same model.
TEST_F(ModelCommandsTest, PanicWipeDuringAGenerationReloadsTheHealthyEngine) {
  install(Fixture::Random);
  ASSERT_TRUE(call("select_certified_model", {{"modelId", "fx-random"}}).ok);
  Json request = {{"requestId", "long"}, {"messages", Json::array({{{"role", "user"}, {"content", "Tell me a long story."}}})}};
  test::AnswerWaiter chat;
  dispatch(Invocation{"chat_stream", Json{{"request", request}}, chat.responder()}, app, states);
  for (int i = 0; i < 3000 && chat_events(*app, "long").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(chat_events(*app, "long").empty()) << "the generation never started";

  auto wipe = call("panic_wipe_runtime");
  ASSERT_TRUE(wipe.ok) << wipe.value.dump();
  EXPECT_EQ(wipe.value["running"], true) << wipe.value.dump();
  EXPECT_EQ(wipe.value["healthy"], true);
  EXPECT_EQ(wipe.value["modelId"], "fx-random");
  ASSERT_TRUE(chat.wait(std::chrono::seconds(30)));
  auto events = chat_events(*app, "long");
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

}  // namespace
}  // namespace sw
