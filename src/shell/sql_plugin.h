// The SQL store the page uses: registered SQLite databases only, migrations applied once each, one
// connection per database on a thread of its own. Commands: load, execute, select, close.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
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

class SqlPlugin {
 public:
  // `directory`: where the database files live ("sqlite:NAME" is the file NAME there);
  // `max_database_bytes`: the size cap of each database file.
  SqlPlugin(std::filesystem::path directory, std::vector<DatabaseRegistration> databases,
            std::uint64_t max_database_bytes = kMaxDatabaseBytes);
  ~SqlPlugin();
  SqlPlugin(const SqlPlugin&) = delete;
  SqlPlugin& operator=(const SqlPlugin&) = delete;

  // `command` is the part after "plugin:sql|". Answers through `responder`, from the database's thread.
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
  // The largest database file; a write past it fails with a sentence saying so.
  static constexpr std::uint64_t kMaxDatabaseBytes = 1ull << 30;
  // LIKE and GLOB: the longest pattern, and the most character comparisons one call may cost.
  static constexpr std::size_t kMaxPatternBytes = 64;
  static constexpr std::size_t kPatternWork = 32u << 20;
  // How long closing waits for the database threads before it leaves them behind.
  static constexpr std::chrono::milliseconds kCloseWait{2000};

 private:
  struct Connection;
  struct Registry;
  void load(const std::string& url, Responder responder);
  std::shared_ptr<Connection> find(const std::string& url);

  std::filesystem::path directory_;
  std::vector<DatabaseRegistration> databases_;
  std::uint64_t max_database_bytes_;
  std::shared_ptr<Registry> registry_;  // shared with the jobs that may outlive a call
};

}  // namespace sw::shell
