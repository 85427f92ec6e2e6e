// The reader's confinement, tried from inside the real reader program: once confined it can read no
// file but poppler's data, stat no path (only its own descriptors), change nothing on disk, make no
// socket, reach no listener, start no process and signal no other process, and the kernel will kill
// it before the application when memory runs short.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_paths.h"
#include "support/test_support.h"

namespace sw::rag {
namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether this kernel lets a process like the reader enter a network namespace of its own.
bool kernel_allows_own_network() {
  pid_t child = ::fork();
  if (child == 0) _exit(::unshare(CLONE_NEWNET) == 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0 ? 0 : 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether this kernel has Landlock.
bool kernel_has_landlock() { return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1) > 0; }

TEST(ReaderConfinement, CodeInsideTheReaderCanReachNothing) {
  test::TempDir dir;
  auto secret = dir.path() / "secret.txt";
  std::ofstream(secret) << "the user's words";
  // A loopback listener the reader must not reach.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::string port = std::to_string(ntohs(a.sin_port));

  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  std::string file = secret.string(), where = dir.path().string();
  const std::string probe = test::build_path(STILLWEND_DOCREADER_PROBE).string();
  const char* argv[] = {probe.c_str(), "probe", "--memory-bytes", "2147483648", "--cpu-seconds", "20",
                        file.c_str(), where.c_str(), "/bin/true", port.c_str(), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), envp), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);

  // The report ends with the oom_score_adj line; the probe then waits for its input to close.
  std::string report;
  char buf[4096];
  while (report.find("oom_score_adj") == std::string::npos || report.back() != '\n') {
    pollfd p{.fd = out[0], .events = POLLIN, .revents = 0};
    ASSERT_GT(::poll(&p, 1, 60'000), 0) << report;
    ssize_t n = ::read(out[0], buf, sizeof buf);
    ASSERT_GT(n, 0) << "the probe ended early: " << report;
    report.append(buf, static_cast<std::size_t>(n));
  }
  // Seen from outside while it is still running: the system call filter and its namespace.
  auto status = read_file("/proc/" + std::to_string(pid) + "/status");
  EXPECT_NE(status.find("\nSeccomp:\t2\n"), std::string::npos) << status;
  if (kernel_allows_own_network()) {
    EXPECT_NE(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/net"),
              std::filesystem::read_symlink("/proc/self/ns/net"));
  }
  ::close(in[1]);
  int exit_status = 0;
  ::waitpid(pid, &exit_status, 0);
  ::close(out[0]);

  std::vector<std::string> attempts = {"open-read",   "stat-path",   "stat-path-as-descriptor", "stat-path-beside-descriptor",
                                       "statx-path",  "create-file", "unlink",                  "rename",
                                       "mkdir",       "truncate",    "socket-inet",             "socket-unix",
                                       "socketpair",  "fork",        "execve",                  "signal-parent"};
  // poppler's data folder, where it holds a file: that file may be read where Landlock holds the
  // reading to the folder, and never written; nothing may be made or listed there.
  const bool poppler_data = std::filesystem::is_directory(STILLWEND_POPPLER_DATA_DIR);
  if (poppler_data) attempts.insert(attempts.end(), {"write-poppler-data", "create-in-poppler-data", "list-poppler-data"});
  for (const auto& name : attempts)
    EXPECT_NE(("\n" + report).find("\n" + name + " failed: "), std::string::npos) << name << "\n" << report;
  std::istringstream lines(report);
  std::string line;
  std::size_t seen = 0;
  while (std::getline(lines, line)) {
    if (line.starts_with("oom_score_adj ")) {
      EXPECT_EQ(line, "oom_score_adj 1000");
      continue;
    }
    // Its own descriptors it may still stat (the C library asks it by a path-taking call).
    if (line.starts_with("fstat-descriptor ")) {
      EXPECT_EQ(line, "fstat-descriptor ok");
      continue;
    }
    if (line.starts_with("open-poppler-data ")) {
      if (kernel_has_landlock()) EXPECT_EQ(line, "open-poppler-data ok");
      else EXPECT_NE(line.find(" failed: "), std::string::npos) << line;
      continue;
    }
    ++seen;
    EXPECT_NE(line.find(" failed: "), std::string::npos) << line;
  }
  EXPECT_EQ(seen, attempts.size()) << report;
  EXPECT_EQ(read_file(secret), "the user's words");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
  ::close(listener);
  EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0) << exit_status;
}

}  // namespace
}  // namespace sw::rag
