// The application's version and user agent, taken from the project's version in CMakeLists.txt (the
// generated util/project_version.h). Only version.cpp reads the generated header, so a new version
// rebuilds one file; everything that states the version reads it from here.
#pragma once

namespace sw {

struct VersionParts {
  unsigned major, minor, patch;
};

extern const char* const kAppVersion;    // "1.2.3"
extern const char* const kAppUserAgent;  // "Stillwend/1.2.3"
extern const VersionParts kAppVersionParts;

}  // namespace sw
