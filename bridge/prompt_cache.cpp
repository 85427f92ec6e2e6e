/*
 * Holds copied states of sequence 0 in a list, newest first, within a budget taken from free
 * memory. save adds at the front after removing the entries it extends and the oldest ones;
 * take_best moves an entry out, so it must be saved again to stay cached. Wiping hangs on
 * SavedPrompt's destructor, which covers eviction, clear and a failed save alike.
 */
#include "prompt_cache.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "answer_emitter.h"

namespace bridge {

namespace {

void wipe_bytes(std::vector<uint8_t>& v) {
  if (!v.empty()) std::memset(v.data(), 0, v.size());
  // Tells the compiler that the memory is read, so the memset is not removed as a dead store
  // before the buffer is freed.
  asm volatile("" : : "r"(v.data()) : "memory");
  v.clear();
  v.shrink_to_fit();
}

}  // namespace

SavedPrompt::~SavedPrompt() {
  wipe_bytes(main);
  wipe_bytes(draft);
  wipe_tokens(tokens);
}

size_t prompt_cache_budget(uint64_t available) {
  constexpr uint64_t kGiB = 1ull << 30;
  if (available < 2 * kGiB) return 0;
  // 16 GiB available gives 4 GiB; from 32 GiB on the result stays at 8 GiB.
  return static_cast<size_t>(std::min<uint64_t>(available / 4, 8 * kGiB));
}

uint64_t available_memory_bytes() {
  std::FILE* f = std::fopen("/proc/meminfo", "r");
  if (!f) return 0;
  char line[256];
  uint64_t kib = 0;
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f))
    found = std::sscanf(line, "MemAvailable: %lu kB", &kib) == 1;
  std::fclose(f);
  return found ? kib * 1024 : 0;
}

size_t common_prefix(const std::vector<llama_token>& a, const std::vector<llama_token>& b) {
  const size_t n = std::min(a.size(), b.size());
  size_t k = 0;
  while (k < n && a[k] == b[k]) ++k;
  return k;
}

size_t PromptCache::bytes() const {
  size_t sum = 0;
  for (const auto& e : entries_) sum += e.bytes();
  return sum;
}

size_t PromptCache::budget() const {
  if (budget_override_) return *budget_override_;
  // What the entries hold is in use already; it counts as free for the budget.
  return prompt_cache_budget(available_memory_bytes() + bytes());
}

bool PromptCache::save(llama_context* ctx, llama_context* draft_ctx, const std::vector<llama_token>& tokens) {
  if (tokens.size() < kMinTokens) return false;
  for (const auto& e : entries_)
    if (common_prefix(e.tokens, tokens) == tokens.size()) return false;  // already held, or more
  const size_t limit = budget();
  const size_t main_size = llama_state_seq_get_size(ctx, 0);
  const size_t draft_size = draft_ctx ? llama_state_seq_get_size(draft_ctx, 0) : 0;
  const size_t need = main_size + draft_size + tokens.size() * sizeof(llama_token);
  if (main_size == 0 || need > limit) return false;
  // Entries this one extends are superseded by it.
  entries_.remove_if([&](const SavedPrompt& e) { return common_prefix(e.tokens, tokens) == e.tokens.size(); });
  size_t held = bytes();
  // This ends with enough room because `need` alone is within the limit. With limit 100, held 90
  // and need 30, dropping an entry of 25 leaves 65 + 30 = 95.
  while (!entries_.empty() && held + need > limit) {
    held -= entries_.back().bytes();
    entries_.pop_back();
  }
  SavedPrompt p;
  p.main.resize(main_size);
  // A short copy is unusable, so the new state is discarded; entries removed above stay removed.
  if (llama_state_seq_get_data(ctx, p.main.data(), main_size, 0) != main_size) return false;
  if (draft_ctx) {
    p.draft.resize(draft_size);
    if (draft_size == 0 || llama_state_seq_get_data(draft_ctx, p.draft.data(), draft_size, 0) != draft_size) return false;
  }
  p.tokens = tokens;
  entries_.push_front(std::move(p));
  return true;
}

std::optional<SavedPrompt> PromptCache::take_best(const std::vector<llama_token>& tokens, size_t better_than) {
  auto best = entries_.end();
  size_t best_len = better_than;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const size_t k = common_prefix(it->tokens, tokens);
    // Strictly longer, so on a tie the newer entry wins.
    if (k > best_len) {
      best_len = k;
      best = it;
    }
  }
  if (best == entries_.end()) return std::nullopt;
  std::optional<SavedPrompt> out(std::move(*best));
  entries_.erase(best);
  return out;
}

void PromptCache::clear() { entries_.clear(); }

}  // namespace bridge
