/*
 * Exercises chat export and reveal from the command down to real files in temporary folders, with
 * a scripted reply in place of the save dialog. A test first sets that reply with answer, then
 * exports; a successful export writes the file and records its path in the application state.
 * Reveal accepts a Markdown file that is either in that record or inside the user's folders, so
 * the tests place files in both kinds of location. Refusals are checked by their messages, and
 * often also by the files and the record staying as they were.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "app/export.h"
#include "support/test_support.h"
#include "support/utf8_reference.h"
#include "app/startup.h"

using namespace sw;
using test::invoke;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// so a missing file fails a comparison with expected text.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// The temporary stream is closed at the end of the statement, so the content is written out before
// the next line of a test runs. Existing content is replaced.
void write_file(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// The user folder lies inside dir and plays the allowed export location. The second temporary
// folder is outside it, so a file there can be revealed only through the record of exports.
struct ExportTest : ::testing::Test {
  Runtime runtime{2, 2};
  test::TempDir dir, outside;
  std::shared_ptr<test::FakeAppHandle> app = std::make_shared<test::FakeAppHandle>(dir.path());
  std::shared_ptr<ManagedStates> states =
      std::make_shared<ManagedStates>(make_app_state(HardwareProfile{}, HardwareTier::C));
  fs::path user = dir.path() / "user";  // the fake's Downloads and Documents
  int dialogs = 0;
  FileDialogOptions last;

  void SetUp() override { fs::create_directories(user); }
  // Scripts the dialog's reply: a path is the user's choice, nullopt a cancel. The reply stays in
  // force until the next call, so several exports in a row go to the same path.
  void answer(std::optional<fs::path> p) {
    app->dialog_answer = [this, p](const FileDialogOptions& o) {
      ++dialogs;
      last = o;
      return p;
    };
  }
  test::Answer do_export(const std::string& content, const std::string& name = "chat") {
    return invoke(app, states, "export_chat_file", Json{{"suggestedFilename", name}, {"content", content}});
  }
  test::Answer reveal(const fs::path& p) { return invoke(app, states, "reveal_exported_file", Json{{"filePath", p.string()}}); }
  // Returns a copy made under the list's mutex, so a test can examine it without holding the lock.
  std::vector<fs::path> recorded() {
    std::lock_guard l(states->app()->exported_files_mu);
    return states->app()->exported_files;
  }
};

}  // namespace

// Only the last path component counts, with a backslash as separator too, so "My Chat: Plans/Q3
// notes.md" becomes "Q3 notes.md" and then "Q3-notes.md". Replacement goes by character, not byte:
// the two bytes of an accented letter give one underscore. Endings .md and .MD come out as .md,
// but .Md is kept and gets a second suffix. The limit of 80 applies before the suffix, so 100
// letters give 83 characters.
TEST(ExportName, DefaultFileNames) {
  // The literals with Unicode spaces are split because a hex escape takes in every hex digit that
  // follows: the letter b straight after \x80 would become part of the escape.
  struct Row {
    std::string in, out;
  } rows[] = {
      {"My Chat: Plans/Q3 notes.md", "Q3-notes.md"},
      {"..\\..\\plan.txt", "plan.txt.md"},
      {"R\xC3\xA9sum\xC3\xA9 2024.MD", "R_sum_-2024.md"},
      {"r\xC3\xA9sum\xC3\xA9.Md", "r_sum_.Md.md"},
      {"---___...", "stillwend-chat-export.md"},
      {"", "stillwend-chat-export.md"},
      {std::string(100, 'a'), std::string(80, 'a') + ".md"},
      {"a\xE3\x80\x80" "b\xC2\xA0" "c\td", "a-b-c-d.md"},  // Unicode white space
      {"x\xFFy", "x_y.md"},                                 // an invalid byte
      {".md", "md.md"}  /* the dot is trimmed first */,
      {"ab.md", "ab.md"},
  };
  for (const auto& r : rows) EXPECT_EQ(default_export_file_name(r.in), r.out) << r.in;
}

TEST(ExportName, RecordedPathsCompareByComponents) {
  std::vector<fs::path> list{"/a/b/c.md"};
  EXPECT_TRUE(is_exported_path("/a/b/c.md", list));
  // The standard path comparison treats "." as an element of its own and would call these two
  // different, so the check has to disregard it.
  EXPECT_TRUE(is_exported_path("/a//b/./c.md", list));
  EXPECT_FALSE(is_exported_path("/a/b/d.md", list));
}

TEST_F(ExportTest, DialogIsAskedWithTitleNameFilterAndDownloads) {
  // A cancel counts as success with a null value, not as an error, and leaves neither a file nor a
  // record.
  answer(std::nullopt);
  auto a = do_export("x", "My Chat: Plans/Q3 notes.md");
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, nullptr);  // cancelled
  EXPECT_EQ(last.title, "Export Chat as Markdown");
  EXPECT_EQ(last.file_name, "Q3-notes.md");
  ASSERT_EQ(last.filters.size(), 1u);
  EXPECT_EQ(last.filters[0].first, "Markdown");
  EXPECT_EQ(last.filters[0].second, std::vector<std::string>{"md"});
  EXPECT_EQ(last.directory, user);
  EXPECT_TRUE(recorded().empty());
  EXPECT_TRUE(fs::is_empty(user));
}

TEST_F(ExportTest, LimitIsFiftyMebibytesCheckedBeforeTheDialog) {
  answer(user / "big.md");
  // The reply is ready from the start, so the count of zero dialogs shows that the oversized
  // export was refused before the user was asked. One byte over the limit fails; exactly the limit
  // is written in full.
  auto over = do_export(std::string(kExportMaxBytes + 1, 'x'));
  EXPECT_FALSE(over.ok);
  EXPECT_EQ(over.value, "Export content exceeds the 50 MB safety limit.");
  EXPECT_EQ(dialogs, 0);
  auto exact = do_export(std::string(kExportMaxBytes, 'x'));
  ASSERT_TRUE(exact.ok) << exact.value;
  EXPECT_EQ(fs::file_size(user / "big.md"), kExportMaxBytes);
}

// A chosen name keeps its own spelling of the suffix, so report.MD stays as typed. Any other
// ending gets .md appended, not replaced: report.txt becomes report.txt.md.
TEST_F(ExportTest, ChosenNamesAndTheMarkdownSuffix) {
  struct Row {
    const char* typed;
    const char* written;
  } rows[] = {{"report.MD", "report.MD"}, {"report.txt", "report.txt.md"}, {"notes", "notes.md"}};
  for (const auto& r : rows) {
    answer(user / r.typed);
    auto a = do_export(std::string("body of ") + r.typed);
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, (user / r.written).string());
    EXPECT_EQ(read_file(user / r.written), std::string("body of ") + r.typed);
  }
  EXPECT_EQ(recorded().size(), 3u);
}

// A chosen file name need not be UTF-8; the answer names it as text by the standard's rule.
TEST_F(ExportTest, AChosenNameOfIllFormedUtf8IsAnsweredWithOneReplacementForEachMaximalSubpart) {
  // The file on disk keeps the raw bytes of the chosen name; only the path in the answer carries
  // the replacement text. The two are therefore checked against different fields of the reference
  // case.
  for (const auto& c : test::kLossyUtf8Reference) {
    SCOPED_TRACE(c.name);
    answer(user / ("chat-" + c.bytes + ".md"));
    auto a = do_export("body");
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, (user / ("chat-" + c.text + ".md")).string());
    EXPECT_EQ(read_file(user / ("chat-" + c.bytes + ".md")), "body");
  }
}

TEST_F(ExportTest, ChosenFileIsOverwrittenButADerivedNameNeverIs) {
  // Longer than the new content, so an overwrite that failed to truncate would leave a visible
  // tail.
  write_file(user / "mine.md", "old text that is longer");
  answer(user / "mine.md");
  ASSERT_TRUE(do_export("new").ok);
  EXPECT_EQ(read_file(user / "mine.md"), "new");

  // The user picked notes.txt; notes.txt.md already exists and was never chosen.
  write_file(user / "notes.txt.md", "keep me");
  answer(user / "notes.txt");
  auto a = do_export("export");
  EXPECT_FALSE(a.ok);
  // Searching backwards from position 0 makes this a prefix test, which leaves the wording after
  // "File exists" open.
  EXPECT_EQ(a.value.get<std::string>().rfind("Failed to write export file " + (user / "notes.txt.md").string() + ": File exists", 0), 0u)
      << a.value;
  EXPECT_EQ(read_file(user / "notes.txt.md"), "keep me");
}

// A symbolic link or a pipe at the chosen name is never written through, even with the ".md" suffix.
TEST_F(ExportTest, LinksAndSpecialFilesAtTheChosenNameAreRefused) {
  write_file(outside.path() / "target.txt", "keep me");
  fs::create_symlink(outside.path() / "target.txt", user / "linked.md");
  // The target does not exist, and an existence check that follows links would call this name
  // free. Writing through it would create a file in the other folder.
  fs::create_symlink(outside.path() / "nowhere.md", user / "dangling.md");
  // Opening a pipe for writing normally blocks until a reader appears, so an export that simply
  // opened it would hang.
  ASSERT_EQ(::mkfifo((user / "pipe.md").c_str(), 0600), 0);
  struct Case {
    const char* name;
    const char* what;
  };
  for (auto c : {Case{"linked.md", "a symbolic link"}, Case{"dangling.md", "a symbolic link"}, Case{"pipe.md", "a special file"}}) {
    answer(user / c.name);
    auto a = do_export("export");
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.value, "Failed to write export file " + (user / c.name).string() + ": it is " + c.what +
                           ", not a regular file; choose another name.");
  }
  EXPECT_EQ(read_file(outside.path() / "target.txt"), "keep me");
  EXPECT_FALSE(fs::exists(outside.path() / "nowhere.md"));
  EXPECT_TRUE(recorded().empty());
}

TEST_F(ExportTest, WriteFailureIsReportedAndNotRecorded) {
  // The parent folder does not exist, and exporting must not create it.
  answer(dir.path() / "missing-folder" / "a.md");
  auto a = do_export("x");
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.value.get<std::string>().find("No such file or directory (os error 2)"), std::string::npos) << a.value;
  EXPECT_TRUE(recorded().empty());
}

// The arithmetic: again.md is recorded once, then o0.md to o32.md add 33, which makes 34 distinct
// paths. The list holds 32, so the two oldest drop out and o1.md is the oldest left.
TEST_F(ExportTest, SameFileTwiceIsRecordedOnceAndTheListKeepsThe32Newest) {
  answer(outside.path() / "again.md");
  ASSERT_TRUE(do_export("1").ok);
  ASSERT_TRUE(do_export("2").ok);
  EXPECT_EQ(recorded().size(), 1u);

  for (int i = 0; i < 33; ++i) {
    answer(outside.path() / ("o" + std::to_string(i) + ".md"));
    ASSERT_TRUE(do_export("x").ok);
  }
  auto list = recorded();
  ASSERT_EQ(list.size(), 32u);
  // The newest entry is at the back, stored in canonical form.
  EXPECT_EQ(list.back(), fs::canonical(outside.path() / "o32.md"));
  // again.md and o0.md dropped out; outside the allowed folders they can no longer be revealed.
  for (auto name : {"again.md", "o0.md"}) {
    auto a = reveal(outside.path() / name);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "Refusing to reveal file outside user export directories.");
  }
  EXPECT_TRUE(reveal(outside.path() / "o1.md").ok);
  // A dropped entry inside Downloads still reveals through the folder check.
  answer(user / "first.md");
  ASSERT_TRUE(do_export("x").ok);
  for (int i = 0; i < 32; ++i) {
    answer(outside.path() / ("p" + std::to_string(i) + ".md"));
    ASSERT_TRUE(do_export("x").ok);
  }
  // The 32 exports after first.md have pushed it out of the list, so this success rests on its
  // folder alone.
  EXPECT_TRUE(reveal(user / "first.md").ok);
}

// Each row fails or passes for one reason. The .txt file lies in an allowed folder, so its
// extension is what stops it; folder.md has the right ending but is a directory. other.md was
// never exported, yet its folder admits it, while done.md lies outside and passes through the
// record, even when spelled with "//./".
TEST_F(ExportTest, RevealChecks) {
  write_file(user / "a.txt", "t");
  fs::create_directories(user / "folder.md");
  write_file(user / "other.md", "not exported");
  write_file(outside.path() / "stray.md", "not exported");
  answer(outside.path() / "done.md");
  ASSERT_TRUE(do_export("x").ok);

  struct Row {
    fs::path path;
    std::optional<std::string> error;  // nullopt: revealed
  } rows[] = {
      {user / "a.txt", "Only exported Markdown files can be revealed."},
      {user / "folder.md", "Target path is not a file."},
      {user / "missing.md", "Exported file not found: No such file or directory (os error 2)"},
      {outside.path() / "stray.md", "Refusing to reveal file outside user export directories."},
      {user / "other.md", std::nullopt},
      {fs::path(outside.path().string() + "//./done.md"), std::nullopt},
  };
  for (const auto& r : rows) {
    // Taken for each row because the list grows: a refusal must leave it unchanged, and a success
    // must add exactly one entry.
    auto before = app->revealed.size();
    auto a = reveal(r.path);
    if (r.error) {
      EXPECT_FALSE(a.ok) << r.path;
      EXPECT_EQ(a.value, *r.error) << r.path;
      EXPECT_EQ(app->revealed.size(), before);
    } else {
      EXPECT_TRUE(a.ok) << r.path << a.value;
      ASSERT_EQ(app->revealed.size(), before + 1);
      // The file manager is handed the canonical path, not the spelling the page sent.
      EXPECT_EQ(app->revealed.back(), fs::canonical(r.path));
    }
  }
}

TEST_F(ExportTest, DialogThatNeverAnswersClosesUnexpectedly) {
  // The callback is taken by value, so it is destroyed when the override returns. The command has
  // to notice that and answer with an error instead of waiting for a choice that cannot come.
  struct DroppingApp : test::FakeAppHandle {
    using FakeAppHandle::FakeAppHandle;
    void show_save_dialog(FileDialogOptions, DialogDone) override {}  // the callback is dropped unanswered
  };
  auto dropping = std::make_shared<DroppingApp>(dir.path());
  auto a = invoke(dropping, states, "export_chat_file", Json{{"suggestedFilename", "x"}, {"content", "y"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "Save dialog closed unexpectedly.");
}
