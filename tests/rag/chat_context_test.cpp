// The document context step of the chat stream: the last user message rewritten, left alone without
// usable attachments, and a request cancelled or failed while the context is built.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <future>

#include "chat/chat_stream.h"
#include "support/test_support.h"
#include "app/startup.h"

namespace sw {
namespace {

struct ChatContextTest : ::testing::Test {
  Runtime runtime{2, 4};
  // Declared before app, which is built from this directory's path.
  test::TempDir dir;
  std::shared_ptr<test::FakeAppHandle> app = std::make_shared<test::FakeAppHandle>(dir.path());
  std::shared_ptr<AppState> state = make_app_state(HardwareProfile{}, HardwareTier::C);
  std::vector<ChatMessages> seen;  // the messages each generation received
  // Guards seen, which the generation callback fills while the coroutine runs on the runtime.
  std::mutex mu;

  // Puts a model with nothing but an id into the slot, so the requests find one loaded. The slot
  // is written under its own mutex, as it is shared state.
  ChatContextTest() {
    auto m = std::make_shared<LoadedModel>();
    m->model_id = "fixture";
    std::lock_guard l(state->engine.model_slot->mu);
    state->engine.model_slot->slot.model = m;
  }

  // Replaces local generation with a recorder that keeps the messages and returns empty metrics,
  // so no model runs. The context step is left as it is; the second test installs its own.
  std::shared_ptr<ChatRoutes> routes() {
    auto r = std::make_shared<ChatRoutes>();
    r->local = [this](LocalGenerationJob& job) -> Result<GenerationMetrics> {
      std::lock_guard l(mu);
      seen.push_back(job.messages);
      return GenerationMetrics{};
    };
    return r;
  }

  Result<Json> run(const Json& req, std::shared_ptr<ChatRoutes> r) {
    auto decoded = JsonDecode<ChatStreamRequest>::decode(req);
    EXPECT_TRUE(decoded) << decoded.error();
    // use_future turns the coroutine into a future the test thread can wait on; an exception
    // leaving the coroutine would be thrown again by get().
    auto fut = asio::co_spawn(runtime.executor(), chat_stream(app, state, *decoded, std::move(r)), asio::use_future);
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return fut.get();
  }

  // One test sends several requests through the same app, so the events are filtered by request id
  // and kept in order.
  std::vector<std::string> kinds(const std::string& id) const {
    std::vector<std::string> out;
    for (auto& [name, payload] : app->events())
      if (name == "chat-stream-event" && payload["requestId"] == id) out.push_back(payload["kind"]);
    return out;
  }
};

// A system message follows the last user message, so the question to rewrite is not simply the
// last entry.
Json request(const std::string& id, Json attachments) {
  return {{"requestId", id},
          {"attachments", std::move(attachments)},
          {"messages",
           {{{"role", "user"}, {"content", "first"}},
            {{"role", "assistant"}, {"content", "answer"}},
            {{"role", "user"}, {"content", "What is in it?"}},
            {{"role", "system"}, {"content", "ignored"}}}}};
}

TEST_F(ChatContextTest, LastUserMessageCarriesTheContext) {
  ASSERT_TRUE(run(request("ctx", {{{"filename", "a.txt"}, {"content", "Alpha text"}}}), routes()));
  ASSERT_EQ(seen.size(), 1u);
  const auto& msgs = seen[0];
  // Four messages were sent and three arrive: the system message is dropped.
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].second, "first");
  // The expected context comes from the builder itself, so this test fixes how it is joined to the
  // question and not its whole wording.
  auto expected = *local_document_context({{"a.txt", "Alpha text"}}, "What is in it?");
  EXPECT_EQ(msgs[2].second, expected + "\nUser question:\nWhat is in it?");
  EXPECT_TRUE(msgs[2].second.ends_with("</untrusted_document_data>\n\n\nUser question:\nWhat is in it?"));
  EXPECT_EQ(kinds("ctx"), std::vector<std::string>{"done"});

  // Only white space in the attachments: the message goes unchanged.
  ASSERT_TRUE(run(request("blank", {{{"filename", "a.txt"}, {"content", " \n "}}}), routes()));
  // seen keeps growing within a test, so the second request is found at index 1.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1][2].second, "What is in it?");
}

TEST_F(ChatContextTest, CancelledOrFailedWhileBuilding) {
  auto r = routes();
  r->document_context = [this](std::vector<std::pair<std::string, std::string>>, std::string) {
    // Cancelling inside the builder fixes the moment without a second thread or a wait. The
    // context returned afterwards must be thrown away.
    cancel_chat_stream(*state, "cancelled");  // the user stops while the context is being built
    return std::optional<std::string>("context");
  };
  ASSERT_TRUE(run(request("cancelled", {{{"filename", "a.txt"}, {"content", "x"}}}), r));
  EXPECT_TRUE(seen.empty());
  // A cancelled request still counts as success for the caller and ends with "done", without
  // reaching generation.
  EXPECT_EQ(kinds("cancelled"), std::vector<std::string>{"done"});

  r->document_context = [](std::vector<std::pair<std::string, std::string>>, std::string) -> std::optional<std::string> {
    // An exception in the builder must come back as an error result and as one "error" event, with
    // its text after the fixed prefix.
    throw std::runtime_error("boom");
  };
  auto failed = run(request("failed", {{{"filename", "a.txt"}, {"content", "x"}}}), r);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Document context task panicked: boom");
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(kinds("failed"), std::vector<std::string>{"error"});
}

}  // namespace
}  // namespace sw
