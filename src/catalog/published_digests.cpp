#include "catalog/published_digests.h"

// Set by published_digests.cmake, checked and with ',' between the entries.
#ifndef STILLWEND_BUILTIN_SHA256
#define STILLWEND_BUILTIN_SHA256 ""
#endif
#ifndef STILLWEND_VOICE_SHA256
#define STILLWEND_VOICE_SHA256 ""
#endif

namespace sw {

std::string_view builtin_digest_list() { return STILLWEND_BUILTIN_SHA256; }
std::string_view voice_digest_list() { return STILLWEND_VOICE_SHA256; }

}  // namespace sw
