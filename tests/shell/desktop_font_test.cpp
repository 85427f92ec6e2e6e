// The desktop font family against this machine's real fontconfig (Debian's fonts-dejavu-core, which GTK
// itself pulls in, has DejaVu Sans and DejaVu Serif).
#include <gtest/gtest.h>

#include "shell/desktop_font.h"

namespace {

TEST(DesktopFont, FamilyOfTheGtkFontNameWhenItIsAnInstalledFamilyOfItsOwn) {
  struct Case {
    const char* gtk_font_name;
    const char* family;
  } cases[] = {
      {"DejaVu Serif 10", "DejaVu Serif"},
      {"DejaVu Sans Bold Italic 11", "DejaVu Sans"},  // style words and size are not the family
      {"dejavu serif 9", "dejavu serif"},              // fontconfig matches names without case
      {"DejaVu Serif, Sans 10", "DejaVu Serif"},       // a list: its first family
      {"Sans 10", ""},                                 // GTK's default: generic, already sans-serif
      {"Sans Serif 10", ""},
      {"Monospace 10", ""},
      {"No Such Family Here 10", ""},  // fontconfig would give another font: not the desktop's
      {"", ""},
      {"12", ""},  // a size alone
  };
  for (const auto& c : cases) EXPECT_EQ(sw::shell::desktop_font_family(c.gtk_font_name), c.family) << c.gtk_font_name;
}

}  // namespace
