#include "shell/sql_plugin.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cctype>
#include <cstring>
#include <limits>
#include <set>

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

// What a connection lets through, checked by SQLite's authorizer while each statement is prepared.
// An allow-list: the page may read and change the rows of the database's own tables, run
// transactions, the few pragmas the chat store sets and VACUUM; the registered migrations may also
// create and change the schema. Everything else (virtual tables, extension loading, the fts3
// tokenizer pointer, schema writes, other databases, other pragmas) fails as "not authorized".
struct Guard {
  bool trusted = false;            // the registered migrations are running
  std::set<std::string> tables;    // the database's own tables, read after the migrations
  std::string bookkeeping;         // the migrations table: the page reads it, only migrations write it
  bool vacuum = false;             // a VACUUM statement is running
};

bool one_of(const char* s, std::initializer_list<std::string_view> names) {
  if (!s) return false;
  std::string lower(s);
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return std::find(names.begin(), names.end(), lower) != names.end();
}

// The SQL functions a statement may call: SQLite's core scalar, aggregate and date functions.
// zeroblob, randomblob and printf stay within the connection's length limit.
bool function_allowed(const char* name) {
  return one_of(name, {"abs", "avg", "changes", "char", "coalesce", "concat", "concat_ws", "count", "date",
                       "datetime", "format", "glob", "group_concat", "hex", "ifnull", "iif", "instr", "julianday",
                       "last_insert_rowid", "length", "like", "likelihood", "likely", "lower", "ltrim", "max", "min",
                       "nullif", "octet_length", "printf", "quote", "random", "randomblob", "replace", "round",
                       "rtrim", "sign", "string_agg", "strftime", "substr", "substring", "sum", "time", "total",
                       "total_changes", "trim", "typeof", "unhex", "unicode", "unixepoch", "unlikely", "upper",
                       "zeroblob"});
}

// The pragmas of the chat store: secure_delete and foreign_keys switched on (or read), and the
// write-ahead log checkpoint.
bool pragma_allowed(const char* name, const char* value) {
  if (one_of(name, {"secure_delete", "foreign_keys"})) return !value || one_of(value, {"on", "1", "true", "yes"});
  if (one_of(name, {"wal_checkpoint"})) return !value || one_of(value, {"passive", "full", "restart", "truncate"});
  return false;
}

bool schema_table(const char* table) { return one_of(table, {"sqlite_master", "sqlite_schema"}); }

// VACUUM copies the database through a nameless temporary one that it attaches as "vacuum_db";
// while a VACUUM statement runs, that copy may be written as the migrations write the real one.
constexpr std::string_view kVacuumDb = "vacuum_db";

int authorizer(void* data, int action, const char* a1, const char* a2, const char* db_name, const char*) {
  const auto& g = *static_cast<const Guard*>(data);
  const std::string_view db = db_name ? db_name : "";
  // A column read names its database, except a table read for its rows only (count(*)).
  const bool main_db = db == "main" || (action == SQLITE_READ && db.empty());
  const bool copy = g.vacuum && db == kVacuumDb;
  const bool schema_db = (g.trusted && main_db) || copy;  // where the schema may be written
  const bool own = main_db && a1 && g.tables.count(a1) > 0;
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
      return SQLITE_OK;
    case SQLITE_READ:
      return own || schema_db || (main_db && schema_table(a1)) ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      return schema_db || (own && g.bookkeeping != a1) ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_FUNCTION:
      return function_allowed(a2) ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_PRAGMA:
      return pragma_allowed(a1, a2) ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_ATTACH:
      // VACUUM's own temporary database has no file name; VACUUM INTO names a file.
      return g.vacuum && a1 && *a1 == '\0' ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_VIEW:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_VIEW:
    case SQLITE_ALTER_TABLE:
    case SQLITE_REINDEX:
      return schema_db ? SQLITE_OK : SQLITE_DENY;
    default:  // virtual tables, temporary objects, DETACH, ANALYZE, recursive queries
      return SQLITE_DENY;
  }
}

// How long one statement may run, and the flag that stops every statement when the plugin closes.
struct Budget {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  bool expired = false;
  const std::atomic<bool>* closing = nullptr;
};

int progress(void* data) {
  auto& b = *static_cast<Budget*>(data);
  if (b.closing && b.closing->load(std::memory_order_relaxed)) return 1;
  if (std::chrono::steady_clock::now() < b.deadline) return 0;
  b.expired = true;
  return 1;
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

// A cell as its answer value, and what it costs the answer (counted against the result cap).
Json column_value(sqlite3_stmt* st, int c, std::size_t& cost) {
  cost += 32;
  switch (sqlite3_column_type(st, c)) {
    case SQLITE_INTEGER: return Json(static_cast<std::int64_t>(sqlite3_column_int64(st, c)));
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(st, c);
      return std::isfinite(d) ? Json(d) : Json(nullptr);
    }
    case SQLITE_TEXT: {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
      auto n = static_cast<std::size_t>(sqlite3_column_bytes(st, c));
      cost += n;
      return Json(std::string(p, n));
    }
    case SQLITE_BLOB: {
      // A blob travels as a list of numbers: about 20 bytes of answer for every byte.
      auto n = static_cast<std::size_t>(sqlite3_column_bytes(st, c));
      cost += 20 * n;
      auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, c));
      Json bytes = Json::array();
      for (std::size_t i = 0; i < n; ++i) bytes.push_back(p[i]);
      return bytes;
    }
    default: return Json(nullptr);
  }
}

bool starts_with_word(const char* sql, std::string_view word) {
  while (*sql && std::isspace(static_cast<unsigned char>(*sql))) ++sql;
  for (char w : word)
    if (std::tolower(static_cast<unsigned char>(*sql++)) != w) return false;
  return !std::isalnum(static_cast<unsigned char>(*sql)) && *sql != '_';
}

std::string seconds_text(std::chrono::milliseconds d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return std::to_string(s) + (s == 1 ? " second" : " seconds");
}

// Runs every statement of `sql` with the same values; collects rows when `rows` is given and counts
// the rows changed (inserted, updated or deleted) into `changes`. Each statement gets its own time
// budget (VACUUM a longer one: it rewrites the whole file).
Status run_statements(sqlite3* db, Guard& guard, Budget& budget, const std::string& sql, const Json& values, Json* rows,
                      std::int64_t* changes) {
  const sqlite3_int64 before = sqlite3_total_changes64(db);
  struct Count {
    sqlite3* db;
    sqlite3_int64 before;
    std::int64_t* out;
    ~Count() { if (out) *out = sqlite3_total_changes64(db) - before; }
  } count{db, before, changes};
  std::size_t cost = 0;
  const char* tail = sql.c_str();
  while (tail && !blank(tail)) {
    sqlite3_stmt* st = nullptr;
    const char* next = nullptr;
    if (sqlite3_prepare_v2(db, tail, -1, &st, &next) != SQLITE_OK) return fail(db_error(db));
    const bool vacuum = starts_with_word(tail, "vacuum");
    tail = next;
    if (!st) continue;  // a comment or a lone semicolon
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(st, sqlite3_finalize);
    if (auto b = bind_values(db, st, values); !b) return b;
    const auto allowed = vacuum ? SqlPlugin::kVacuumBudget : SqlPlugin::kStatementBudget;
    budget.deadline = std::chrono::steady_clock::now() + allowed;
    budget.expired = false;
    guard.vacuum = vacuum;
    struct EndVacuum {
      Guard& g;
      ~EndVacuum() { g.vacuum = false; }
    } end_vacuum{guard};
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      if (!rows) continue;  // execute steps row-returning statements to completion
      Json row = Json::object();
      for (int c = 0, n = sqlite3_column_count(st); c < n; ++c) {
        const int type = sqlite3_column_type(st, c);
        const auto bytes = type == SQLITE_TEXT || type == SQLITE_BLOB ? static_cast<std::size_t>(sqlite3_column_bytes(st, c)) : 0;
        if (type == SQLITE_BLOB && bytes > SqlPlugin::kMaxBlobBytes)
          return fail("The query returns a blob larger than " + std::to_string(SqlPlugin::kMaxBlobBytes >> 20) +
                      " MiB, which the page cannot receive.");
        if (cost + 32 + (type == SQLITE_BLOB ? 20 : 1) * bytes > SqlPlugin::kMaxResultBytes) {
          rows->clear();
          return fail("The query's result is larger than " + std::to_string(SqlPlugin::kMaxResultBytes >> 20) +
                      " MiB; ask for fewer rows or columns.");
        }
        row[sqlite3_column_name(st, c)] = column_value(st, c, cost);
      }
      rows->push_back(std::move(row));
    }
    budget.deadline = std::chrono::steady_clock::time_point::max();
    if (rc == SQLITE_INTERRUPT && budget.expired)
      return fail("The query ran longer than " + seconds_text(allowed) + " and was stopped.");
    if (rc == SQLITE_INTERRUPT && budget.closing && budget.closing->load()) return fail("The database is closing.");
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

Status apply_migrations(sqlite3* db, Guard& guard, Budget& budget, std::vector<Migration> migrations) {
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
    Status step = run_statements(db, guard, budget, "SELECT 1 FROM " + table + " WHERE version = $1", Json::array({m.version}),
                                 &applied, nullptr);
    if (step && !applied.empty()) {
      if (auto s = exec(db, "COMMIT"); !s) return s;
      continue;
    }
    if (step) step = exec(db, m.sql.c_str());
    if (step)
      step = run_statements(db, guard, budget, "INSERT INTO " + table + " (version, description) VALUES ($1, $2)",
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
  // Touched only on the worker's thread, except `closing`.
  sqlite3* db = nullptr;
  Guard guard;
  Budget budget;
  std::atomic<bool> closing{false};
  SerialWorker worker;

  void close() {
    if (db) sqlite3_close_v2(std::exchange(db, nullptr));
  }

  // Opens the file with the connection's limits and applies the migrations; on failure the
  // connection stays closed, so the next load tries again.
  Status open(const std::filesystem::path& file, std::vector<Migration> migrations) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return fail("The database folder cannot be created: " + ec.message() + ".");
    int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      auto message = db_error(db);
      close();
      return fail(std::move(message));
    }
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 1);  // room for VACUUM's temporary database only
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, static_cast<int>(kMaxValueBytes));
    sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, static_cast<int>(kMaxQueryBytes));
    sqlite3_limit(db, SQLITE_LIMIT_COLUMN, kMaxColumns);
    // Only this plugin uses SQLite in the process: no statement may make it hold more than this.
    sqlite3_hard_heap_limit64(static_cast<sqlite3_int64>(kMaxHeapBytes));
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    guard = Guard{true, {}, std::string(kMigrationsTable), false};
    sqlite3_set_authorizer(db, authorizer, &guard);
    budget.closing = &closing;
    sqlite3_progress_handler(db, 1000, progress, &budget);
    sqlite3_busy_timeout(db, 5000);
    Status s = apply_migrations(db, guard, budget, std::move(migrations));
    Json names = Json::array();
    if (s) s = run_statements(db, guard, budget, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'",
                              Json::array(), &names, nullptr);
    if (!s) {
      close();
      return s;
    }
    for (const auto& n : names) guard.tables.insert(n["name"].get<std::string>());
    guard.trusted = false;
    return {};
  }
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
  // A statement still running stops at its next progress check; the queued jobs then find the
  // connection closed.
  for (auto& [url, c] : open) c->closing = true;
  for (auto& [url, c] : open) {
    c->worker.post([raw = c.get()] { raw->close(); });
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
  {
    std::lock_guard l(registry_->mu);
    auto& slot = registry_->open[url];
    if (!slot) slot = std::make_shared<Connection>();
    conn = slot;
  }
  // Every load waits for the ones before it: an open database answers at once (its migrations ran
  // when it was opened); a closed one, new or after a failed open, is opened now.
  std::filesystem::path file = directory_ / url.substr(std::string_view("sqlite:").size());
  conn->worker.post([conn, url, file, migrations = reg->migrations, responder]() mutable {
    if (conn->db) return responder.resolve(url);
    if (conn->closing) return responder.reject("The database is closing.");
    if (auto s = conn->open(file, std::move(migrations)); !s) return responder.reject(s.error());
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
      conn->close();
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
  conn->worker.post([conn, url = *url, q = std::move(*query), values = std::move(values), select, responder] {
    sqlite3* db = conn->db;
    if (!db) return responder.reject("The database " + url + " is not loaded.");
    Json rows = Json::array();
    std::int64_t changes = 0;
    if (auto s = run_statements(db, conn->guard, conn->budget, q, values, select ? &rows : nullptr, &changes); !s)
      return responder.reject(s.error());
    if (select) return responder.resolve(std::move(rows));
    responder.resolve(Json::array({changes, static_cast<std::int64_t>(sqlite3_last_insert_rowid(db))}));
  });
}

}  // namespace sw::shell
