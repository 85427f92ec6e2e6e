#include "shell/sql_plugin.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cctype>
#include <cstring>
#include <limits>

#include "shell/serial_worker.h"

namespace sw::shell {
namespace {

// SQLite's message as one sentence.
std::string sentence(std::string message) {
  if (message.empty()) message = "the database reported an unknown error";
  message[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(message[0])));
  if (message.back() != '.') message += '.';
  return message;
}

std::string db_error(sqlite3* db) { return sentence(db ? sqlite3_errmsg(db) : "out of memory"); }

// Refuses ATTACH and DETACH whatever the statement's form, except the nameless temporary database
// that VACUUM attaches for itself (VACUUM INTO names a file and stays refused).
int authorizer(void*, int action, const char* file, const char*, const char*, const char*) {
  if (action == SQLITE_ATTACH) return file && *file == '\0' ? SQLITE_OK : SQLITE_DENY;
  return action == SQLITE_DETACH ? SQLITE_DENY : SQLITE_OK;
}

bool blank(const char* s) {
  for (; *s; ++s)
    if (!std::isspace(static_cast<unsigned char>(*s))) return false;
  return true;
}

Status bind_values(sqlite3* db, sqlite3_stmt* st, const Json& values) {
  const int count = sqlite3_bind_parameter_count(st);
  int positional = 0;
  for (int i = 1; i <= count; ++i) {
    const char* name = sqlite3_bind_parameter_name(st, i);
    std::size_t k = 0;
    if (!name || name[0] == '?') {
      k = name && name[1] ? std::strtoull(name + 1, nullptr, 10) : static_cast<std::size_t>(++positional);
    } else if (name[0] == '$' && name[1] && std::all_of(name + 1, name + std::strlen(name), ::isdigit)) {
      k = std::strtoull(name + 1, nullptr, 10);
    } else {
      return fail("The query parameter " + std::string(name) + " is not supported; use $1, $2, ….");
    }
    if (k == 0 || k > values.size())
      return fail("The query uses parameter " + std::string(name ? name : "?") + " but " +
                  std::to_string(values.size()) + " values were given.");
    const Json& v = values[k - 1];
    int rc = SQLITE_OK;
    if (v.is_null()) rc = sqlite3_bind_null(st, i);
    else if (v.is_boolean()) rc = sqlite3_bind_int64(st, i, v.get<bool>() ? 1 : 0);
    else if (v.is_number_integer() && v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      rc = u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? sqlite3_bind_int64(st, i, static_cast<sqlite3_int64>(u))
               : sqlite3_bind_double(st, i, static_cast<double>(u));
    } else if (v.is_number_integer()) rc = sqlite3_bind_int64(st, i, v.get<std::int64_t>());
    else if (v.is_number()) rc = sqlite3_bind_double(st, i, v.get<double>());
    else {
      std::string text = v.is_string() ? v.get<std::string>() : v.dump(-1, ' ', false, Json::error_handler_t::replace);
      rc = sqlite3_bind_text(st, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return fail(db_error(db));
  }
  return {};
}

Json column_value(sqlite3_stmt* st, int c) {
  switch (sqlite3_column_type(st, c)) {
    case SQLITE_INTEGER: return Json(static_cast<std::int64_t>(sqlite3_column_int64(st, c)));
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(st, c);
      return std::isfinite(d) ? Json(d) : Json(nullptr);
    }
    case SQLITE_TEXT: {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
      return Json(std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, c))));
    }
    case SQLITE_BLOB: {
      auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, c));
      Json bytes = Json::array();
      for (int i = 0, n = sqlite3_column_bytes(st, c); i < n; ++i) bytes.push_back(p[i]);
      return bytes;
    }
    default: return Json(nullptr);
  }
}

// Runs every statement of `sql` with the same values; collects rows when `rows` is given and counts
// the rows changed (inserted, updated or deleted) into `changes`.
Status run_statements(sqlite3* db, const std::string& sql, const Json& values, Json* rows, std::int64_t* changes) {
  const sqlite3_int64 before = sqlite3_total_changes64(db);
  struct Count {
    sqlite3* db;
    sqlite3_int64 before;
    std::int64_t* out;
    ~Count() { if (out) *out = sqlite3_total_changes64(db) - before; }
  } count{db, before, changes};
  const char* tail = sql.c_str();
  while (tail && !blank(tail)) {
    sqlite3_stmt* st = nullptr;
    const char* next = nullptr;
    if (sqlite3_prepare_v2(db, tail, -1, &st, &next) != SQLITE_OK) return fail(db_error(db));
    tail = next;
    if (!st) continue;  // a comment or a lone semicolon
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(st, sqlite3_finalize);
    if (auto b = bind_values(db, st, values); !b) return b;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      if (!rows) continue;  // execute steps row-returning statements to completion
      Json row = Json::object();
      for (int c = 0, n = sqlite3_column_count(st); c < n; ++c) row[sqlite3_column_name(st, c)] = column_value(st, c);
      rows->push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) return fail(db_error(db));
  }
  return {};
}

Status exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK) return {};
  std::string m = err ? err : sqlite3_errmsg(db);
  sqlite3_free(err);
  return fail(sentence(m));
}

Status apply_migrations(sqlite3* db, std::vector<Migration> migrations) {
  std::sort(migrations.begin(), migrations.end(), [](auto& a, auto& b) { return a.version < b.version; });
  const std::string table(SqlPlugin::kMigrationsTable);
  if (auto s = exec(db, ("CREATE TABLE IF NOT EXISTS " + table +
                         " (version INTEGER PRIMARY KEY NOT NULL, description TEXT NOT NULL,"
                         " installed_on INTEGER NOT NULL DEFAULT (strftime('%s','now')))").c_str());
      !s)
    return s;
  for (const auto& m : migrations) {
    if (auto s = exec(db, "BEGIN IMMEDIATE"); !s) return s;
    Json applied = Json::array();
    Status step = run_statements(db, "SELECT 1 FROM " + table + " WHERE version = $1", Json::array({m.version}), &applied, nullptr);
    if (step && !applied.empty()) {
      if (auto s = exec(db, "COMMIT"); !s) return s;
      continue;
    }
    if (step) step = exec(db, m.sql.c_str());
    if (step)
      step = run_statements(db, "INSERT INTO " + table + " (version, description) VALUES ($1, $2)",
                            Json::array({m.version, m.description}), nullptr, nullptr);
    if (!step) {
      (void)exec(db, "ROLLBACK");
      return fail("Migration " + std::to_string(m.version) + " (" + m.description + ") failed: " + step.error());
    }
    if (auto s = exec(db, "COMMIT"); !s) {
      (void)exec(db, "ROLLBACK");
      return s;
    }
  }
  return {};
}

Result<std::string> string_arg(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string())
    return fail(std::string("The SQL command needs the text argument `") + key + "`.");
  return args[key].get<std::string>();
}

}  // namespace

struct SqlPlugin::Connection {
  sqlite3* db = nullptr;  // touched only on the worker's thread
  SerialWorker worker;
};

struct SqlPlugin::Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Connection>> open;
  void forget(const std::string& url, const std::shared_ptr<Connection>& conn) {
    std::lock_guard l(mu);
    if (auto it = open.find(url); it != open.end() && it->second == conn) open.erase(it);
  }
};

SqlPlugin::SqlPlugin(std::filesystem::path directory, std::vector<DatabaseRegistration> databases)
    : directory_(std::move(directory)), databases_(std::move(databases)), registry_(std::make_shared<Registry>()) {}

SqlPlugin::~SqlPlugin() {
  std::map<std::string, std::shared_ptr<Connection>> open;
  {
    std::lock_guard l(registry_->mu);
    open.swap(registry_->open);
  }
  for (auto& [url, c] : open) {
    c->worker.post([raw = c.get()] {
      if (raw->db) sqlite3_close_v2(std::exchange(raw->db, nullptr));
    });
    c->worker.shutdown();
  }
}

std::shared_ptr<SqlPlugin::Connection> SqlPlugin::find(const std::string& url) {
  std::lock_guard l(registry_->mu);
  auto it = registry_->open.find(url);
  return it == registry_->open.end() ? nullptr : it->second;
}

void SqlPlugin::load(const std::string& url, Responder responder) {
  auto reg = std::find_if(databases_.begin(), databases_.end(), [&](auto& d) { return d.url == url; });
  if (reg == databases_.end()) return responder.reject("The database " + url + " is not registered with this application.");
  std::shared_ptr<Connection> conn;
  bool fresh = false;
  {
    std::lock_guard l(registry_->mu);
    auto& slot = registry_->open[url];
    if (!slot) { slot = std::make_shared<Connection>(); fresh = true; }
    conn = slot;
  }
  if (!fresh) {  // already open: its migrations ran when it was opened
    conn->worker.post([url, responder] { responder.resolve(url); });
    return;
  }
  std::filesystem::path file = directory_ / url.substr(std::string_view("sqlite:").size());
  conn->worker.post([registry = registry_, raw = conn.get(), url, file, migrations = reg->migrations, responder]() mutable {
    auto failed = [&](std::string message) {
      if (raw->db) sqlite3_close_v2(std::exchange(raw->db, nullptr));
      std::shared_ptr<Connection> keep;  // dropped after the registry lock, possibly on this very thread
      {
        std::lock_guard l(registry->mu);
        if (auto it = registry->open.find(url); it != registry->open.end() && it->second.get() == raw) {
          keep = std::move(it->second);
          registry->open.erase(it);
        }
      }
      responder.reject(std::move(message));
    };
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return failed("The database folder cannot be created: " + ec.message() + ".");
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    raw->db = db;
    if (rc != SQLITE_OK) return failed(db_error(db));
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 1);  // room for VACUUM's temporary database only
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_set_authorizer(db, authorizer, nullptr);
    sqlite3_busy_timeout(db, 5000);
    if (auto s = apply_migrations(db, std::move(migrations)); !s) return failed(s.error());
    responder.resolve(url);
  });
}

void SqlPlugin::handle(std::string_view command, const Json& args, Responder responder) {
  auto url = string_arg(args, "db");
  if (!url) return responder.reject(url.error());
  if (command == "load") return load(*url, std::move(responder));
  auto conn = find(*url);
  if (!conn) return responder.reject("The database " + *url + " is not loaded.");
  if (command == "close") {
    registry_->forget(*url, conn);
    // The job keeps the connection alive until it has closed it; the worker then ends by itself.
    conn->worker.post([conn, responder]() mutable {
      if (conn->db) sqlite3_close_v2(std::exchange(conn->db, nullptr));
      responder.resolve(true);
      conn.reset();
    });
    return;
  }
  if (command != "execute" && command != "select") return responder.reject("Command plugin:sql|" + std::string(command) + " not found");
  auto query = string_arg(args, "query");
  if (!query) return responder.reject(query.error());
  Json values = args.contains("values") ? args["values"] : Json::array();
  if (values.is_null()) values = Json::array();
  if (!values.is_array()) return responder.reject("The SQL command needs `values` as a list.");
  bool select = command == "select";
  conn->worker.post([raw = conn.get(), url = *url, q = std::move(*query), values = std::move(values), select, responder] {
    sqlite3* db = raw->db;
    if (!db) return responder.reject("The database " + url + " is not loaded.");
    Json rows = Json::array();
    std::int64_t changes = 0;
    if (auto s = run_statements(db, q, values, select ? &rows : nullptr, &changes); !s) return responder.reject(s.error());
    if (select) return responder.resolve(std::move(rows));
    responder.resolve(Json::array({changes, static_cast<std::int64_t>(sqlite3_last_insert_rowid(db))}));
  });
}

}  // namespace sw::shell
