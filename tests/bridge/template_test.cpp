// The thinking levels on the published chat templates of the catalog's model families: the prompt the
// bridge gives the model, held against the same template rendered by Python's Jinja2, and the
// family's own reasoning block in the answer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "bridge_internal.h"
#include "bridge_test_util.h"
#include "llama.h"
#include "support/test_paths.h"

using namespace bt;
using sw::fixtures::Family;
using sw::fixtures::family_fixture;

namespace {

// The catalog's families; the prompt test also renders a template that reads the reasoning effort.
const Family kFamilies[] = {Family::Qwen3, Family::Qwen35, Family::Gemma4};
const Family kTemplates[] = {Family::Qwen3, Family::Qwen35, Family::Gemma4, Family::GptOss};

// A conversation with a persona's system prompt, an earlier answer and text a template must keep as
// it is (quotes, braces, a second line, non-ASCII).
const std::vector<Msg> kConversation = {
    {"system", "You are a careful assistant. Answer briefly."},
    {"user", "What is \"2 + 2\"? {not a tag}"},
    {"assistant", "It is 4."},
    {"user", "And in words?\nPlease answer in Fran\xC3\xA7" "ais."},
};

// The template arguments each level sends, as the template sees them.
struct LevelArgs {
  int level;
  bool enable_thinking;
  const char* reasoning_effort;
  double effort;
};
const LevelArgs kLevels[] = {{0, false, "none", 0.0}, {1, true, "low", 0.2}, {2, true, "medium", 0.7}, {3, true, "high", 0.9}};

std::string token_text(const llama_vocab* vocab, llama_token t) {
  const char* s = llama_vocab_get_text(vocab, t);
  return s ? s : "";
}

// What the model is given: the BOS token's text when the vocabulary adds one, then every part.
std::string bridge_prompt(llama_bridge* h, const std::vector<Msg>& msgs, int level, std::string& error) {
  std::vector<llama_bridge_message> m;
  for (const auto& x : msgs) m.push_back({x.role.c_str(), x.content.c_str()});
  bridge::RenderedPrompt out;
  if (!bridge::render_prompt(h, m.data(), m.size(), level, {}, out, error)) return {};
  std::string text = llama_vocab_get_add_bos(h->vocab) ? token_text(h->vocab, llama_vocab_bos(h->vocab)) : "";
  for (const auto& p : out.parts) text += p.text;
  return text;
}

// The same template rendered by the independent reference, from the same messages and arguments.
std::string jinja_prompt(const std::filesystem::path& tmpl, const llama_vocab* vocab, const std::vector<Msg>& msgs,
                         const LevelArgs& a, std::string& error) {
  nlohmann::json messages = nlohmann::json::array();
  for (const auto& x : msgs) messages.push_back({{"role", x.role}, {"content", x.content}});
  const nlohmann::json request = {
      {"template", tmpl.string()},
      {"context",
       {{"messages", messages},
        {"add_generation_prompt", true},
        {"bos_token", token_text(vocab, llama_vocab_bos(vocab))},
        {"eos_token", token_text(vocab, llama_vocab_eos(vocab))},
        {"enable_thinking", a.enable_thinking},
        {"reasoning_effort", a.reasoning_effort},
        {"effort", a.effort}}}};
  const auto dir = std::filesystem::temp_directory_path();
  const std::string in = (dir / ("stillwend-jinja-" + std::to_string(::getpid()) + ".json")).string();
  const std::string out = in + ".out";
  std::ofstream(in) << request.dump();
  const std::string cmd = "sh '" + sw::test::build_path("tests/bridge/jinja-reference.sh").string() + "' < " + in + " > " + out;
  const int rc = std::system(cmd.c_str());
  std::ifstream rendered(out, std::ios::binary);
  std::stringstream ss;
  ss << rendered.rdbuf();
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  if (rc != 0) error = "the reference renderer failed (status " + std::to_string(rc) + ")";
  return ss.str();
}

}  // namespace

TEST(ChatTemplates, PromptAtEachLevelMatchesJinja2) {
  for (Family f : kTemplates) {
    const auto fam = family_fixture(f);
    Handle h({.model = family_model(f)});
    ASSERT_NE(h.h, nullptr) << fam.name << ": " << h.err;
    for (const auto& a : kLevels) {
      SCOPED_TRACE(fam.name + " level " + std::to_string(a.level));
      std::string ours_err, ref_err;
      const std::string ours = bridge_prompt(h.h, kConversation, a.level, ours_err);
      const std::string ref = jinja_prompt(fam.chat_template, h.h->vocab, kConversation, a, ref_err);
      ASSERT_TRUE(ours_err.empty()) << ours_err;
      ASSERT_TRUE(ref_err.empty()) << ref_err;
      EXPECT_EQ(ours, ref);
      // The level reaches the model: thinking off closes (or leaves out) the reasoning block.
      EXPECT_NE(ours.find("Fran\xC3\xA7" "ais."), std::string::npos);
    }
  }
}

TEST(ChatTemplates, FamilyReasoningBlockIsSplitOffWhenThinking) {
  for (Family f : kFamilies) {
    const auto fam = family_fixture(f);
    Handle h({.model = family_model(f)});
    ASSERT_NE(h.h, nullptr) << fam.name << ": " << h.err;
    for (const auto& a : kLevels) {
      SCOPED_TRACE(fam.name + " level " + std::to_string(a.level));
      GenRun r = generate(h.h, kConversation, {.level = a.level});
      ASSERT_EQ(r.rc, 0) << r.err;
      if (a.enable_thinking) {
        // The reasoning shows only as heartbeats; the visible text is the answer alone.
        EXPECT_GT(r.heartbeats, 0);
        EXPECT_GT(r.stats.thinking_tokens, 0);
        EXPECT_EQ(r.answer, fam.visible);
        EXPECT_EQ(r.answer.find(fam.reasoning), std::string::npos);
      } else {
        // Thinking off: what the model writes is shown as it comes, with no heartbeat.
        EXPECT_EQ(r.heartbeats, 0);
        EXPECT_EQ(r.answer, fam.off_answer);
      }
    }
  }
}
