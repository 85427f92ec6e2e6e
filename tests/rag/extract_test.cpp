// Extraction through the real reader process with real PDF and DOCX files.
#include "rag/extract.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "rag/doc_fixtures.h"
#include "rag/docx_text.h"
#include "rag/pdf_objects.h"
#include "support/test_paths.h"
#include "support/test_support.h"

namespace sw::rag {
namespace {

using test::Bytes;
using test::PdfRecipe;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct ExtractTest : ::testing::Test {
  static void SetUpTestSuite() { set_document_reader_program(test::build_path(STILLWEND_DOCREADER)); }
};

std::string error_of(const std::string& name, const Bytes& b, const IsolationLimits& limits = {}) {
  auto r = extract_text_from_file(name, b, limits);
  EXPECT_FALSE(r) << name << " gave: " << (r ? r->text : "");
  return r ? "" : r.error();
}

TEST_F(ExtractTest, TextFilesKindsNormalisationAndRefusals) {
  struct Row {
    std::string name;
    Bytes bytes;
    std::string kind, text;  // kind empty: refused with `text`
  } rows[] = {
      {"notes.MD", bytes_of("# Title\r\nline one   \rline two"), "md", "# Title\nline one\nline two"},
      {"README", bytes_of("plain words"), "text", "plain words"},
      {"txt", bytes_of("x"), "txt", "x"},
      {"data.jsonl", bytes_of("{}\n"), "jsonl", "{}"},
      {"a.txt", bytes_of("a\n\n\n\n\n\nb\n  indented  \n"), "txt", "a\n\n\nb\n  indented"},
      {"utf16.txt", bytes_of(std::string("h\0i\0", 4)), "txt", std::string("h\0i\0", 4)},
      {"bad.c", bytes_of("ok \xFF\xC3 end"), "c", "ok \xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"empty.pdf", {}, "", "File 'empty.pdf' is empty."},
      {"blank.txt", bytes_of(" \n\t\xC2\xA0\n"), "",
       "No readable text could be extracted from 'blank.txt'. (Scanned image-only PDFs require OCR first.)"},
      {"image.png", bytes_of(std::string("\x89PNG\0\0", 6)), "",
       "Unsupported binary file 'image.png'. Supported formats: PDF, DOCX, TXT, MD, CSV, JSON, and code files."},
      {"old.doc", bytes_of(std::string("\xD0\xCF\0\0", 4)), "",
       "Unsupported binary file 'old.doc'. Supported formats: PDF, DOCX, TXT, MD, CSV, JSON, and code files."},
      {"name.", bytes_of("dot at the end"), "text", "dot at the end"},
      // A name's control characters never reach a sentence raw.
      {"two\nlines\x1b[31m\xC2\x85.pdf", {}, "", "File 'two\xEF\xBF\xBDlines\xEF\xBF\xBD[31m\xEF\xBF\xBD.pdf' is empty."},
  };
  for (const auto& row : rows) {
    auto r = extract_text_from_file(row.name, row.bytes);
    if (row.kind.empty()) {
      ASSERT_FALSE(r) << row.name;
      EXPECT_EQ(r.error(), row.text) << row.name;
      continue;
    }
    ASSERT_TRUE(r) << row.name << ": " << r.error();
    EXPECT_EQ(r->mime_kind, row.kind) << row.name;
    EXPECT_EQ(r->text, row.text) << row.name;
    EXPECT_EQ(r->page_count, std::nullopt);
    EXPECT_FALSE(r->truncated);
  }
  // Zero bytes after the sniff window do not make a file binary.
  Bytes late(5000, 'a');
  late[4096] = 0;
  auto r = extract_text_from_file("late.bin", late);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->mime_kind, "text");
}

TEST_F(ExtractTest, SizeLimitCutAndCounts) {
  Bytes limit(kMaxUploadBytes, 'a');
  EXPECT_TRUE(extract_text_from_file("big.txt", limit));
  limit.push_back('a');
  EXPECT_EQ(error_of("big.txt", limit), "File 'big.txt' exceeds the 25 MB local upload limit.");

  // 600,001 characters, two bytes each past the first word: cut on a character boundary.
  std::string text = "one two ";
  while (text.size() < 8 + 2 * (600'001 - 8)) text += "\xC3\xA9";
  auto r = extract_text_from_file("long.txt", bytes_of(text));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->char_count, 600'000u);
  EXPECT_EQ(r->word_count, 3u);
  EXPECT_EQ(r->text.size(), 8 + 2 * (600'000 - 8));
  Json j = to_json(*r);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"filename", "mimeKind", "text", "charCount", "wordCount", "pageCount",
                                            "truncated"}));
}

TEST_F(ExtractTest, PdfPagesAndCounts) {
  auto r = extract_text_from_file("Report.PDF", test::make_pdf({.pages = {"First page", "", "Third page"}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->mime_kind, "pdf");
  EXPECT_EQ(r->text, "[Page 1]\nFirst page\n\n[Page 3]\nThird page");
  EXPECT_EQ(r->page_count, 3u);
  EXPECT_EQ(r->word_count, 8u);

  PdfRecipe many;
  for (int i = 1; i <= 600; ++i) many.pages.push_back("Text " + std::to_string(i));
  many.compress_pages = true;
  r = extract_text_from_file("many.pdf", test::make_pdf(many));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->page_count, 600u);
  EXPECT_NE(r->text.find("[Page 500]\nText 500"), std::string::npos);
  EXPECT_EQ(r->text.find("[Page 501]"), std::string::npos);

  // A page tree claiming a billion pages: the count is that of the pages really listed.
  r = extract_text_from_file("claims.pdf", test::make_pdf({.pages = {"One", "Two"}, .claimed_count = 1'000'000'000}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->page_count, 2u);
  EXPECT_EQ(r->text, "[Page 1]\nOne\n\n[Page 2]\nTwo");

  // Encrypted with an empty user password: read like any other.
  r = extract_text_from_file("locked.pdf", test::make_pdf({.pages = {"Secret words"}, .encrypt = true}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "[Page 1]\nSecret words");
  // With a user password it cannot be opened, and the sentence says why.
  EXPECT_EQ(error_of("locked\t.pdf",
                     test::make_pdf({.pages = {"Secret words"}, .encrypt = true, .user_password = "hunter2"})),
            "PDF 'locked\xEF\xBF\xBD.pdf' is password-protected and cannot be read.");

  EXPECT_EQ(error_of("scan.pdf", test::make_pdf({.pages = {"", ""}})),
            "No readable text could be extracted from 'scan.pdf'. (Scanned image-only PDFs require OCR first.)");
  EXPECT_TRUE(error_of("junk.pdf", bytes_of("this is no pdf at all")).starts_with("Failed to parse PDF document: "));
}

TEST_F(ExtractTest, PdfStreamPreCheck) {
  const std::string chained = "PDF uses unsupported chained or LZW compression filters. Refused for safety.";
  const std::string oversized = "PDF contains an oversized compressed stream (>12 MB decompressed). Refused for safety.";
  const std::string total = "PDF decompressed content exceeds the 64 MB safety limit. Refused for safety.";
  const std::string at_limit = test::zlib_compress(std::string(12'582'912, 'x'));
  const std::string over_limit = test::zlib_compress(std::string(12'582'913, 'x'));
  const std::string twelve_million = test::zlib_compress(std::string(12'000'000, 'x'));
  struct Row {
    const char* name;
    std::vector<test::PdfStream> streams;
    bool encrypt;
    std::string error;  // empty: passes
  } rows[] = {
      {"exactly 12 MiB", {{"/FlateDecode", at_limit}}, false, ""},
      {"one byte more", {{"/FlateDecode", over_limit}}, false, oversized},
      {"array of one Flate", {{"[/FlateDecode]", over_limit}}, false, oversized},
      {"abbreviated name", {{"/Fl", over_limit}}, false, oversized},
      {"filter by reference", {{"indirect:/FlateDecode", over_limit}}, false, oversized},
      {"encrypted stream", {{"/FlateDecode", over_limit}}, true, oversized},
      {"run length", {{"/RunLengthDecode", test::run_length_of(12'582'913, 'r')}}, false, oversized},
      {"six of 12,000,000", std::vector<test::PdfStream>(6, {"/FlateDecode", twelve_million}), false, total},
      {"LZW unused", {{"/LZWDecode", "junk"}}, false, chained},
      {"LZW abbreviated in array", {{"[/AHx /LZW]", "junk"}}, false, chained},
      {"Flate chained", {{"[/ASCII85Decode /FlateDecode]", "junk"}}, false, chained},
      {"image filter only", {{"/DCTDecode", "not really a jpeg"}}, false, ""},
      {"damaged Flate", {{"/FlateDecode", "\x78\x9c garbage"}}, false, ""},
  };
  for (const auto& row : rows) {
    auto bytes = test::make_pdf({.pages = {"Body text"}, .streams = row.streams, .encrypt = row.encrypt});
    auto r = extract_text_from_file("x.pdf", bytes);
    if (row.error.empty()) {
      ASSERT_TRUE(r) << row.name << ": " << r.error();
      EXPECT_EQ(r->text, "[Page 1]\nBody text") << row.name;
    } else {
      ASSERT_FALSE(r) << row.name;
      EXPECT_EQ(r.error(), row.error) << row.name;
    }
  }
}

TEST_F(ExtractTest, TruncatedPdfFailsWithASentence) {
  auto whole = test::make_pdf({.pages = {"Some words here"}, .compress_pages = true});
  for (std::size_t keep : {whole.size() / 2, whole.size() / 5, std::size_t{9}}) {
    Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep));
    auto r = extract_text_from_file("cut.pdf", cut);
    if (r) continue;  // the reader may repair a file cut after the page content
    EXPECT_TRUE(r.error().starts_with("Failed to parse PDF document: ") || r.error().starts_with("No readable text"))
        << r.error();
  }
}

// Bombs the PDF library would inflate or interpret while loading or drawing: each is refused with its
// sentence by a reader held to 256 MiB of address space and a few CPU seconds, which the library alone
// would overrun (under AddressSanitizer the address-space limit is left out; the sentences still hold).
TEST_F(ExtractTest, BombsAreRefusedBeforeThePdfLibraryWorksOnThem) {
  const std::string oversized = "PDF contains an oversized compressed stream (>12 MB decompressed). Refused for safety.";
  const std::string total = "PDF decompressed content exceeds the 64 MB safety limit. Refused for safety.";
  const std::string complex =
      "PDF is too complex to read safely (its pages draw too much repeated content). Refused for safety.";
  struct Row {
    const char* name;
    Bytes bytes;
    std::string error;  // empty: read, and `text` is the start of the answer
    std::string text;
  } rows[] = {
      {"cross-reference stream of 400 MiB", test::make_xref_bomb_pdf(400u << 20), oversized, ""},
      {"the same after an unclosed dictionary", test::make_xref_bomb_after_unclosed_dict_pdf(400u << 20), oversized, ""},
      {"11 forms drawing each other", test::make_forms_drawing_each_other_pdf(11), complex, ""},
      {"one wide width range 8,400 times", test::make_wide_width_ranges_pdf(8'400), "", "[Page 1]\nWide ranges"},
      {"a direct font selected 2,000 times", test::make_direct_font_pdf(2'000), "", "[Page 1]\nword word"},
      {"object stream of 400 MiB", test::make_object_stream_pdf({400u << 20}), oversized, ""},
      {"object streams of 72 MB in all", test::make_object_stream_pdf(std::vector<std::size_t>(6, 12'000'000)), total,
       ""},
      {"small object stream", test::make_object_stream_pdf({1000}), "", "[Page 1]\nPacked objects"},
      {"one form drawn 20,000 times", test::make_form_reuse_pdf(20'000, 20'000), complex, ""},
      {"500 pages sharing 10 MB of content", test::make_shared_content_pdf(500, 10'000'000), complex, ""},
      {"a form drawn three times", test::make_form_reuse_pdf(3, 5), "", "[Page 1]\nReused form"},
      // The same with the page's resources inherited from the page tree: counted as drawn all the same.
      {"one form drawn 20,000 times, resources inherited", test::make_form_reuse_pdf(20'000, 20'000, true), complex,
       ""},
      {"a form drawn three times, resources inherited", test::make_form_reuse_pdf(3, 5, true), "",
       "[Page 1]\nReused form"},
      {"400 MB inline image", test::make_inline_image_pdf(400'000'000), "", "[Page 1]\nWords beside a picture"},
  };
  IsolationLimits limits{.memory_bytes = 256u << 20, .cpu_seconds = 8 * kReaderTimeScale};
  // With the application's own limits too: held to 256 MiB, qpdf fails to inflate an unmeasured
  // cross-reference stream and rebuilds the cross-reference, which measures it after all; with 2 GiB
  // it inflates it whole (over 800 MB) and answers with another sentence.
  EXPECT_EQ(error_of("bomb.pdf", test::make_xref_bomb_after_unclosed_dict_pdf(400u << 20)), oversized);
  for (const auto& row : rows) {
    // The forms that draw each other cost the instrumented reader more CPU than its backstop allows; the
    // sanitizer build looks for memory faults, and the plain build holds this row to its verdict.
    if (kReaderTimeScale > 1 && std::string_view(row.name) == "11 forms drawing each other") continue;
    auto r = extract_text_from_file("bomb.pdf", row.bytes, limits);
    if (row.error.empty()) {
      ASSERT_TRUE(r) << row.name << ": " << r.error();
      EXPECT_TRUE(r->text.starts_with(row.text)) << row.name << ": " << r->text.substr(0, 200);
    } else {
      ASSERT_FALSE(r) << row.name;
      EXPECT_EQ(r.error(), row.error) << row.name;
    }
  }
}

// Page trees the PDF library would walk by recursion or copy page by page: one nested past the bound
// (25,000 levels overran the reader's stack) and one naming a page again and again (400,000 times cost
// 12 s and 1.6 GB) are refused with a sentence naming the file, by a reader held to 256 MiB; trees at
// the bounds, and a page named a few times, are read.
TEST_F(ExtractTest, PageTreesTooDeepOrRepeatingPagesAreRefused) {
  const std::string deep =
      "PDF 'tree.pdf' has a damaged page tree: its pages are nested more than 128 levels deep. Refused for safety.";
  const std::string repeated =
      "PDF 'tree.pdf' has a damaged page tree: it names pages it listed before more than 500 times. Refused for safety.";
  struct Row {
    const char* name;
    Bytes bytes;
    std::string error;       // empty: read
    std::uint64_t pages = 0;  // the page count of a document read
  } rows[] = {
      {"128 levels", test::make_deep_page_tree_pdf(128), "", 1},
      {"129 levels", test::make_deep_page_tree_pdf(129), deep},
      {"25,000 levels", test::make_deep_page_tree_pdf(25'000), deep},
      {"a page named 3 times", test::make_repeated_page_pdf(3), "", 3},
      {"a page named 501 times", test::make_repeated_page_pdf(501), "", 501},
      {"a page named 502 times", test::make_repeated_page_pdf(502), repeated},
      {"a page named 400,000 times", test::make_repeated_page_pdf(400'000), repeated},
  };
  IsolationLimits limits{.memory_bytes = 256u << 20, .cpu_seconds = 8 * kReaderTimeScale};
  for (const auto& row : rows) {
    auto r = extract_text_from_file("tree.pdf", row.bytes, limits);
    if (!row.error.empty()) {
      ASSERT_FALSE(r) << row.name;
      EXPECT_EQ(r.error(), row.error) << row.name;
      continue;
    }
    ASSERT_TRUE(r) << row.name << ": " << r.error();
    EXPECT_EQ(r->page_count, row.pages) << row.name;
    const std::string first = row.pages == 1 ? "[Page 1]\nDeep in the page tree" : "[Page 1]\nThe same page again";
    EXPECT_TRUE(r->text.starts_with(first)) << row.name << ": " << r->text.substr(0, 200);
    if (row.pages > 1) {
      EXPECT_NE(r->text.find("[Page " + std::to_string(std::min<std::uint64_t>(row.pages, 500)) + "]\nThe same"),
                std::string::npos)
          << row.name;
    }
  }
}

// Streams only an image decoder reads, drawn or loaded by a page as something that holds text: a
// JBIG2 content stream or glyph declaring a page of 60,000 x 60,000 pixels (450 MB for the decoder),
// a DCT form, a JPX font program, a CCITT ToUnicode map of 48 MB, and 40 or 80 small pages each with a
// CCITT content stream (31 s and 59 s of CPU for the page text reader). None reaches it: the page's
// text is read by a reader held to 256 MiB and a few CPU seconds, from a rewrite that holds no image
// filter. A document whose image filters are on its images alone is read as it is.
TEST_F(ExtractTest, StreamsForAnImageDecoderNeverReachThePageTextReader) {
  using test::ImageFiltered;
  const std::string beside = "[Page 1]\nText beside a stream for an image decoder";
  struct Row {
    const char* name;
    Bytes bytes;
    std::string text;  // the answer's start
    std::string also = "";  // a word further on
    bool rewritten = true;
  } rows[] = {
      {"JBIG2 content", test::make_image_filtered_pdf(ImageFiltered::Jbig2Content), beside},
      {"DCT form", test::make_image_filtered_pdf(ImageFiltered::DctForm), beside},
      {"JBIG2 glyph", test::make_image_filtered_pdf(ImageFiltered::Jbig2Glyph), beside},
      {"JPX font program", test::make_image_filtered_pdf(ImageFiltered::JpxFontFile), beside, "embedded"},
      {"CCITT ToUnicode map", test::make_image_filtered_pdf(ImageFiltered::CcittToUnicode), beside, "mapped"},
      {"40 pages of CCITT content", test::make_slow_ccitt_pages_pdf(40), "[Page 1]\nSlow page 1\n\n[Page 2]"},
      {"80 pages of CCITT content", test::make_slow_ccitt_pages_pdf(80), "[Page 1]\nSlow page 1\n\n[Page 2]"},
      {"a DCT image", test::make_image_filtered_pdf(ImageFiltered::DctImage), beside, "", false},
  };
  IsolationLimits limits{.memory_bytes = 256u << 20, .cpu_seconds = 8 * kReaderTimeScale};
  for (const auto& row : rows) {
    auto r = extract_text_from_file("drawn.pdf", row.bytes, limits);
    ASSERT_TRUE(r) << row.name << ": " << r.error();
    EXPECT_TRUE(r->text.starts_with(row.text)) << row.name << ": " << r->text.substr(0, 200);
    EXPECT_NE(r->text.find(row.also), std::string::npos) << row.name << ": " << r->text.substr(0, 200);

    std::size_t pages = 0;
    std::string description, rewritten;
    auto end = pdf::scan_pdf(
        row.bytes.data(), row.bytes.size(), [](pdf::Expanding, const unsigned char*, std::size_t) { return true; },
        pages, description, &rewritten);
    ASSERT_EQ(end, pdf::ScanEnd::Done) << row.name << ": " << description;
    EXPECT_EQ(rewritten.empty(), !row.rewritten) << row.name;
    for (const char* filter : {"/JBIG2Decode", "/DCTDecode", "/JPXDecode", "/CCITTFaxDecode"})
      EXPECT_EQ(rewritten.find(filter), std::string::npos) << row.name << ": " << filter;
  }
}

// Text whose fonts the page text reader decodes only with poppler's data (Debian's poppler-data,
// which scripts/install-deps.sh installs): CJK fonts that are neither embedded nor mapped to Unicode,
// with a predefined character map or as glyph numbers of their collection, and Thai glyph names. The
// confined reader opens that data; the same reader as on a machine without it names the file and what
// is missing, instead of answering the Latin line alone or calling the document a scan.
struct ScriptRow {
  std::string name;
  Bytes bytes;
  std::vector<std::string> lines;  // the page's lines
};

void expect_scripts_read_and_named_without_data(const std::vector<ScriptRow>& rows) {
  ASSERT_TRUE(std::filesystem::is_directory(STILLWEND_POPPLER_DATA_DIR))
      << "poppler's data is not installed (scripts/install-deps.sh installs poppler-data)";
  for (const auto& row : rows) {
    auto r = extract_text_from_file("script.pdf", row.bytes);
    ASSERT_TRUE(r) << row.name << ": " << r.error();
    std::string expected = "[Page 1]";
    for (const auto& line : row.lines) expected += "\n" + line;
    // Lines are kept apart by poppler's blank lines; the words are the point.
    std::string text = r->text;
    for (std::size_t at; (at = text.find("\n\n")) != std::string::npos;) text.erase(at, 1);
    EXPECT_EQ(text, expected) << row.name;
  }
  const auto without = test::build_path(STILLWEND_DOCREADER).parent_path() / "stillwend-docreader-without-poppler-data";
  set_document_reader_program(without);
  struct Restore {
    ~Restore() { set_document_reader_program(test::build_path(STILLWEND_DOCREADER)); }
  } restore;
  for (const auto& row : rows)
    EXPECT_EQ(error_of("script\x7f.pdf", row.bytes),
              "PDF 'script\xEF\xBF\xBD.pdf' has text in a script this machine cannot decode: install poppler-data.")
        << row.name;
  // A document in Latin script alone needs none of it.
  auto r = extract_text_from_file("latin.pdf", test::make_pdf({.pages = {"Only Latin here"}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "[Page 1]\nOnly Latin here");
}

TEST_F(ExtractTest, TextInScriptsThatNeedPopplersData) {
  using test::Script;
  expect_scripts_read_and_named_without_data({
      {"Chinese, UCS-2 map, after a Latin line", test::make_script_pdf(Script::ChineseUcs2, true),
       {"Latin line", "中文字符的排版系统"}},
      {"Chinese, UCS-2 map", test::make_script_pdf(Script::ChineseUcs2, false), {"中文字符的排版系统"}},
      {"Japanese, UCS-2 map", test::make_script_pdf(Script::JapaneseUcs2, false), {"日本語の文書です"}},
      {"Korean, UCS-2 map", test::make_script_pdf(Script::KoreanUcs2, false), {"한국어   문서입니다"}},
      {"Japanese, collection glyph numbers", test::make_script_pdf(Script::JapaneseIdentity, false),
       {"日本語の文書です"}},
      {"Thai glyph names, after a Latin line", test::make_script_pdf(Script::Thai, true), {"Latin line", "ภาษาไทย"}},
  });
}

// The same from ReportLab's CID fonts (Debian's python3-reportlab), a maker of such documents of its own.
TEST_F(ExtractTest, ReportLabCjkDocumentsNeedPopplersData) {
  test::TempDir dir;
  const std::string script = test::source_path("tests/rag/script_documents.py").string();
  const std::string where = dir.path().string();
  bool made = false;
  for (const char* python : {"/usr/bin/python3", "python3"}) {
    const char* argv[] = {python, script.c_str(), where.c_str(), nullptr};
    pid_t pid = -1;
    if (::posix_spawnp(&pid, python, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) continue;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if ((made = WIFEXITED(status) && WEXITSTATUS(status) == 0)) break;
  }
  ASSERT_TRUE(made) << "no python3 with ReportLab (scripts/install-deps.sh installs python3-reportlab)";
  auto bytes_of_file = [&](const char* name) {
    std::ifstream in(dir.path() / name, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), {});
  };
  expect_scripts_read_and_named_without_data({
      {"Chinese after a Latin line", bytes_of_file("chinese-with-latin.pdf"), {"Latin line", "中文字符的排版系统"}},
      {"Chinese", bytes_of_file("chinese.pdf"), {"中文字符的排版系统"}},
      {"Japanese", bytes_of_file("japanese.pdf"), {"日本語の文書です"}},
      {"Korean", bytes_of_file("korean.pdf"), {"한국어 문서입니다"}},
  });
}

// The page text reader lays words out in time that grows with the square of the words sharing one
// band of baselines, and of the words overlapping their neighbours. Distinct words stacked on one
// spot, piled along one line, stacked inside a form, wide glyphs each drawn over the last, or words
// stacked a little on each of many pages would each take it past a reader held to 8 CPU seconds
// (6.6-14 s unbounded); they are refused with the too-complex sentence instead. Dense pages that only
// hold a lot of text, and a small stack, are read.
TEST_F(ExtractTest, StackedTextIsRefusedAndDensePagesAreRead) {
  const std::string complex =
      "PDF is too complex to read safely (its pages draw too much repeated content). Refused for safety.";
  using test::DensePage;
  using test::Stacking;
  struct Row {
    const char* name;
    Bytes bytes;
    std::string error;  // empty: read, starting with `text` and holding at least `words` words
    std::string text;
    std::uint64_t words = 0;
  } rows[] = {
      {"40,000 words on one spot", test::make_stacked_text_pdf(40'000), complex},
      {"40,000 words along one line", test::make_stacked_text_pdf(40'000, Stacking::Line), complex},
      {"40,000 words on one spot in a form", test::make_stacked_text_pdf(40'000, Stacking::Form), complex},
      {"57,000 wide glyphs each a tenth of an em after the last", test::make_stacked_text_pdf(57'000, Stacking::Steps),
       complex},
      {"40 pages of 6,000 words on one spot", test::make_stacked_pages_pdf(40, 6'000), complex},
      {"2,000 words on one spot", test::make_stacked_text_pdf(2'000), "", "[Page 1]\n", 2'000},
      {"two columns of 6 pt text, drawn twice", test::make_dense_page_pdf(DensePage::TwoColumns), "", "[Page 1]\n",
       2'000},
      {"every glyph placed on its own", test::make_dense_page_pdf(DensePage::GlyphByGlyph), "",
       "[Page 1]\nthe quick", 2'000},
      {"every glyph kerned in one array", test::make_dense_page_pdf(DensePage::KernedArray), "",
       "[Page 1]\nthe quick brown fox", 2'000},
  };
  IsolationLimits limits{.memory_bytes = 256u << 20, .cpu_seconds = 8 * kReaderTimeScale};
  for (const auto& row : rows) {
    auto r = extract_text_from_file("dense.pdf", row.bytes, limits);
    if (row.error.empty()) {
      ASSERT_TRUE(r) << row.name << ": " << r.error();
      EXPECT_TRUE(r->text.starts_with(row.text)) << row.name << ": " << r->text.substr(0, 200);
      EXPECT_GE(r->word_count, row.words) << row.name;
    } else {
      ASSERT_FALSE(r) << row.name;
      EXPECT_EQ(r.error(), row.error) << row.name;
    }
  }
}

// The CPU budgets watched while the reader runs: a reader past one is ended and the answer names
// where it was, never a broken-worker sentence. Budgets of nothing make any document pass them.
TEST_F(ExtractTest, ReaderPastItsCpuBudgetIsEndedWithTheTooComplexSentence) {
  PdfRecipe many;
  for (int i = 1; i <= 400; ++i) many.pages.push_back("Text " + std::to_string(i));
  auto pdf = test::make_pdf(many);
  IsolationLimits page_limits;
  page_limits.page_cpu = std::chrono::milliseconds(0);
  page_limits.wall_time = std::chrono::seconds(120);
  auto e = error_of("many.pdf", pdf, page_limits);
  EXPECT_TRUE(e.starts_with("PDF is too complex to read safely (page ")) << e;
  EXPECT_TRUE(e.ends_with(" takes too long to read). Refused for safety.")) << e;
  IsolationLimits structure_limits;
  structure_limits.structure_cpu = std::chrono::milliseconds(0);
  structure_limits.wall_time = std::chrono::seconds(120);
  EXPECT_EQ(error_of("many.pdf", pdf, structure_limits),
            "PDF is too complex to read safely (its structure takes too long to read). Refused for safety.");
  // The whole document's budget: with no allowance for its size or its pages, it is passed at once.
  IsolationLimits document_limits;
  document_limits.document_cpu_base = document_limits.document_cpu_per_mib = document_limits.document_cpu_per_page =
      std::chrono::milliseconds(0);
  document_limits.wall_time = std::chrono::seconds(120);
  EXPECT_EQ(error_of("many\x1b.pdf", pdf, document_limits),
            "PDF 'many\xEF\xBF\xBD.pdf' is too complex to read safely (reading it takes longer than a document of its "
            "size and pages should). Refused for safety.");
  // With the usual budgets the same document is read.
  auto r = extract_text_from_file("many.pdf", pdf);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->page_count, 400u);
}

// The whole document's CPU budget grows with the file's size and the pages read, up to its cap; a small
// file gets a few seconds however many pages it lists.
TEST(ReaderBudget, DocumentBudgetGrowsWithSizeAndPages) {
  IsolationLimits limits;
  const auto s = kReaderTimeScale;
  struct Row {
    std::size_t bytes;
    std::uint64_t pages;
    std::int64_t ms;  // before the time scale
  } rows[] = {
      {0, 0, 2'000},
      {16'384, 0, 2'625},
      {16'384, 40, 3'425},
      {1u << 20, 100, 44'000},  // past the cap: 30 s
      {512u << 10, 0, 22'000},
      {26'214'400, 500, 44'000},
  };
  for (const auto& row : rows)
    EXPECT_EQ(document_cpu_budget(limits, row.bytes, row.pages).count(),
              std::min<std::int64_t>(row.ms, 30'000) * s)
        << row.bytes << " bytes, " << row.pages << " pages";
}

// Every seed of the document fuzz targets, hostile shapes included, gets the reader's own verdict
// (text or a refusal) from the confined reader: none crashes it, overruns a budget or is cut off.
TEST_F(ExtractTest, EveryFuzzSeedGetsTheReadersVerdict) {
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(test::source_path("fuzz/docs/corpus"))) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("pdf-") && !name.starts_with("docx-")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), {});
    auto r = extract_text_from_file(name.starts_with("pdf-") ? "seed.pdf" : "seed.docx", bytes);
    ++seen;
    if (r) continue;
    EXPECT_FALSE(r.error().starts_with("Could not read")) << name << ": " << r.error();
    EXPECT_EQ(r.error().find("takes too long"), std::string::npos) << name << ": " << r.error();
  }
  EXPECT_GE(seen, 10);
}

TEST_F(ExtractTest, DocxDocuments) {
  std::string xml = test::docx_body({"Fish &amp; chips"}) ;
  xml.insert(xml.find("</w:body>"),
             "<w:p><w:r><w:t>left</w:t><w:tab/><w:t>right</w:t></w:r></w:p>"
             "<w:p><w:del><w:r><w:delText>gone</w:delText></w:r></w:del><w:r><w:t>kept</w:t></w:r></w:p>");
  auto r = extract_text_from_file("letter.docx", test::make_docx(xml));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->mime_kind, "docx");
  EXPECT_EQ(r->text, "Fish & chips\nleft\tright\nkept");
  EXPECT_EQ(r->page_count, std::nullopt);

  EXPECT_EQ(error_of("no.docx", test::make_zip({{"word/other.xml", "<x/>"}})),
            "Invalid DOCX file: missing word/document.xml");
  EXPECT_EQ(error_of("latin1.docx", test::make_docx("<w:t>caf\xE9</w:t>")),
            "Failed to read DOCX document XML: stream did not contain valid UTF-8");
  // A small archive whose XML inflates past 20 MiB.
  EXPECT_EQ(error_of("bomb.docx", test::make_docx(std::string(20'971'521, ' '))),
            "DOCX document exceeds the 20 MB uncompressed XML safety limit.");
  // The same XML with a declared size of 1,000 bytes in both headers: the bytes actually read count.
  auto lying = test::make_docx(std::string(20'971'521, ' '));
  auto put_u32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) lying[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  const std::string central = "PK\x01\x02";
  int patched = 0;
  for (std::size_t i = 0; i + 4 <= lying.size(); ++i) {
    if (std::equal(central.begin(), central.end(), lying.begin() + static_cast<std::ptrdiff_t>(i))) {
      auto name_len = lying[i + 28] | (lying[i + 29] << 8);
      std::string name(lying.begin() + static_cast<std::ptrdiff_t>(i + 46),
                       lying.begin() + static_cast<std::ptrdiff_t>(i + 46 + name_len));
      if (name != "word/document.xml") continue;
      std::uint32_t local = lying[i + 42] | (lying[i + 43] << 8) | (lying[i + 44] << 16) | (lying[i + 45] << 24);
      put_u32(i + 24, 1000);
      put_u32(local + 22, 1000);
      ++patched;
    }
  }
  ASSERT_EQ(patched, 1);
  EXPECT_EQ(error_of("lying.docx", lying), "DOCX document exceeds the 20 MB uncompressed XML safety limit.");
  EXPECT_TRUE(error_of("zip.docx", bytes_of("PK not really")).starts_with("Failed to open DOCX archive: "));
  auto good = test::make_docx(test::docx_body({"words"}));
  good.resize(good.size() - 30);  // the central directory cut off
  EXPECT_TRUE(error_of("cut.docx", good).starts_with("Failed to open DOCX archive: "));
}

TEST(DocxText, ScannerAndEntities) {
  struct Row {
    std::string in, out;
  } entities[] = {
      {"a &lt;b&gt; &amp; &quot;q&quot; &apos;", "a <b> & \"q\" '"},
      {"&#65;&#x42;&#X43;&#+68;&#x+45;", "ABCDE"},
      {"&#xD800; &#; &nbsp; & alone &#4294967296; &#x110000;", "&#xD800; &#; &nbsp; & alone &#4294967296; &#x110000;"},
      {"&amp;lt;", "&lt;"},
      {"&LT;", "&LT;"},
  };
  for (const auto& row : entities) EXPECT_EQ(decode_xml_entities(row.in), row.out) << row.in;

  struct Scan {
    std::string xml, text;
  } scans[] = {
      {"<w:p><w:r><w:t>a</w:t></w:r><w:br/><w:r><w:t>b</w:t></w:r></w:p>", "a\nb\n"},
      {"<w:br /><w:br attr=\"1\"/>", "\n\n"},
      {"<w:delText/>after", "after"},
      {"<w:instrText>PAGE</w:instrText><w:t>x</w:t>", "x"},
      {"</w:delText>kept", "kept"},
      {"<w:tr><w:tc>a</w:tc><w:tc>b</w:tc></w:tr>", "a\tb\t\n"},
      {"text > more <unfinished", "text > more "},
      {"<a <w:p>x", "x"},
      {"<!-- a > b -->c", " b -->c"},
  };
  for (const auto& row : scans) EXPECT_EQ(docx_xml_text(row.xml), row.text) << row.xml;
}

}  // namespace
}  // namespace sw::rag

namespace sw {
namespace {

TEST(ExtractCommand, AnswersTheRecordOrTheSentence) {
  rag::set_document_reader_program(test::build_path(STILLWEND_DOCREADER));
  Runtime runtime{2, 2};
  test::TempDir dir;
  auto app = std::make_shared<test::FakeAppHandle>(dir.path());
  auto states = test::cpu_only_states(16, HardwareTier::C);
  auto pdf = test::make_pdf({.pages = {"Hello from a page"}});
  auto a = test::invoke(app, states, "extract_attachment_text", Json{{"filename", "hello.pdf"}, {"bytes", pdf}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, (Json{{"filename", "hello.pdf"},
                           {"mimeKind", "pdf"},
                           {"text", "[Page 1]\nHello from a page"},
                           {"charCount", 26},
                           {"wordCount", 6},
                           {"pageCount", 1},
                           {"truncated", false}}));
  a = test::invoke(app, states, "extract_attachment_text", Json{{"filename", "x.bin"}, {"bytes", {0, 1, 2}}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "Unsupported binary file 'x.bin'. Supported formats: PDF, DOCX, TXT, MD, CSV, JSON, and code files.");
  a = test::invoke(app, states, "extract_attachment_text", Json{{"filename", "x.txt"}, {"bytes", {300}}});
  EXPECT_FALSE(a.ok);
}

}  // namespace
}  // namespace sw
