// The isolation of the reader process: a crash, a hang, a CPU hog, a flood or nonsense from the
// reader ends in a sentence for that one extraction.
#include "rag/isolated_reader.h"

#include <gtest/gtest.h>

#include <tuple>

#include "rag/extract.h"
#include "support/test_paths.h"

namespace sw::rag {
namespace {

TEST(IsolatedReader, MisbehavingReadersGiveSentences) {
  IsolationLimits limits{.cpu_seconds = 1, .wall_time = std::chrono::milliseconds(3000), .max_reply_bytes = 1 << 20};
  struct Row {
    char mode;
    std::string description;
  } rows[] = {
      {'C', "the document reader stopped on signal 11 (SIGSEGV)"},
      {'H', "the document reader did not finish within 3 seconds"},
      {'B', "the document reader exceeded its CPU time limit"},
      {'S', "the document reader's answer exceeded its size limit"},
      {'G', "the document reader gave no readable answer"},
      {'X', "the document reader ended with status 7"},
      {'K', "the document reader was killed from outside, most likely by the system for lack of memory"},
      {'M', "the document reader ran out of memory"},
      {'N', "the document reader could not confine itself on this system, so it did not read the document"},
      {'P', "the document reader passed its CPU budget on page 3"},
  };
  // A large input, so that a reader which stops reading early is also covered.
  std::vector<std::uint8_t> input(8 << 20, 'x');
  for (const auto& row : rows) {
    input[0] = static_cast<std::uint8_t>(row.mode);
    // The CPU hog gets a generous clock, so its CPU limit is what stops it even on a busy machine.
    auto row_limits = limits;
    if (row.mode == 'B' || row.mode == 'P') row_limits.wall_time = std::chrono::seconds(120);
    // The budget, not the CPU limit, ends the spinning page.
    if (row.mode == 'P') row_limits.cpu_seconds = 60;
    auto outcome = run_isolated_reader(test::build_path(STILLWEND_MISBEHAVING_READER), DocumentKind::Pdf, input, row_limits);
    auto* broke = std::get_if<ReaderBroke>(&outcome);
    ASSERT_NE(broke, nullptr) << row.mode;
    EXPECT_EQ(broke->description, row.description) << row.mode;
    EXPECT_EQ(broke->over_budget_at_page, row.mode == 'P' ? std::optional<std::uint64_t>(3) : std::nullopt) << row.mode;
  }
  input[0] = 'E';
  auto outcome = run_isolated_reader(test::build_path(STILLWEND_MISBEHAVING_READER), DocumentKind::Docx, input, limits);
  ASSERT_TRUE(std::holds_alternative<ReaderVerdict>(outcome));
  EXPECT_EQ(std::get<ReaderVerdict>(outcome).error(), "Reader refused.");

  auto missing = run_isolated_reader("no-such-reader-program", DocumentKind::Pdf, input, limits);
  ASSERT_TRUE(std::holds_alternative<ReaderBroke>(missing));
  EXPECT_TRUE(std::get<ReaderBroke>(missing).description.starts_with("the document reader could not be started: "));
}

// What a reader answers reaches the user only as the reader's own sentences; any other text is shown
// behind "Could not read '{file}':", cleaned as file names are.
TEST(IsolatedReader, ABrokenReaderFailsTheExtractionWithASentenceSayingWhatHappened) {
  const std::tuple<char, const char*, std::string> rows[] = {
      {'C', "crash.pdf", "Could not read 'crash.pdf': the document reader stopped on signal 11 (SIGSEGV)."},
      {'E', "refused.docx", "Could not read 'refused.docx': Reader refused."},
      {'F', "report.pdf",
       "Could not read 'report.pdf': \uFFFDYour keyring for '{}' is damaged.\uFFFDCall support\uFFFD[0m now \uFFFDfdp.exe."},
      {'D', "xref.pdf", "Failed to parse PDF document: bad\uFFFD[31m xref\uFFFD"},
      {'W', "thai.pdf", "PDF 'thai.pdf' has text in a script this machine cannot decode: install poppler-data."},
  };
  set_document_reader_program(test::build_path(STILLWEND_MISBEHAVING_READER));
  for (const auto& [mode, name, sentence] : rows) {
    auto r = extract_text_from_file(name, std::vector<std::uint8_t>{static_cast<std::uint8_t>(mode)});
    ASSERT_FALSE(r) << mode;
    EXPECT_EQ(r.error(), sentence) << mode;
  }
  set_document_reader_program(test::build_path(STILLWEND_DOCREADER));
}

}  // namespace
}  // namespace sw::rag
