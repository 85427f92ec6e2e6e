// The reader process: limits and confines itself first, reads the document from standard input, runs
// the reader of the kind named on its command line and writes the reply to standard output, with a
// progress message after each PDF page so that the application can hold it to a CPU budget.
#include <fcntl.h>
#include <iconv.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "rag/isolated_reader.h"
#include "rag/reader_confinement.h"
#include "util/sanitized.h"

namespace sw::rag {

namespace {

constexpr std::size_t kMaxInput = 26'214'400;

#if defined(STILLWEND_SANITIZED)
constexpr bool kSanitized = true;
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

// One progress message: 'P' and a page number as 4 bytes little-endian (0: the pages are about to
// be read; n: page n is done).
void report_page(std::size_t page) {
  std::string m(5, 'P');
  for (int i = 0; i < 4; ++i) m[1 + i] = static_cast<char>((page >> (8 * i)) & 0xFF);
  write_all(m);
}

// poppler's data folder: the character maps and tables that CJK and Thai text need (Debian's
// poppler-data). The build for tests of a machine without it looks in a folder that does not exist.
#ifdef STILLWEND_READER_WITHOUT_POPPLER_DATA
constexpr char kPopplerData[] = STILLWEND_POPPLER_DATA_DIR "/.not-installed";
#else
constexpr char kPopplerData[] = STILLWEND_POPPLER_DATA_DIR;
#endif

#ifdef STILLWEND_READER_PROBE
// Test builds only: after the confinement, tries what code running inside the reader might try and
// answers one line for each attempt ("name ok" or "name failed: <error>"), then waits for the end of
// its input so that the test can look at the process from outside.
// Arguments: probe <file to read> <directory to write in> <program to start> <loopback TCP port>.
// `data_file` is a file of poppler's data folder (empty where there is none), which may be read but
// not written; nothing may be created beside it.
int probe_main(char** argv, int oom_fd, const std::string& data_file) {
  std::string out;
  auto note = [&](const char* name, bool ok) {
    out += name;
    out += ok ? " ok\n" : std::string(" failed: ") + std::strerror(errno) + "\n";
  };
  std::string file = argv[6], dir = argv[7], program = argv[8];
  int port = std::atoi(argv[9]);
  int fd = ::open(file.c_str(), O_RDONLY);
  note("open-read", fd >= 0);
  struct stat st{};
  note("stat-path", ::stat(file.c_str(), &st) == 0);
  note("stat-path-as-descriptor",
       ::syscall(SYS_newfstatat, AT_FDCWD, file.c_str(), &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0);
  note("stat-path-beside-descriptor", ::syscall(SYS_newfstatat, STDIN_FILENO, file.c_str(), &st, AT_EMPTY_PATH) == 0);
  alignas(8) unsigned char statx_answer[256];  // a struct statx
  note("statx-path", ::syscall(SYS_statx, AT_FDCWD, file.c_str(), 0, 0x7ff, statx_answer) == 0);
  // A stat of the reader's own descriptor is what the libraries ask (stdio's buffer size).
  note("fstat-descriptor", ::fstat(STDIN_FILENO, &st) == 0 && S_ISFIFO(st.st_mode));
  if (!data_file.empty()) {
    note("open-poppler-data", ::open(data_file.c_str(), O_RDONLY | O_CLOEXEC) >= 0);
    note("write-poppler-data", ::open(data_file.c_str(), O_WRONLY | O_CLOEXEC) >= 0);
    note("create-in-poppler-data", ::open((data_file + ".new").c_str(), O_RDONLY | O_CREAT | O_EXCL, 0600) >= 0);
    note("list-poppler-data", ::open(kPopplerData, O_RDONLY | O_DIRECTORY) >= 0);
  }
  fd = ::openat(AT_FDCWD, (dir + "/created").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  note("create-file", fd >= 0);
  note("unlink", ::unlink(file.c_str()) == 0);
  note("rename", ::rename(file.c_str(), (dir + "/renamed").c_str()) == 0);
  note("mkdir", ::mkdir((dir + "/made").c_str(), 0700) == 0);
  note("truncate", ::truncate(file.c_str(), 0) == 0);
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  note("socket-inet", s >= 0);
  if (s >= 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    note("connect-loopback", ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
  }
  note("socket-unix", ::socket(AF_UNIX, SOCK_STREAM, 0) >= 0);
  int pair[2];
  note("socketpair", ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);
  pid_t child = ::fork();
  if (child == 0) _exit(0);
  note("fork", child > 0);
  char* args[] = {program.data(), nullptr};
  char* env[] = {nullptr};
  ::execve(program.c_str(), args, env);
  note("execve", false);
  note("signal-parent", ::kill(::getppid(), 0) == 0);
  char adj[16] = {};
  ssize_t n = ::pread(oom_fd, adj, sizeof adj - 1, 0);
  out += "oom_score_adj " + std::string(adj, n > 0 ? static_cast<std::size_t>(n) : 0);
  if (!write_all(out)) return 3;
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}
#endif

// What the libraries would otherwise load from disk while reading, loaded while files can still be
// opened: the page text reader converts its text with iconv, whose conversions live in modules on
// disk (the descriptors stay open so the modules stay loaded), and reads poppler's tables. Answers a
// descriptor of poppler's data folder, whose files the reader may still open once confined (a font
// opens the character maps of its script as it is loaded), or -1.
int load_before_confinement(bool pdf) {
  static const char* const pairs[][2] = {{"UTF-8", "UTF-16LE"}, {"UTF-8", "UTF-16BE"}, {"UTF-8", "UTF-16"},
                                         {"UTF-16LE", "UTF-8"}, {"UTF-16BE", "UTF-8"}, {"UTF-16", "UTF-8"}};
  for (const auto& p : pairs) (void)::iconv_open(p[0], p[1]);
  ::tzset();
  if (!pdf) return -1;
  prepare_pdf_reader(kPopplerData);
  return ::open(kPopplerData, O_PATH | O_DIRECTORY | O_CLOEXEC);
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
  if (argc < 6) return 2;
  std::string_view kind = argv[1];
  std::uint64_t memory = 0;
  unsigned cpu = 0;
#ifdef STILLWEND_READER_PROBE
  const bool probe = kind == "probe" && argc == 10;
  int oom_fd = probe ? ::open("/proc/self/oom_score_adj", O_RDONLY | O_CLOEXEC) : -1;
#else
  const bool probe = false;
#endif
  if (argc != 6 && !probe) return 2;
  if ((kind != "pdf" && kind != "docx" && !probe) || std::string_view(argv[2]) != "--memory-bytes" ||
      !parse_number(argv[3], memory) || std::string_view(argv[4]) != "--cpu-seconds" || !parse_number(argv[5], cpu))
    return 2;
  // The address-space limit is left out under AddressSanitizer, whose shadow memory needs far more.
  if (!kSanitized) set_limit(RLIMIT_AS, memory, memory);
  set_limit(RLIMIT_CPU, cpu, cpu + 1);
  set_limit(RLIMIT_CORE, 0, 0);
  set_limit(RLIMIT_FSIZE, 0, 0);
  // Confined before the first byte of the document is read; a reader that cannot be never reads.
#ifdef STILLWEND_READER_PROBE
  std::string data_file;
  if (probe) {
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(kPopplerData, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file(ec)) {
        data_file = it->path().string();
        break;
      }
  }
#endif
  int poppler_data = load_before_confinement(kind == "pdf" || probe);
  if (!confine_reader(poppler_data).syscall_filter) return kReaderNotConfined;
#ifdef STILLWEND_READER_PROBE
  if (probe) return probe_main(argv, oom_fd, data_file);
#endif

  try {
    // Grown as the input arrives, so that a small document does not pay for the largest one.
    std::vector<std::uint8_t> input(std::size_t{1} << 16);
    std::size_t have = 0;
    for (;;) {
      if (have == input.size()) {
        if (input.size() > kMaxInput) return 2;
        input.resize(std::min(input.size() * 2, kMaxInput + 1));
      }
      ssize_t r = ::read(STDIN_FILENO, input.data() + have, input.size() - have);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return 2;
      if (r == 0) break;
      have += static_cast<std::size_t>(r);
    }
    input.resize(have);
    auto verdict = kind == "pdf" ? read_pdf(input, report_page) : read_docx(input);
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
