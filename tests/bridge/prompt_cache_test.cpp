// The prompt cache: its budget, its entries on a real context, and switching between conversations
// through the real bridge.
#include <gtest/gtest.h>

#include "bridge_internal.h"
#include "bridge_test_util.h"
#include "prompt_cache.h"

using namespace bt;

namespace {

constexpr uint64_t kGiB = 1ull << 30;
constexpr size_t kRoomy = 256u << 20;

std::string long_text(const char* word, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += std::string(word) + " " + std::to_string(i) + " ";
  return s;
}

}  // namespace

TEST(PromptCache, BudgetFollowsFreeMemory) {
  struct Case {
    uint64_t available;
    size_t budget;
  } cases[] = {
      {0, 0},
      {kGiB, 0},
      {2 * kGiB - 1, 0},  // short of memory: nothing is kept
      {2 * kGiB, kGiB / 2},
      {16 * kGiB, 4 * kGiB},
      {64 * kGiB, 8 * kGiB},  // at most 8 GiB
  };
  for (const auto& c : cases) EXPECT_EQ(bridge::prompt_cache_budget(c.available), c.budget) << c.available;
  EXPECT_GT(bridge::available_memory_bytes(), 0u);
}

// Entries on a real context: saved under the budget, the oldest dropped first, a longer entry
// superseding the ones it extends, the best prefix taken out on restore.
TEST(PromptCache, EntriesKeepTheBudgetAndTheLongestPrefixWins) {
  Handle h({.model = fixture(Fixture::Random), .n_threads = 1});
  ASSERT_NE(h.h, nullptr) << h.err;
  const GenRun r = generate(h.h, {{"user", long_text("sea", 30)}}, {.max_tokens = 2});
  ASSERT_EQ(r.rc, 0) << r.err;
  const std::vector<llama_token> live = h.h->cached_tokens;
  ASSERT_GE(live.size(), bridge::PromptCache::kMinTokens);
  bridge::PromptCache cache;
  auto keyed = [&](llama_token first) {
    std::vector<llama_token> t = live;
    t[1] = first;
    return t;
  };
  const std::vector<llama_token> a = keyed(101), b = keyed(102), c = keyed(103);

  cache.set_budget_for_tests(0);
  EXPECT_FALSE(cache.save(h.h->ctx, nullptr, a));  // no budget: nothing is kept
  cache.set_budget_for_tests(kRoomy);
  EXPECT_FALSE(cache.save(h.h->ctx, nullptr, std::vector<llama_token>(live.begin(), live.begin() + 8)));  // too short
  ASSERT_TRUE(cache.save(h.h->ctx, nullptr, a));
  EXPECT_FALSE(cache.save(h.h->ctx, nullptr, a));  // already held
  const size_t one = cache.bytes();
  ASSERT_GT(one, live.size() * sizeof(llama_token));

  // Room for two entries: a third drops the oldest.
  cache.set_budget_for_tests(2 * one + one / 2);
  ASSERT_TRUE(cache.save(h.h->ctx, nullptr, b));
  ASSERT_TRUE(cache.save(h.h->ctx, nullptr, c));
  EXPECT_EQ(cache.entries(), 2u);
  EXPECT_FALSE(cache.take_best(a, 1).has_value());
  // The longest shared prefix wins, and only when it beats the one asked to beat.
  std::vector<llama_token> c_longer = c;
  c_longer.push_back(7);
  EXPECT_FALSE(cache.take_best(c_longer, c.size()).has_value());
  auto best = cache.take_best(c_longer, 2);
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(best->tokens, c);
  EXPECT_EQ(cache.entries(), 1u);  // taken out: the live context holds it now

  // A longer prompt of the same conversation supersedes the entry it extends.
  std::vector<llama_token> b_longer = b;
  b_longer.push_back(9);
  ASSERT_TRUE(cache.save(h.h->ctx, nullptr, b_longer));
  EXPECT_EQ(cache.entries(), 1u);
  cache.clear();
  EXPECT_EQ(cache.entries(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
}

// Two conversations taking turns on one handle: going back to the first restores its state, so only
// the new turn is evaluated, and the answer is the one a cold context gives; without a budget the
// first conversation is evaluated again in full.
TEST(PromptCache, SwitchingConversationsRestoresTheirState) {
  const std::string model = fixture(Fixture::Random);
  Handle cold({.model = model, .n_threads = 1});
  Handle plain({.model = model, .n_threads = 1});
  Handle spec({.model = model, .draft = model, .n_draft = 3, .n_threads = 1});
  Handle none({.model = model, .n_threads = 1});
  ASSERT_TRUE(cold.h && plain.h && spec.h && none.h);
  plain.h->prompt_cache.set_budget_for_tests(kRoomy);
  spec.h->prompt_cache.set_budget_for_tests(kRoomy);
  none.h->prompt_cache.set_budget_for_tests(0);

  const std::vector<Msg> a1 = {{"user", long_text("harbour", 40)}};
  const std::vector<Msg> b1 = {{"user", long_text("mountain", 40)}};
  const GenRun a1_cold = generate(cold.h, a1, {.max_tokens = 6});
  ASSERT_EQ(a1_cold.rc, 0) << a1_cold.err;
  const std::vector<Msg> a2 = {a1[0], {"assistant", a1_cold.answer}, {"user", "And the ships?"}};
  const GenRun a2_cold = generate(cold.h, a2, {.max_tokens = 6});
  ASSERT_EQ(a2_cold.rc, 0) << a2_cold.err;
  ASSERT_FALSE(a2_cold.answer.empty());

  struct Case {
    const char* name;
    llama_bridge* h;
    bool restores;
  } cases[] = {{"plain", plain.h, true}, {"speculative", spec.h, true}, {"no budget", none.h, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GenRun first = generate(c.h, a1, {.max_tokens = 6});
    ASSERT_EQ(first.rc, 0) << first.err;
    EXPECT_EQ(first.answer, a1_cold.answer);
    const GenRun other = generate(c.h, b1, {.max_tokens = 6});
    ASSERT_EQ(other.rc, 0) << other.err;
    EXPECT_EQ(c.h->prompt_cache.entries(), c.restores ? 1u : 0u);  // the first conversation, set aside
    const GenRun back = generate(c.h, a2, {.max_tokens = 6});
    ASSERT_EQ(back.rc, 0) << back.err;
    EXPECT_EQ(back.answer, a2_cold.answer);
    if (c.restores) EXPECT_GE(back.stats.cached_tokens, first.stats.prompt_tokens);
    else EXPECT_LT(back.stats.cached_tokens, 16);  // the template's opening only
    // The second conversation was set aside in turn.
    EXPECT_EQ(c.h->prompt_cache.entries(), c.restores ? 1u : 0u);
    c.h->prompt_cache.clear();
  }
}

// An image prompt takes the whole context: the text conversation it held is set aside and comes back.
TEST(PromptCache, AnImagePromptSetsTheConversationAside) {
  Handle h({.model = fixture(Fixture::Chat), .mmproj = fixture(Fixture::Mmproj)});
  ASSERT_NE(h.h, nullptr) << h.err;
  h.h->prompt_cache.set_budget_for_tests(kRoomy);
  const std::vector<Msg> chat = {{"system", "You are terse."}, {"user", long_text("river", 20)}};
  const GenRun first = generate(h.h, chat);
  ASSERT_EQ(first.rc, 0) << first.err;
  const GenRun image = generate(h.h, {{"user", "What is this?"}}, {.images = {make_bmp(16, 16)}});
  ASSERT_EQ(image.rc, 0) << image.err;
  EXPECT_TRUE(h.h->cached_tokens.empty());
  EXPECT_EQ(h.h->prompt_cache.entries(), 1u);
  const GenRun again = generate(h.h, chat);
  ASSERT_EQ(again.rc, 0) << again.err;
  EXPECT_EQ(again.answer, first.answer);
  EXPECT_EQ(again.stats.cached_tokens, again.stats.prompt_tokens - 1);
}
