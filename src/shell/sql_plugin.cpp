#include "shell/sql_plugin.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <tuple>

#include "shell/serial_worker.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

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

// The SQL functions a statement may call: SQLite's core scalar, aggregate and date functions whose
// cost grows with the size of their arguments at most, so one call (one step of the statement, which
// the time budget cannot see into) stays short under the value limit. zeroblob and randomblob stay
// within the connection's length limit. instr, replace and trim compare every position of one
// argument with the whole of another and are not offered; like, glob, printf and format are replaced
// by the checked versions below.
bool function_allowed(const char* name) {
  return one_of(name, {"abs", "avg", "changes", "char", "coalesce", "concat", "concat_ws", "count", "date",
                       "datetime", "format", "glob", "group_concat", "hex", "ifnull", "iif", "julianday",
                       "last_insert_rowid", "length", "like", "likelihood", "likely", "lower", "max", "min",
                       "nullif", "octet_length", "printf", "quote", "random", "randomblob", "round",
                       "sign", "string_agg", "strftime", "substr", "substring", "sum", "time", "total",
                       "total_changes", "typeof", "unhex", "unicode", "unixepoch", "unlikely", "upper",
                       "zeroblob"});
}

// LIKE and GLOB: a pattern compares its literal pieces at every position of the text after each
// wildcard run, so one call costs about (text length) x (pattern bytes after the first '%' or '*').
// Patterns are short (the store's own is 'enc:v1:*'); a call whose work would pass kPatternWork is
// refused before it starts.
std::size_t pattern_work(std::string_view pattern, std::size_t text_bytes, bool glob) {
  const auto star = pattern.find(glob ? '*' : '%');
  const std::size_t after = star == std::string_view::npos ? 0 : pattern.size() - star - 1;
  return pattern.size() + text_bytes * after;
}

// The first character of a UTF-8 text and whether it is the whole text.
bool single_character(const unsigned char* s, int n, unsigned& out) {
  if (n <= 0) return false;
  int len = s[0] < 0x80 ? 1 : (s[0] >> 5) == 6 ? 2 : (s[0] >> 4) == 14 ? 3 : (s[0] >> 3) == 30 ? 4 : 0;
  if (len != n) return false;
  out = len == 1 ? s[0] : s[0] & (0xff >> (len + 1));
  for (int i = 1; i < len; ++i) {
    if ((s[i] & 0xc0) != 0x80) return false;
    out = (out << 6) | (s[i] & 0x3f);
  }
  return true;
}

void checked_match(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const bool glob = sqlite3_user_data(ctx) != nullptr;
  // like(pattern, text[, escape]) and glob(pattern, text), as the operators call them.
  auto pattern = sqlite3_value_text(argv[0]);
  auto text = sqlite3_value_text(argv[1]);
  if (!pattern || !text) return;  // NULL
  const auto pattern_bytes = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
  const auto text_bytes = static_cast<std::size_t>(sqlite3_value_bytes(argv[1]));
  if (pattern_bytes > SqlPlugin::kMaxPatternBytes)
    return sqlite3_result_error(ctx, ("The LIKE or GLOB pattern is longer than " + std::to_string(SqlPlugin::kMaxPatternBytes) +
                                      " bytes.").c_str(), -1);
  if (pattern_work({reinterpret_cast<const char*>(pattern), pattern_bytes}, text_bytes, glob) > SqlPlugin::kPatternWork)
    return sqlite3_result_error(ctx, "The LIKE or GLOB pattern is too costly for a text this long.", -1);
  unsigned escape = 0;
  if (argc == 3) {
    auto e = sqlite3_value_text(argv[2]);
    if (!e) return;
    if (!single_character(e, sqlite3_value_bytes(argv[2]), escape))
      return sqlite3_result_error(ctx, "The ESCAPE expression must be a single character.", -1);
  }
  const char* p = reinterpret_cast<const char*>(pattern);
  const char* t = reinterpret_cast<const char*>(text);
  sqlite3_result_int(ctx, (glob ? sqlite3_strglob(p, t) : sqlite3_strlike(p, t, escape)) == 0);
}

// printf and format: SQLite's printf repeats a '%c' once for each unit of its precision, even after
// the text has outgrown the length limit (a precision of two billion is a quarter of a minute in one
// step), and a format may hold many such conversions. A call whose widths and precisions together pass
// the value limit is refused; the others are handed to SQLite's own printf on a private in-memory
// connection with the same length limit.
struct Printf {
  sqlite3* db = nullptr;
  std::map<int, sqlite3_stmt*> calls;  // by argument count: SELECT printf(?1, ..., ?n)
  ~Printf() {
    for (auto& [n, st] : calls) sqlite3_finalize(st);
    if (db) sqlite3_close_v2(db);
  }
};

enum class PrintfSizes { Within, OneTooLarge, TotalTooLarge };

// The widths and precisions of `format`, '*' ones read from the arguments after it: each at most
// `limit`, and all of them together at most `limit` too.
PrintfSizes printf_sizes_within(std::string_view format, int argc, sqlite3_value** argv, std::uint64_t limit) {
  int next = 1;
  std::uint64_t total = 0;
  auto number = [&](std::size_t& i) -> std::uint64_t {
    if (i < format.size() && format[i] == '*') {
      ++i;
      if (next >= argc) return 0;
      const auto v = sqlite3_value_int64(argv[next++]);
      return v < 0 ? (v == INT64_MIN ? UINT64_MAX : static_cast<std::uint64_t>(-v)) : static_cast<std::uint64_t>(v);
    }
    std::uint64_t v = 0;
    for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) v = std::min<std::uint64_t>(v * 10 + (format[i] - '0'), UINT64_MAX / 16);
    return v;
  };
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    ++i;
    while (i < format.size() && std::string_view("-+ 0#!,").find(format[i]) != std::string_view::npos) ++i;
    const auto width = number(i);
    if (width > limit) return PrintfSizes::OneTooLarge;
    total += width;
    if (i < format.size() && format[i] == '.') {
      ++i;
      const auto precision = number(i);
      if (precision > limit) return PrintfSizes::OneTooLarge;
      total += precision;
    }
    if (total > limit) return PrintfSizes::TotalTooLarge;
    while (i < format.size() && format[i] == 'l') ++i;
    // The conversion itself (a '%%' consumes no argument; every other one takes the next).
    if (i < format.size() && format[i] != '%') ++next;
  }
  return PrintfSizes::Within;
}

void checked_printf(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto& p = *static_cast<Printf*>(sqlite3_user_data(ctx));
  if (argc < 1) return;
  auto format = sqlite3_value_text(argv[0]);
  if (!format) return;  // NULL
  const std::string_view f(reinterpret_cast<const char*>(format), static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
  static_assert(SqlPlugin::kMaxValueBytes == 16u << 20, "the refusal names the limit");
  switch (printf_sizes_within(f, argc, argv, SqlPlugin::kMaxValueBytes)) {
    case PrintfSizes::Within: break;
    case PrintfSizes::OneTooLarge: return sqlite3_result_error(ctx, "The printf width or precision is larger than 16 MiB.", -1);
    case PrintfSizes::TotalTooLarge:
      return sqlite3_result_error(ctx, "The printf widths and precisions add up to more than 16 MiB.", -1);
  }
  auto& st = p.calls[argc];
  if (!st) {
    std::string sql = "SELECT printf(";
    for (int i = 1; i <= argc; ++i) sql += (i > 1 ? ", ?" : "?") + std::to_string(i);
    sql += ")";
    if (sqlite3_prepare_v2(p.db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      p.calls.erase(argc);
      return sqlite3_result_error(ctx, sqlite3_errmsg(p.db), -1);
    }
  }
  for (int i = 0; i < argc; ++i) sqlite3_bind_value(st, i + 1, argv[i]);
  if (sqlite3_step(st) == SQLITE_ROW) sqlite3_result_value(ctx, sqlite3_column_value(st, 0));
  else sqlite3_result_error(ctx, sqlite3_errmsg(p.db), -1);
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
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

// A VACUUM gives way to every other statement: it runs only while no other job waits for the
// connection, and a job posted while it runs interrupts it. `running` is changed and read under `mu`,
// so an interrupt meant for the VACUUM never reaches the statement after it.
struct VacuumYield {
  std::mutex mu;
  bool running = false;
  std::atomic<int> waiting{0};  // jobs other than VACUUMs posted and not yet started
  // The store's VACUUM (a copy made on a connection of its own): a job was posted since it began, so
  // it gives way, whatever step it is at.
  std::atomic<bool> spoiled{false};
};

// How long one statement may run, and the flag that stops every statement when the plugin closes.
struct Budget {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  bool expired = false;
  const std::atomic<bool>* closing = nullptr;
  VacuumYield* yield = nullptr;
  bool capped = false;        // a size cap is set; a write past it fails with `full`
  std::string full;
};

int progress(void* data) {
  auto& b = *static_cast<Budget*>(data);
  if (b.closing && b.closing->load(std::memory_order_relaxed)) return 1;
  if (std::chrono::steady_clock::now() < b.deadline) return 0;
  b.expired = true;
  return 1;
}

// What stops the store's VACUUM copy between its steps: the plugin closing, its time budget, or a
// job of the page posted since it began (an interrupt sent before the copy's first step is lost).
struct CopyWatch {
  const std::atomic<bool>* closing = nullptr;
  const std::atomic<bool>* spoiled = nullptr;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  bool expired = false;
};

// The scheduling priority of the thread that makes the VACUUM's copy (Linux gives each thread its own).
constexpr int kCopyNice = 10;

// The piece of the VACUUM's copy flushed at a time.
constexpr off_t kFlushPiece = 2 << 20;

int copy_progress(void* data) {
  auto& w = *static_cast<CopyWatch*>(data);
  if (w.closing->load(std::memory_order_relaxed) || w.spoiled->load(std::memory_order_relaxed)) return 1;
  if (std::chrono::steady_clock::now() < w.deadline) return 0;
  w.expired = true;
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

// What a text costs the answer as JSON text: its bytes, quotes and escapes (a control character
// becomes six bytes, a byte that is not UTF-8 the three of U+FFFD).
std::size_t json_text_cost(const unsigned char* p, std::size_t n) {
  std::size_t cost = n + 2;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    if (c < 0x20) cost += 5;
    else if (c == '"' || c == '\\') cost += 1;
    else if (c >= 0x80) cost += 2;  // at most: a lone byte of 0x80-0xff becomes three
  }
  return cost;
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
      cost += json_text_cost(reinterpret_cast<const unsigned char*>(p), n);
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

// "VACUUM" alone (any case, blanks, one semicolon at most): the store's own form, run by copy.
bool is_lone_vacuum(const std::string& sql) {
  std::string word;
  bool semicolon = false;
  for (char c : sql) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!word.empty() && word.size() < 6) return false;
      continue;
    }
    if (c == ';') {
      if (semicolon || word.empty()) return false;
      semicolon = true;
      continue;
    }
    if (semicolon || word.size() >= 6) return false;
    word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return word == "vacuum";
}

std::string size_text(std::uint64_t bytes) {
  if (bytes >= (1ull << 30) && bytes % (1ull << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  if (bytes >= (1ull << 30)) {
    const auto tenths = (bytes * 10 + (1ull << 29)) >> 30;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " GiB";
  }
  return std::to_string(bytes >> 20) + " MiB";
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
      VacuumYield* y;
      ~EndVacuum() {
        g.vacuum = false;
        if (!y) return;
        std::lock_guard l(y->mu);
        y->running = false;
      }
    } end_vacuum{guard, vacuum ? budget.yield : nullptr};
    if (vacuum && budget.yield) {
      std::lock_guard l(budget.yield->mu);
      if (budget.yield->waiting.load() > 0) return fail(std::string(SqlPlugin::kVacuumYielded));
      budget.yield->running = true;
    }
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
        // Measured before the cell is copied: a text at its JSON size, a blob at about 20 bytes a byte.
        const std::size_t name_cost = std::strlen(sqlite3_column_name(st, c)) + 4;
        const std::size_t cell =
            32 + name_cost +
            (type == SQLITE_TEXT ? json_text_cost(sqlite3_column_text(st, c), bytes) : type == SQLITE_BLOB ? 20 * bytes : 0);
        if (cost + cell > SqlPlugin::kMaxResultBytes) {
          *rows = Json::array();
          return fail("The query's result is larger than " + std::to_string(SqlPlugin::kMaxResultBytes >> 20) +
                      " MiB; ask for fewer rows or columns.");
        }
        cost += name_cost;
        row[sqlite3_column_name(st, c)] = column_value(st, c, cost);
      }
      rows->push_back(std::move(row));
    }
    budget.deadline = std::chrono::steady_clock::time_point::max();
    if (rc == SQLITE_INTERRUPT && budget.expired)
      return fail("The query ran longer than " + seconds_text(allowed) + " and was stopped.");
    if (rc == SQLITE_INTERRUPT && budget.closing && budget.closing->load()) return fail("The database is closing.");
    if (rc == SQLITE_INTERRUPT && vacuum && budget.yield) return fail(std::string(SqlPlugin::kVacuumYielded));
    // Full without the disk being full: the size cap (the write is already rolled back).
    if (rc == SQLITE_FULL && budget.capped && sqlite3_system_errno(db) != ENOSPC) return fail(budget.full);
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
  // Touched only on the worker's thread, except `closing` and `interrupt`; `db_mu` keeps an interrupt
  // from another thread off a closed connection.
  sqlite3* db = nullptr;
  std::unique_ptr<Printf> printf_db;  // outlives `db`, whose printf and format use it
  Guard guard;
  Budget budget;
  std::atomic<bool> closing{false};
  std::mutex db_mu;
  VacuumYield yield;
  // The store's VACUUM copies the database on a connection and a thread of its own (`copy_db`, open
  // while the copy reads the file, under `copy_mu`), so the page's connection is never held by it.
  std::mutex copy_mu;
  std::condition_variable copy_done;  // `copy_db` closed
  sqlite3* copy_db = nullptr;
  std::chrono::steady_clock::time_point busy_since;
  SerialWorker worker;
  SerialWorker copier;

  // Posts a job of the page. Any job but a VACUUM counts as waiting until it starts, and stops a
  // VACUUM that is running now (the VACUUM fails with kVacuumYielded; its file stays as it was).
  void post(std::move_only_function<void()> job, bool vacuum) {
    if (vacuum) return worker.post(std::move(job));
    yield.waiting.fetch_add(1);
    {
      std::lock_guard l(yield.mu);
      if (yield.running) {
        yield.spoiled = true;
        interrupt_copy();
      }
    }
    worker.post([this, job = std::move(job)]() mutable {
      yield.waiting.fetch_sub(1);
      job();
    });
  }

  void close() {
    std::lock_guard l(db_mu);
    if (db) sqlite3_close_v2(std::exchange(db, nullptr));
    printf_db.reset();
  }
  // From any thread: the running statements (the page's and the VACUUM's copy) stop at their next step.
  void interrupt() {
    {
      std::lock_guard l(db_mu);
      if (db) sqlite3_interrupt(db);
    }
    interrupt_copy();
  }
  void interrupt_copy() {
    std::lock_guard l(copy_mu);
    if (copy_db) sqlite3_interrupt(copy_db);
  }

  // The page's connection waits for a lock another connection holds. The VACUUM's copy holds a read
  // lock while it runs, which keeps a write from committing: the job that brought the write has
  // interrupted it, and the wait ends as soon as the copy's connection is closed. Any other holder
  // is polled like SQLite's own busy timeout, for kBusyWait in all.
  static int busy(void* data, int count) {
    auto& c = *static_cast<Connection*>(data);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) c.busy_since = now;
    if (now - c.busy_since >= SqlPlugin::kBusyWait) return 0;
    {
      std::unique_lock l(c.copy_mu);
      if (c.copy_db) {
        c.copy_done.wait_for(l, std::chrono::milliseconds(20), [&] { return c.copy_db == nullptr; });
        return 1;
      }
    }
    static constexpr int kSteps[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    std::this_thread::sleep_for(std::chrono::milliseconds(kSteps[std::min<std::size_t>(count, std::size(kSteps) - 1)]));
    return 1;
  }

  SizeRules rules;
  std::filesystem::path folder;  // the database's folder, whose volume the cap follows
  std::filesystem::path path;    // the database file
  std::vector<Migration> registered;
  std::uint64_t page_size = 0;

  // Removes a copy off the calling thread: deleting a large file can take the kernel a while, and
  // a statement may be waiting. The copy is renamed first, so a later VACUUM's copy is never the one
  // removed.
  static void discard(const std::filesystem::path& copy) {
    static std::atomic<unsigned> count{0};
    std::error_code ec;
    if (!std::filesystem::exists(copy, ec)) return;
    auto gone = copy;
    gone += ".discard." + std::to_string(::getpid()) + "." + std::to_string(count.fetch_add(1));
    std::filesystem::rename(copy, gone, ec);
    if (ec) return;
    std::thread([gone] {
      std::error_code e;
      std::filesystem::remove(gone, e);
    }).detach();
  }

  // The store's VACUUM, without a rewrite in place and without holding the page: a connection of its
  // own writes the compacted copy beside the file (VACUUM INTO, which takes only a read lock on the
  // file and reads and writes row by row, so an interrupt stops it at once and leaves the file as it
  // was) on the copier's thread, which then flushes it; back on this thread the copy takes the file's
  // place by one rename and the connection is opened again on it with the pragmas the page had set.
  // SQLite's own VACUUM would copy the whole file back through the journal at the end, a step nothing
  // can interrupt. Reads of the page run beside the copy meanwhile; a write waits only until the copy,
  // which its job interrupted, has let go of the file. Gives way like every VACUUM (kVacuumYielded) to
  // any job posted before the swap. Answers through `responder`: at once when it cannot start, from
  // the copier when the copy fails or gives way, after the swap otherwise. `self` is this connection
  // (the copy and the swap keep it alive).
  Status vacuum(std::shared_ptr<Connection> self, Responder responder) {
    if (!sqlite3_get_autocommit(db)) return fail(std::string("Cannot VACUUM from within a transaction."));
    {
      std::lock_guard l(yield.mu);
      if (yield.waiting.load() > 0) return fail(std::string(SqlPlugin::kVacuumYielded));
      yield.running = true;
      yield.spoiled = false;
    }
    // The copy stands for the file as it is now: any change the page makes before the swap spoils it.
    const auto changes = sqlite3_total_changes64(db);
    copier.post([self = std::move(self), file = path, dir = folder, changes, at = db, responder]() mutable {
      auto& c = *self;
      c.make_copy(std::move(self), file, dir, changes, at, std::move(responder));
    });
    return {};
  }

  // On the copier's thread: the copy of `file` written and flushed, then the swap handed to the
  // connection's thread.
  void make_copy(std::shared_ptr<Connection> self, const std::filesystem::path& file, const std::filesystem::path& dir,
                 sqlite3_int64 changes, sqlite3* at, Responder responder) {
    // The copy is background work: on a busy machine the threads that answer the page come first.
    static thread_local const bool lowered = ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kCopyNice) == 0;
    (void)lowered;
    auto copy = file;
    copy += "-vacuum";
    auto give_up = [&](std::string message) {
      discard(copy);
      {
        std::lock_guard l(yield.mu);
        yield.running = false;
      }
      responder.reject(std::move(message));
    };
    // Copies given up before, or left by a crash with the journal SQLite keeps beside a copy.
    discard(copy);
    std::error_code ec;
    std::filesystem::remove(copy.string() + "-journal", ec);
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
      if (entry.path().filename().string().starts_with(copy.filename().string() + ".discard."))
        std::filesystem::remove(entry.path(), ec);

    sqlite3* c = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &c, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    {
      std::lock_guard l(copy_mu);
      copy_db = c;
    }
    CopyWatch watch{&closing, &yield.spoiled, std::chrono::steady_clock::now() + SqlPlugin::kVacuumBudget};
    // The copy is the plugin's own statement: no page input reaches this connection. Its writes are
    // not synced by SQLite (the copy is flushed below, once this connection has let go of the file).
    if (rc == SQLITE_OK) {
      sqlite3_progress_handler(c, 1000, copy_progress, &watch);
      rc = sqlite3_exec(c, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
    }
    sqlite3_stmt* st = nullptr;
    if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(c, "VACUUM INTO ?1", -1, &st, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_bind_text(st, 1, copy.c_str(), -1, SQLITE_TRANSIENT);
    if (rc == SQLITE_OK) rc = yield.spoiled ? SQLITE_INTERRUPT : sqlite3_step(st);
    std::string message = rc == SQLITE_DONE ? std::string() : db_error(c);
    sqlite3_finalize(st);
    {
      std::lock_guard l(copy_mu);
      copy_db = nullptr;
      sqlite3_close_v2(c);
    }
    copy_done.notify_all();
    if (rc != SQLITE_DONE) {
      if (watch.expired) return give_up("The query ran longer than " + seconds_text(SqlPlugin::kVacuumBudget) + " and was stopped.");
      if (closing.load()) return give_up("The database is closing.");
      // Interrupted, or the page's connection held the file when the copy began.
      if (rc == SQLITE_INTERRUPT || rc == SQLITE_BUSY || yield.spoiled) return give_up(std::string(SqlPlugin::kVacuumYielded));
      return give_up(std::move(message));
    }
    // The copy must be on disk before it replaces the file. It goes out a piece at a time, and a job
    // posted meanwhile stops the flush between pieces: a write of the page syncs through the same
    // file system journal, which would otherwise have it wait for the whole copy to reach the disk.
    bool flushed = false, stopped = false;
    if (const int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      const off_t size = ::lseek(fd, 0, SEEK_END);
      for (off_t at = 0; at < size && !(stopped = yield.spoiled || closing.load()); at += kFlushPiece)
        ::sync_file_range(fd, at, kFlushPiece, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      flushed = !stopped && ::fsync(fd) == 0;
      ::close(fd);
    }
    if (stopped) return give_up(closing.load() ? "The database is closing." : std::string(SqlPlugin::kVacuumYielded));
    if (!flushed) return give_up("The compacted copy of the database cannot be written.");
    if (closing.load()) return give_up("The database is closing.");
    if (yield.spoiled) return give_up(std::string(SqlPlugin::kVacuumYielded));
    worker.post([self = std::move(self), copy, changes, at, responder]() mutable {
      self->swap(copy, changes, at, std::move(responder));
    });
  }

  // On the connection's thread: the flushed copy in the file's place, and the connection opened again
  // on it, unless a job came since the VACUUM began or the page changed something (the copy is then
  // given up, as when the VACUUM gives way).
  void swap(const std::filesystem::path& copy, sqlite3_int64 changes, sqlite3* at, Responder responder) {
    bool current;
    {
      std::lock_guard l(yield.mu);
      current = db && db == at && !closing.load() && !yield.spoiled && yield.waiting.load() == 0 &&
                sqlite3_total_changes64(db) == changes && sqlite3_get_autocommit(db);
      yield.running = false;
    }
    if (!current) {
      discard(copy);
      return responder.reject(closing.load() ? "The database is closing." : std::string(SqlPlugin::kVacuumYielded));
    }
    const bool secure = own_pragma("PRAGMA secure_delete").value_or(0) != 0;
    const bool foreign = own_pragma("PRAGMA foreign_keys").value_or(0) != 0;
    // The old file is held open across the rename, so the kernel frees its blocks and cached pages
    // when that last descriptor closes, off this thread, not inside the rename. Nothing of this
    // process locks the old file any more (a descriptor closed drops the process's locks on its file).
    int old = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    close();
    // No fsync of the folder here: a rename lost to a crash leaves the file as it was before the
    // VACUUM, and the first write to the new file syncs the folder with its new journal (SQLite syncs
    // the folder of a journal it creates) before that write is done.
    std::error_code ec;
    std::filesystem::rename(copy, path, ec);
    if (ec) {
      discard(copy);
      if (old >= 0) ::close(std::exchange(old, -1));  // still the file: closed before it is opened again
    }
    auto s = open(path, registered, rules);
    if (old >= 0) std::thread([old] { ::close(old); }).detach();
    if (!s) return responder.reject(s.error());
    if (secure) own_pragma("PRAGMA secure_delete = ON");
    if (foreign) own_pragma("PRAGMA foreign_keys = ON");
    responder.resolve(Json::array({0, 0}));
  }

  // A statement of the plugin's own (past the page's authorizer): its first column as an integer.
  std::optional<std::int64_t> own_pragma(const std::string& sql) {
    sqlite3_set_authorizer(db, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    std::optional<std::int64_t> out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      out = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_set_authorizer(db, authorizer, &guard);
    return out;
  }

  struct Caps {
    std::uint64_t file = 0;       // the file's pages
    std::uint64_t used = 0;       // of those, the pages that hold something
    std::uint64_t cap = 0;        // the size ordinary writes stop at
    std::uint64_t question = 0;   // the size the user's new question may still reach
    std::uint64_t keep = 0;       // the free space left to the system
    std::optional<DiskSpace> disk;
    bool fixed = false;           // the cap is the fixed ceiling, not the disk's
  };

  std::optional<Caps> caps() {
    const auto pages = own_pragma("PRAGMA page_count");
    const auto free_pages = own_pragma("PRAGMA freelist_count");
    if (!pages || !free_pages || *pages < *free_pages) return std::nullopt;
    Caps c;
    c.file = static_cast<std::uint64_t>(*pages) * page_size;
    c.used = static_cast<std::uint64_t>(*pages - *free_pages) * page_size;
    if (rules.disk) c.disk = rules.disk(folder);
    std::uint64_t most;  // the largest size the disk allows
    if (c.disk) {
      c.keep = std::max(rules.system_keep, c.disk->total / 100 * rules.system_keep_percent);
      most = c.file + (c.disk->available > c.keep ? c.disk->available - c.keep : 0);
    } else {
      most = SqlPlugin::kFallbackDatabaseBytes + rules.question_room;
    }
    c.cap = most > rules.question_room ? most - rules.question_room : 0;
    if (rules.ceiling > 0 && rules.ceiling <= c.cap) {
      c.cap = rules.ceiling;
      c.fixed = true;
    }
    // The room kept for questions is there even when the volume is already below the system's share
    // (as far as the volume has it), so a new question is kept and a new database can be created.
    const std::uint64_t physical = c.disk ? c.file + c.disk->available : most;
    c.question = std::min(physical, std::max(most, c.cap + rules.question_room));
    c.question = std::max(c.question, c.cap);
    return c;
  }

  // Sets the cap for the next statements: the question's when `reserve`. False when the database's
  // size cannot be read.
  bool apply_cap(bool reserve) {
    const auto c = caps();
    if (!c) return false;
    const auto limit = std::max<std::uint64_t>(1, (reserve ? c->question : c->cap) / page_size);
    if (!own_pragma("PRAGMA max_page_count = " + std::to_string(limit))) return false;
    budget.capped = true;
    if (c->fixed)
      budget.full = "The database has reached its size limit of " + size_text(c->cap) + "; delete chats or attachments to make room.";
    else
      budget.full = "The chat history has used the space this disk can spare (it leaves " + size_text(c->keep) +
                    " free for the system); delete chats or attachments to make room.";
    return true;
  }

  // The bytes of the documents' names and texts, read from each row's header (the texts are never
  // read); 0 without an attachments table.
  std::uint64_t document_bytes() {
    sqlite3_set_authorizer(db, nullptr, nullptr);
    std::uint64_t bytes = 0;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT rowid FROM attachments", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_blob* blobs[2] = {nullptr, nullptr};
      const char* columns[2] = {"filename", "content"};
      while (sqlite3_step(st) == SQLITE_ROW) {
        const auto row = sqlite3_column_int64(st, 0);
        for (int i = 0; i < 2; ++i) {
          const int rc = blobs[i] ? sqlite3_blob_reopen(blobs[i], row) : sqlite3_blob_open(db, "main", "attachments", columns[i], row, 0, &blobs[i]);
          if (rc == SQLITE_OK) bytes += static_cast<std::uint64_t>(sqlite3_blob_bytes(blobs[i]));
          else if (!blobs[i]) break;
        }
      }
      for (auto* b : blobs) sqlite3_blob_close(b);
    }
    sqlite3_finalize(st);
    sqlite3_set_authorizer(db, authorizer, &guard);
    return bytes;
  }

  // The `usage` answer.
  Json usage() {
    const auto c = caps();
    if (!c) return nullptr;
    const std::uint64_t room = c->cap > c->used ? c->cap - c->used : 0;
    Json warning = nullptr;
    if (room < std::max(rules.warn_room, c->used / 4)) {
      const auto documents = std::min(document_bytes(), c->used);
      warning = "The chat history is nearly full: it takes " + size_text(c->used) + " (documents " + size_text(documents) +
                ", chats " + size_text(c->used - documents) + ") and can grow by " + size_text(room) +
                (c->fixed ? std::string() : " while the disk keeps " + size_text(c->keep) + " free for the system") +
                ". Delete chats or attachments you no longer need.";
    }
    return Json{{"bytes", c->used},
                {"capBytes", c->cap},
                {"availableBytes", c->disk ? Json(c->disk->available) : Json(nullptr)},
                {"warning", warning}};
  }

  // Opens the file with the connection's limits and applies the migrations; on failure the
  // connection stays closed, so the next load tries again.
  Status open(const std::filesystem::path& file, std::vector<Migration> migrations, const SizeRules& size_rules) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return fail("The database folder cannot be created: " + ec.message() + ".");
    sqlite3* opened = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    {
      std::lock_guard l(db_mu);
      db = opened;
    }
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
    sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, static_cast<int>(kMaxPatternBytes));
    const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    static int glob_tag = 0;
    for (auto [name, argc, tag] : {std::tuple{"like", 2, (void*)nullptr}, {"like", 3, nullptr}, {"glob", 2, &glob_tag}})
      if (sqlite3_create_function_v2(db, name, argc, flags, tag, checked_match, nullptr, nullptr, nullptr) != SQLITE_OK) {
        auto message = db_error(db);
        close();
        return fail(std::move(message));
      }
    printf_db = std::make_unique<Printf>();
    if (sqlite3_open_v2(":memory:", &printf_db->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      close();
      return fail(std::string("The database's text functions cannot be set up."));
    }
    sqlite3_limit(printf_db->db, SQLITE_LIMIT_LENGTH, static_cast<int>(kMaxValueBytes));
    for (auto name : {"printf", "format"})
      if (sqlite3_create_function_v2(db, name, -1, flags, printf_db.get(), checked_printf, nullptr, nullptr, nullptr) != SQLITE_OK) {
        auto message = db_error(db);
        close();
        return fail(std::move(message));
      }
    guard = Guard{true, {}, std::string(kMigrationsTable), false};
    sqlite3_set_authorizer(db, authorizer, &guard);
    budget.closing = &closing;
    budget.yield = &yield;
    sqlite3_progress_handler(db, 1000, progress, &budget);
    sqlite3_busy_handler(db, busy, this);
    // The file's size cap, set again before every write (SQLite keeps a larger existing file at its
    // size, which then cannot grow).
    rules = size_rules;
    folder = file.parent_path();
    path = file;
    registered = migrations;
    const auto page_bytes = own_pragma("PRAGMA page_size");
    Status s = page_bytes && *page_bytes > 0 ? Status{} : fail("The database's page size cannot be read.");
    if (s) page_size = static_cast<std::uint64_t>(*page_bytes);
    // The schema is written with the room kept for questions: a database that does not exist yet is
    // still created on a nearly full volume.
    if (s && !apply_cap(true)) s = fail("The database's size limit cannot be set.");
    if (s) s = apply_migrations(db, guard, budget, std::move(migrations));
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

SqlPlugin::SqlPlugin(std::filesystem::path directory, std::vector<DatabaseRegistration> databases, SizeRules rules)
    : directory_(std::move(directory)), databases_(std::move(databases)), rules_(std::move(rules)), registry_(std::make_shared<Registry>()) {
  if (!rules_.disk)
    rules_.disk = [](const std::filesystem::path& folder) -> std::optional<DiskSpace> {
      struct statvfs v {};
      if (statvfs(folder.c_str(), &v) != 0) return std::nullopt;
      return DiskSpace{static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize, static_cast<std::uint64_t>(v.f_blocks) * v.f_frsize};
    };
}

SqlPlugin::~SqlPlugin() {
  std::map<std::string, std::shared_ptr<Connection>> open;
  {
    std::lock_guard l(registry_->mu);
    open.swap(registry_->open);
  }
  // A statement still running is interrupted and stops at its next step; the queued jobs then find
  // the connection closed. A worker that does not come back in time (a call that never steps, a
  // wait inside SQLite) is left behind: the process is ending and must not wait for it.
  for (auto& [url, c] : open) {
    c->closing = true;
    c->interrupt();
  }
  const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
  auto left = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()), std::chrono::milliseconds(0));
  };
  for (auto& [url, c] : open) {
    c->worker.post([c] { c->close(); });
    c->worker.shutdown_within(left());
    c->copier.shutdown_within(left());
  }
}

std::shared_ptr<SqlPlugin::Connection> SqlPlugin::find(const std::string& url) {
  std::lock_guard l(registry_->mu);
  auto it = registry_->open.find(url);
  return it == registry_->open.end() ? nullptr : it->second;
}

bool SqlPlugin::vacuum_running(const std::string& url) {
  auto conn = find(url);
  if (!conn) return false;
  std::lock_guard l(conn->yield.mu);
  return conn->yield.running;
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
  conn->post([conn, url, file, migrations = reg->migrations, rules = rules_, responder]() mutable {
    if (conn->db) return responder.resolve(url);
    if (conn->closing) return responder.reject("The database is closing.");
    if (auto s = conn->open(file, std::move(migrations), rules); !s) return responder.reject(s.error());
    responder.resolve(url);
  }, false);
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
    conn->post([conn, responder]() mutable {
      conn->close();
      responder.resolve(true);
      conn.reset();
    }, false);
    return;
  }
  if (command == "usage") {
    conn->post([conn, url = *url, responder]() mutable {
      if (!conn->db) return responder.reject("The database " + url + " is not loaded.");
      Json answer = conn->usage();
      if (answer.is_null()) return responder.reject("The database's size cannot be read.");
      responder.resolve(std::move(answer));
    }, false);
    return;
  }
  if (command != "execute" && command != "select") return responder.reject("Command plugin:sql|" + std::string(command) + " not found");
  auto query = string_arg(args, "query");
  if (!query) return responder.reject(query.error());
  Json values = args.contains("values") ? args["values"] : Json::array();
  if (values.is_null()) values = Json::array();
  if (!values.is_array()) return responder.reject("The SQL command needs `values` as a list.");
  bool select = command == "select";
  const bool vacuum = starts_with_word(query->c_str(), "vacuum");
  const bool lone_vacuum = vacuum && select == false && values.empty() && is_lone_vacuum(*query);
  // A write that keeps the user's own new question may use the room kept for it.
  const bool reserve = !select && args.contains("reserve") && args["reserve"].is_boolean() && args["reserve"].get<bool>();
  conn->post([conn, url = *url, q = std::move(*query), values = std::move(values), select, reserve, lone_vacuum, responder] {
    sqlite3* db = conn->db;
    if (!db) return responder.reject("The database " + url + " is not loaded.");
    // The cap follows the disk's free space as it is now.
    if (!select && !conn->apply_cap(reserve)) return responder.reject("The database's size cannot be read.");
    if (lone_vacuum) {
      if (auto s = conn->vacuum(conn, responder); !s) return responder.reject(s.error());
      return;
    }
    Json rows = Json::array();
    std::int64_t changes = 0;
    if (auto s = run_statements(db, conn->guard, conn->budget, q, values, select ? &rows : nullptr, &changes); !s)
      return responder.reject(s.error());
    if (select) return responder.resolve(std::move(rows));
    responder.resolve(Json::array({changes, static_cast<std::int64_t>(sqlite3_last_insert_rowid(db))}));
  }, vacuum);
}

}  // namespace sw::shell
