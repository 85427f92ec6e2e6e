// Start-up pieces shared by the executable and the tests: the chat database registration, the exit
// handler and the interface through which start-up hands its pieces to the application shell.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/commands.h"

namespace sw {

struct Migration {
  std::int64_t version;
  std::string description;
  std::string sql;  // several statements
};

struct DatabaseRegistration {
  std::string url;
  std::vector<Migration> migrations;
};

// "sqlite:chat_history.db" with its two forward-only migrations.
DatabaseRegistration chat_database_registration();

enum class RunEvent { Ready, ExitRequested, Exit, Other };

// The run-event handler: both exit events run the exit sequence; other events do nothing.
// When engine work does not drain within 5 s the process ends at once with status 0.
void on_run_event(AppHandle& app, const std::shared_ptr<ManagedStates>& states, RunEvent event);

// The exit sequence itself; returns whether engine work drained (tests use it without exiting).
bool run_exit_sequence(AppState& state);

// What start-up hands to the shell (plugins, managed state, setup hook, dispatcher).
struct ShellSetup {
  std::shared_ptr<ManagedStates> states;
  std::vector<DatabaseRegistration> databases;
  // Called once on the main thread after window "main" exists; an error stops start-up.
  std::function<Status(const std::shared_ptr<AppHandle>&)> setup;
  std::function<void(AppHandle&, RunEvent)> on_run_event;
};

}  // namespace sw
