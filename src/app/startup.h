// Start-up pieces shared by the executable and the tests: the chat database registration, the exit
// handler and the interface through which start-up hands its pieces to the application shell.
#pragma once
#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/app_handle.h"
#include "kernel/app_state.h"
#include "app/commands.h"
#include "app/chat_database.h"

namespace sw {

// Builds the state with its initial values around the probed hardware and the platform keyring.
std::shared_ptr<AppState> make_app_state(HardwareProfile hardware, HardwareTier tier);

// Quiets everything before a relaunch or an update installation and leaves the application usable.
void stop_all_activity(AppState& state);

enum class RunEvent { Ready, ExitRequested, Exit, Other };

// The run-event handler: both exit events run the exit sequence; other events do nothing.
// When engine work does not drain within 5 s the process ends at once with status 0.
void on_run_event(AppHandle& app, const std::shared_ptr<ManagedStates>& states, RunEvent event);

// The exit sequence itself; returns whether engine work drained (tests use it without exiting).
bool run_exit_sequence(AppState& state);

// The program's arguments, kept for a restart.
void set_program_arguments(std::vector<std::string> argv);
// A restart is under way: an exit that cannot wait for engine work starts `program` instead of
// only ending the process.
void note_pending_restart(std::filesystem::path program);
// Ends the process with `code`, or starts the pending restart's program (with the kept arguments).
[[noreturn]] void end_or_restart(int code);
// The restart after an installed update, as the window shell makes it once its loop has ended: the new
// program by its path (the running image is the old one), with this program's arguments. Does not come
// back: when the program cannot be started it says why on standard error and ends with status 1.
[[noreturn]] void restart_into(const std::filesystem::path& program, const std::vector<std::string>& argv);

// The last step of every exit: flushes standard output and error and ends the process with `code`
// without running static destructors, which would join task pools whose work (a stalled download, a
// pairing waiting for the appliance, a hash of a large file) may not end for minutes.
[[noreturn]] void end_process(int code);

// One running instance a user: an exclusive lock on a regular file in the application-data directory
// (still named by its name once locked) and on that directory itself, held until the process ends or
// executes another program, so removing or replacing the file lets no second instance in. A lock
// held by an instance that runs answers at once; one still held by a quitting instance is waited for
// up to kInstanceLockWaitMs.
// nullopt when taken; otherwise the sentence telling the user that another instance runs, or that
// the lock file cannot be used (a link, a folder, anything but a regular file, no locks).
std::optional<std::string> take_single_instance_lock(const std::filesystem::path& data_dir);
// From the start of the exit sequence: a new start waits for this process instead of answering at once.
void mark_instance_quitting();
inline constexpr int kInstanceLockWaitMs = 7000;
inline constexpr const char* kAlreadyRunning =
    "Stillwend is already running for this user; switch to its open window instead of starting it again.";

// What start-up hands to the shell (plugins, managed state, setup hook, dispatcher).
struct ShellSetup {
  std::shared_ptr<ManagedStates> states;
  std::vector<DatabaseRegistration> databases;
  // Called once on the main thread after window "main" exists; an error stops start-up.
  std::function<Status(const std::shared_ptr<AppHandle>&)> setup;
  std::function<void(AppHandle&, RunEvent)> on_run_event;
};

}  // namespace sw
