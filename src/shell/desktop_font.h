// The desktop's UI font for the page: the family of GTK's own font setting ("Cantarell 11").
#pragma once
#include <string>
#include <string_view>

namespace sw::shell {

// The family of a GTK font name (Pango's "Family List Style Size" form) when fontconfig has a font of
// that family; empty otherwise: for a generic name such as GTK's default "Sans" (WebKit's own generic
// families already resolve it the same way), a family that is not installed, or a name without one.
std::string desktop_font_family(std::string_view gtk_font_name);

}  // namespace sw::shell
