// The SQL store the page uses: registered SQLite databases only, migrations applied once each, one
// connection per database on a thread of its own. Commands: load, execute, select, close.
#pragma once
#include <chrono>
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
  // `directory`: where the database files live ("sqlite:NAME" is the file NAME there).
  SqlPlugin(std::filesystem::path directory, std::vector<DatabaseRegistration> databases);
  ~SqlPlugin();
  SqlPlugin(const SqlPlugin&) = delete;
  SqlPlugin& operator=(const SqlPlugin&) = delete;

  // `command` is the part after "plugin:sql|". Answers through `responder`, from the database's thread.
  void handle(std::string_view command, const Json& args, Responder responder);

  // Name of the bookkeeping table that records applied migrations.
  static constexpr std::string_view kMigrationsTable = "_stillwend_migrations";

  // Bounds of one connection: how long a statement may run (VACUUM rewrites the whole file and gets
  // longer), the largest text or blob value, the longest query text, the largest answer of a
  // select, and the largest blob sent back as a list of numbers.
  static constexpr std::chrono::milliseconds kStatementBudget{5000};
  static constexpr std::chrono::milliseconds kVacuumBudget{60000};
  static constexpr std::size_t kMaxValueBytes = 16u << 20;
  static constexpr std::size_t kMaxQueryBytes = 1u << 20;
  static constexpr std::size_t kMaxResultBytes = 256u << 20;
  static constexpr std::size_t kMaxBlobBytes = 1u << 20;
  static constexpr int kMaxColumns = 64;
  static constexpr std::size_t kMaxHeapBytes = 512u << 20;

 private:
  struct Connection;
  struct Registry;
  void load(const std::string& url, Responder responder);
  std::shared_ptr<Connection> find(const std::string& url);

  std::filesystem::path directory_;
  std::vector<DatabaseRegistration> databases_;
  std::shared_ptr<Registry> registry_;  // shared with the jobs that may outlive a call
};

}  // namespace sw::shell
