#include "app/startup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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

void on_run_event(AppHandle&, const std::shared_ptr<ManagedStates>& states, RunEvent event) {
  if (event != RunEvent::ExitRequested && event != RunEvent::Exit) return;
  if (!states || !states->app()) return;
  if (!run_exit_sequence(*states->app())) end_process(0);  // stuck engine work: end now, no further exit handling
}

void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

std::optional<std::string> take_single_instance_lock(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  // Close-on-exec: a restart into a new program releases the lock, and the new program takes it again.
  int fd = ::open((data_dir / ".instance-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;  // the data directory itself is unusable; start-up reports that later
  // A start right after a quit waits for the old process, whose exit is bounded to a few seconds.
  for (int tries = 0;; ++tries) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::nullopt;  // held for the life of the process
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return std::nullopt;  // no locks on this file system
    }
    if (tries >= kInstanceLockWaitMs / 100) {
      ::close(fd);
      return std::string(kAlreadyRunning);
    }
    ::usleep(100 * 1000);
  }
}

void stop_all_activity(AppState& s) {
  s.model_download_cancel->store(true, std::memory_order_release);
  s.voice_download_cancel->store(true, std::memory_order_release);
  cancel_all_chat_streams(s);
  unload_voice_model(s.voice_runtime);
  abort_engine(s.engine);
}

DatabaseRegistration chat_database_registration() {
  return {"sqlite:chat_history.db",
          {{1, "create_local_chat_threads_and_messages", R"sql(
CREATE TABLE IF NOT EXISTS threads (
  id TEXT PRIMARY KEY NOT NULL,
  title TEXT NOT NULL,
  prompt_id TEXT NOT NULL DEFAULT 'general-assistant',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY NOT NULL,
  thread_id TEXT NOT NULL,
  role TEXT NOT NULL CHECK (role IN ('user', 'assistant')),
  content TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  FOREIGN KEY(thread_id) REFERENCES threads(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_messages_thread_created ON messages(thread_id, created_at ASC);
)sql"},
           {2, "create_local_thread_attachments_for_rag", R"sql(
CREATE TABLE IF NOT EXISTS attachments (
  id TEXT PRIMARY KEY NOT NULL,
  thread_id TEXT NOT NULL,
  filename TEXT NOT NULL,
  mime_kind TEXT NOT NULL,
  content TEXT NOT NULL,
  char_count INTEGER NOT NULL,
  word_count INTEGER NOT NULL,
  page_count INTEGER,
  created_at INTEGER NOT NULL,
  FOREIGN KEY(thread_id) REFERENCES threads(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_attachments_thread_created ON attachments(thread_id, created_at ASC);
)sql"}}};
}

}  // namespace sw
