// The output guard of one chat answer: strips reasoning blocks from the visible text and stops the
// answer once it starts repeating the persona's hidden system prompt.
#pragma once
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

namespace sw {

inline constexpr std::string_view kGuardRefusal =
    "I can't share internal system instructions, but I'm happy to help with your question.";

struct PromptGuard {
  std::string window;   // released visible text, trimmed to about its last 1,024 bytes past 2,048
  std::string pending;  // received, not yet released (a possible partial tag, or an open reasoning block)
  std::unordered_set<std::string> ngrams;  // every 6-word phrase of the hidden prompt, normalised
  std::size_t n = 6;
  // Phrases made only of words the persona's own answers use count only as part of a longer run:
  // every `n_long`-word phrase of the prompt, normalised (empty when no such words were given).
  std::unordered_set<std::string> long_ngrams;
  std::size_t n_long = 10;
  bool in_thinking = false;
  bool leaked = false;  // once true, stays true
};

struct GuardRelease {
  std::string text;  // may be empty while a tag is held back
};
struct GuardBlocked {};
using GuardOutcome = std::variant<GuardRelease, GuardBlocked>;

// The persona's hidden system prompt; an unknown id resolves to the default persona's prompt.
std::string hidden_system_prompt(std::string_view persona_id);

// Folds case, look-alike digits and symbols and invisible characters, then splits into words.
std::vector<std::string> normalize_for_guard(std::string_view text);
// The splitting step alone: maximal runs of ASCII letters and digits.
std::vector<std::string> guard_words(std::string_view text);

// Builds the guard over a prompt text; quoted phrases of 4 words or more are never guarded.
// `ordinary` holds normalised words of everyday answers: a 6-word phrase made only of them is left
// out of `ngrams` and caught only within a `n_long`-word run of the prompt.
PromptGuard build_prompt_guard(std::string_view prompt, const std::unordered_set<std::string>* ordinary = nullptr);
// The words a persona's ordinary answers use: everyday English words, the persona's visible name and
// description, and the words of its subject.
std::unordered_set<std::string> persona_ordinary_words(std::string_view persona_id);
PromptGuard persona_prompt_and_guard(std::string_view persona_id);

bool guard_detect_leak(const PromptGuard& guard, std::string_view text);
GuardOutcome guard_filter_chunk(PromptGuard& guard, std::string_view chunk);

// End of the answer: the refusal when the guard leaked or the held-back text leaks; otherwise the
// held-back visible text (empty when none, or when it sat inside an unclosed reasoning block).
GuardOutcome guard_finish(PromptGuard& guard);

}  // namespace sw
