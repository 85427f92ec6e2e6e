// The product's version, and the user agent its HTTP requests carry.
#pragma once

namespace sw {

inline constexpr const char* kAppVersion = "0.1.0";
inline constexpr const char* kAppUserAgent = "Stillwend/0.1.0";

}  // namespace sw
