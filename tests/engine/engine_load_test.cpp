// The engine's bookkeeping around a load: match test, bounded waits, counted operations, abort. The
// integrity check and the bridge loader are stand-ins here that record their calls; the loads through
// the real bridge and the real check are in the fixture-model tests.
#include "engine/engine_load.h"

#include <gtest/gtest.h>

#include <fstream>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <latch>
#include <thread>

#include "support/test_support.h"

namespace sw {
namespace {

namespace fs = std::filesystem;

// The temporary stream is closed at the end of the statement, so the new content and size are on
// disk on return. An existing file is replaced, which the reload test uses to change a draft's
// identity.
void write_file(const fs::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary) << content;
}

// Shared by the test thread and the recording loader. The counters are atomic because the test
// reads them while a load may still run on a runtime thread; the plain fields are set by the tests
// between loads. Counts add up over all loads of one test.
struct Recorder {
  std::atomic<int> loads{0};
  std::atomic<int> verifies{0};
  std::atomic<int> concurrent{0};
  std::atomic<int> max_concurrent{0};
  // Operations in flight as seen from inside the most recent load.
  std::atomic<std::uint64_t> in_flight_seen{0};
  std::function<void()> during_load;  // runs inside the load
  std::set<std::string> bad_files;    // file names whose check fails
  bool throw_in_load = false;
  // Overwritten by each load with whether a draft path was passed, then read back through
  // `has_draft`, so a dropped draft shows up in the engine status.
  bool draft_ok = true;
};

// Each call makes a new operations table over the same recorder, so separate `ensure` calls keep
// counting in one place.
std::shared_ptr<const ModelLoaderOps> recording_ops(std::shared_ptr<Recorder> rec, EngineHandle engine) {
  auto o = std::make_shared<ModelLoaderOps>();
  o->verify = [rec](const fs::path& p, const std::string& expected, std::shared_ptr<std::atomic<bool>>) -> Result<std::string> {
    ++rec->verifies;
    // Failure is chosen by file name alone and nothing is hashed; otherwise the expected digest is
    // handed back as the computed one.
    if (rec->bad_files.contains(p.filename().string()))
      return fail("Model integrity check failed for " + p.filename().string() + ": expected SHA-256 " + expected +
                  ", got 00. Refusing to load tampered model.");
    return expected;
  };
  o->load = [rec, engine](const fs::path&, const std::optional<fs::path>&, const std::optional<fs::path>& draft, HardwareTier,
                          ModelMode, const HardwareProfile&) -> Result<llama_bridge*> {
    // Two overlapping loads would give `now` the value 2 and leave that in `max_concurrent`, which
    // is how the serialising test notices them.
    int now = ++rec->concurrent;
    rec->max_concurrent = std::max(rec->max_concurrent.load(), now);
    {
      // The count is guarded by this mutex. The inner block lets go of it before `during_load`,
      // which may sleep for a long time.
      std::lock_guard l(engine.in_flight->mu);
      rec->in_flight_seen = engine.in_flight->count;
    }
    // Counted before the hook runs, so a hook can recognise the first load by `loads == 1`.
    ++rec->loads;
    rec->draft_ok = draft.has_value();
    if (rec->during_load) rec->during_load();
    // Lowered before the throw, so a failing load does not stay counted as running.
    --rec->concurrent;
    if (rec->throw_in_load) throw std::runtime_error("loader exploded");
    // A null bridge counts as a successful load here; `has_vision` and `has_draft` below never
    // look at the pointer.
    return static_cast<llama_bridge*>(nullptr);
  };
  o->has_vision = [](const llama_bridge*) { return true; };
  o->has_draft = [rec](const llama_bridge*) { return rec->draft_ok; };
  return o;
}

struct EngineTest : ::testing::Test {
  Runtime runtime{2, 4};
  test::TempDir dir;
  EngineHandle engine;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();

  // The files must exist because the engine looks at them on disk: the draft's size and time
  // identify it, and a missing projector is left out of the load.
  void SetUp() override {
    write_file(dir.path() / "primary.gguf", "primary");
    write_file(dir.path() / "draft.gguf", "draft");
    write_file(dir.path() / "mmproj.gguf", "mmproj");
  }
  LoadTarget target(std::string id = "model-a") {
    return LoadTarget{.model_id = id,
                      .model_name = "Model A",
                      .tier = HardwareTier::B,
                      .mode = ModelMode::Quality,
                      .primary_path = dir.path() / "primary.gguf",
                      .primary_sha256 = "aa",
                      .mmproj_path = dir.path() / "mmproj.gguf",
                      .mmproj_sha256 = "bb",
                      .draft_path = dir.path() / "draft.gguf",
                      .draft_sha256 = "cc"};
  }
  // Blocks the test thread until the load ends. Passing 30 seconds only records a failure; `get`
  // still waits for the result, so any wait inside the engine has to be shorter than that.
  Result<EngineStatus> ensure(LoadTarget t) {
    auto fut = asio::co_spawn(runtime.executor(), ensure_model_loaded(engine, std::move(t), HardwareProfile{},
                                                                      recording_ops(rec, engine)),
                              asio::use_future);
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return fut.get();
  }
  std::uint64_t in_flight() {
    std::lock_guard l(engine.in_flight->mu);
    return engine.in_flight->count;
  }
};

// Calls the match test directly, without loading. Each row changes one side of a matching pair, or
// both sides alike, and says whether the loaded model may be kept.
TEST_F(EngineTest, MatchTable) {
  const auto base = target();
  auto draft = file_identity(*base.draft_path);
  ASSERT_TRUE(draft);
  LoadedModel m;
  m.model_id = base.model_id;
  m.mode = base.mode;
  m.projector_path = base.mmproj_path;
  m.draft_identity = draft;
  m.vision_ready = true;
  m.using_draft = false;  // a dropped draft still matches
  const FileIdentity seen = *draft;
  FileIdentity grown = seen;
  grown.size_bytes += 1;
  FileIdentity touched = seen;
  // Same size but one second later, or second 1 if the time was unknown, so the time differs in
  // either case.
  touched.modified = FileIdentity::Time{seen.modified ? seen.modified->secs + 1 : 1, 0};
  FileIdentity untimed = seen;
  untimed.modified.reset();
  const std::optional<FileIdentity> other_size = grown, other_time = touched, no_time = untimed;
  struct Row {
    const char* name;
    // The arguments are the loaded model, the wanted target, the projector to use and the draft's
    // identity now, all changed in place.
    std::function<void(LoadedModel&, LoadTarget&, std::optional<fs::path>&, std::optional<FileIdentity>&)> change;
    bool matches;
  } rows[] = {
      {"identical", [](auto&, auto&, auto&, auto&) {}, true},
      {"other model id", [](auto&, LoadTarget& t, auto&, auto&) { t.model_id = "model-b"; }, false},
      {"other mode", [](auto&, LoadTarget& t, auto&, auto&) { t.mode = ModelMode::Fast; }, false},
      {"projector no longer wanted", [](auto&, auto&, auto& p, auto&) { p.reset(); }, false},
      {"projector newly wanted", [](LoadedModel& lm, auto&, auto&, auto&) { lm.projector_path.reset(); }, false},
      {"both without projector", [](LoadedModel& lm, auto&, auto& p, auto&) { lm.projector_path.reset(); p.reset(); }, true},
      {"projector wanted but no vision", [](LoadedModel& lm, auto&, auto&, auto&) { lm.vision_ready = false; }, false},
      {"draft grew", [&](auto&, auto&, auto&, auto& d) { d = other_size; }, false},
      {"draft touched", [&](auto&, auto&, auto&, auto& d) { d = other_time; }, false},
      {"draft time unknown on one side", [&](auto&, auto&, auto&, auto& d) { d = no_time; }, false},
      {"draft gone", [](auto&, auto&, auto&, auto& d) { d.reset(); }, false},
      {"both without draft", [](LoadedModel& lm, auto&, auto&, auto& d) { lm.draft_identity.reset(); d.reset(); }, true},
  };
  for (auto& row : rows) {
    // Rebuilt for every row, so one row's change cannot carry over into the next.
    LoadedModel lm;
    lm.model_id = m.model_id;
    lm.mode = m.mode;
    lm.projector_path = m.projector_path;
    lm.draft_identity = m.draft_identity;
    lm.vision_ready = m.vision_ready;
    auto t = base;
    std::optional<fs::path> proj = base.mmproj_path;
    auto d = draft;
    row.change(lm, t, proj, d);
    EXPECT_EQ(loaded_model_matches(lm, t, proj, d), row.matches) << row.name;
  }
  // Two absent files count as the same, which is what lets the row without any draft match.
  EXPECT_TRUE(same_file_identity(std::nullopt, std::nullopt));
}

TEST_F(EngineTest, UnchangedTargetLoadsOnceAndChangedDraftReloads) {
  auto s1 = ensure(target());
  ASSERT_TRUE(s1) << s1.error();
  EXPECT_TRUE(s1->running);
  EXPECT_TRUE(s1->verified_sha256);
  EXPECT_EQ(engine_status_to_json(*s1).dump(),
            R"({"running":true,"healthy":true,"tier":"tier_b","mode":"quality","modelId":"model-a","modelName":"Model A","usingDraft":true,"visionReady":true,"inProcess":true,"verifiedSha256":true,"lastError":null,"offload":null})");
  ASSERT_TRUE(ensure(target()));
  EXPECT_EQ(rec->loads, 1);
  // One check each for primary, projector and draft, all from the first call; the matching second
  // call checks nothing.
  EXPECT_EQ(rec->verifies, 3);
  // A draft that fails its check is dropped; the same draft file does not cause a reload.
  write_file(dir.path() / "draft.gguf", "draft, replaced");
  // The rewrite took the draft from 5 to 15 bytes, so its identity differs even if the file time
  // did not move.
  rec->bad_files.insert("draft.gguf");
  auto s2 = ensure(target());
  ASSERT_TRUE(s2) << s2.error();
  EXPECT_FALSE(s2->using_draft);
  EXPECT_EQ(rec->loads, 2);
  ASSERT_TRUE(ensure(target()));
  EXPECT_EQ(rec->loads, 2);
  // A projector missing on disk loads without one and then matches.
  fs::remove(dir.path() / "mmproj.gguf");
  // The first call reloads because the loaded model still has a projector; the second finds none
  // on both sides and matches, so only one load is added to the two before.
  ASSERT_TRUE(ensure(target()));
  ASSERT_TRUE(ensure(target()));
  EXPECT_EQ(rec->loads, 3);
}

// The rows run in order on one engine and recorder, so each `arrange` starts from what the
// previous row left; the throw row must clear `bad_files` to reach the loader at all.
TEST_F(EngineTest, OperationCountedOnceOnEveryPath) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> error;
  } rows[] = {
      {"success", [] {}, std::nullopt},
      {"integrity failure", [&] { rec->bad_files = {"primary.gguf"}; },
       "Model integrity check failed for primary.gguf: expected SHA-256 aa, got 00. Refusing to load tampered model."},
      {"throw", [&] { rec->bad_files.clear(); rec->throw_in_load = true; }, "Model loader thread panicked: loader exploded"},
  };
  int n = 0;
  for (auto& row : rows) {
    row.arrange();
    auto r = ensure(target("model-" + std::to_string(n++)));  // a new id each time forces a load
    if (row.error) {
      ASSERT_FALSE(r) << row.name;
      EXPECT_EQ(r.error(), *row.error) << row.name;
      EXPECT_FALSE(engine_status_snapshot(engine).running) << row.name;
    } else {
      ASSERT_TRUE(r) << row.name;
    }
    EXPECT_EQ(in_flight(), 0u) << row.name;
  }
  EXPECT_EQ(rec->in_flight_seen, 1u);  // the load itself was counted while it ran
  // A failed check is kept as the last error while nothing is loaded.
  EXPECT_EQ(engine_status_snapshot(engine).last_error,
            "Model integrity check failed for primary.gguf: expected SHA-256 aa, got 00. Refusing to load tampered model.");
}

TEST_F(EngineTest, LoadOverRunningWorkWaitsBoundedAndGivesItsSentence) {
  ASSERT_TRUE(ensure(target()));
  // Keeps the count at one, so the engine cannot become idle and the next load has to give up
  // waiting.
  auto generation = EngineOperation::begin(engine.in_flight);  // a generation that does not end
  auto r = ensure(target("model-b"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kEngineWindingDown);
  // The old model is already gone although the new load was refused, and `loads` stays at 1
  // because the loader was never reached.
  EXPECT_FALSE(engine_status_snapshot(engine).running);
  EXPECT_EQ(rec->loads, 1);
  generation.end();
  ASSERT_TRUE(ensure(target("model-b")));
  EXPECT_EQ(in_flight(), 0u);
}

TEST_F(EngineTest, LoadsAreSerialisedByTheLoadLock) {
  std::latch first_in(1);
  std::atomic<bool> release{false};
  rec->during_load = [&] {
    // Only the first load counts the latch down and waits; it was made for a single arrival.
    if (rec->loads == 1) {
      first_in.count_down();
      // At most 2000 sleeps of a millisecond or more, so the load ends by itself if `release` is
      // never set.
      for (int i = 0; i < 2000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  auto a = asio::co_spawn(runtime.executor(), ensure_model_loaded(engine, target("a"), {}, recording_ops(rec, engine)), asio::use_future);
  first_in.wait();
  auto b = asio::co_spawn(runtime.executor(), ensure_model_loaded(engine, target("b"), {}, recording_ops(rec, engine)), asio::use_future);
  EXPECT_EQ(rec->loads, 1);  // the second waits for the lock
  release = true;
  ASSERT_TRUE(a.get());
  auto sb = b.get();
  ASSERT_TRUE(sb);
  EXPECT_EQ(sb->model_id, "b");
  // Covers the whole run, where the check on `loads` above covers only the moment while the first
  // load was held.
  EXPECT_EQ(rec->max_concurrent, 1);
}

TEST_F(EngineTest, AbortThenLoadWorksAndShutdownRefusesLoads) {
  ASSERT_TRUE(ensure(target()));
  EXPECT_TRUE(abort_engine(engine));
  EXPECT_FALSE(engine_status_snapshot(engine).running);
  EXPECT_FALSE(engine.abort->load());  // drained: lowered again
  auto r = ensure(target());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(rec->loads, 2);
  // An abort during the load makes it fail as cancelled and leaves nothing loaded.
  rec->during_load = [&] { engine.generation->fetch_add(1); };
  // The hook raises the generation while the loader is running, as an abort would; the loader
  // itself succeeds, but its result is discarded.
  auto c = ensure(target("c"));
  EXPECT_EQ(c.error(), "Model load cancelled during shutdown.");
  EXPECT_FALSE(engine_status_snapshot(engine).running);
  rec->during_load = nullptr;
  // Set before the abort, because `abort_engine` lowers the abort flag again after draining unless
  // the engine is shutting down.
  engine.shutting_down->store(true);
  abort_engine(engine);
  EXPECT_TRUE(engine.abort->load());  // shutting down keeps the abort raised
  EXPECT_EQ(ensure(target()).error(), kEngineShuttingDown);
  EXPECT_EQ(in_flight(), 0u);
}

TEST_F(EngineTest, IdleWaitAnswersAtOnceWhenNothingRuns) {
  EXPECT_TRUE(wait_engine_idle(*engine.in_flight));
  auto op = EngineOperation::begin(engine.in_flight);
  EXPECT_FALSE(wait_engine_idle(*engine.in_flight, std::chrono::milliseconds(20)));
  // The duty to end the operation goes with the move. The count is unsigned, so taking one off
  // twice would wrap it far above zero instead of leaving 0.
  auto moved = std::move(op);
  moved.end();
  moved.end();  // ends once only
  EXPECT_EQ(in_flight(), 0u);
}

}  // namespace
}  // namespace sw
