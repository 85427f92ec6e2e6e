// A program for the installed-tree update test, copied into a temporary tree under the main program's
// name and started with a report file. As the application does, it first takes the single-instance lock
// of its data folder (beside the report) and holds it; then it installs the update the release host
// offers (the environment maps the host to the loopback server and names the test key) and, when the
// install asks for a restart, leaves by the window shell's own ending: the exit event, then the restart
// into the program it names. Each step appends a line to the report; the new program reports whether it
// found the lock free.
#include <fstream>

#include "update/update.h"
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
  const auto data = std::filesystem::path(argv[1]).parent_path() / "data";
  if (auto running = take_single_instance_lock(data)) {
    std::ofstream(argv[1], std::ios::app) << "0.1.0 did not start: " << *running << "\n";
    return 3;
  }
  static Runtime runtime(2, 2);  // as in the program: it lives until the process ends
  auto states = std::make_shared<ManagedStates>(make_app_state({}, HardwareTier::C));
  auto app = std::make_shared<RestartingApp>(data);
  auto answer = test::invoke(app, states, "verify_and_install_update");
  std::ofstream(argv[1], std::ios::app) << "0.1.0 answered " << answer.value.dump() << "\n";
  if (app->program.empty()) return 0;
  on_run_event(*app, states, RunEvent::Exit);
  restart_into(app->program, args);
}
