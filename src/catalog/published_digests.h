// The SHA-256 digests of the published files that this build was certified with, as the maintainer's
// build settings gave them (scripts/certify-models.sh prints both): "id=hex,id=hex", empty in a build
// that nobody certified. Only this file's object changes when they do.
#pragma once
#include <string_view>

namespace sw {

// The built-in catalog's files (STILLWEND_BUILTIN_SHA256).
std::string_view builtin_digest_list();
// The voice profiles' files (STILLWEND_VOICE_SHA256).
std::string_view voice_digest_list();

}  // namespace sw
