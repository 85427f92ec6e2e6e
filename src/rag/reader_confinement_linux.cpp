#include "rag/reader_confinement.h"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace sw::rag {

namespace {

void raise_oom_score(Confinement& c) {
  int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  c.oom_first = ::write(fd, "1000", 4) == 4;
  ::close(fd);
}

// A network namespace has no interface but its own loopback, down. Without the right to make one
// directly, a user namespace of its own gives it (where the system allows unprivileged ones).
void leave_network(Confinement& c) {
  if (::unshare(CLONE_NEWNET) == 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) c.own_network = true;
}

// Landlock, declared here so that older kernel headers build too. A ruleset that handles every right
// and holds no rule denies them all.
struct LandlockRuleset {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};
constexpr unsigned kLandlockVersionFlag = 1;  // LANDLOCK_CREATE_RULESET_VERSION

struct LandlockPathBeneath {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
} __attribute__((packed));
constexpr int kLandlockRulePathBeneath = 1;
constexpr std::uint64_t kLandlockReadFile = 1ull << 2, kLandlockReadDir = 1ull << 3;

void restrict_with_landlock(Confinement& c, int readable_folder) {
#if defined(SYS_landlock_create_ruleset) && defined(SYS_landlock_restrict_self)
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kLandlockVersionFlag);
  if (abi <= 0) return;
  LandlockRuleset rules{};
  // File system rights: 13 in the first version, then REFER (2), TRUNCATE (3), IOCTL_DEV (5).
  rules.handled_access_fs = (1ull << 13) - 1;
  if (abi >= 2) rules.handled_access_fs |= 1ull << 13;
  if (abi >= 3) rules.handled_access_fs |= 1ull << 14;
  if (abi >= 5) rules.handled_access_fs |= 1ull << 15;
  std::size_t size = sizeof(std::uint64_t);
  if (abi >= 4) {  // TCP bind and connect
    rules.handled_access_net = 0x3;
    size = 2 * sizeof(std::uint64_t);
  }
  if (abi >= 6) {  // abstract Unix sockets and signals outside the domain
    rules.scoped = 0x3;
    size = 3 * sizeof(std::uint64_t);
  }
  int fd = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &rules, size, 0));
  if (fd < 0) return;
  bool readable = false;
#if defined(SYS_landlock_add_rule)
  if (readable_folder >= 0) {
    LandlockPathBeneath rule{kLandlockReadFile | kLandlockReadDir, readable_folder};
    readable = ::syscall(SYS_landlock_add_rule, fd, kLandlockRulePathBeneath, &rule, 0) == 0;
  }
#endif
  if (::syscall(SYS_landlock_restrict_self, fd, 0) == 0) {
    c.landlock_abi = static_cast<int>(abi);
    c.readable_folder = readable;
  }
  ::close(fd);
#else
  (void)c;
  (void)readable_folder;
#endif
}

// A stat by path tells whoever asks whether a file exists, its size, owner and times: once confined,
// the reader may ask it of its own descriptors only. The C library's fstat is newfstatat(fd, "",
// AT_EMPTY_PATH), and the filter cannot read the path a call names (AT_EMPTY_PATH alone does not stop a
// non-empty path from being looked up), so newfstatat traps into this handler, which answers it with
// fstat on the descriptor when the path is empty, and with EPERM otherwise. No thread can be started
// once confined, so nothing changes the path between this look and the answer.
#if defined(__x86_64__)
constexpr bool kStatByDescriptor = true;
void answer_stat(int, siginfo_t* info, void* context) {
  greg_t* regs = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  long result = -EPERM;
  const auto* path = reinterpret_cast<const char*>(regs[REG_RSI]);
  const long fd = static_cast<int>(regs[REG_RDI]);
  const long flags = static_cast<int>(regs[REG_R10]);
  if (info->si_syscall == SYS_newfstatat && (flags & AT_EMPTY_PATH) && fd >= 0 && (path == nullptr || *path == 0)) {
    int saved = errno;
    result = ::syscall(SYS_fstat, fd, regs[REG_RDX]);
    if (result < 0) result = -errno;
    errno = saved;
  }
  regs[REG_RAX] = result;
}

bool trap_stat_calls() {
  struct sigaction sa{};
  sa.sa_sigaction = answer_stat;
  sa.sa_flags = SA_SIGINFO;
  ::sigemptyset(&sa.sa_mask);
  return ::sigaction(SIGSYS, &sa, nullptr) == 0;
}
#else
// Elsewhere every newfstatat is refused; fstat by its own call still works.
constexpr bool kStatByDescriptor = false;
bool trap_stat_calls() { return false; }
#endif

// The system calls a reader needs once its input is open: reading and writing its descriptors,
// memory, time, signals to itself and ending. Every other call fails with EPERM rather than
// killing the process: the call is refused either way, and the libraries meet a refusal as an
// ordinary failure (a configuration file they cannot open, a terminal check), where a kill would
// turn a harmless probe into a lost extraction. Signals go to the reader itself only.
bool install_filter(Confinement& c) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (!ctx) {
    c.failure = "the system call filter could not be made";
    return false;
  }
  static const int allowed[] = {
      SCMP_SYS(read),          SCMP_SYS(write),           SCMP_SYS(readv),          SCMP_SYS(writev),
      SCMP_SYS(pread64),       SCMP_SYS(lseek),           SCMP_SYS(close),          SCMP_SYS(fstat),
      SCMP_SYS(mmap),          SCMP_SYS(munmap),          SCMP_SYS(mremap),
      SCMP_SYS(mprotect),      SCMP_SYS(brk),             SCMP_SYS(madvise),        SCMP_SYS(futex),
      SCMP_SYS(exit),          SCMP_SYS(exit_group),      SCMP_SYS(rt_sigreturn),   SCMP_SYS(rt_sigprocmask),
      SCMP_SYS(rt_sigaction),  SCMP_SYS(sigaltstack),     SCMP_SYS(getpid),         SCMP_SYS(gettid),
      SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres),    SCMP_SYS(gettimeofday),   SCMP_SYS(time),
      SCMP_SYS(getrandom),     SCMP_SYS(sched_yield),     SCMP_SYS(getrusage),      SCMP_SYS(restart_syscall),
  };
  int rc = 0;
  for (int call : allowed)
    if (rc == 0) rc = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 0);
  // abort() and raise() signal the process itself.
  pid_t self = ::getpid();
  if (rc == 0)
    rc = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1,
                          SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(self)));
  // A stat names a descriptor, never a path (answer_stat above).
  if (rc == 0 && kStatByDescriptor && trap_stat_calls())
    rc = seccomp_rule_add(ctx, SCMP_ACT_TRAP, SCMP_SYS(newfstatat), 0);
  // Opening for reading only, which Landlock holds to the one folder: no write access, no creating,
  // truncating or appending, no path-only descriptors (which Landlock does not check), and no folders
  // (O_TMPFILE's bits hold O_DIRECTORY's).
  if (rc == 0 && c.readable_folder) {
    const scmp_datum_t writing = O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND | O_PATH | O_TMPFILE;
    rc = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(openat), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, writing, 0));
  }
  if (rc == 0) rc = seccomp_load(ctx);
  seccomp_release(ctx);
  if (rc != 0) {
    c.failure = std::string("the system call filter could not be installed: ") + std::strerror(-rc);
    return false;
  }
  c.syscall_filter = true;
  return true;
}

}  // namespace

Confinement confine_reader(int readable_folder) {
  Confinement c;
  ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  raise_oom_score(c);
  leave_network(c);
  restrict_with_landlock(c, readable_folder);
  install_filter(c);
  return c;
}

}  // namespace sw::rag
