// g++ 12 destroys a capturing lambda temporary that is an argument of a co_await expression twice
// (a double free, seen in the model download and the catalog refresh), and copies the result of a
// conditional operator inside a co_await expression from garbage (a crash of delete-everything
// through the command table). The project's rule: a job handed to run_blocking, run_blocking_caught
// or await_callback is a named local, and so is any conditional's value. This test keeps every
// source of the project to that rule.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_paths.h"

namespace {

// The first argument list of each `co_await name(` up to its closing parenthesis.
std::vector<std::string> temporaries_in_co_await(const std::string& text) {
  std::vector<std::string> hits;
  std::size_t pos = 0;
  while ((pos = text.find("co_await", pos)) != std::string::npos) {
    std::size_t open = text.find_first_of("(;", pos);
    pos += 8;
    if (open == std::string::npos || text[open] == ';') continue;
    int depth = 0;
    std::size_t i = open;
    for (; i < text.size(); ++i) {
      if (text[i] == '(') ++depth;
      if (text[i] == ')' && --depth == 0) break;
    }
    const std::string args = text.substr(open + 1, i - open - 1);
    // A lambda introducer: '[' at the start of an argument, followed later by '{'.
    static const std::regex lambda(R"((^|[,(]\s*)\[[^\]]*\]\s*(\([^)]*\))?\s*(mutable\s*)?(->[^{]*)?\{)");
    // A conditional operator outside string and character literals.
    std::string code;
    for (std::size_t k = 0; k < args.size(); ++k) {
      if (args[k] == '"' || args[k] == '\'') {
        const char q = args[k];
        for (++k; k < args.size() && args[k] != q; ++k)
          if (args[k] == '\\') ++k;
        continue;
      }
      code += args[k];
    }
    if (std::regex_search(args, lambda) || code.find('?') != std::string::npos)
      hits.push_back(text.substr(pos - 8, std::min<std::size_t>(80, i - pos + 9)));
  }
  return hits;
}

}  // namespace

TEST(CoroutineRules, NoLambdaOrConditionalTemporaryInsideCoAwait) {
  const std::filesystem::path root = sw::test::source_path();
  ASSERT_TRUE(std::filesystem::is_directory(root / "src")) << root << " holds no src folder to scan";
  std::vector<std::string> offenders;
  for (const char* sub : {"src", "bridge"}) {
    const auto dir = root / sub;
    if (!std::filesystem::exists(dir)) continue;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      const auto ext = e.path().extension();
      if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      for (const auto& hit : temporaries_in_co_await(ss.str()))
        offenders.push_back(std::filesystem::relative(e.path(), root).string() + ": " + hit);
    }
  }
  for (const auto& o : offenders) ADD_FAILURE() << o;
}

TEST(CoroutineRules, DetectorSeesTheFaultyForm) {
  EXPECT_EQ(temporaries_in_co_await("auto r = co_await run_blocking_caught([state] { return f(state); }, \"x\");").size(), 1u);
  EXPECT_EQ(temporaries_in_co_await("auto r = co_await run_blocking([a, b]() mutable {\n return 1; });").size(), 1u);
  EXPECT_TRUE(temporaries_in_co_await("auto job = [s] { return 1; };\nauto r = co_await run_blocking(std::move(job));").empty());
  EXPECT_TRUE(temporaries_in_co_await("co_await sleep_for(d[0]);").empty());
  EXPECT_EQ(temporaries_in_co_await("co_return co_await run(app, s ? *s : nullptr, Options{});").size(), 1u);
  EXPECT_TRUE(temporaries_in_co_await("co_await f(\"why?\", '?', x);").empty());
}
