// A child process for the exit tests: runs the exit sequence with engine work that never ends
// ("stuck") or with nothing running ("idle"). Returning from the handler exits with status 3.
#include <cstring>

#include "app/startup.h"
#include "support/test_support.h"

int main(int argc, char** argv) {
  using namespace sw;
  auto states = std::make_shared<ManagedStates>(make_app_state({}, HardwareTier::C));
  if (argc > 1 && std::strcmp(argv[1], "stuck") == 0) begin_engine_operation(*states->app()->engine.in_flight);
  test::FakeAppHandle app("/nonexistent");
  on_run_event(app, states, RunEvent::ExitRequested);
  return 3;
}
