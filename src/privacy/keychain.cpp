// The portable rule for keychain item names.
#include "privacy/keychain.h"

namespace sw {

bool keychain_item_name_ok(const std::string& name) {
  if (name.empty() || name.size() > 256) return false;
  for (char c : name)
    if (c == '\0' || c == '\n' || c == '\r' || c == '"' || c == '\'') return false;
  return true;
}

}  // namespace sw
