// The lossy UTF-8 decoder against the Unicode Standard's examples, and the trims at their edges.
#include <gtest/gtest.h>

#include "support/utf8_reference.h"
#include "util/trim.h"
#include "util/utf8.h"

namespace sw {
namespace {

// Table rows drive the decoder and validator together, then three trims over one shared input,
// each with its own expected result. EXPECT checks let the loops continue after a mismatch, and
// the streamed row name tells which case failed.
TEST(LossyUtf8, OneReplacementForEachMaximalSubpart) {
  for (const auto& c : test::kLossyUtf8Reference) {
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text) << c.name;
    // Input is valid exactly when lossy decoding leaves it unchanged, so a well-formed U+FFFD
    // still counts as valid.
    EXPECT_EQ(valid_utf8(c.bytes), c.bytes == c.text) << c.name;
  }
}

TEST(Trim, EachWhiteSpaceSetAtBothEnds) {
  struct Row {
    const char* name;
    // The x after a hex escape also ends it; a letter from a to f would be read as another digit.
    std::string in;
    std::string unicode, ascii, http;
  } rows[] = {
      {"ascii blanks", " \t\n\v\f\rx y\r\n", "x y", "x y", "\n\v\f\rx y\r\n"},
      {"unicode spaces", "\xE3\x80\x80\xC2\xA0x\xE2\x80\xAF\xC2\x85", "x", "\xE3\x80\x80\xC2\xA0x\xE2\x80\xAF\xC2\x85",
       "\xE3\x80\x80\xC2\xA0x\xE2\x80\xAF\xC2\x85"},
      {"every U+2000 space", "\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\x8A", "x", "\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\x8A",
       "\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\x8A"},
      {"not white space", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B",
       "\xE2\x80\x8Bx\xE2\x80\x8B"},
      // An overlong space, a lone continuation byte and a cut sequence are no white space.
      {"ill-formed ends", " \xC0\xA0x\x80 \xE3\x80", "\xC0\xA0x\x80 \xE3\x80", "\xC0\xA0x\x80 \xE3\x80",
       "\xC0\xA0x\x80 \xE3\x80"},
      {"all blank", " \xE3\x80\x80\t", "", "\xE3\x80\x80", "\xE3\x80\x80"},
      {"empty", "", "", "", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(trim_white_space(r.in), r.unicode) << r.name;
    EXPECT_EQ(trim_ascii_space(r.in), r.ascii) << r.name;
    // Only blank and tab go here, so the first row keeps its closing CR LF.
    EXPECT_EQ(trim_if(r.in, is_http_space), r.http) << r.name;
  }
  // U+2029 and the blank before it go, while the leading blank and U+2028 stay.
  EXPECT_EQ(trim_white_space_end(" \xE2\x80\xA8x \xE2\x80\xA9"), " \xE2\x80\xA8x");
  EXPECT_EQ(trim_front_if("\t x \t", is_http_space), "x \t");
  EXPECT_FALSE(is_html_space('\v'));
  EXPECT_TRUE(is_ascii_space('\v'));
}

}  // namespace
}  // namespace sw
