/*
 * Answers a request from a script found in the last user message, and otherwise hands the job to
 * the real generator. Made-up pieces go one by one through the same token callback as model
 * output, so the guard, the cancel flag and the events behave alike. Without the test hooks, the
 * wrapper returns the fallback unchanged.
 */
#include "chat/scripted_generation.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

namespace sw {

std::optional<AnswerScript> read_answer_script(const std::string& message) {
  // At most seven digits always fit the unsigned fields. "500 tokens at 25 tokens/s" gives 500 and
  // 25; "full" gives rate 0.
  static const std::regex form(R"((\d{1,7}) tokens at (\d{1,6}|full) tokens/s)");
  std::smatch m;
  if (!std::regex_search(message, m, form)) return std::nullopt;
  AnswerScript s;
  s.tokens = static_cast<unsigned>(std::stoul(m[1].str()));
  s.rate = m[2].str() == "full" ? 0 : static_cast<unsigned>(std::stoul(m[2].str()));
  if (s.tokens == 0) return std::nullopt;
  return s;
}

std::string scripted_piece(unsigned k) {
  // A paragraph starts at the margin, as a model writes it (an indented line would continue the block).
  const auto ends_paragraph = [](unsigned i) { return i % 400 == 399 || i % 100 == 99 || i % 40 == 39; };
  const std::string w = (k > 0 && ends_paragraph(k - 1) ? "w" : " w") + std::to_string(k);
  // The rarest ending is tested first, because the cases overlap: 399 also satisfies the two tests
  // below, and 199 ends in a list although it would pass the test for 40 too.
  if (k % 400 == 399) return w + ".\n\n```js\nconst a" + std::to_string(k) + " = " + std::to_string(k) + ";\n```\n\n";
  if (k % 100 == 99) return w + ".\n\n- item w" + std::to_string(k) + "\n- item two\n\n";
  if (k % 40 == 39) return w + ".\n\n";
  return w;
}

#ifdef STILLWEND_TEST_HOOKS
namespace {

double epoch_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

Result<GenerationMetrics> generate_scripted(LocalGenerationJob& job, AnswerScript script, const std::string& log) {
  job.model.reset();  // the turn is held by the caller; the model itself is not needed
  auto ctx = make_token_context(job);
  const auto t0 = std::chrono::steady_clock::now();
  const double first = epoch_ms();
  double last = first;
  unsigned sent = 0;
  for (unsigned k = 0; k < script.tokens; ++k) {
    // Each deadline counts from the start, not from the previous piece, so delays don't add up: at
    // rate 25, piece 50 is due after 2 s.
    if (script.rate > 0)
      std::this_thread::sleep_until(t0 + std::chrono::nanoseconds(1'000'000'000ull * k / script.rate));
    const std::string piece = scripted_piece(k);
    // A blocked or cancelled piece ends the script and isn't counted as sent.
    if (!on_generated_token(piece.data(), piece.size(), false, &ctx)) break;
    last = epoch_ms();
    ++sent;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (std::ofstream out(log, std::ios::app); out) {
    // The default six digits would round an epoch time in milliseconds, which has thirteen.
    out.precision(15);
    out << "scripted tokens=" << sent << " rate=" << script.rate << " first_emit_ms=" << first
        << " last_emit_ms=" << last << "\n";
  }
  GenerationMetrics m;
  m.prompt_tokens = 1;
  m.generated_tokens = sent;
  m.ttft_ms = 1;
  m.decode_tps = secs > 0 ? sent / secs : 0;
  return m;
}

}  // namespace

LocalGenerator scripted_or(LocalGenerator fallback) {
  const char* log = std::getenv("STILLWEND_TEST_SCRIPTED_ANSWERS");
  if (!log || !*log) return fallback;
  return [fallback = std::move(fallback), log = std::string(log)](LocalGenerationJob& job) -> Result<GenerationMetrics> {
    std::optional<AnswerScript> script;
    // Only the newest user message counts; a script in an earlier turn is not replayed.
    for (auto it = job.messages.rbegin(); it != job.messages.rend(); ++it)
      if (it->first == "user") {
        script = read_answer_script(it->second);
        break;
      }
    if (!script) return fallback(job);
    return generate_scripted(job, *script, log);
  };
}
#else
LocalGenerator scripted_or(LocalGenerator fallback) { return fallback; }
#endif

}  // namespace sw
