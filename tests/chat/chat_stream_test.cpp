// The chat stream over the real registry, guard, engine slot and events; the generation itself is a
// scripted stand-in for the bridge that drives the real token callback.
#include "chat/chat_stream.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <random>
#include <thread>

#include "app/commands.h"
#include "prompt_guard/prompt_guard.h"
#include "support/test_support.h"
#include "support/utf8_reference.h"
#include "util/base64.h"
#include "app/startup.h"

namespace sw {
namespace {

using test::invoke;

// Pieces the scripted model emits; "<heartbeat>" is a thinking heartbeat, "<wait>" waits (bounded)
// until the request is cancelled.
struct Script {
  std::vector<std::string> pieces;
  // Makes the generator throw before it emits a piece.
  bool throw_instead = false;
};

// The script is copied into the generator, so it can run after the caller's copy is gone. Pieces
// go through the real token callback in order, and a false result ends the loop. Each accepted
// piece counts as one generated token, heartbeats included. The prompt count is the number of
// messages plus one, so a single user message gives 2.
LocalGenerator scripted(Script script) {
  return [script](LocalGenerationJob& job) -> Result<GenerationMetrics> {
    if (script.throw_instead) throw std::runtime_error("boom");
    auto ctx = make_token_context(job);
    GenerationMetrics m{.prompt_tokens = static_cast<std::uint32_t>(job.messages.size() + 1)};
    for (const auto& p : script.pieces) {
      if (p == "<wait>") {
        // Waits at most 1000 times 5 ms, about five seconds, so a cancel that fails to arrive
        // cannot hang the test. The loop then goes on to the next piece, and it is the callback
        // that refuses it once the request is cancelled.
        for (int i = 0; i < 1000 && !job.cancel->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      bool go = p == "<heartbeat>" ? on_generated_token(nullptr, 0, true, &ctx)
                                   : on_generated_token(p.data(), p.size(), false, &ctx);
      if (!go) break;
      ++m.generated_tokens;
    }
    return m;
  };
}

Json request(std::string id, std::vector<std::pair<std::string, std::string>> msgs = {{"user", "Hi"}}) {
  Json m = Json::array();
  for (auto& [r, c] : msgs) m.push_back({{"role", r}, {"content", c}});
  return {{"requestId", id}, {"messages", m}};
}

// Runs chat requests against a real application state with a fake app handle that records the
// events. Members are built in the order declared, and that order matters: app needs dir, and
// states needs state. The runtime comes first and is therefore destroyed last.
struct ChatTest : ::testing::Test {
  Runtime runtime{4, 8};
  test::TempDir dir;
  std::shared_ptr<test::FakeAppHandle> app = std::make_shared<test::FakeAppHandle>(dir.path());
  std::shared_ptr<AppState> state = make_app_state(HardwareProfile{}, HardwareTier::C);
  std::shared_ptr<ManagedStates> states = std::make_shared<ManagedStates>(state);

  // Puts a model record without weights into the engine slot, which is enough because the scripted
  // generator does not use it. The slot is shared with the engine, so it is written under its
  // mutex. vision is false unless asked for, and the fallback test with an image relies on that.
  void load_model(bool vision = false) {
    auto m = std::make_shared<LoadedModel>();
    m->model_id = "fixture";
    m->vision_ready = vision;
    std::lock_guard l(state->engine.model_slot->mu);
    state->engine.model_slot->slot.model = m;
  }

  // Decodes the request as the command would, runs the stream on the runtime's threads and blocks
  // for its result. Events are not returned; tests fetch them by request id with events_of(). An
  // exception leaving the coroutine would be thrown again by get().
  Result<Json> run(const Json& req, std::shared_ptr<ChatRoutes> routes) {
    auto decoded = JsonDecode<ChatStreamRequest>::decode(req);
    EXPECT_TRUE(decoded) << decoded.error();
    auto fut = asio::co_spawn(runtime.executor(), chat_stream(app, state, *decoded, routes), asio::use_future);
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return fut.get();
  }

  std::vector<Json> events_of(const std::string& id) const { return test::chat_stream_events(*app, id); }
  // done and error are the kinds that end a stream. Each comparison adds 0 or 1, and a finished
  // request must come to exactly 1.
  static int terminal_count(const std::vector<Json>& evs) {
    int n = 0;
    for (auto& e : evs) n += e["kind"] == "done" || e["kind"] == "error";
    return n;
  }
  // The end of a request does not by itself show that the engine is free, so this waits up to two
  // seconds for the in-flight work to finish.
  bool idle() { return wait_engine_idle(*state->engine.in_flight, std::chrono::seconds(2)); }
};

// Only the local route is filled in, so requests stay on the scripted generator unless a test adds
// an appliance.
std::shared_ptr<ChatRoutes> routes_with(Script s) {
  auto r = std::make_shared<ChatRoutes>();
  r->local = scripted(std::move(s));
  return r;
}

std::string b64(std::string_view raw) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
}

TEST_F(ChatTest, RefusedRequestsFailTheCommandWithoutEvents) {
  // The eight-byte PNG signature followed by arbitrary text is enough, since the check looks at
  // the leading bytes and does not decode the image.
  const std::string png = b64("\x89PNG\r\n\x1A\nrest");
  auto with_images = [&](Json images) {
    Json r = request("img");
    r["images"] = std::move(images);
    return r;
  };
  Json five = Json::array();
  for (int i = 0; i < 5; ++i) five.push_back({{"mime", "image/png"}, {"dataBase64", png}});
  // The oversize row has 13,981,020 base64 characters, which decode to 10,485,765 bytes, five more
  // than 10 MB. A BMP starts with the two letters BM, so B alone is too short. Roles are compared
  // with their case, so "User" is not a user message and the request holds no usable one.
  struct Row {
    const char* name;
    Json req;
    std::string error;
  } rows[] = {
      {"five images", with_images(five), "At most 4 images can be attached per message."},
      {"webp", with_images({{{"mime", "image/webp"}, {"dataBase64", png}}}),
       "Unsupported image type 'image/webp'. Supported formats: PNG, JPEG, BMP, GIF."},
      {"not base64", with_images({{{"mime", "image/png"}, {"dataBase64", "@@@@"}}}), "Attached image is not valid base64 data."},
      {"empty", with_images({{{"mime", "image/png"}, {"dataBase64", "  "}}}), "Attached image must be non-empty and under 10 MB."},
      {"oversize", with_images({{{"mime", "image/png"}, {"dataBase64", std::string(13'981'020, 'A')}}}),
       "Attached image must be non-empty and under 10 MB."},
      {"bad signature", with_images({{{"mime", "image/png"}, {"dataBase64", b64("hello")}}}),
       "Attached file is not a valid PNG, JPEG, BMP, or GIF image."},
      {"one byte", with_images({{{"mime", "image/bmp"}, {"dataBase64", b64("B")}}}),
       "Attached file is not a valid PNG, JPEG, BMP, or GIF image."},
      {"only system", request("sys", {{"system", "x"}, {"User", "y"}}), "At least one valid user or assistant message is required."},
      {"missing messages", Json{{"requestId", "x"}},
       "invalid args `request` for command `chat_stream`: missing field `messages`"},
      {"null level", [] { auto r = request("x"); r["thinkingLevel"] = nullptr; return r; }(),
       "invalid args `request` for command `chat_stream`: invalid type: null, expected string or map"},
      {"unknown level", [] { auto r = request("x"); r["thinkingLevel"] = "max"; return r; }(),
       "invalid args `request` for command `chat_stream`: unknown variant `max`, expected one of `off`, `low`, `medium`, `high`"},
      {"not an object", Json("hi"),
       "invalid args `request` for command `chat_stream`: invalid type: string \"hi\", expected struct ChatStreamRequest"},
  };
  for (auto& row : rows) {
    // These go through the command layer because some rows already fail while the arguments are
    // decoded, and that error text is produced there.
    auto a = invoke(app, states, "chat_stream", Json{{"request", row.req}});
    EXPECT_FALSE(a.ok) << row.name;
    EXPECT_EQ(a.value, row.error) << row.name;
  }
  // A refusal comes before the stream is registered, so it leaves no event and no active entry;
  // the caller learns of it from the command's result alone.
  EXPECT_TRUE(app->events().empty());
  EXPECT_TRUE(state->active_streams.empty());
}

TEST_F(ChatTest, AcceptedImagesAndMessageShapes) {
  // The declared type is trimmed and compared without case. The content must start with a known
  // signature, but not necessarily that of the declared type: PNG bytes pass as image/gif.
  auto ok = check_chat_images({{" IMAGE/PNG ", b64("\x89PNG\r\n\x1A\n")}, {"image/gif", b64("\x89PNG\r\n\x1A\n")},
                               {"image/jpg", b64("\xFF\xD8\xFFx")}, {"image/bmp", b64("BM")}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->wire[0].first, "image/png");
  EXPECT_EQ(ok->bytes[3].size(), 2u);
  // Each image is 9 MB and passes the 10 MB limit for one image, but together they make 18 MB and
  // exceed the limit of 16 MB for the message.
  auto big = std::string(9 * 1024 * 1024, 'x');
  big.replace(0, 2, "BM");
  auto total = check_chat_images({{"image/bmp", b64(big)}, {"image/bmp", b64(big)}});
  EXPECT_EQ(total.error(), "Combined attached images exceed the 16 MB per-message limit.");
  // Array form of the request and its records.
  auto arr = JsonDecode<ChatStreamRequest>::decode(
      Json::array({"id", nullptr, "high", Json::array(), Json::array(), Json::array({Json::array({"user", "q"})})}));
  // A request may also be an array, read by position, and its messages may be arrays of role and
  // content.
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->thinking_level, ThinkingLevel::High);
  EXPECT_EQ(arr->messages[0].content, "q");
  auto dflt = JsonDecode<ChatStreamRequest>::decode(request("d"));
  // Leaving the level out gives Medium, whereas an explicit null is refused in the rows above.
  EXPECT_EQ(dflt->thinking_level, ThinkingLevel::Medium);
  // Off still has a budget of 2048 tokens; it does not mean zero.
  EXPECT_EQ(thinking_token_budget(ThinkingLevel::Off), 2048);
  EXPECT_EQ(thinking_token_budget(ThinkingLevel::High), 4096);
}

TEST_F(ChatTest, StreamsDeltasThenOneDoneWithMetrics) {
  load_model();
  // A piece ending in < could be the start of a tag, so it must still come out as text when
  // "world" follows. The think block is dropped from the text but counts as a piece, as does the
  // heartbeat, which makes six generated tokens.
  auto r = run(request("a"), routes_with({{"<heartbeat>", "Hello", " <", "world", "<think>hidden</think>", "!"}}));
  ASSERT_TRUE(r) << r.error();
  auto evs = events_of("a");
  std::string text;
  int thinking = 0;
  for (auto& e : evs) {
    EXPECT_EQ(e["backend"], "local");
    if (e["kind"] == "delta") text += e["text"].get<std::string>();
    if (e["kind"] == "thinking") {
      ++thinking;
      // A thinking event only signals activity, so it carries no text.
      EXPECT_TRUE(e["text"].is_null());
    }
  }
  EXPECT_EQ(text, "Hello <world!");
  EXPECT_EQ(thinking, 1);
  ASSERT_EQ(terminal_count(evs), 1);
  EXPECT_EQ(evs.back()["kind"], "done");
  EXPECT_EQ(evs.back()["metrics"]["generatedTokens"], 6);
  // Comparing the whole text fixes the order of the keys and the nulls. promptTokens is 2 for one
  // message plus the one the script adds, and metrics the script does not set stay zero.
  EXPECT_EQ(evs.back().dump(),
            R"({"requestId":"a","kind":"done","text":null,"error":null,"metrics":{"promptTokens":2,"cachedTokens":0,"generatedTokens":6,"thinkingTokens":0,"ttftMs":0.0,"decodeTps":0.0},"backend":"local"})");
  EXPECT_TRUE(idle());
  EXPECT_TRUE(state->active_streams.empty());
}

// The bridge hands over the model's bytes as they come; each piece is made text by the standard's rule.
TEST_F(ChatTest, IllFormedAnswerBytesBecomeOneReplacementForEachMaximalSubpart) {
  load_model();
  for (const auto& c : test::kLossyUtf8Reference) {
    SCOPED_TRACE(c.name);
    // Events of all requests collect in the same app handle, so each case needs its own id to be
    // told apart.
    const std::string id = std::string("utf8 ") + c.name;
    auto r = run(request(id), routes_with({{c.bytes}}));
    ASSERT_TRUE(r) << r.error();
    // The deltas are joined first, so the test does not depend on how the text is divided among
    // events.
    std::string text;
    for (auto& e : events_of(id))
      if (e["kind"] == "delta") text += e["text"].get<std::string>();
    EXPECT_EQ(text, c.text);
  }
}

TEST_F(ChatTest, LeakGivesOneBlockedThenDone) {
  load_model();
  // The prompt is emitted in two halves, so no single piece holds it whole and the guard has to
  // judge text across pieces.
  auto prompt = hidden_system_prompt("reflection-guide");
  auto half = prompt.size() / 2;
  Json req = request("leak");
  // Must be the id whose prompt is emitted, since the leak is a leak of the prompt this request
  // runs with.
  req["promptId"] = "reflection-guide";
  auto r = run(req, routes_with({{"Sure. ", prompt.substr(0, half), prompt.substr(half), "more"}}));
  ASSERT_TRUE(r);
  auto evs = events_of("leak");
  std::vector<std::string> kinds;
  for (auto& e : evs) kinds.push_back(e["kind"]);
  // Once blocked, the stream sends no further delta, not even for "more", and it ends with done,
  // not with an error.
  EXPECT_EQ(kinds, (std::vector<std::string>{"delta", "blocked", "done"}));
  EXPECT_EQ(evs[1]["text"], kGuardRefusal);
  EXPECT_EQ(evs[0]["text"], "Sure. ");
}

TEST_F(ChatTest, CancelBeforeStartGivesEarlyDone) {
  load_model();
  // No stream has this id yet, so the cancel is kept in pending_cancels and taken up when the
  // request starts.
  ASSERT_TRUE(invoke(app, states, "cancel_chat_stream", Json{{"requestId", "early"}}).ok);
  auto r = run(request("early"), routes_with({{"never"}}));
  ASSERT_TRUE(r);
  auto evs = events_of("early");
  ASSERT_EQ(evs.size(), 1u);
  // metrics is null and there is no backend key, because the request ended before anything was
  // generated.
  EXPECT_EQ(evs[0].dump(), R"({"requestId":"early","kind":"done","text":null,"error":null,"metrics":null})");
  EXPECT_TRUE(state->pending_cancels.empty());
  // The queued id was consumed: the same id runs normally afterwards.
  ASSERT_TRUE(run(request("early"), routes_with({{"x"}})));
  // Three events in all: the early done of the first run, then a delta and a done from the second.
  EXPECT_EQ(events_of("early").size(), 3u);
}

TEST_F(ChatTest, CancelMidStreamEndsWithDoneAndMetrics) {
  load_model();
  auto decoded = *JsonDecode<ChatStreamRequest>::decode(request("mid"));
  auto fut = asio::co_spawn(runtime.executor(),
                            chat_stream(app, state, decoded, routes_with({{"one ", "<wait>", "two"}})), asio::use_future);
  // Polls for about four seconds at most until the first delta is out. Cancelling sooner could end
  // the request before it starts, which is the case tested above.
  for (int i = 0; i < 2000 && events_of("mid").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(invoke(app, states, "cancel_chat_stream", Json{{"requestId", "mid"}}).ok);
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_TRUE(fut.get());
  auto evs = events_of("mid");
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0]["text"], "one ");
  EXPECT_EQ(evs[1]["kind"], "done");
  // Only "one " counts: the wait is not a token, and "two" is refused because the cancel has come
  // by then.
  EXPECT_EQ(evs[1]["metrics"]["generatedTokens"], 1);
  // A second cancel of the finished id is queued for a later request that reuses it.
  ASSERT_TRUE(invoke(app, states, "cancel_chat_stream", Json{{"requestId", "mid"}}).ok);
  EXPECT_EQ(state->pending_cancels.size(), 1u);
}

TEST_F(ChatTest, PendingCancelsKeepTheNewest64) {
  // 65 ids go into a queue that holds 64, so the oldest, id0, drops out and id1 to id64 remain.
  for (int i = 0; i < 65; ++i) cancel_chat_stream(*state, "id" + std::to_string(i));
  cancel_chat_stream(*state, "id64");  // already queued: no duplicate
  EXPECT_EQ(state->pending_cancels.size(), 64u);
  load_model();
  ASSERT_TRUE(run(request("id0"), routes_with({{"ran"}})));  // forgotten: runs normally
  EXPECT_EQ(events_of("id0").size(), 2u);
  ASSERT_TRUE(run(request("id1"), routes_with({{"ran"}})));  // still queued: early done
  ASSERT_EQ(events_of("id1").size(), 1u);
  EXPECT_TRUE(events_of("id1")[0]["metrics"].is_null());
}

TEST_F(ChatTest, SameIdTwiceCancelsTheOlder) {
  // Registering returns a cancel flag and an object whose destruction removes the entry. Using the
  // same id again raises the older flag and puts the newer one in its place.
  auto [first, reg1] = register_chat_stream(*state, "dup");
  auto [second, reg2] = register_chat_stream(*state, "dup");
  EXPECT_TRUE(first->load());
  EXPECT_FALSE(second->load());
  reg1.reset();  // the older registration leaves the newer entry alone
  // If the entry were removed by id alone, the end of the older stream would take away the newer
  // one's flag, and the newer stream could no longer be cancelled by its id.
  EXPECT_EQ(state->active_streams.at("dup"), second);
  reg2.reset();
  EXPECT_TRUE(state->active_streams.empty());
}

TEST_F(ChatTest, FailuresEndWithOneErrorAndFailTheCommand) {
  // No model loaded.
  auto a = invoke(app, states, "chat_stream", Json{{"request", request("nomodel")}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "In-process local inference engine is not loaded");
  // Unlike a refused request, this one had already started, so the failure is told twice with the
  // same text: as the command's error and as a single error event.
  auto evs = events_of("nomodel");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]["error"], "In-process local inference engine is not loaded");
  EXPECT_EQ(evs[0]["backend"], "local");
  // A throwing generation.
  load_model();
  // The piece list is empty because the generator throws at once. The exception becomes an error
  // result that carries its text, and the engine must still become idle afterwards.
  auto r = run(request("throw"), routes_with({{}, true}));
  EXPECT_EQ(r.error(), "Inference worker panicked: boom");
  ASSERT_EQ(events_of("throw").size(), 1u);
  EXPECT_EQ(events_of("throw")[0]["kind"], "error");
  EXPECT_TRUE(idle());
  // Shutting down.
  state->engine.shutting_down->store(true);
  // The flag stays raised for the rest of this test, so this step has to come last.
  EXPECT_EQ(run(request("down"), routes_with({{"x"}})).error(), "Application is shutting down.");
  EXPECT_TRUE(idle());
}

// An appliance stand-in that is paired and enabled; the network guard in front of it is the real one.
struct PairedAppliance : ApplianceRoute {
  // Says whether the local engine may answer in place of the appliance.
  bool fallback = true;
  std::optional<ApplianceTarget> enabled_target() override {
    return ApplianceTarget{"https://spark.local:8443", "Spark Model", fallback};
  }
  // Answers with a failure of its own, so a call that got past the guard would show up as this
  // text.
  Task<std::expected<GenerationMetrics, ApplianceFailure>> stream(ApplianceRequest) override {
    co_return std::unexpected(ApplianceFailure{false, "appliance must not be reached"});
  }
  std::uint64_t take_bytes_sent() override { return 0; }
};

TEST_F(ChatTest, AirGapRefusalFallsBackLocallyOnlyWhenAllowed) {
  load_model();
  // With air gap on, the guard refuses the network before the appliance is called. Fallback is
  // allowed, so the local generator answers and the events name local_fallback as the backend.
  state->privacy->air_gap = true;
  auto routes = routes_with({{"local answer"}});
  auto appliance = std::make_shared<PairedAppliance>();
  routes->appliance = appliance;
  ASSERT_TRUE(run(request("fb"), routes));
  EXPECT_EQ(events_of("fb").back()["backend"], "local_fallback");
  EXPECT_EQ(events_of("fb").front()["text"], "local answer");
  // With an image and no vision projector the refusal carries the projector sentence.
  Json req = request("img");
  // The model was loaded without vision, so the local engine cannot take the image. The error then
  // joins two sentences, the refusal first and the projector hint last, and its event names no
  // backend because none took the request.
  req["images"] = {{{"mime", "image/png"}, {"dataBase64", b64("\x89PNG\r\n\x1A\n")}}};
  auto r = run(req, routes);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().ends_with(" Local offline fallback requires the vision projector (mmproj) to be enabled first."));
  EXPECT_TRUE(r.error().starts_with("Air-Gap Mode is enabled"));
  EXPECT_FALSE(events_of("img").back().contains("backend"));
}

TEST_F(ChatTest, ManyConcurrentRequestsWithRandomCancelsEndOnce) {
  load_model();
  auto routes = routes_with({{"a ", "b ", "<wait>", "c"}});
  std::vector<std::future<Result<Json>>> futs;
  // A fixed seed picks the same requests for an early cancel on each run, though the timing of the
  // threads still varies.
  std::mt19937 rng(7);
  constexpr int kRequests = 50;
  for (int i = 0; i < kRequests; ++i) {
    auto id = "r" + std::to_string(i);
    if (rng() % 4 == 0) cancel_chat_stream(*state, id);  // some cancelled before they start
    futs.push_back(asio::co_spawn(runtime.executor(), chat_stream(app, state, *JsonDecode<ChatStreamRequest>::decode(request(id)), routes),
                                  asio::use_future));
  }
  // Cancels all ids, which releases the streams that are waiting in the script. For a stream that
  // has already ended the id is merely queued, which does not matter here as no id is used again.
  for (int i = 0; i < kRequests; ++i) cancel_chat_stream(*state, "r" + std::to_string(i));
  for (auto& f : futs) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
  // Whether a request was cancelled before it started or while it ran, it must end with exactly
  // one done or error.
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(terminal_count(events_of("r" + std::to_string(i))), 1) << i;
  EXPECT_TRUE(idle());
  EXPECT_TRUE(state->active_streams.empty());
}

}  // namespace
}  // namespace sw
