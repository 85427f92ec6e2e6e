// Saved prompt states: when another conversation takes the context, the state of the one it held is
// copied to host memory with its tokens, so that going back to it restores the state instead of
// evaluating its whole prompt again. The copies hold the conversation: they are zero-filled whenever
// they are dropped.
#pragma once
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <vector>

#include "llama.h"

namespace bridge {

// The bytes the saved states may take when `available` bytes of memory are free: none below 2 GiB
// (the machine needs them more), else a quarter of it, at most 8 GiB.
size_t prompt_cache_budget(uint64_t available);
// The memory the system could give this process now (MemAvailable), 0 when it cannot be read.
uint64_t available_memory_bytes();

// One saved state of sequence 0: the tokens it holds and the main (and draft) context's bytes.
struct SavedPrompt {
  std::vector<llama_token> tokens;
  std::vector<uint8_t> main, draft;
  SavedPrompt() = default;
  SavedPrompt(SavedPrompt&&) = default;
  SavedPrompt& operator=(SavedPrompt&&) = default;
  ~SavedPrompt();
  size_t bytes() const { return main.size() + draft.size() + tokens.size() * sizeof(llama_token); }
};

// Length of the common prefix of two token lists.
size_t common_prefix(const std::vector<llama_token>& a, const std::vector<llama_token>& b);

class PromptCache {
 public:
  // Fewer tokens than this are not worth a copy.
  static constexpr size_t kMinTokens = 32;

  // Copies sequence 0 of `ctx` (and of `draft_ctx` when given) holding `tokens` into the cache, the
  // oldest entries dropped to stay within the budget. Nothing is saved when the budget is 0, when the
  // state alone exceeds it, or when an entry already holds these tokens or more. True when saved.
  bool save(llama_context* ctx, llama_context* draft_ctx, const std::vector<llama_token>& tokens);
  // Takes out the entry sharing the longest prefix with `tokens`, when that prefix is longer than
  // `better_than` tokens.
  std::optional<SavedPrompt> take_best(const std::vector<llama_token>& tokens, size_t better_than);
  // Drops (and zero-fills) every entry.
  void clear();

  size_t entries() const { return entries_.size(); }
  size_t bytes() const;
  // Tests fix the budget instead of reading free memory; nullopt reads it again.
  void set_budget_for_tests(std::optional<size_t> budget) { budget_override_ = budget; }

 private:
  size_t budget() const;
  std::list<SavedPrompt> entries_;  // newest first
  std::optional<size_t> budget_override_;
};

}  // namespace bridge
