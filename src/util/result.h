// Failures are values: every fallible step returns a Result whose error is one user-facing sentence.
#pragma once
#include <expected>
#include <string>
#include <utility>

namespace sw {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// "{description} (os error {n})", the form an operating-system error takes inside a message.
std::string os_error_text(int err);

}  // namespace sw
