// The generation's steps one by one, on the fixture models through the real llama.cpp.
#include <gtest/gtest.h>

#include "answer_emitter.h"
#include "bridge_internal.h"
#include "bridge_test_util.h"
#include "generate_steps.h"

using namespace bt;
using bridge::StepResult;

namespace {

std::vector<llama_bridge_message> records(const std::vector<Msg>& msgs) {
  std::vector<llama_bridge_message> out;
  for (const auto& m : msgs) out.push_back({m.role.c_str(), m.content.c_str()});
  return out;
}

// The tokens of a conversation's prompt, as the text path makes them.
std::vector<llama_token> prompt_of(llama_bridge* h, const std::vector<Msg>& msgs) {
  const auto m = records(msgs);
  bridge::Prompt p;
  EXPECT_EQ(bridge::build_prompt(h, m.data(), m.size(), 0, 0, {}, p).kind, StepResult::Ok);
  std::vector<llama_token> tokens;
  EXPECT_EQ(bridge::tokenize_prompt(h->vocab, p.rendered.parts, tokens).kind, StepResult::Ok);
  return tokens;
}

struct Collected {
  std::string text;
  int calls = 0;
  int stop_after = -1;
};
bool collect(const char* text, size_t len, bool, void* user) {
  auto* c = static_cast<Collected*>(user);
  if (text) c->text.append(text, len);
  ++c->calls;
  return c->stop_after < 0 || c->calls < c->stop_after;
}

const std::vector<Msg> kHello = {{"system", "You are terse."}, {"user", "Say hello."}};

}  // namespace

TEST(GenerationSteps, PromptReportsWhatTheFitLeftOut) {
  Handle h({.model = fixture(Fixture::Chat), .n_ctx = 512, .n_batch = 512, .n_ubatch = 512});
  ASSERT_NE(h.h, nullptr) << h.err;
  const std::vector<Msg> conversation = long_conversation();
  const auto all = records(conversation);
  bridge::Prompt long_prompt;
  ASSERT_EQ(bridge::build_prompt(h.h, all.data(), all.size(), 0, 0, {}, long_prompt).kind, StepResult::Ok);
  const size_t kept = bridge::fit_history(h.h, all.data(), all.size(), 0, 0, {}).size();
  EXPECT_EQ(long_prompt.left_out, all.size() - kept);
  EXPECT_GT(long_prompt.left_out, 0u);
  const auto few = records(kHello);
  bridge::Prompt short_prompt;
  ASSERT_EQ(bridge::build_prompt(h.h, few.data(), few.size(), 0, 0, {}, short_prompt).kind, StepResult::Ok);
  EXPECT_EQ(short_prompt.left_out, 0u);
}

TEST(GenerationSteps, TokensParseSpecialTextInTemplatePartsOnly) {
  Handle h({.model = fixture(Fixture::Chat)});
  ASSERT_NE(h.h, nullptr) << h.err;
  // "<s>" is the vocabulary's BOS (1); the first non-empty part gets the one added BOS.
  std::vector<common_chat_prompt_part> parts = {{"", false}, {"<s>x", false}, {"<s>y", true}};
  std::vector<llama_token> tokens;
  ASSERT_EQ(bridge::tokenize_prompt(h.h->vocab, parts, tokens).kind, StepResult::Ok);
  ASSERT_GE(tokens.size(), 3u);
  EXPECT_EQ(tokens[0], 1);
  EXPECT_EQ(tokens[1], 1);  // parsed in the template part
  EXPECT_EQ(std::count(tokens.begin(), tokens.end(), 1), 2);  // not in the message part
  for (const auto& p : parts) EXPECT_TRUE(p.text.empty());  // each part's text is wiped once used

  std::vector<common_chat_prompt_part> empty = {{"", false}, {"", true}};
  std::vector<llama_token> none;
  const StepResult r = bridge::tokenize_prompt(h.h->vocab, empty, none);
  EXPECT_EQ(r.kind, StepResult::Failed);
  EXPECT_EQ(r.message, "Failed to tokenize prompt");
}

TEST(GenerationSteps, MediaPiecesSplitMessagePartsAtTheMarkers) {
  const std::vector<std::string> markers = {"<m0>", "<m1>"};
  struct Case {
    std::vector<common_chat_prompt_part> parts;
    std::vector<std::string> texts;
    std::vector<int> image;
    std::vector<bool> special;
    bool ok;
  } cases[] = {
      // Both markers at the start of the message, template text around it.
      {{{"<t>", false}, {"<m0><m1>hi", true}, {"</t>", false}},
       {"<t>", "", "", "hi", "</t>"},
       {-1, 0, 1, -1, -1},
       {true, false, false, false, true},
       true},
      // Text between the markers; markers looked for in image order.
      {{{"a<m0>b<m1>c", true}}, {"a", "", "b", "", "c"}, {-1, 0, -1, 1, -1}, {false, false, false, false, false}, true},
      // A marker in template text is never a marker.
      {{{"<m0>", false}, {"<m1>", true}}, {}, {}, {}, false},
      // Out of order: the second image's marker comes before the first's.
      {{{"<m1><m0>", true}}, {}, {}, {}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    bridge::MediaPieces pieces;
    const StepResult r = bridge::split_media(c.parts, markers, pieces);
    if (!c.ok) {
      EXPECT_EQ(r.kind, StepResult::Failed);
      EXPECT_EQ(r.message, "Failed to bind attached images into chat prompt");
      continue;
    }
    ASSERT_EQ(r.kind, StepResult::Ok);
    EXPECT_EQ(pieces.texts, c.texts);
    EXPECT_EQ(pieces.image, c.image);
    EXPECT_EQ(pieces.special, c.special);
  }
}

TEST(GenerationSteps, PrefillReusesThePrefixAndStopsOnCancel) {
  Handle h({.model = fixture(Fixture::Chat)});
  ASSERT_NE(h.h, nullptr) << h.err;
  const std::vector<llama_token> tokens = prompt_of(h.h, kHello);
  const int32_t n = static_cast<int32_t>(tokens.size());
  {
    bridge::MemoryGuard guard(h.h);
    bridge::Prefilled state;
    ASSERT_EQ(bridge::prefill_text(h.h, tokens, nullptr, guard, state).kind, StepResult::Ok);
    EXPECT_TRUE(guard.armed);
    EXPECT_EQ(state.reused, 0);
    EXPECT_EQ(state.pos, n);
    EXPECT_EQ(state.length, n);
    EXPECT_EQ(h.h->cached_tokens, tokens);
    guard.armed = false;  // kept, as a finished text generation keeps it
  }
  {
    bridge::MemoryGuard guard(h.h);
    bridge::Prefilled state;
    ASSERT_EQ(bridge::prefill_text(h.h, tokens, nullptr, guard, state).kind, StepResult::Ok);
    EXPECT_EQ(state.reused, n - 1);  // the last prompt token is always evaluated again
    EXPECT_EQ(llama_memory_seq_pos_max(guard.mem, 0), n - 1);
    guard.armed = false;
  }
  {
    const bool cancel = true;
    bridge::MemoryGuard guard(h.h);
    bridge::Prefilled state;
    EXPECT_EQ(bridge::prefill_text(h.h, tokens, &cancel, guard, state).kind, StepResult::Stopped);
    EXPECT_TRUE(guard.armed);  // the call's end empties the cache
  }
  EXPECT_TRUE(h.h->cached_tokens.empty());
  EXPECT_EQ(llama_memory_seq_pos_max(llama_get_memory(h.h->ctx), 0), -1);
  // Too long for the context: refused before the cache is touched.
  Handle small({.model = fixture(Fixture::Chat), .n_ctx = 256, .n_batch = 256, .n_ubatch = 256});
  ASSERT_NE(small.h, nullptr) << small.err;
  bridge::MemoryGuard guard(small.h);
  bridge::Prefilled state;
  const StepResult r = bridge::prefill_text(small.h, std::vector<llama_token>(250, 5), nullptr, guard, state);
  EXPECT_EQ(r.message, "Conversation exceeds local context window");
  EXPECT_FALSE(guard.armed);
}

TEST(GenerationSteps, EmitStepEndsAtTheLimitTheFlagOrTheEmitter) {
  Handle h({.model = fixture(Fixture::Chat)});
  ASSERT_NE(h.h, nullptr) << h.err;
  const llama_token word = prompt_of(h.h, kHello).back();
  const llama_token eos = llama_vocab_eos(h.h->vocab);
  struct Case {
    const char* name;
    int64_t max_new;
    bool cancel;
    int stop_after;  // the callback answers false on this call
    std::vector<llama_token> tokens;
    std::vector<bridge::Emitted> want;
  } cases[] = {
      {"room", 5, false, -1, {word, word}, {bridge::Emitted::Go, bridge::Emitted::Go}},
      {"limit", 2, false, -1, {word, word}, {bridge::Emitted::Go, bridge::Emitted::Limit}},
      {"flag", 5, true, -1, {word}, {bridge::Emitted::Limit}},
      {"end of generation", 5, false, -1, {eos}, {bridge::Emitted::Ended}},
      {"callback", 5, false, 1, {word}, {bridge::Emitted::Ended}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Collected out{.stop_after = c.stop_after};
    bridge::AnswerEmitter emitter(h.h->vocab, nullptr, {}, collect, &out);
    const bool cancel = c.cancel;
    for (size_t i = 0; i < c.tokens.size(); ++i)
      EXPECT_EQ(bridge::emit_step(emitter, c.tokens[i], c.max_new, &cancel), c.want[i]) << i;
  }
  struct Limit {
    uint32_t n_ctx;
    int32_t length;
    int max_tokens;
    int64_t want;
  } limits[] = {{100, 10, 0, 89}, {100, 10, 5, 5}, {100, 10, 500, 89}, {100, 99, 0, 0}, {100, 120, 0, 0}};
  for (const auto& l : limits) EXPECT_EQ(bridge::answer_limit(l.n_ctx, l.length, l.max_tokens), l.want);
}

// Both loops after a prefill made by hand: the scripted answer, cut at the limit, and the cache
// following the answer.
TEST(GenerationSteps, PlainAndSpeculativeLoopsGiveTheScriptedAnswer) {
  Handle plain({.model = fixture(Fixture::Chat)});
  Handle spec({.model = fixture(Fixture::Chat), .draft = fixture(Fixture::Draft), .n_draft = 4});
  ASSERT_TRUE(plain.h && spec.h);
  struct Case {
    int64_t max_new;  // 0: as many as fit
    std::string text;
    // Answer tokens in the cache after the prompt: when speculating the last accepted one is still
    // pending, unless an end-of-generation token came after it; that one is never evaluated.
    size_t cached_plain, cached_speculative;
  } cases[] = {{5, "<think>Let", 5, 4}, {0, kRawAnswer, 24, 24}};
  for (llama_bridge* h : {plain.h, spec.h}) {
    const bool speculative = h == spec.h;
    const std::vector<llama_token> tokens = prompt_of(h, kHello);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(speculative ? "speculative " : "plain ") + std::to_string(c.max_new));
      bridge::MemoryGuard guard(h);
      bridge::Prefilled state;
      ASSERT_EQ(bridge::prefill_text(h, tokens, nullptr, guard, state).kind, StepResult::Ok);
      ASSERT_EQ(state.speculate, speculative);
      bridge::Sampler smpl(h, 0.0f);
      ASSERT_NE(smpl.s, nullptr);
      const int64_t max_new = c.max_new > 0 ? c.max_new : bridge::answer_limit(h->n_ctx, state.length, 0);
      Collected out;
      bridge::AnswerEmitter emitter(h->vocab, nullptr, {}, collect, &out);
      const StepResult r = speculative ? bridge::decode_speculative(h, smpl, emitter, state, max_new, 0.0f, nullptr)
                                       : bridge::decode_plain(h, smpl, emitter, state, max_new, true, nullptr);
      ASSERT_EQ(r.kind, StepResult::Ok);
      emitter.final_flush();
      EXPECT_EQ(out.text, c.text);
      EXPECT_EQ(h->cached_tokens.size(), tokens.size() + (speculative ? c.cached_speculative : c.cached_plain));
      EXPECT_TRUE(std::equal(tokens.begin(), tokens.end(), h->cached_tokens.begin()));
      guard.armed = false;
    }
  }
}
