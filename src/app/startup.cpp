#include "app/startup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "update/update.h"

#include "llama_bridge.h"
#include "privacy/keychain.h"

namespace sw {

std::shared_ptr<AppState> make_app_state(HardwareProfile hardware, HardwareTier tier) {
  auto s = std::make_shared<AppState>();
  s->hardware = std::move(hardware);
  s->hardware_tier = tier;
  s->privacy = std::make_shared<PrivacyState>();
  s->privacy->keychain = make_keychain_store(kVaultKeychainService);
  return s;
}

bool run_exit_sequence(AppState& s) {
  s.model_download_cancel->store(true, std::memory_order_release);
  s.voice_download_cancel->store(true, std::memory_order_release);
  cancel_all_chat_streams(s);
  unload_voice_model_on_exit(s.voice_runtime);
  s.engine.shutting_down->store(true, std::memory_order_release);
  s.engine.generation->fetch_add(1);
  s.engine.abort->store(true, std::memory_order_release);
  llama_bridge_request_abort();
  take_loaded_model(s.engine).reset();
  return wait_engine_idle(*s.engine.in_flight);
}

namespace {
std::mutex restart_mu;
std::filesystem::path restart_program;
std::vector<std::string> program_arguments;
}  // namespace

void set_program_arguments(std::vector<std::string> argv) {
  std::lock_guard l(restart_mu);
  program_arguments = std::move(argv);
}

void note_pending_restart(std::filesystem::path program) {
  std::lock_guard l(restart_mu);
  restart_program = std::move(program);
}

void end_or_restart(int code) {
  std::filesystem::path program;
  std::vector<std::string> argv;
  {
    std::lock_guard l(restart_mu);
    program = restart_program;
    argv = program_arguments;
  }
  if (program.empty()) end_process(code);
  // Starting the new program ends every thread of this one, stuck or not.
  std::fflush(stdout);
  std::fflush(stderr);
  restart_into(program, argv);
}

void restart_into(const std::filesystem::path& program, const std::vector<std::string>& argv) {
  auto why = exec_program(program, argv);
  std::fprintf(stderr, "restart failed: %s\n", why.c_str());
  end_process(1);
}

void on_run_event(AppHandle&, const std::shared_ptr<ManagedStates>& states, RunEvent event) {
  if (event != RunEvent::ExitRequested && event != RunEvent::Exit) return;
  mark_instance_quitting();  // a start from now on waits for this process to end
  if (!states || !states->app()) return;
  // Stuck engine work: end now (or start the new program of a restart), no further exit handling.
  if (!run_exit_sequence(*states->app())) end_or_restart(0);
}

void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

namespace {

// The lock file and the data folder of this process, kept open until it ends or executes another
// program.
int instance_lock_fd = -1;
int instance_dir_fd = -1;

// The mark of an instance that runs and is not quitting: a lock on the first byte of the lock file
// (a write lock) and of the data folder (a read lock: a folder opens for reading only), held by the
// open file (not the process), beside the whole-file locks that last until the end.
bool set_running_mark(int fd, short type) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = 0;
  l.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &l) == 0;
}

bool running_mark_held_elsewhere(int fd) {
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = 0;
  l.l_len = 1;
  return ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
}

// Whether `name` still names the file open as `fd` (it was not removed or replaced since it was opened).
bool still_named(int fd, const std::filesystem::path& name) {
  struct stat open_st {}, named_st {};
  return ::fstat(fd, &open_st) == 0 && ::lstat(name.c_str(), &named_st) == 0 && open_st.st_dev == named_st.st_dev &&
         open_st.st_ino == named_st.st_ino;
}

std::string lock_refusal(const std::filesystem::path& file, const std::string& why) {
  return "Stillwend cannot use " + file.string() + " as its single-instance lock (" + why +
         "); remove or repair it and start again.";
}

}  // namespace

std::optional<std::string> take_single_instance_lock(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  const auto file = data_dir / ".instance-lock";
  // The data folder is locked as well as the file: a program that removes or replaces the lock file
  // while an instance runs (a cleaner, a sync tool, a restore) cannot let a second one open the same
  // database, which lives in that folder.
  int dir_fd = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  if (dir_fd < 0) return lock_refusal(data_dir, os_error_text(errno));
  int fd = -1;
  auto give_up = [&](std::string why) -> std::optional<std::string> {
    if (fd >= 0) ::close(fd);
    ::close(dir_fd);
    return why;
  };
  // A start right after a quit waits for the old process, whose exit is bounded to a few seconds; an
  // instance that is running and not quitting answers at once.
  for (int tries = 0;; ++tries) {
    if (fd < 0) {
      // Close-on-exec: a restart into a new program releases the lock, and the new program takes it
      // again. No link is followed and nothing but a regular file is used: a lock that cannot be held
      // for sure refuses the start rather than let two instances share the chat database.
      fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
      if (fd < 0) {
        const int err = errno;
        return give_up(lock_refusal(file, err == ELOOP ? "it is a symbolic link" : err == EISDIR ? "it is a folder" : os_error_text(err)));
      }
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return give_up(lock_refusal(file, "it is not a regular file"));
    }
    int err = 0;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      err = errno;
    } else if (!still_named(fd, file)) {
      // Removed or replaced between the open and the lock: the lock must be on the file of that name.
      ::close(fd);
      fd = -1;
      if (tries >= kInstanceLockWaitMs / 100) return give_up(lock_refusal(file, "it keeps being replaced"));
      continue;
    } else if (::flock(dir_fd, LOCK_EX | LOCK_NB) != 0) {
      err = errno;
      (void)::flock(fd, LOCK_UN);
      if (err != EWOULDBLOCK && err != EINTR) return give_up(lock_refusal(data_dir, "the file system cannot lock it: " + os_error_text(err)));
    } else {
      // Without open-file locks a second start only waits longer.
      (void)set_running_mark(fd, F_WRLCK);
      (void)set_running_mark(dir_fd, F_RDLCK);
      if (instance_lock_fd >= 0) ::close(instance_lock_fd);
      if (instance_dir_fd >= 0) ::close(instance_dir_fd);
      instance_lock_fd = fd;  // both held for the life of the process
      instance_dir_fd = dir_fd;
      return std::nullopt;
    }
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return give_up(lock_refusal(file, "the file system cannot lock it: " + os_error_text(err)));
    if (running_mark_held_elsewhere(fd) || running_mark_held_elsewhere(dir_fd) || tries >= kInstanceLockWaitMs / 100)
      return give_up(std::string(kAlreadyRunning));
    ::usleep(100 * 1000);
  }
}

void mark_instance_quitting() {
  if (instance_lock_fd >= 0) (void)set_running_mark(instance_lock_fd, F_UNLCK);
  if (instance_dir_fd >= 0) (void)set_running_mark(instance_dir_fd, F_UNLCK);
}

void stop_all_activity(AppState& s) {
  s.model_download_cancel->store(true, std::memory_order_release);
  s.voice_download_cancel->store(true, std::memory_order_release);
  cancel_all_chat_streams(s);
  unload_voice_model(s.voice_runtime);
  abort_engine(s.engine);
}

}  // namespace sw
