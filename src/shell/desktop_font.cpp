#include "shell/desktop_font.h"

#include <fontconfig/fontconfig.h>
#include <pango/pango-font.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace sw::shell {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Whether fontconfig's best match for `family` is a font of that family (under any of its names).
bool installed(const std::string& family) {
  std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> pattern(FcPatternCreate(), FcPatternDestroy);
  if (!pattern) return false;
  FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> match(FcFontMatch(nullptr, pattern.get(), &result), FcPatternDestroy);
  if (!match) return false;
  FcChar8* name = nullptr;
  for (int i = 0; FcPatternGetString(match.get(), FC_FAMILY, i, &name) == FcResultMatch; ++i)
    if (lower(reinterpret_cast<const char*>(name)) == lower(family)) return true;
  return false;
}

}  // namespace

std::string desktop_font_family(std::string_view gtk_font_name) {
  const std::string name(gtk_font_name);
  std::unique_ptr<PangoFontDescription, decltype(&pango_font_description_free)> desc(
      pango_font_description_from_string(name.c_str()), pango_font_description_free);
  const char* list = desc ? pango_font_description_get_family(desc.get()) : nullptr;
  if (!list) return {};
  // A list names its first family first.
  std::string family(list);
  family = family.substr(0, family.find(','));
  const auto first = family.find_first_not_of(" \t"), last = family.find_last_not_of(" \t");
  if (first == std::string::npos) return {};
  family = family.substr(first, last - first + 1);
  // A generic name ("Sans", GTK's default) is no font's family: fontconfig gives another name for it.
  return installed(family) ? family : std::string();
}

}  // namespace sw::shell
