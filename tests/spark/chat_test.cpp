// The sealed chat request and its encrypted answer stream, against the loopback test appliance (which
// opens the envelope with its own keys and answers in encrypted records).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <thread>

#include "app/commands.h"
#include "privacy/network_guard.h"

#include "prompt_guard/prompt_guard.h"
#include "servers/spark_appliance_host.h"
#include "spark/chat.h"
#include "spark/envelope.h"
#include "spark/pairing.h"
#include "spark/exchange.h"
#include "support/test_support.h"
#include "support/utf8_reference.h"
#include "util/hex.h"
#include "app/startup.h"

namespace sw {
namespace {

constexpr const char* kCode = "amber river stone cloud seven lamp";

TEST(ChatEnvelope, PayloadLayout) {
  // Images go with the last user message, in front of its text, and the hidden prompt becomes the
  // first message. "first" stays a plain string, while "second" turns into a list of two images
  // and one text.
  std::vector<std::pair<std::string, std::string>> msgs = {{"user", "first"}, {"assistant", "a"}, {"user", "second"}};
  std::vector<std::pair<std::string, std::string>> imgs = {{"image/png", "AAAA"}, {"image/jpeg", "BBBB"}};
  auto p = build_spark_chat_payload("hidden", msgs, imgs, 0.7f, 3072, ThinkingLevel::Medium);
  ASSERT_TRUE(p);
  // The keys come out in alphabetical order. 0.7f is not exactly 0.7, and widened to a double it
  // prints as 0.699999988079071.
  EXPECT_EQ(*p,
            R"({"maxTokens":3072,"messages":[{"content":"hidden","role":"system"},{"content":"first","role":"user"},)"
            R"({"content":"a","role":"assistant"},{"content":[{"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"},)"
            R"({"image_url":{"url":"data:image/jpeg;base64,BBBB"},"type":"image_url"},{"text":"second","type":"text"}],"role":"user"}],)"
            R"("temperature":0.699999988079071,"thinkingLevel":"medium"})");
  auto only_assistant = build_spark_chat_payload("h", {{"assistant", "x"}}, imgs, 0.7f, 2048, ThinkingLevel::Off);
  ASSERT_TRUE(only_assistant);
  EXPECT_EQ(only_assistant->find("image_url"), std::string::npos);
  // JSON has no NaN, so the temperature is sent as null and the payload is not refused.
  auto nan = build_spark_chat_payload("h", {{"user", "x"}}, {}, std::nanf(""), 2048, ThinkingLevel::Off);
  EXPECT_NE(nan->find("\"temperature\":null"), std::string::npos);
  auto bad = build_spark_chat_payload("h", {{"user", "\xff"}}, {}, 0.7f, 2048, ThinkingLevel::Off);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed serializing encrypted Spark payload: "));
}

TEST(ChatEnvelope, ByteStrings) {
  EnvelopeKeys k{};
  EXPECT_EQ(envelope_aad(k, 5).size(), 140 + std::string_view("stillwend-spark/v2/request-aad").size());
  std::array<std::uint8_t, 12> iv{};
  for (int i = 0; i < 12; ++i) iv[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(answer_nonce(iv, 0), iv);
  // The sequence number is XORed into the end of the IV: number 0 leaves it as it is, number 1
  // turns the last byte from 11 into 10. Records with different numbers thus get different nonces
  // under one key.
  auto one = answer_nonce(iv, 1);
  EXPECT_EQ(one[11], iv[11] ^ 1);
  EXPECT_TRUE(std::equal(one.begin(), one.begin() + 11, iv.begin()));
  KeyBytes zero{};
  auto e = x25519_agree(zero);
  EXPECT_TRUE(!e || all_zero(e->shared)) << "a non-contributory appliance key stops sealing";
  // A record sealed with the session keys opens only with its own sequence number.
  Secret32 shared;
  shared.bytes.fill(3);
  auto keys = derive_session_keys(shared, k);
  // These 20 bytes were not sealed with the keys, so opening them must fail even with the first
  // sequence number.
  EXPECT_FALSE(open_stream_chunk(keys, 0, std::vector<std::uint8_t>(20, 0)));
}

// The constructor pairs with the loopback appliance over HTTP, so a test starts with spark->config
// filled and copies the pairing from it. GoogleTest builds the fixture anew for each test, so
// behaviour set through appliance.control() lasts no longer than that test.
class ChatStreamTest : public ::testing::Test {
 protected:
  ChatStreamTest() : appliance(kCode) {
    auto client = build_spark_http_client();
    spark = build_spark_state(dir.path() / "spark" / "appliance.json", make_keychain_store(kSparkKeychainService),
                              std::move(*client));
    auto paired = pair_with_appliance(privacy, *spark, appliance.base_url(), kCode);
    // EXPECT and not ASSERT, because ASSERT returns from the function and a constructor does not
    // allow that.
    EXPECT_TRUE(paired) << paired.error();
    app = std::make_shared<test::FakeAppHandle>(dir.path());
  }
  // A request serves one stream: flags raised during it stay raised, and the prompt is zeroed in
  // place once sealed. A further exchange needs a new request, and app must be set before the
  // call, since the handle is copied here.
  ApplianceRequest request() {
    ApplianceRequest r;
    r.app = app;
    r.request_id = "r1";
    r.guard = std::make_shared<SharedGuard>();
    // The guard watches for the hidden prompt of this persona, while system_prompt is a harmless
    // sentence. The leak test puts the real hidden prompt in its place.
    r.guard->guard = persona_prompt_and_guard("general-assistant");
    r.streamed = make_flag();
    r.blocked = make_flag();
    r.cancel = make_flag();
    r.system_prompt = "You are a careful assistant.";
    r.messages = {{"user", "Hello?"}};
    r.images = {{"image/png", "iVBORw0KGgo="}};
    r.max_tokens = 3072;
    r.level = ThinkingLevel::Medium;
    return r;
  }
  std::string deltas() const {
    std::string out;
    for (const auto& [name, payload] : app->events())
      if (payload["kind"] == "delta") out += payload["text"].get<std::string>();
    return out;
  }
  test::TempDir dir;
  test::SparkApplianceHost appliance;
  PrivacyState privacy;
  std::shared_ptr<SparkState> spark;
  std::shared_ptr<test::FakeAppHandle> app;
};

TEST_F(ChatStreamTest, AnswersThroughTheEncryptedStream) {
  auto pairing = *spark->config;
  auto req = request();
  auto r = spark_chat_stream(pairing, *spark, req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->generated_tokens, 2u);
  EXPECT_EQ(r->thinking_tokens, 1u);
  EXPECT_EQ(deltas(), "Hello from Spark");
  EXPECT_TRUE(req.streamed->load());
  // A direct call leaves the bytes counted as pending; the whole command moves them to the privacy
  // state's total, as the routed test checks.
  EXPECT_GT(spark->chat_bytes_pending.load(), 16u);
  for (const auto& [name, payload] : app->events()) EXPECT_EQ(payload["backend"], "spark");
  // Guards against a log without PAYLOAD lines, where the loop would check nothing and pass. The
  // space after the colon in the maxTokens text comes from the appliance printing the JSON it
  // decoded, since the payload itself is built without one.
  bool saw_payload = false;
  for (const auto& line : appliance.requests())
    if (line.starts_with("PAYLOAD ")) {
      saw_payload = true;
      EXPECT_NE(line.find("data:image/png;base64,iVBORw0KGgo="), std::string::npos) << line;
      EXPECT_NE(line.find("\"maxTokens\": 3072"), std::string::npos) << line;
    }
  EXPECT_TRUE(saw_payload) << "the appliance opened the envelope with its own keys";
}

TEST_F(ChatStreamTest, StreamFailuresAndTheirClass) {
  // The class decides what the caller may do: a tampered stream, which is Security, must not move
  // the chat to the local engine. HTTP 403 and 500 give the same sentence with another number and
  // body, yet 403 is Security and 500 is Other.
  const std::tuple<Json, SparkFailureClass, std::string> cases[] = {
      {{{"chat", "reorder"}}, SparkFailureClass::Security, "Encrypted Spark stream sequence mismatch (possible MITM drop/reorder)."},
      {{{"chat", "tamper"}}, SparkFailureClass::Security, "Stream chunk AEAD decryption FAILED (tampered or reordered frame)."},
      {{{"chat", "truncated"}}, SparkFailureClass::Security, "Encrypted Spark stream truncated unexpectedly before completion."},
      {{{"chat", "error-record"}}, SparkFailureClass::Other, "Spark inference error"},
      {{{"chat", "huge"}}, SparkFailureClass::Security, "Encrypted Spark stream frame exceeded 1 MiB safety limit."},
      {{{"status", {{"/v1/chat/encrypted", {403, "denied"}}}}}, SparkFailureClass::Security,
       "Spark appliance rejected request (HTTP 403): denied"},
      {{{"status", {{"/v1/chat/encrypted", {500, "oops"}}}}}, SparkFailureClass::Other,
       "Spark appliance rejected request (HTTP 500): oops"},
  };
  auto pairing = *spark->config;
  for (const auto& [behaviour, cls, message] : cases) {
    Json change = behaviour;
    change["reset"] = true;
    appliance.control(change);
    auto req = request();
    auto r = spark_chat_stream(pairing, *spark, req);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().message, message);
    EXPECT_EQ(r.error().cls, cls) << message;
  }
  EXPECT_EQ(spark_status(*spark).last_error, "Spark appliance rejected request (HTTP 500): oops");

  // A stale attestation is refreshed first; an appliance that answers 503 there counts as unreachable.
  spark->last_attestation_at.reset();
  appliance.control({{"reset", true}, {"status", {{"/v1/attestation", {503, ""}}}}});
  auto req = request();
  auto r = spark_chat_stream(pairing, *spark, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Spark appliance returned HTTP 503");
  EXPECT_EQ(r.error().cls, SparkFailureClass::Unreachable);
  // The class is read from the sentence: status 500 during attestation is Security, while the 503
  // above counts as Unreachable. Changing the wording of such a sentence can thus change the
  // class, and with it whether the chat falls back.
  EXPECT_EQ(classify_attestation_failure("Spark appliance returned HTTP 500"), SparkFailureClass::Security);
  EXPECT_EQ(classify_attestation_failure("Spark appliance unreachable (refused)"), SparkFailureClass::Unreachable);
}

// The appliance's failure bodies need not be UTF-8: the sentence made of one, and the `error` text of
// a pairing's failure, hold one U+FFFD for each maximal subpart.
TEST_F(ChatStreamTest, IllFormedFailureBodiesBecomeOneReplacementForEachMaximalSubpart) {
  auto pairing = *spark->config;
  for (const auto& c : test::kLossyUtf8Reference) {
    SCOPED_TRACE(c.name);
    // control() takes JSON, which cannot carry ill-formed UTF-8, so the body travels as hex: the
    // single byte ff is sent as "ff", and the third element "hex" tells the appliance to turn it
    // back.
    const std::string hex = to_hex(std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()));
    appliance.control({{"reset", true}, {"status", {{"/v1/chat/encrypted", {500, hex, "hex"}}}}});
    auto req = request();
    auto r = spark_chat_stream(pairing, *spark, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Spark appliance rejected request (HTTP 500): " + c.text);
    EXPECT_EQ(spark::appliance_error_text("{\"error\": \"" + c.bytes + "\"}"), c.text);
  }
}

// The prompt alone as one delta, and at the start of one delta far longer than the guard's window.
TEST_F(ChatStreamTest, AnAnswerLeakingTheHiddenPromptIsBlocked) {
  for (const char* mode : {"leak", "leak-large"}) {
    appliance.control({{"reset", true}, {"chat", mode}});
    app = std::make_shared<test::FakeAppHandle>(dir.path());
    auto pairing = *spark->config;
    auto req = request();
    req.system_prompt = hidden_system_prompt("general-assistant");
    auto r = spark_chat_stream(pairing, *spark, req);
    // A blocked answer still returns a success; the caller learns of the block from the blocked
    // flag and the last event.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(req.blocked->load()) << mode;
    EXPECT_TRUE(req.cancel->load()) << mode;
    // streamed stays false because no text reached the app, in contrast to the ordinary answer,
    // where it is true at the end.
    EXPECT_FALSE(req.streamed->load()) << mode;
    ASSERT_FALSE(app->events().empty()) << mode;
    EXPECT_EQ(app->events().back().second["kind"], "blocked") << mode;
    EXPECT_EQ(deltas(), "") << mode;
    EXPECT_TRUE(std::all_of(req.system_prompt.begin(), req.system_prompt.end(), [](char c) { return c == 0; }))
        << "the hidden prompt's buffer is zeroed once sealed";
  }
}

TEST_F(ChatStreamTest, CancelBeforeTheAnswerCompletesQuietly) {
  appliance.control({{"delay", {{"/v1/chat/encrypted", 2.0}}}});
  auto pairing = *spark->config;
  auto req = request();
  // Stop counts as completion and not as failure: the result holds zero tokens and no event goes
  // out.
  req.cancel->store(true);
  auto r = spark_chat_stream(pairing, *spark, req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->generated_tokens, 0u);
  EXPECT_TRUE(app->events().empty());
}

// CPU time of the calling thread alone, so waiting for the network and the work of other threads
// are left out. 1 s and 500000 ns give 1000.5.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// A hostile appliance pouring out blank lines. The reader's work grows with the bytes, not with the
// bytes times the lines, and Stop is seen between any two lines, so a flood never hides it.
TEST_F(ChatStreamTest, BlankLineFloodCostsLittleAndNeverHidesStop) {
  auto pairing = *spark->config;
  auto timed = [&](const Json& behaviour) {
    appliance.control(behaviour);
    auto req = request();
    double before = thread_cpu_ms();
    auto r = spark_chat_stream(pairing, *spark, req);
    double spent = thread_cpu_ms() - before;
    EXPECT_TRUE(r) << r.error().message;
    return spent;
  };
  double plain = timed({{"reset", true}});
  app = std::make_shared<test::FakeAppHandle>(dir.path());
  double flood = timed({{"reset", true}, {"chat", "flood"}, {"floodBytes", 524288}});
  EXPECT_EQ(deltas(), "Hello from Spark") << "the answer after the flood is read as usual";
  double load[3] = {};
  getloadavg(load, 3);
  std::printf("[ figure ] CPU of one exchange: 512 KiB of blank lines first %.1f ms, plain answer %.1f ms "
              "(load average %.2f %.2f %.2f)\n", flood, plain, load[0], load[1], load[2]);

  // An endless flood in 1 MiB pieces: Stop ends the stream as completed. The bound is far above the
  // 60 ms stop look and only catches a reader that stops looking while it works through a piece.
  appliance.control({{"reset", true}, {"chat", "flood-forever"}, {"floodBytes", 1 << 20}});
  auto req = request();
  std::atomic<std::int64_t> stopped_at{0};
  // Counted before the request goes out, so the stopper waits for one beyond those already
  // received and cannot take an earlier exchange for this one.
  const std::size_t asked = appliance.received("POST /v1/chat/encrypted");
  std::thread stopper([&] {
    // The flood starts as soon as the appliance has the request, and pours for a minute.
    EXPECT_TRUE(appliance.wait_for_request("POST /v1/chat/encrypted", asked));
    stopped_at = std::chrono::steady_clock::now().time_since_epoch().count();
    req.cancel->store(true);
  });
  auto r = spark_chat_stream(pairing, *spark, req);
  auto returned = std::chrono::steady_clock::now().time_since_epoch().count();
  // The thread is joined before the ASSERT below, which may leave the function; destroying a
  // joinable std::thread ends the program.
  stopper.join();
  ASSERT_TRUE(r) << r.error().message;
  auto waited = std::chrono::steady_clock::duration(returned - stopped_at.load());
  std::printf("[ figure ] Stop during an endless blank-line flood seen after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
  // The flood pours for a minute, so a return within five seconds comes from Stop and not from the
  // end of the stream.
  EXPECT_LT(waited, std::chrono::seconds(5)) << "Stop took "
                                             << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
}

// Stop raised while a piece of the stream is being handled is seen at the next line: of 50 records
// arriving in one piece, only the first is handled once its event has raised Stop.
TEST_F(ChatStreamTest, StopIsSeenBetweenTheLinesOfOnePiece) {
  struct StopOnFirstEvent : test::FakeAppHandle {
    using FakeAppHandle::FakeAppHandle;
    // Has to be set before the first event, since emit() writes through it. The flag comes from
    // request(), which is why it is assigned after that call below.
    CancelFlag stop;
    void emit(std::string_view event, const Json& payload) override {
      FakeAppHandle::emit(event, payload);
      stop->store(true);
    }
  };
  auto stopping = std::make_shared<StopOnFirstEvent>(dir.path());
  app = stopping;
  appliance.control({{"chat", "burst"}});
  auto pairing = *spark->config;
  auto req = request();
  stopping->stop = req.cancel;
  auto r = spark_chat_stream(pairing, *spark, req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->thinking_tokens, 1u);
  EXPECT_EQ(app->events().size(), 1u);
}

// Appliance traffic goes straight to the appliance even when the environment names a proxy; a
// stand-in proxy counts (and drops) every connection it is offered.
TEST_F(ChatStreamTest, ApplianceTrafficIgnoresProxyVariables) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays 0, so the kernel picks a free one; getsockname reads it back for the proxy URL.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::atomic<int> offered{0};
  std::atomic<bool> done{false};
  std::thread proxy([&] {
    while (!done) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c >= 0) {
          ++offered;
          ::close(c);
        }
      }
    }
  });
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  const char* vars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  // Both spellings are set since HTTP clients differ in the ones they read, and the no_proxy
  // variables are removed because an exemption for loopback would let the test pass without
  // proving anything.
  for (auto v : vars) ::setenv(v, url.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  spark->last_attestation_at.reset();  // the attestation refresh goes out first, through the same client
  auto pairing = *spark->config;
  auto req = request();
  auto r = spark_chat_stream(pairing, *spark, req);
  for (auto v : vars) ::unsetenv(v);
  done = true;
  // Joined before the socket is closed, as the thread polls it until done is seen.
  proxy.join();
  ::close(fd);
  EXPECT_TRUE(r) << r.error().message;
  EXPECT_EQ(offered.load(), 0);
}

// The whole chat command with the appliance route: events, network log, byte count and fallback rules.
struct RoutedChatTest : ChatStreamTest {
  Runtime runtime{2, 4};
  std::shared_ptr<AppState> state = make_app_state(HardwareProfile{}, HardwareTier::C);
  int local_calls = 0;

  std::shared_ptr<ChatRoutes> routes() {
    auto r = std::make_shared<ChatRoutes>();
    r->local = [this](LocalGenerationJob&) -> Result<GenerationMetrics> {
      ++local_calls;
      return GenerationMetrics{};
    };
    r->appliance = make_spark_route(spark);
    return r;
  }
  // The model has an id and nothing else, which is enough here since the counting local route does
  // not look at it.
  void load_local_model() {
    auto m = std::make_shared<LoadedModel>();
    m->model_id = "fixture";
    std::lock_guard l(state->engine.model_slot->mu);
    state->engine.model_slot->slot.model = m;
  }
  Json last_event() const { return app->events().back().second; }
  Result<Json> run() {
    Json req = {{"requestId", "r1"}, {"messages", Json::array({{{"role", "user"}, {"content", "Hello?"}}})}};
    auto decoded = JsonDecode<ChatStreamRequest>::decode(req);
    auto fut = asio::co_spawn(runtime.executor(), chat_stream(app, state, *decoded, routes()), asio::use_future);
    // Thirty seconds without a result mark the test as failed, but get() then still waits, so the
    // fixture is not destroyed while the coroutine uses it.
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return fut.get();
  }
};

TEST_F(RoutedChatTest, AnsweredByTheAppliance) {
  ASSERT_TRUE(run());
  EXPECT_EQ(last_event()["kind"], "done");
  EXPECT_EQ(last_event()["backend"], "spark");
  EXPECT_EQ(last_event()["metrics"]["generatedTokens"], 2);
  EXPECT_EQ(deltas(), "Hello from Spark");
  EXPECT_GT(state->privacy->chat_bytes_sent.load(), 16u);
  EXPECT_EQ(spark->chat_bytes_pending.load(), 0u);
  std::lock_guard l(state->privacy->audit_log_mu);
  EXPECT_EQ(state->privacy->audit_log.front().purpose, "E2EE Spark inference (Test Model 8B)");
  EXPECT_EQ(state->privacy->audit_log.front().outcome, "ok");
  EXPECT_EQ(local_calls, 0);
}

TEST_F(RoutedChatTest, OnlyAnUnreachableApplianceFallsBack) {
  // With a model ready a fallback would be possible, so zero local calls after the tampered answer
  // come from the rule and not from a missing model.
  load_local_model();
  appliance.control({{"chat", "tamper"}});
  ASSERT_FALSE(run());
  EXPECT_EQ(last_event()["kind"], "error");
  EXPECT_EQ(last_event()["error"], "Stream chunk AEAD decryption FAILED (tampered or reordered frame).");
  EXPECT_EQ(local_calls, 0) << "an untrusted answer never moves to the local engine";

  {
    // The block ends the lock before run(), whose other threads need the configuration. Nothing is
    // expected to listen on port 1, so the connection fails and the appliance counts as
    // unreachable.
    std::lock_guard l(spark->config_mu);
    spark->config->base_url = "http://127.0.0.1:1";
  }
  ASSERT_TRUE(run());
  EXPECT_EQ(last_event()["kind"], "done");
  EXPECT_EQ(last_event()["backend"], "local_fallback");
  EXPECT_EQ(local_calls, 1);
  // The chat succeeded, yet the appliance's failure stays readable in the status. Just the start
  // is compared; what follows the colon depends on the connection error.
  EXPECT_EQ(spark_status(*spark).last_error->rfind("Spark appliance unreachable: ", 0), 0u);
}

}  // namespace
}  // namespace sw
