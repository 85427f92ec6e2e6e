// The answer emitter on token sequences of the real vocabulary.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "answer_emitter.h"
#include "bridge_test_util.h"
#include "chat.h"
#include "common.h"
#include "gguf_fixtures.h"
#include "support/test_paths.h"

using namespace bt;

namespace {

struct VocabModel {
  llama_model* model = nullptr;
  const llama_vocab* vocab = nullptr;
  std::map<std::string, llama_token> ids;
  VocabModel() {
    llama_backend_init();
    auto mp = llama_model_default_params();
    mp.vocab_only = true;
    model = llama_model_load_from_file(fixture(Fixture::Chat).c_str(), mp);
    vocab = llama_model_get_vocab(model);
    for (llama_token t = 0; t < llama_vocab_n_tokens(vocab); ++t) ids.emplace(llama_vocab_get_text(vocab, t), t);
  }
  ~VocabModel() { llama_model_free(model); }
  std::vector<llama_token> toks(const std::vector<std::string>& texts) const {
    std::vector<llama_token> out;
    for (const auto& t : texts) out.push_back(ids.at(t));
    return out;
  }
};

struct Collect {
  std::vector<std::string> deltas;
  int heartbeats = 0;
  std::vector<int> heartbeat_at;  // emitted-token count at each heartbeat
  int emitted = 0;
  int stop_after = -1;
  static bool cb(const char* t, size_t n, bool thinking, void* u) {
    auto* c = static_cast<Collect*>(u);
    if (thinking) {
      ++c->heartbeats;
      c->heartbeat_at.push_back(c->emitted);
      return true;
    }
    c->deltas.emplace_back(t, n);
    return c->stop_after < 0 || static_cast<int>(c->deltas.size()) < c->stop_after;
  }
  std::string text() const {
    std::string s;
    for (const auto& d : deltas) s += d;
    return s;
  }
};

// One user message "hi", with reasoning read in the template's own format.
common_chat_templates_inputs user_says_hi() {
  common_chat_templates_inputs in;
  common_chat_msg m;
  m.role = "user";
  m.content = "hi";
  in.messages = {m};
  in.reasoning_format = COMMON_REASONING_FORMAT_AUTO;
  return in;
}

}  // namespace

TEST(AnswerEmitter, StopStringAcrossTokensIsNeverDeliveredInPart) {
  VocabModel v;
  const auto toks = v.toks({"Done", "<", "|", "im", "_", "end", "<0x7C>", ">", "\u2581extra"});
  for (const auto& stops : std::vector<std::vector<std::string>>{{"<|im_end|>"}, {"", "<|im_end|>", "never"}}) {
    Collect c;
    bridge::AnswerEmitter e(v.vocab, nullptr, stops, Collect::cb, &c);
    size_t i = 0;
    while (i < toks.size() && e.emit(toks[i])) ++i;
    EXPECT_EQ(i, 7u);  // stopped on the token that completes the stop string
    EXPECT_TRUE(e.stop_hit());
    EXPECT_EQ(c.text(), "Done");
    for (const auto& d : c.deltas) EXPECT_EQ(d.find('<'), std::string::npos);
  }
}

TEST(AnswerEmitter, HeldBackStopPrefixIsFlushedWhenItDoesNotComplete) {
  VocabModel v;
  Collect c;
  bridge::AnswerEmitter e(v.vocab, nullptr, {"<|im_end|>"}, Collect::cb, &c);
  for (auto t : v.toks({"Done", "<", "|", "im"})) ASSERT_TRUE(e.emit(t));
  EXPECT_EQ(c.text(), "Done");
  e.final_flush();
  EXPECT_EQ(c.text(), "Done<|im");
}

TEST(AnswerEmitter, SplitCharacterIsDeliveredOnceWhole) {
  VocabModel v;
  Collect c;
  bridge::AnswerEmitter e(v.vocab, nullptr, {}, Collect::cb, &c);
  for (auto t : v.toks({"\u2581w", "<0xC3>", "<0xB6>", "r"})) ASSERT_TRUE(e.emit(t));
  EXPECT_EQ(c.deltas, (std::vector<std::string>{" w", "\xC3\xB6", "r"}));
  EXPECT_FALSE(e.emit(llama_vocab_eos(v.vocab)));
  EXPECT_EQ(e.generated(), 4);
}

TEST(AnswerEmitter, ThinkingGivesHeartbeatsAndTagsAreRemoved) {
  VocabModel v;
  auto tmpls = common_chat_templates_init(v.model, "");
  common_chat_templates_inputs in = user_says_hi();
  common_chat_session session(tmpls.get(), v.vocab, in);
  Collect c;
  bridge::AnswerEmitter e(v.vocab, &session, session.additional_stops(), Collect::cb, &c);
  std::vector<std::string> seq = {"<", "th", "ink", ">"};
  for (int i = 0; i < 40; ++i) seq.push_back(i % 2 ? "\u2581sea" : "\u2581ship");
  for (auto s : {".</", "t", "h", "in", "k", "<0x3E>", "Hi", "<0x3C>", "|", "content", "_", "text", "<0x7C>", "<0x3E>", "\u2581there"})
    seq.push_back(s);
  for (auto t : v.toks(seq)) {
    ++c.emitted;
    ASSERT_TRUE(e.emit(t));
  }
  e.final_flush();
  EXPECT_EQ(c.text(), "Hi there");
  EXPECT_EQ(c.heartbeats, 3);  // at thinking tokens 1, 16 and 32
  EXPECT_GE(e.thinking(), 32);
}

TEST(AnswerEmitter, CallbackFalseStopsAtOnce) {
  VocabModel v;
  Collect c;
  c.stop_after = 1;
  bridge::AnswerEmitter e(v.vocab, nullptr, {}, Collect::cb, &c);
  EXPECT_FALSE(e.emit(v.ids.at("Hello")));
  EXPECT_TRUE(e.stopped_by_callback());
}

TEST(AnswerEmitter, HelperRules) {
  EXPECT_EQ(bridge::utf8_complete_len("ab\xC3"), 2u);
  EXPECT_EQ(bridge::utf8_complete_len("\xE2\x82\xAC"), 3u);
  EXPECT_EQ(bridge::utf8_complete_len("\xF0\x9F\x98"), 0u);
  EXPECT_EQ(bridge::find_stop("xxENDyySTOP", {"", "STOP", "END"}), 2u);
  EXPECT_EQ(bridge::find_stop("abc", {""}), std::string::npos);
  EXPECT_EQ(bridge::partial_stop_len("text<|im", {"<|im_end|>"}), 4u);
  EXPECT_EQ(bridge::partial_stop_len("text<", {"<"}), 0u);
  std::string s = "a<think>b</think><|content_text|>c";
  bridge::strip_tags(s);
  EXPECT_EQ(s, "abc");
}

// A template whose parser accepts only answers wrapped in its own response tags: the chat session's
// feed() throws on the first token of any other output. The emitter ends such an answer as it stands
// instead of letting the exception end the whole generation.
TEST(AnswerEmitter, OutputTheChatParserRejectsEndsTheAnswerAsItStands) {
  VocabModel v;
  std::ifstream file(sw::test::llama_source_path("models/templates/CohereForAI-c4ai-command-r7b-12-2024-tool_use.jinja"));
  ASSERT_TRUE(file) << "template of the pinned llama.cpp source";
  std::stringstream tmpl;
  tmpl << file.rdbuf();
  auto tmpls = common_chat_templates_init(v.model, tmpl.str());
  common_chat_templates_inputs in = user_says_hi();
  in.enable_thinking = true;

  struct Case {
    const char* name;
    std::vector<llama_token> tokens;
    std::string answer;
    bool parse_failed;
  };
  std::vector<std::string> script = sw::fixtures::chat_script_tokens();
  script.pop_back();  // the end-of-sequence token ends any answer before the parser sees it
  const std::vector<Case> cases = {
      // The fixture model's scripted output, plain think tags, is not this template's format.
      {"scripted answer", v.toks(script), "", true},
      {"plain text", v.toks({"Hello", "\u2581there", "."}), "", true},
      // The template's own format parses: thinking split off, the answer shown.
      {"own format",
       common_tokenize(v.vocab, "<|START_THINKING|>Let me think.<|END_THINKING|><|START_RESPONSE|>Hello there<|END_RESPONSE|>",
                       false, false),
       "Hello there", false},
  };
  for (const auto& c : cases) {
    common_chat_session session(tmpls.get(), v.vocab, in);
    Collect out;
    bridge::AnswerEmitter e(v.vocab, &session, session.additional_stops(), Collect::cb, &out);
    size_t fed = 0;
    ASSERT_NO_THROW({
      while (fed < c.tokens.size() && e.emit(c.tokens[fed])) ++fed;
      e.final_flush();
    }) << c.name;
    EXPECT_EQ(e.parse_failed(), c.parse_failed) << c.name;
    // A rejected output stops the generation at the token that tripped the parser.
    EXPECT_EQ(fed < c.tokens.size(), c.parse_failed) << c.name;
    EXPECT_EQ(out.text(), c.answer) << c.name;
    EXPECT_FALSE(e.stop_hit() || e.stopped_by_callback()) << c.name;
  }
}
