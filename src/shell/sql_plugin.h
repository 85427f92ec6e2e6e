// The SQL store the page uses: registered SQLite databases only, migrations applied once each, one
// connection per database on a thread of its own (and, while the store's VACUUM copies the database,
// a second one on a second thread). Commands: load, execute, select, close.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/invocation.h"
#include "app/startup.h"
#include "util/json.h"

namespace sw::shell {

// Free space of the volume that holds a folder, in bytes.
struct DiskSpace {
  std::uint64_t available = 0;  // what an unprivileged writer may still use
  std::uint64_t total = 0;
};

// How large a database may grow. It follows the disk: a write may make the file larger while the
// volume keeps `system_keep` bytes free, or `system_keep_percent` of its size when that is more, and
// `question_room` more than that for the writes that keep the user's own new question (`reserve`
// in `execute`), so a question is still stored when everything else is refused. `ceiling` caps the
// file on top of that (0: no fixed cap). The page is warned (`usage`) while the room left before
// the cap is less than `warn_room` or a quarter of what the database holds.
struct SizeRules {
  std::uint64_t ceiling = 0;
  std::uint64_t system_keep = 2ull << 30;
  unsigned system_keep_percent = 2;
  std::uint64_t question_room = 64ull << 20;
  std::uint64_t warn_room = 1ull << 30;
  // The volume's free space (statvfs by default); no answer leaves the fallback cap in force.
  std::function<std::optional<DiskSpace>(const std::filesystem::path&)> disk;
};

class SqlPlugin {
 public:
  // `directory`: where the database files live ("sqlite:NAME" is the file NAME there);
  // `rules`: how large each database file may grow.
  SqlPlugin(std::filesystem::path directory, std::vector<DatabaseRegistration> databases, SizeRules rules = {});
  ~SqlPlugin();
  SqlPlugin(const SqlPlugin&) = delete;
  SqlPlugin& operator=(const SqlPlugin&) = delete;

  // `command` is the part after "plugin:sql|": load, execute, select, close, and usage, which answers
  // {bytes, capBytes, availableBytes, warning} (the bytes the database holds, the size it may grow
  // to, the volume's free space, and a sentence saying what uses the space once the cap is near, or
  // null). Answers through `responder`, from the database's thread.
  void handle(std::string_view command, const Json& args, Responder responder);

  // Whether a VACUUM is running on the database now.
  bool vacuum_running(const std::string& url);

  // Name of the bookkeeping table that records applied migrations.
  static constexpr std::string_view kMigrationsTable = "_stillwend_migrations";

  // Bounds of one connection: how long a statement may run (VACUUM rewrites the whole file and gets
  // longer), the largest text or blob value, the longest query text, the largest answer of a
  // select (at its size as JSON text), and the largest blob sent back as a list of numbers.
  static constexpr std::chrono::milliseconds kStatementBudget{5000};
  static constexpr std::chrono::milliseconds kVacuumBudget{60000};
  static constexpr std::size_t kMaxValueBytes = 16u << 20;
  static constexpr std::size_t kMaxQueryBytes = 1u << 20;
  static constexpr std::size_t kMaxResultBytes = 64u << 20;
  static constexpr std::size_t kMaxBlobBytes = 1u << 20;
  static constexpr int kMaxColumns = 64;
  static constexpr std::size_t kMaxHeapBytes = 512u << 20;
  // What a VACUUM answers when another statement came first or came while it ran: it was given up,
  // the file is as it was, and it can be run again when the database is idle.
  static constexpr std::string_view kVacuumYielded = "The VACUUM gave way to another statement; the database file is unchanged.";
  // The cap when the volume's free space cannot be read; a write past a cap fails with a sentence.
  static constexpr std::uint64_t kFallbackDatabaseBytes = 1ull << 30;
  // LIKE and GLOB: the longest pattern, and the most character comparisons one call may cost.
  static constexpr std::size_t kMaxPatternBytes = 64;
  static constexpr std::size_t kPatternWork = 32u << 20;
  // How long a statement waits for a lock another connection holds.
  static constexpr std::chrono::milliseconds kBusyWait{5000};
  // How long closing waits for the database threads before it leaves them behind.
  static constexpr std::chrono::milliseconds kCloseWait{2000};

 private:
  struct Connection;
  struct Registry;
  void load(const std::string& url, Responder responder);
  std::shared_ptr<Connection> find(const std::string& url);

  std::filesystem::path directory_;
  std::vector<DatabaseRegistration> databases_;
  SizeRules rules_;
  std::shared_ptr<Registry> registry_;  // shared with the jobs that may outlive a call
};

}  // namespace sw::shell
