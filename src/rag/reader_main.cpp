// The reader process: limits itself first, reads the document from standard input, runs the reader
// of the kind named on its command line and writes the reply to standard output.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "rag/isolated_reader.h"

namespace sw::rag {

namespace {

constexpr std::size_t kMaxInput = 26'214'400;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

void set_limit(int resource, rlim_t soft, rlim_t hard) {
  rlimit r{.rlim_cur = soft, .rlim_max = hard};
  ::setrlimit(resource, &r);
}

bool write_all(const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t w = ::write(STDOUT_FILENO, s.data() + done, s.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

template <class T>
bool parse_number(const char* text, T& out) {
  std::string_view s(text);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

int document_reader_main(int argc, char** argv) {
  // Die with the application; never become a core file or gain privileges.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  if (argc != 6) return 2;
  std::string_view kind = argv[1];
  std::uint64_t memory = 0;
  unsigned cpu = 0;
  if ((kind != "pdf" && kind != "docx") || std::string_view(argv[2]) != "--memory-bytes" ||
      !parse_number(argv[3], memory) || std::string_view(argv[4]) != "--cpu-seconds" || !parse_number(argv[5], cpu))
    return 2;
  // The address-space limit is left out under AddressSanitizer, whose shadow memory needs far more.
  if (!kSanitized) set_limit(RLIMIT_AS, memory, memory);
  set_limit(RLIMIT_CPU, cpu, cpu + 1);
  set_limit(RLIMIT_CORE, 0, 0);
  set_limit(RLIMIT_FSIZE, 0, 0);

  try {
    std::vector<std::uint8_t> input;
    input.resize(kMaxInput + 1);
    std::size_t have = 0;
    for (;;) {
      if (have == input.size()) return 2;
      ssize_t r = ::read(STDIN_FILENO, input.data() + have, input.size() - have);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return 2;
      if (r == 0) break;
      have += static_cast<std::size_t>(r);
    }
    input.resize(have);
    auto verdict = kind == "pdf" ? read_pdf(input) : read_docx(input);
    std::string reply;
    if (verdict) {
      std::uint64_t pages = verdict->page_count ? *verdict->page_count : ~0ull;
      reply.reserve(9 + verdict->text.size());
      reply += 'T';
      for (int i = 0; i < 8; ++i) reply += static_cast<char>((pages >> (8 * i)) & 0xFF);
      reply += verdict->text;
    } else {
      reply = "E" + verdict.error();
    }
    return write_all(reply) ? 0 : 3;
  } catch (const std::bad_alloc&) {
    return kReaderOutOfMemory;
  }
}

}  // namespace
}  // namespace sw::rag

// _exit: the process ends here, without running the libraries' exit-time work (nor, in sanitizer
// builds, a leak report that would turn a good answer into a failed status).
int main(int argc, char** argv) { _exit(sw::rag::document_reader_main(argc, argv)); }
