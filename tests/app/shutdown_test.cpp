#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sys/stat.h>

#include "app/startup.h"
#include "support/test_paths.h"
#include "support/test_support.h"

using namespace sw;

TEST(Shutdown, StopAllActivityLowersTheAbortAfterWorkDrains) {
  auto s = make_app_state({}, HardwareTier::C);
  auto flag = make_flag();
  s->active_streams["a"] = flag;
  begin_engine_operation(*s->engine.in_flight);
  std::thread worker([&] {
    // Running engine work that notices the abort and ends.
    while (!s->engine.abort->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    end_engine_operation(*s->engine.in_flight);
  });
  stop_all_activity(*s);
  worker.join();
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(s->active_streams.empty());
  EXPECT_TRUE(s->model_download_cancel->load());
  EXPECT_TRUE(s->voice_download_cancel->load());
  EXPECT_FALSE(s->engine.abort->load());
  EXPECT_FALSE(s->engine.shutting_down->load());
  EXPECT_EQ(s->engine.generation->load(), 1u);
}

TEST(Shutdown, BothExitEventsInARowAreHarmless) {
  auto states = std::make_shared<ManagedStates>(make_app_state({}, HardwareTier::C));
  test::TempDir dir;
  test::FakeAppHandle app(dir.path());
  auto t0 = std::chrono::steady_clock::now();
  on_run_event(app, states, RunEvent::ExitRequested);
  on_run_event(app, states, RunEvent::Exit);
  on_run_event(app, states, RunEvent::Ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_TRUE(states->app()->engine.shutting_down->load());
  EXPECT_TRUE(states->app()->engine.abort->load());
  EXPECT_EQ(states->app()->engine.generation->load(), 2u);
}

namespace {
int run_child(const char* mode, double* seconds) {
  std::string bin = test::build_path(STILLWEND_EXIT_CHILD).string();
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execl(bin.c_str(), bin.c_str(), mode, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

TEST(Shutdown, StuckEngineWorkEndsTheProcessWithStatusZeroAfterTheWait) {
  double secs = 0;
  EXPECT_EQ(run_child("stuck", &secs), 0);
  EXPECT_GE(secs, 4.5);  // the bounded wait ran (an upper bound is the bench's business, not a test's)
  // The child prints nothing after the hard exit: its "returned" marker would make it exit 3.
}

// A restart whose exit cannot wait for engine work still starts the new program (here /bin/echo,
// which prints the kept arguments) instead of only ending the process.
TEST(Shutdown, StuckEngineWorkStillStartsThePendingRestart) {
  std::string bin = test::build_path(STILLWEND_EXIT_CHILD).string();
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    execl(bin.c_str(), bin.c_str(), "stuck-restart", "/bin/echo", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string printed;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) printed.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(printed, "restarted\n");
}

TEST(Shutdown, IdleExitReturnsToTheShell) {
  double secs = 0;
  EXPECT_EQ(run_child("idle", &secs), 3);  // on_run_event returned and the child exited on its own
}

// The single-instance lock fails closed: whatever stands at the lock's name that is not a regular
// file refuses the start with a sentence naming the path, and nothing is created through a link.
TEST(InstanceLock, AnythingButARegularFileIsRefused) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::string why;
  };
  const Case cases[] = {
      {"folder", [](auto& p) { std::filesystem::create_directories(p); }, "it is a folder"},
      {"link into a missing folder", [&](auto& p) { std::filesystem::create_symlink(dir.path() / "missing" / "lock", p); },
       "it is a symbolic link"},
      {"link to a file", [&](auto& p) {
         std::ofstream(dir.path() / "target") << "";
         std::filesystem::create_symlink(dir.path() / "target", p);
       }, "it is a symbolic link"},
      {"fifo", [](auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "it is not a regular file"},
  };
  for (const auto& c : cases) {
    auto data = dir.path() / c.name;
    std::filesystem::create_directories(data);
    c.make(data / ".instance-lock");
    auto refused = take_single_instance_lock(data);
    ASSERT_TRUE(refused.has_value()) << c.name;
    EXPECT_EQ(*refused, "Stillwend cannot use " + (data / ".instance-lock").string() + " as its single-instance lock (" +
                            c.why + "); remove or repair it and start again.")
        << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

// The lock file removed, or replaced by another file, while an instance runs: a second start is
// still refused.
TEST(InstanceLock, RemovingOrReplacingTheLockFileLetsNoSecondInstanceIn) {
  const std::pair<const char*, std::function<void(const std::filesystem::path&)>> cases[] = {
      {"removed", [](auto& lock) { std::filesystem::remove(lock); }},
      {"replaced", [](auto& lock) {
         std::ofstream(lock.string() + ".new") << "";
         std::filesystem::rename(lock.string() + ".new", lock);
       }},
  };
  for (const auto& [what, change] : cases) {
    test::TempDir dir;
    ASSERT_EQ(take_single_instance_lock(dir.path()), std::nullopt) << what;
    change(dir.path() / ".instance-lock");
    EXPECT_EQ(take_single_instance_lock(dir.path()), std::string(kAlreadyRunning)) << what;
  }
}

// A second start beside an instance that runs answers at once; beside one that is quitting it waits
// for the lock (and, still refused at the end of the wait, says that the first one runs).
TEST(InstanceLock, SecondStartAnswersAtOnceWhileTheFirstRuns) {
  test::TempDir dir;
  ASSERT_EQ(take_single_instance_lock(dir.path()), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / ".instance-lock"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(take_single_instance_lock(dir.path()), std::string(kAlreadyRunning));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kInstanceLockWaitMs / 2));
  mark_instance_quitting();
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(take_single_instance_lock(dir.path()), std::string(kAlreadyRunning));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kInstanceLockWaitMs));
}
