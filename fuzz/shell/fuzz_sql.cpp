// Any SQL text through the SQL plugin's guard, against a scratch chat database: every statement is
// answered, and whatever runs, the schema stays as the migrations made it.
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "app/startup.h"
#include "shell/sql_plugin.h"

namespace {

// Turns the plugin's callback answer into a blocking call. The responder captures this object by
// address, so a Waiter has to stay alive until the answer arrives; call() ensures that by leaving
// only through wait().
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::pair<bool, sw::Json>> answer;
  sw::Responder responder() {
    return sw::Responder([this](bool ok, sw::Json v) {
      std::lock_guard l(mu);
      answer.emplace(ok, std::move(v));
      // Notified with the mutex still held: wait() cannot return, and the Waiter on the caller's
      // stack cannot go away, until this callback has let go of the lock.
      cv.notify_all();
    });
  }
  std::pair<bool, sw::Json> wait() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return answer.has_value(); });
    return *answer;
  }
};

std::pair<bool, sw::Json> call(sw::shell::SqlPlugin& sql, std::string_view cmd, sw::Json args) {
  Waiter w;
  sql.handle(cmd, args, w.responder());
  return w.wait();
}

const sw::DatabaseRegistration& registration() {
  static const auto reg = sw::chat_database_registration();
  return reg;
}

sw::shell::SqlPlugin& plugin() {
  static sw::shell::SqlPlugin* sql = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "stillwend-fuzz-sql-XXXXXX").string();
    if (!mkdtemp(dir.data())) std::abort();
    // A static copy, because the atexit handler captures nothing and still needs the path after
    // this initializer has ended.
    static const std::string scratch = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch, ec);
    });
    auto* p = new sw::shell::SqlPlugin(dir, {registration()});
    if (!call(*p, "load", {{"db", registration().url}}).first) std::abort();
    return p;
  }();
  return *sql;
}

sw::Json schema(sw::shell::SqlPlugin& sql) {
  auto r = call(sql, "select", {{"db", registration().url}, {"query", "SELECT type, name, sql FROM sqlite_master ORDER BY name"}});
  if (!r.first) std::abort();
  return r.second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& sql = plugin();
  // Taken once, before the first input runs. The database is kept between inputs, so later inputs
  // are compared with this same snapshot.
  static const sw::Json before = schema(sql);
  std::string query(reinterpret_cast<const char*>(data), size);
  // A fixed set of values, among them a text shaped like a pointer for fts3_tokenizer.
  sw::Json values = sw::Json::array({"evil", std::string("AAAAAAAA"), 1, 2.5, nullptr});
  for (const char* cmd : {"execute", "select"}) {
    auto r = call(sql, cmd, {{"db", registration().url}, {"query", query}, {"values", values}});
    // A refusal has to carry a non-empty sentence; success may carry any value.
    if (!r.first && (!r.second.is_string() || r.second.get<std::string>().empty())) __builtin_trap();
  }
  (void)call(sql, "execute", {{"db", registration().url}, {"query", "ROLLBACK"}});
  // An input such as "BEGIN" can leave a transaction open, so the ROLLBACK comes before this
  // comparison; its own failure, when none is open, is ignored.
  if (schema(sql) != before) __builtin_trap();
  return 0;
}
