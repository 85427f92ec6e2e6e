// The Unicode Standard's own examples of decoding ill-formed UTF-8 with one U+FFFD for each maximal
// subpart (Unicode 15.0, section 3.9, "U+FFFD Substitution of Maximal Subparts": the tables "Use of
// U+FFFD in UTF-8 Conversion", "U+FFFD for Non-Shortest Form Sequences", "U+FFFD for Ill-Formed
// Sequences for Surrogates", "U+FFFD for Other Ill-Formed Sequences" and "U+FFFD for Truncated
// Sequences"), copied from the standard's text. Every lossy decoding of the system must give these.
#pragma once
#include <string>

namespace sw::test {

struct LossyUtf8Case {
  const char* name;
  std::string bytes;
  std::string text;  // the decoding, U+FFFD written as "\xEF\xBF\xBD"
};

#define SW_FFFD "\xEF\xBF\xBD"
inline const LossyUtf8Case kLossyUtf8Reference[] = {
    {"conversion", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
     "a" SW_FFFD SW_FFFD SW_FFFD "b" SW_FFFD "c" SW_FFFD SW_FFFD "d"},
    {"non-shortest forms", "\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41",
     SW_FFFD SW_FFFD SW_FFFD SW_FFFD SW_FFFD SW_FFFD SW_FFFD SW_FFFD "A"},
    {"surrogates", "\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41",
     SW_FFFD SW_FFFD SW_FFFD SW_FFFD SW_FFFD SW_FFFD SW_FFFD SW_FFFD "A"},
    {"other ill-formed", "\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42",
     SW_FFFD SW_FFFD SW_FFFD SW_FFFD SW_FFFD "A" SW_FFFD SW_FFFD "B"},
    {"truncated", "\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", SW_FFFD SW_FFFD SW_FFFD SW_FFFD "A"},
    // The same rule where the text ends inside a sequence (a token or a read cut in a character), and
    // well-formed text of every length, which stays as it is.
    {"truncated at the end", "ok\xF0\x9F\x98", "ok" SW_FFFD},
    {"well-formed", "a\xC3\xB6\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xB6\xE2\x82\xAC\xF0\x9F\x98\x80"},
};
#undef SW_FFFD

}  // namespace sw::test
