// Writing a whole buffer to a file descriptor: write(2) may write less than asked, or be interrupted.
#pragma once
#include <cstddef>
#include <string_view>

namespace sw {

// Writes all of `bytes` to `fd`, writing again after a short write or EINTR. Returns 0, or the errno
// of the write that failed; `written`, when given, is set to the bytes written before it.
int write_all(int fd, std::string_view bytes, std::size_t* written = nullptr);

}  // namespace sw
