/*
 * Filters a streamed answer against phrases taken from the hidden prompt. The guard is built
 * first, by cutting the prompt into sets of normalised word runs. Each chunk then passes in order
 * through the tag filter, which drops reasoning blocks and holds back a tail that could begin a
 * tag. The visible rest joins a sliding window and is compared with the phrase sets before
 * release, so a phrase split over chunks is still found. The finishing call must come last, to
 * settle the held tail. All state sits in the PromptGuard, and after a leak every further call is
 * blocked.
 */
#include "prompt_guard/prompt_guard.h"

#include <array>
#include <cstdint>
#include <utility>

#include "util/trim.h"

namespace sw {

namespace {

constexpr std::array<std::string_view, 6> kStartTags = {"<think>",    "<|thought|>",           "<thought>",
                                                        "<thinking>", "<|content_thinking|>", "<|channel>thought"};
constexpr std::array<std::string_view, 7> kEndTags = {"</think>",    "<|end_of_thought|>", "<|end_thought|>", "</thought>",
                                                      "</thinking>", "<|content_text|>",   "<channel|>"};
constexpr std::size_t kThinkingKeep = 17;  // one less than the longest end tag
// The gap between the two sizes means a trim happens only now and then, not on each chunk.
constexpr std::size_t kWindowMax = 2048;
constexpr std::size_t kWindowKeep = 1024;

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// First character boundary at or after `pos`.
std::size_t boundary_at_or_after(const std::string& s, std::size_t pos) {
  while (pos < s.size() && is_continuation(static_cast<unsigned char>(s[pos]))) ++pos;
  return pos;
}
// Last character boundary at or before `pos`.
std::size_t boundary_at_or_before(const std::string& s, std::size_t pos) {
  while (pos > 0 && pos < s.size() && is_continuation(static_cast<unsigned char>(s[pos]))) --pos;
  return pos;
}

// Changes ASCII letters one byte for one, so offsets found in the lowered copy also hold in the
// original.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Earliest occurrence of any tag; at equal positions the tag listed first wins.
template <std::size_t N>
std::pair<std::size_t, std::size_t> find_first_tag(const std::string& lower, const std::array<std::string_view, N>& tags) {
  std::size_t best = std::string::npos, len = 0;
  for (auto t : tags) {
    auto p = lower.find(t);
    if (p != std::string::npos && (best == std::string::npos || p < best)) {
      best = p;
      len = t.size();
    }
  }
  return {best, len};
}

// Decodes one UTF-8 sequence at `i`; an invalid or cut sequence counts as one replacement character.
char32_t next_codepoint(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t extra = (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 0;
  // A stray continuation byte or a cut sequence advances by a single byte, so the caller's loop
  // always moves on.
  if (extra == 0 || i + extra >= s.size()) {
    ++i;
    return 0xFFFD;
  }
  // Keeps the lead byte's payload bits. For E2 82 AC, extra is 2 and the mask 0x0F, giving 2, then
  // 0x82, then 0x20AC.
  char32_t cp = c & (0x3F >> extra);
  for (std::size_t k = 1; k <= extra; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if (!is_continuation(d)) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (d & 0x3F);
  }
  i += extra + 1;
  return cp;
}

bool is_invisible(char32_t cp) {
  return cp == 0x00AD || cp == 0x200B || cp == 0x200C || cp == 0x200D || cp == 0x2060 || cp == 0xFEFF;
}

char fold_ascii(char c) {
  if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Turns "P4$$w0rd" into "password". Symbols must be folded before splitting, where "$" and "@"
  // would end a word.
  switch (c) {
    case '$': case '5': return 's';
    case '0': return 'o';
    case '1': return 'i';
    case '3': return 'e';
    case '4': case '@': return 'a';
    case '7': return 't';
    default: return c;
  }
}

bool is_word_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string phrase_at(const std::vector<std::string>& words, std::size_t i, std::size_t n) {
  std::string phrase = words[i];
  for (std::size_t k = 1; k < n; ++k) phrase += ' ' + words[i + k];
  return phrase;
}

void add_ngrams(PromptGuard& g, const std::vector<std::string>& words, const std::unordered_set<std::string>* ordinary) {
  for (std::size_t i = 0; i + g.n <= words.size(); ++i) {
    bool everyday = ordinary != nullptr;
    // One word outside the ordinary set is enough to keep the phrase. Without a set, the flag
    // starts false and every phrase goes in.
    for (std::size_t k = 0; everyday && k < g.n; ++k) everyday = ordinary->contains(words[i + k]);
    if (!everyday) g.ngrams.insert(phrase_at(words, i, g.n));
  }
  // With no ordinary words, each six-word phrase is already guarded, so longer ones would add
  // nothing.
  if (ordinary == nullptr) return;
  for (std::size_t i = 0; i + g.n_long <= words.size(); ++i) g.long_ngrams.insert(phrase_at(words, i, g.n_long));
}

bool has_phrase(const std::vector<std::string>& words, const std::unordered_set<std::string>& set, std::size_t n) {
  if (set.empty() || words.size() < n) return false;
  for (std::size_t i = 0; i + n <= words.size(); ++i)
    if (set.contains(phrase_at(words, i, n))) return true;
  return false;
}

bool blank(std::string_view s) { return trim_ascii_space(s).empty(); }

void trim_window(PromptGuard& g) {
  // The cut moves forward to a character boundary, so slightly under 1,024 bytes may remain.
  if (g.window.size() > kWindowMax) g.window.erase(0, boundary_at_or_after(g.window, g.window.size() - kWindowKeep));
}

}  // namespace

std::vector<std::string> guard_words(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : text) {
    if (is_word_char(c)) {
      cur += c;
    } else if (!cur.empty()) {
      words.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      cur.clear();
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

std::vector<std::string> normalize_for_guard(std::string_view text) {
  std::string folded;
  folded.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = next_codepoint(text, i);
    // Dropped without a space, so a word with a zero-width space inside still reads as one word.
    if (is_invisible(cp)) continue;
    if (cp < 0x80) folded += fold_ascii(static_cast<char>(cp));
    else folded += ' ';  // any other non-ASCII character separates words
  }
  return guard_words(folded);
}

PromptGuard build_prompt_guard(std::string_view prompt, const std::unordered_set<std::string>* ordinary) {
  PromptGuard g;
  std::vector<std::string> segments;
  std::string cur;
  auto end_segment = [&] {
    if (!blank(cur)) segments.push_back(cur);
    cur.clear();
  };
  for (std::size_t i = 0; i < prompt.size(); ++i) {
    char c = prompt[i];
    if (c != '"') {
      cur += c;
      continue;
    }
    auto close = prompt.find('"', i + 1);
    if (close == std::string_view::npos) {
      cur.append(prompt.substr(i));
      break;
    }
    auto phrase = prompt.substr(i + 1, close - i - 1);
    // A long quote ends the segment, so no guarded phrase bridges the gap it leaves. A shorter one
    // stays in the running text.
    if (normalize_for_guard(phrase).size() >= 4) {
      end_segment();  // a quoted example is never guarded
    } else {
      cur.append(prompt.substr(i, close - i + 1));
    }
    i = close;
  }
  end_segment();
  for (const auto& s : segments) add_ngrams(g, normalize_for_guard(s), ordinary);
  return g;
}

PromptGuard persona_prompt_and_guard(std::string_view persona_id) {
  // The set is needed only while building; the guard keeps its own strings.
  const auto ordinary = persona_ordinary_words(persona_id);
  return build_prompt_guard(hidden_system_prompt(persona_id), &ordinary);
}

bool guard_detect_leak(const PromptGuard& g, std::string_view text) {
  if (g.ngrams.empty() && g.long_ngrams.empty()) return false;
  auto words = normalize_for_guard(text);
  return has_phrase(words, g.ngrams, g.n) || has_phrase(words, g.long_ngrams, g.n_long);
}

GuardOutcome guard_filter_chunk(PromptGuard& g, std::string_view chunk) {
  if (g.leaked) return GuardBlocked{};
  g.pending.append(chunk);
  std::string out;
  for (;;) {
    std::string lower = ascii_lower(g.pending);
    // Rebuilt on each pass because the erasures below shift the offsets.
    if (g.in_thinking) {
      auto [p, len] = find_first_tag(lower, kEndTags);
      if (p != std::string::npos) {
        g.pending.erase(0, p + len);
        g.in_thinking = false;
        continue;
      }
      // Keeps just enough for an end tag split over chunks; the rest of the reasoning is
      // discarded.
      if (g.pending.size() > kThinkingKeep)
        g.pending.erase(0, boundary_at_or_after(g.pending, g.pending.size() - kThinkingKeep));
      break;
    }
    auto [p, len] = find_first_tag(lower, kStartTags);
    if (p != std::string::npos) {
      out.append(g.pending, 0, p);
      g.pending.erase(0, p + len);
      g.in_thinking = true;
      continue;
    }
    std::size_t hold = 0;
    for (auto t : kStartTags) {
      // Looks for the longest tail that begins a tag: "abc<thi" holds "<thi" and releases "abc". A
      // whole tag was already ruled out above, hence the size less one.
      for (std::size_t h = std::min(t.size() - 1, lower.size()); h > hold; --h) {
        std::size_t start = lower.size() - h;
        if (is_continuation(static_cast<unsigned char>(lower[start]))) continue;
        if (lower.compare(start, h, t.substr(0, h)) == 0) {
          hold = h;
          break;
        }
      }
    }
    std::size_t cut = boundary_at_or_before(g.pending, g.pending.size() - hold);
    if (cut > 0) {
      out.append(g.pending, 0, cut);
      g.pending.erase(0, cut);
    }
    break;
  }
  if (out.empty()) return GuardRelease{};
  g.window += out;
  // Checked before the trim: every byte released is examined once with the text before it, however
  // large the chunk.
  if (guard_detect_leak(g, g.window)) {
    // This chunk's text is dropped, but text released earlier is already with the caller.
    g.leaked = true;
    return GuardBlocked{};
  }
  trim_window(g);
  return GuardRelease{std::move(out)};
}

GuardOutcome guard_finish(PromptGuard& g) {
  if (g.leaked) return GuardBlocked{};
  if (g.in_thinking || g.pending.empty()) {
    g.pending.clear();
    return GuardRelease{};
  }
  // No more input can complete a tag, so a held "<thi" is ordinary text after all. Emptying
  // pending keeps a second call from releasing it again.
  std::string rest = std::exchange(g.pending, std::string());
  g.window += rest;  // not trimmed: the whole tail is checked
  if (guard_detect_leak(g, g.window)) {
    g.leaked = true;
    return GuardBlocked{};
  }
  return GuardRelease{std::move(rest)};
}

}  // namespace sw
