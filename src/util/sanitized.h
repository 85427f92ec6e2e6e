#pragma once
// STILLWEND_SANITIZED is defined in a build under AddressSanitizer, whichever compiler made it (gcc says
// so by a macro, clang by a feature test): the few limits that must grow under the sanitizer read it.
#if defined(__SANITIZE_ADDRESS__)
#define STILLWEND_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STILLWEND_SANITIZED 1
#endif
#endif
