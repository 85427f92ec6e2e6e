/*
 * Runs the document reader as a child process and turns whatever becomes of it into a verdict or a
 * described failure. One poll loop both sends the document and collects the reply over a socket
 * pair, and on every round checks the wall-clock deadline and the child's CPU use. After the loop
 * the child is killed if a limit was passed, then waited for, and its exit status is judged before
 * its reply is parsed. The reader's path is the one piece of shared state and is guarded by a
 * mutex.
 */
#include "rag/isolated_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace sw::rag {

namespace {

// Held for each access to program_override, so the path may be changed while other threads start
// readers.
std::mutex program_mu;
std::optional<std::filesystem::path> program_override;

// Owns one descriptor, with -1 for none. Copying is forbidden because two owners would close the
// same number twice, the second time perhaps a descriptor opened since.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string os_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::string signal_text(int sig) {
  // Null for a number without a name; otherwise the name comes without its prefix, as in "signal
  // 11 (SIGSEGV)".
  const char* name = sigabbrev_np(sig);
  return "signal " + std::to_string(sig) + (name ? std::string(" (SIG") + name + ")" : std::string());
}

// Reply layout: 'T', page count as 8 bytes little-endian (all ones for none), the text; or 'E' and
// the reader's sentence.
std::optional<ReaderVerdict> parse_reply(const std::string& reply) {
  if (reply.empty()) return std::nullopt;
  if (reply[0] == 'E' && reply.size() > 1) return ReaderVerdict(fail(reply.substr(1)));
  if (reply[0] != 'T' || reply.size() < 9) return std::nullopt;
  std::uint64_t pages = 0;
  for (int i = 0; i < 8; ++i) pages |= static_cast<std::uint64_t>(static_cast<unsigned char>(reply[1 + i])) << (8 * i);
  ReaderText t;
  t.text = reply.substr(9);
  if (pages != ~0ull) t.page_count = pages;
  return ReaderVerdict(std::move(t));
}

// The reader's CPU time so far (user and system), or nothing once it cannot be read.
std::optional<std::chrono::milliseconds> cpu_used(pid_t pid) {
  clockid_t clock;
  timespec ts{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000);
}

// Progress messages before the answer: 'P' and a page number as 4 bytes little-endian.
constexpr std::size_t kProgressSize = 5;

}  // namespace

// Grows with the file size and the pages finished, up to the fixed cap document_cpu. With a base
// of 1,000 ms, 500 ms per MiB and 100 ms per page, a 2 MiB file after 10 pages is allowed 3,000
// ms.
std::chrono::milliseconds document_cpu_budget(const IsolationLimits& limits, std::size_t bytes,
                                              std::uint64_t pages_read) {
  double ms = static_cast<double>(limits.document_cpu_base.count()) +
              static_cast<double>(limits.document_cpu_per_mib.count()) * static_cast<double>(bytes) / (1 << 20) +
              static_cast<double>(limits.document_cpu_per_page.count()) * static_cast<double>(pages_read);
  return std::min(limits.document_cpu, std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
}

std::filesystem::path document_reader_program() {
  {
    // The inner scope releases the lock before the file system is asked.
    std::lock_guard l(program_mu);
    if (program_override) return *program_override;
  }
  std::error_code ec;
  // The reader is looked for in the directory of the running executable, whatever the working
  // directory.
  auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return "stillwend-docreader";
  return exe.parent_path() / "stillwend-docreader";
}

void set_document_reader_program(std::filesystem::path program) {
  std::lock_guard l(program_mu);
  program_override = std::move(program);
}

IsolatedOutcome run_isolated_reader(const std::filesystem::path& program, DocumentKind kind,
                                    std::span<const std::uint8_t> bytes, const IsolationLimits& limits) {
  // One socket pair carries the document in and the reply out; writing uses MSG_NOSIGNAL, so a reader
  // that died early gives an error code here instead of a SIGPIPE in the application.
  int sv[2];
  // Close-on-exec keeps both ends out of other programs the application starts meanwhile; the
  // child's copies on descriptors 0 and 1 do not carry the flag.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return ReaderBroke{"the document reader could not be started: " + os_text(errno)};
  Fd ours(sv[0]), theirs(sv[1]);

  std::string mem = std::to_string(limits.memory_bytes);
  std::string cpu = std::to_string(limits.cpu_seconds);
  std::string prog = program.string();
  const char* kind_arg = kind == DocumentKind::Pdf ? "pdf" : "docx";
  const char* argv[] = {prog.c_str(), kind_arg, "--memory-bytes", mem.c_str(), "--cpu-seconds", cpu.c_str(), nullptr};
  // The reader gets an empty environment, so none of the application's variables reach it.
  char* envp[] = {nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, theirs.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, theirs.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Actions run in the order they were added, so this has to follow the dup2 calls, which still
  // need the original socket.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals survive exec, so both are reset; an inherited setting could
  // otherwise hold back SIGXCPU, which is told apart below.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, prog.c_str(), &fa, &attr, const_cast<char**>(argv), envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so rc is used rather than errno.
  if (rc != 0) return ReaderBroke{"the document reader could not be started: " + os_text(rc)};
  // While this copy stayed open, the end of the reader's output would never be seen.
  theirs.reset();
  ::fcntl(ours.get(), F_SETFL, ::fcntl(ours.get(), F_GETFL) | O_NONBLOCK);

  // One deadline covers sending, reading and waiting for the exit, on a clock that changes of the
  // system time do not move.
  const auto deadline = std::chrono::steady_clock::now() + limits.wall_time;
  std::size_t sent = 0;
  bool input_closed = false;
  std::string reply;
  std::size_t answer_at = 0;  // where the answer starts, after the progress messages
  bool in_answer = false;
  std::optional<std::string> broke;
  std::optional<std::uint64_t> over_budget_at;
  bool over_document = false;
  // The page being read (0: the structure) and the CPU time when it began.
  std::uint64_t page = 0;
  std::chrono::milliseconds page_began{0};
  // Compares the CPU time since the current page began with the page budget, and the total with
  // the document budget. When the time cannot be read, nothing is decided and the wall-clock
  // deadline still applies.
  auto check_budget = [&]() {
    auto used = cpu_used(pid);
    if (!used) return;
    auto budget = page == 0 ? limits.structure_cpu : limits.page_cpu;
    // At or past: a budget of nothing is passed at the first look, however fast the page.
    over_document = *used >= document_cpu_budget(limits, bytes.size(), page == 0 ? 0 : page - 1);
    if (*used - page_began >= budget || over_document) {
      over_budget_at = page;
      broke = page == 0 ? "the document reader passed its CPU budget while checking the document's structure"
                        : "the document reader passed its CPU budget on page " + std::to_string(page);
    }
  };
  // Moves answer_at past each complete progress message; a partial one waits for more bytes. The
  // bytes P, 3, 0, 0, 0 mean that page 3 is done, so page becomes 4. Once another letter is seen,
  // in_answer stays set, and a "P" inside the text is not taken for progress.
  auto take_progress = [&]() {
    while (!in_answer && reply.size() - answer_at >= 1) {
      if (reply[answer_at] != 'P') {
        in_answer = true;
        break;
      }
      if (reply.size() - answer_at < kProgressSize) break;
      std::uint64_t done = 0;
      for (int i = 0; i < 4; ++i)
        done |= static_cast<std::uint64_t>(static_cast<unsigned char>(reply[answer_at + 1 + i])) << (8 * i);
      answer_at += kProgressSize;
      page = done + 1;
      if (auto used = cpu_used(pid)) page_began = *used;
    }
  };
  char buf[65536];
  for (;;) {
    // Closing only the sending half tells the reader that the document is complete and leaves the
    // reply open. Being at the top of the loop, it also covers an empty document.
    if (sent == bytes.size() && !input_closed) {
      ::shutdown(ours.get(), SHUT_WR);
      input_closed = true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      broke = "the document reader did not finish within " + std::to_string(limits.wall_time.count() / 1000) +
              " seconds";
      break;
    }
    check_budget();
    if (broke) break;
    // Writability is asked for only while input remains; a writable socket would otherwise wake
    // poll at once on every round.
    pollfd p{.fd = ours.get(), .events = static_cast<short>(POLLIN | (input_closed ? 0 : POLLOUT)), .revents = 0};
    // Woken often enough that a budget is not passed by much.
    int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 20)));
    if (n < 0) {
      if (errno == EINTR) continue;
      broke = "the document reader could not be watched: " + os_text(errno);
      break;
    }
    if (n == 0) continue;
    if (!input_closed && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      // Never blocks, so a reader that starts answering before it has read everything cannot leave
      // both sides waiting for each other.
      ssize_t w = ::send(ours.get(), bytes.data() + sent, std::min<std::size_t>(bytes.size() - sent, 1 << 20),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) sent += static_cast<std::size_t>(w);
      else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        input_closed = true;  // the reader stopped reading; its exit status tells why
        sent = bytes.size();
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = ::recv(ours.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (r > 0) {
        // Checked before appending, so the reply never grows beyond the limit; progress messages
        // count towards it.
        if (reply.size() + static_cast<std::size_t>(r) > limits.max_reply_bytes) {
          broke = "the document reader's answer exceeded its size limit";
          break;
        }
        reply.append(buf, static_cast<std::size_t>(r));
        take_progress();
      } else if (r == 0) {
        break;  // the reader closed its side: done
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // A receive error sets no failure of its own; the exit status decides below.
        break;
      }
    }
  }
  if (broke) ::kill(pid, SIGKILL);
  int status = 0;
  rusage usage{};
  // The reader has closed its output; should it linger anyway, the deadline still holds.
  for (;;) {
    // Blocks only when the reader has already been killed. Otherwise it looks every 2 ms until the
    // deadline, and after a kill there the next round blocks. The usage it fills in is needed to
    // interpret a SIGKILL.
    pid_t w = ::wait4(pid, &status, broke ? 0 : WNOHANG, &usage);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return ReaderBroke{broke.value_or("the document reader vanished")};
    if (w == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        broke = "the document reader did not finish within " + std::to_string(limits.wall_time.count() / 1000) +
                " seconds";
      } else {
        ::usleep(2000);
      }
    }
  }
  // Comes before the status checks, since the status would only show the SIGKILL sent above.
  if (broke) return ReaderBroke{*broke, over_budget_at, over_budget_at && over_document};
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    // SIGXCPU at the soft CPU limit, SIGKILL at the hard one; any other SIGKILL came from outside,
    // most often the kernel short of memory.
    if (sig == SIGXCPU) return ReaderBroke{"the document reader exceeded its CPU time limit"};
    double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // With 9.4 s of user time and 0.7 s of system time against a limit of 10, the total of 10.1
    // points to the CPU limit rather than a kill from outside.
    if (sig == SIGKILL && cpu >= limits.cpu_seconds) return ReaderBroke{"the document reader exceeded its CPU time limit"};
    if (sig == SIGKILL) return ReaderBroke{"the document reader was killed from outside, most likely by the system for lack of memory"};
    return ReaderBroke{"the document reader stopped on " + signal_text(sig)};
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == kReaderOutOfMemory) return ReaderBroke{"the document reader ran out of memory"};
  if (code == kReaderNotConfined)
    return ReaderBroke{"the document reader could not confine itself on this system, so it did not read the document"};
  if (code != 0) return ReaderBroke{"the document reader ended with status " + std::to_string(code)};
  // Leaves out the progress messages. A reader that exits normally after sending only those gives
  // an empty answer, which is reported as unreadable.
  auto verdict = parse_reply(reply.substr(answer_at));
  if (!verdict) return ReaderBroke{"the document reader gave no readable answer"};
  return std::move(*verdict);
}

}  // namespace sw::rag
