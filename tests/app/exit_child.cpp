// A child process for the exit tests.
//   stuck | idle: runs the exit sequence with engine work that never ends or with nothing running;
//                 returning from the handler exits with status 3.
//   stuck-restart <program>: as stuck, with a restart into <program> pending.
//   busy <port>:  the application's own exit path while an update download stalls (the release host
//                 in the environment, mode=stall) and a pairing waits for an appliance at
//                 127.0.0.1:<port> that never answers. Prints "downloading" once the download is
//                 under way, then waits for a line on standard input (the parent sends it when the
//                 pairing has connected) and prints "exiting" before it exits.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "app/commands.h"
#include "app/startup.h"
#include "spark/state.h"
#include "support/test_support.h"

int main(int argc, char** argv) {
  using namespace sw;
  auto states = std::make_shared<ManagedStates>(make_app_state({}, HardwareTier::C));
  if (argc > 2 && std::strcmp(argv[1], "busy") == 0) {
    // As in the program: a runtime that lives until the process ends.
    static Runtime runtime(2, 4);
    auto app = std::make_shared<test::FakeAppHandle>("/nonexistent");
    auto client = build_spark_http_client();
    if (!client) return 4;
    states->set_spark(build_spark_state("/nonexistent/spark/appliance.json", make_keychain_store(kSparkKeychainService),
                                        std::move(*client)));
    auto ignore = [](bool, Json) {};
    dispatch(Invocation{"verify_and_install_update", Json::object(), Responder(ignore)}, app, states);
    dispatch(Invocation{"pair_spark_appliance",
                        Json{{"baseUrl", std::string("http://127.0.0.1:") + argv[2]}, {"pairingCode", "amber river stone cloud seven lamp"}},
                        Responder(ignore)},
             app, states);
    for (int i = 0; i < 600 && app->events().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (app->events().empty()) return 5;  // the download never began
    // The parent answers once the pairing's connection has reached its listener.
    std::printf("downloading\n");
    std::fflush(stdout);
    char go[8] = {};
    if (!std::fgets(go, sizeof go, stdin)) return 6;
    std::printf("exiting\n");
    std::fflush(stdout);
    on_run_event(*app, states, RunEvent::ExitRequested);
    on_run_event(*app, states, RunEvent::Exit);
    end_process(0);  // what the window shell does once its loop has ended
  }
  if (argc > 2 && std::strcmp(argv[1], "stuck-restart") == 0) {
    // A restart into argv[2] is pending; the new program gets the kept arguments.
    set_program_arguments({"old-program", "restarted"});
    note_pending_restart(argv[2]);
    begin_engine_operation(*states->app()->engine.in_flight);
  }
  if (argc > 1 && std::strcmp(argv[1], "stuck") == 0) begin_engine_operation(*states->app()->engine.in_flight);
  test::FakeAppHandle app("/nonexistent");
  on_run_event(app, states, RunEvent::ExitRequested);
  return 3;
}
