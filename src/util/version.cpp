/*
 * Gives the version macros linkable names; the user agent is joined from adjacent literals at
 * compile time.
 */
#include "util/version.h"

#include "util/project_version.h"

namespace sw {

const char* const kAppVersion = STILLWEND_VERSION;
const char* const kAppUserAgent = "Stillwend/" STILLWEND_VERSION;
const VersionParts kAppVersionParts{STILLWEND_VERSION_MAJOR, STILLWEND_VERSION_MINOR, STILLWEND_VERSION_PATCH};

}  // namespace sw
