// A program for the installed-tree update test, copied into a temporary tree under the main program's
// name and started with a report file. It installs the update the release host offers (the
// environment maps the host to the loopback server and names the test key) and, when the install asks
// for a restart, executes the program it names the way the window shell does. Each step appends a
// line to the report.
#include <fstream>

#include "app/update.h"
#include "support/test_support.h"
#include "app/startup.h"

namespace {
struct RestartingApp : sw::test::FakeAppHandle {
  using FakeAppHandle::FakeAppHandle;
  void request_restart(std::filesystem::path p) override { program = std::move(p); }
  std::filesystem::path program;
};
}  // namespace

int main(int argc, char** argv) {
  using namespace sw;
  if (argc < 2) return 2;
  (void)running_program_path();
  std::vector<std::string> args(argv, argv + argc);
  std::string why;
  {
    Runtime runtime(2, 2);
    auto states = std::make_shared<ManagedStates>(make_app_state({}, HardwareTier::C));
    auto app = std::make_shared<RestartingApp>(std::filesystem::path(argv[1]).parent_path() / "data");
    auto answer = test::invoke(app, states, "verify_and_install_update");
    std::ofstream(argv[1], std::ios::app) << "0.1.0 answered " << answer.value.dump() << "\n";
    if (app->program.empty()) return 0;
    why = exec_program(app->program, args);
  }
  std::ofstream(argv[1], std::ios::app) << "restart failed: " << why << "\n";
  return 1;
}
