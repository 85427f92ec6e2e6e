/*
 * Drives the command dispatcher in-process: most tests send a command name with JSON arguments
 * through invoke and compare the answer's ok flag and value with exact text. Tests about timing or
 * several calls at once use dispatch directly with an AnswerWaiter, whose responder receives the
 * answer and whose wait hands it back. Handlers change the shared ManagedStates, so a test also
 * looks into the application state afterwards to see what a command did or left alone. The
 * responder is tested by itself too, since an invocation is answered through one.
 */
#include <gtest/gtest.h>

#include "app/commands.h"
#include "support/test_support.h"
#include "app/startup.h"
#include "update/update.h"
#include "util/project_version.h"
#include "net/http_client.h"
#include "privacy/keychain.h"

#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <future>
#include <mutex>

using namespace sw;
using test::invoke;

namespace {
// Members are built in the order they are declared, so the folder exists before the handle that
// takes its path. They are destroyed in reverse, so the fixture lets go of states and app while
// the runtime still exists.
struct DispatcherTest : ::testing::Test {
  Runtime runtime{2, 2};
  test::TempDir dir;
  std::shared_ptr<test::FakeAppHandle> app = std::make_shared<test::FakeAppHandle>(dir.path());
  std::shared_ptr<ManagedStates> states =
      std::make_shared<ManagedStates>(make_app_state(HardwareProfile{}, HardwareTier::C));
};
}  // namespace

// A command is either synchronous or asynchronous. Comparing the two null checks for inequality
// fails both when neither handler is set and when both are. The total is written out, so adding or
// removing a command means changing it here as well.
TEST_F(DispatcherTest, TableHoldsEveryCommandOnce) {
  std::set<std::string_view> names;
  for (const auto& c : command_table()) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    EXPECT_NE(c.sync == nullptr, c.async == nullptr) << c.name;
  }
  EXPECT_EQ(names.size(), 39u);
}

// Names match byte for byte: wrong case, a missing or extra letter, a trailing space and the empty
// name all miss. The name is echoed unchanged, so the empty one gives "Command  not found" with
// two spaces.
TEST_F(DispatcherTest, UnknownAndNearMissNamesAreNotFound) {
  for (std::string name : {"get_app_versions", "Get_app_version", "GET_APP_VERSION", "get_app_versio", "", "chat_stream "}) {
    auto a = invoke(app, states, name);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "Command " + name + " not found");
  }
}

// Each row pairs a malformed call with the full error text, which names both the argument and the
// command. A bad element inside an array is reported under the array's own name without its
// position: in [1, 256] the 1 is accepted and 256, one above the u8 range, is the value named.
TEST_F(DispatcherTest, ArgumentErrors) {
  struct Row {
    const char* command;
    Json args;
    const char* error;
  } rows[] = {
      {"select_certified_model", Json::object(),
       "invalid args `modelId` for command `select_certified_model`: command select_certified_model missing required key modelId"},
      {"set_air_gap_mode", {{"enabled", "yes"}},
       "invalid args `enabled` for command `set_air_gap_mode`: invalid type: string \"yes\", expected a boolean"},
      {"set_air_gap_mode", {{"enabled", nullptr}},
       "invalid args `enabled` for command `set_air_gap_mode`: invalid type: null, expected a boolean"},
      {"select_certified_model", {{"modelId", 5}},
       "invalid args `modelId` for command `select_certified_model`: invalid type: integer `5`, expected a string"},
      {"vault_encrypt_batch", {{"items", "a"}},
       "invalid args `items` for command `vault_encrypt_batch`: invalid type: string \"a\", expected a sequence"},
      {"vault_encrypt_batch", {{"items", Json::array({"a", true})}},
       "invalid args `items` for command `vault_encrypt_batch`: invalid type: boolean `true`, expected a string"},
      {"extract_attachment_text", {{"filename", "a.txt"}, {"bytes", Json::array({1, 256})}},
       "invalid args `bytes` for command `extract_attachment_text`: invalid value: integer `256`, expected u8"},
      {"extract_attachment_text", {{"filename", "a.txt"}, {"bytes", Json::array({-1})}},
       "invalid args `bytes` for command `extract_attachment_text`: invalid value: integer `-1`, expected u8"},
      {"transcribe_voice", {{"samples", Json::array({0.5})}, {"sampleRate", "fast"}},
       "invalid args `sampleRate` for command `transcribe_voice`: invalid type: string \"fast\", expected u32"},
      {"transcribe_voice", {{"samples", Json::array({"x"})}, {"sampleRate", 16000}},
       "invalid args `samples` for command `transcribe_voice`: invalid type: string \"x\", expected f32"},
      {"switch_model_mode", {{"mode", "turbo"}},
       "invalid args `mode` for command `switch_model_mode`: unknown variant `turbo`, expected one of `quality`, `fast`"},
      {"switch_model_mode", {{"mode", 1}},
       "invalid args `mode` for command `switch_model_mode`: invalid type: integer `1`, expected string or map"},
      {"set_voice_profile", {{"profile", "huge"}},
       "invalid args `profile` for command `set_voice_profile`: unknown variant `huge`, expected one of "
       "`distil_medium_en`, `distil_small_en`, `tiny_en`"},
      {"download_certified_model", {{"modelId", "m"}, {"includeDraft", 1.5}},
       "invalid args `includeDraft` for command `download_certified_model`: invalid type: floating point `1.5`, expected a boolean"},
      {"download_certified_model", {{"modelId", "m"}, {"includeDraft", Json::object()}},
       "invalid args `includeDraft` for command `download_certified_model`: invalid type: map, expected a boolean"},
  };
  for (const auto& r : rows) {
    auto a = invoke(app, states, r.command, r.args);
    EXPECT_FALSE(a.ok) << r.command;
    EXPECT_EQ(a.value, r.error);
  }
  // Two rows aimed at this switch with a string and a null; neither may have been taken for true.
  EXPECT_FALSE(states->app()->privacy->air_gap.load());
}

// A raw byte payload has no keys to look up, so the error says what kind of payload came instead
// of calling the key missing.
TEST_F(DispatcherTest, BytePayloadIsRefusedForKeyedArguments) {
  auto a = invoke(app, states, "set_air_gap_mode", std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value,
            "invalid args `enabled` for command `set_air_gap_mode`: command set_air_gap_mode expected a value for key "
            "enabled but the IPC call used a bytes payload");
}

TEST_F(DispatcherTest, CommandsCarriedOutByTheDispatcher) {
  auto v = invoke(app, states, "get_app_version");
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.value, STILLWEND_VERSION);

  auto& s = *states->app();
  // Checked before the command as well, so the raised flag below can only come from the cancel.
  EXPECT_FALSE(s.model_download_cancel->load());
  auto c = invoke(app, states, "cancel_model_download");
  EXPECT_TRUE(c.ok);
  EXPECT_TRUE(c.value.is_null());
  EXPECT_TRUE(s.model_download_cancel->load());

  // Stands in for a running chat stream. The test keeps its own handle to the flag, because the
  // command empties the map and the flag must still be readable afterwards.
  auto flag = make_flag();
  s.active_streams["r1"] = flag;
  auto p = invoke(app, states, "prepare_for_relaunch");
  EXPECT_TRUE(p.ok);
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(s.active_streams.empty());
  EXPECT_FALSE(s.engine.abort->load());  // nothing ran, so the abort was lowered again
}

TEST_F(DispatcherTest, SyncCommandAnswersBeforeTheCallReturns) {
  test::AnswerWaiter waiter;
  dispatch(Invocation{"get_app_version", Json::object(), waiter.responder()}, app, states);
  // A wait of zero leaves no time for a late answer: it has to be there already when dispatch
  // returns.
  auto a = waiter.wait(std::chrono::milliseconds(0));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->value, STILLWEND_VERSION);
}

// The version stated anywhere is the project's (CMakeLists.txt, through the generated header): the
// command's answer, the updater's running version, the user agent and the web view's numbers. A place
// with a literal of its own fails here as soon as the project's version moves.
TEST_F(DispatcherTest, EveryStatedVersionIsTheProjects) {
  const std::string project = STILLWEND_VERSION;
  EXPECT_EQ(invoke(app, states, "get_app_version").value, project);
  EXPECT_EQ(default_updater_config().current_version, project);
  HttpOptions o;
  with_app_user_agent(o);
  EXPECT_EQ(o.user_agent, "Stillwend/" + project);
  // The three numbers joined by dots must equal the whole version string, so a project version
  // with a suffix, such as 1.2.3-beta, would fail here.
  EXPECT_EQ(std::to_string(kAppVersionParts.major) + "." + std::to_string(kAppVersionParts.minor) + "." +
                std::to_string(kAppVersionParts.patch),
            project);
}

// Both calls carry bad arguments, one lacking modelId and one with a number as requestId, so each
// ends in an error naming its own command. Finding that name in the matching waiter shows that the
// answers were not swapped.
TEST_F(DispatcherTest, TwoAsyncInvocationsAnswerIndependently) {
  test::AnswerWaiter w1, w2;
  dispatch(Invocation{"select_certified_model", Json::object(), w1.responder()}, app, states);
  dispatch(Invocation{"cancel_chat_stream", Json{{"requestId", 7}}, w2.responder()}, app, states);
  auto a1 = w1.wait(), a2 = w2.wait();
  ASSERT_TRUE(a1 && a2);
  EXPECT_NE(a1->value.get<std::string>().find("select_certified_model"), std::string::npos);
  EXPECT_NE(a2->value.get<std::string>().find("cancel_chat_stream"), std::string::npos);
}

namespace {
// A keyring whose unlock prompt stays open until the test answers it (as a user who has not yet
// typed the password), counting the prompts shown.
struct PromptingKeychain : KeychainStore {
  // Shared between the keychain and the test, which needs it after the keychain itself has moved
  // into the application state. The mutex guards both fields, and the one condition variable
  // signals in both directions: prompt shown, and prompt answered.
  struct Prompt {
    std::mutex mu;
    std::condition_variable cv;
    int shown = 0;
    bool answered = false;
  };
  std::shared_ptr<Prompt> prompt = std::make_shared<Prompt>();
  // Storing, reading and deleting all fail as unavailable, so unlocking is the one operation here
  // that can succeed.
  std::expected<void, KeychainError> keychain_set(const std::string&, const std::vector<std::uint8_t>&) override {
    return std::unexpected(KeychainError::Unavailable);
  }
  std::expected<std::vector<std::uint8_t>, KeychainError> keychain_get(const std::string&) override {
    return std::unexpected(KeychainError::Unavailable);
  }
  std::expected<void, KeychainError> keychain_delete(const std::string&) override {
    return std::unexpected(KeychainError::Unavailable);
  }
  bool keychain_unlock() override {
    std::unique_lock l(prompt->mu);
    ++prompt->shown;
    prompt->cv.notify_all();
    // Waiting releases the mutex, so the test can read the count and set the answer meanwhile. The
    // answer stays set, so a second prompt would return at once but would still be counted.
    prompt->cv.wait(l, [&] { return prompt->answered; });
    return true;
  }
};
}  // namespace

// Unlock calls made while a prompt is open join it: one prompt on the desktop, one answer for all,
// and the wait for the user holds none of the blocking pool's workers.
TEST_F(DispatcherTest, KeyringUnlocksShareOnePromptOffTheBlockingPool) {
  auto keychain = std::make_unique<PromptingKeychain>();
  // Taken before the move below, after which the local keychain pointer is null.
  auto prompt = keychain->prompt;
  states->app()->privacy->keychain = std::move(keychain);
  std::vector<std::unique_ptr<test::AnswerWaiter>> waiters;
  // Twelve calls far outnumber the workers of a runtime built with 2 and 2. If each call held a
  // blocking worker while it waited for the user, the task posted further down could not run.
  for (int i = 0; i < 12; ++i) {
    waiters.push_back(std::make_unique<test::AnswerWaiter>());
    dispatch(Invocation{"unlock_keychain", Json::object(), waiters.back()->responder()}, app, states);
  }
  {
    std::unique_lock l(prompt->mu);
    // The predicate also covers a prompt that was shown before this wait began, when its
    // notification has already passed.
    ASSERT_TRUE(prompt->cv.wait_for(l, std::chrono::seconds(30), [&] { return prompt->shown > 0; }));
  }
  // The prompt is answered once every call has joined it (the calls reach it from the runtime pool in
  // their own time; one that came after the answer would rightly open a prompt of its own).
  auto& flight = states->app()->privacy->unlock_flight;
  for (auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
    {
      // Held just long enough to read the size. The sleep comes after the lock is released, so
      // calls still on their way can join.
      std::lock_guard l(flight.mu);
      if (flight.waiters.size() == waiters.size()) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "not every unlock call joined the prompt";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Work for the blocking pool runs while the prompt is open.
  auto ran = std::make_shared<std::promise<void>>();
  asio::post(runtime.blocking_executor(), [ran] { ran->set_value(); });
  // An expectation, not an assertion, so a failure here still goes on to answer the prompt and
  // release the thread waiting in it.
  EXPECT_EQ(ran->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  {
    std::lock_guard l(prompt->mu);
    // Set under the mutex, so the change cannot fall between the waiting thread's check and its
    // sleep, where the notification would be lost.
    prompt->answered = true;
  }
  prompt->cv.notify_all();
  for (auto& w : waiters) {
    auto a = w->wait(std::chrono::seconds(30));
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->ok);
    EXPECT_EQ(a->value, Json(true));
  }
  // Counted after all twelve answers are in, so a second prompt opened by any of these calls would
  // show.
  std::lock_guard l(prompt->mu);
  EXPECT_EQ(prompt->shown, 1);
}

// The first answer wins: after resolve(1), neither the late reject nor the destructor at the end
// of the block calls back again. A responder destroyed without an answer rejects with a fixed
// message instead.
TEST(Responder, AnswersExactlyOnceAndNeverLeavesThePageWaiting) {
  int calls = 0;
  Json last;
  {
    Responder r([&](bool, Json v) { ++calls, last = v; });
    r.resolve(1);
    r.reject("late");
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(last, 1);
  // Starts as true, so the false expected below has to come from the callback.
  bool ok = true;
  { Responder r([&](bool o, Json v) { ok = o, last = v; }); }
  EXPECT_FALSE(ok);
  EXPECT_EQ(last, "The command ended without an answer.");
}

TEST_F(DispatcherTest, PromptPresetsAreFixedAndCompact) {
  auto a = invoke(app, states, "list_prompt_presets");
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.value.size(), 6u);
  EXPECT_EQ(a.value[0]["id"], "general-assistant");
  // Comparing the serialised text also fixes the order of the keys and rules out further fields in
  // a preset.
  EXPECT_EQ(a.value[0].dump(),
            R"({"id":"general-assistant","name":"General Assistant","description":"Balanced, private local helper for everyday questions and drafting."})");
  // The list must be the same with the air gap on, so the answer may not depend on that switch.
  states->app()->privacy->air_gap = true;
  EXPECT_EQ(invoke(app, states, "list_prompt_presets").value.dump(), a.value.dump());
}
