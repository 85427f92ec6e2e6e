#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "app/startup.h"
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
  std::string bin = std::string(std::getenv("STILLWEND_TEST_BIN")) + "/exit_child";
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

TEST(Shutdown, IdleExitReturnsToTheShell) {
  double secs = 0;
  EXPECT_EQ(run_child("idle", &secs), 3);  // on_run_event returned and the child exited on its own
}
