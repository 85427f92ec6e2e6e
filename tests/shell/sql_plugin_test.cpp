// The SQL plugin over real SQLite files in a temporary folder.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "app/startup.h"
#include "shell/sql_plugin.h"
#include "support/test_paths.h"
#include "support/test_support.h"

namespace sw::shell {
namespace {

using test::Answer;
using test::AnswerWaiter;

const std::string kUrl = "sqlite:test.db";

Answer call(SqlPlugin& sql, std::string_view cmd, Json args) {
  AnswerWaiter w;
  sql.handle(cmd, args, w.responder());
  auto a = w.wait();
  EXPECT_TRUE(a.has_value()) << cmd;
  return a.value_or(Answer{});
}

Answer select(SqlPlugin& sql, const std::string& q, Json values = Json::array()) {
  return call(sql, "select", {{"db", kUrl}, {"query", q}, {"values", values}});
}

Answer execute(SqlPlugin& sql, const std::string& q, Json values = Json::array()) {
  return call(sql, "execute", {{"db", kUrl}, {"query", q}, {"values", values}});
}

// Two migrations; the second has several statements and one that is not idempotent (an INSERT),
// so applying it twice would show.
std::vector<DatabaseRegistration> registrations() {
  return {{kUrl,
           {{2, "seed", "INSERT INTO t (v) VALUES ('seeded'); CREATE INDEX IF NOT EXISTS t_v ON t(v);"},
            {1, "create", "CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, v TEXT);\n"
                          "CREATE TABLE IF NOT EXISTS u (a, b, c);"}}}};
}

TEST(SqlPlugin, MigrationsRunOnceInVersionOrderAcrossLoads) {
  test::TempDir dir;
  for (int round = 0; round < 2; ++round) {
    SqlPlugin sql(dir.path(), registrations());
    auto loaded = call(sql, "load", {{"db", kUrl}});
    ASSERT_TRUE(loaded.ok) << loaded.value;
    EXPECT_EQ(loaded.value, kUrl);
    ASSERT_TRUE(call(sql, "load", {{"db", kUrl}}).ok);  // again while open
    auto rows = select(sql, "SELECT v FROM t");
    ASSERT_TRUE(rows.ok) << rows.value;
    EXPECT_EQ(rows.value, Json::parse(R"([{"v":"seeded"}])"));
    auto applied = select(sql, "SELECT version, description FROM " + std::string(SqlPlugin::kMigrationsTable) + " ORDER BY version");
    EXPECT_EQ(applied.value, Json::parse(R"([{"version":1,"description":"create"},{"version":2,"description":"seed"}])"));
    EXPECT_TRUE(select(sql, "SELECT name FROM sqlite_master WHERE name = 't_v'").value.size() == 1);
    EXPECT_EQ(call(sql, "close", {{"db", kUrl}}).value, true);
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "test.db"));
}

TEST(SqlPlugin, NamedParametersReorderedAndRepeated) {
  test::TempDir dir;
  SqlPlugin sql(dir.path(), registrations());
  ASSERT_TRUE(call(sql, "load", {{"db", kUrl}}).ok);
  auto ins = execute(sql, "INSERT INTO u (a, b, c) VALUES ($3, $1, $3)", Json::array({"one", "unused", "three"}));
  ASSERT_TRUE(ins.ok) << ins.value;
  EXPECT_EQ(ins.value[0], 1);
  EXPECT_GE(ins.value[1].get<std::int64_t>(), 1);
  auto rows = select(sql, "SELECT a, b, c FROM u WHERE a = $2 AND c = $2", Json::array({"x", "three"}));
  EXPECT_EQ(rows.value, Json::parse(R"([{"a":"three","b":"one","c":"three"}])"));
  auto missing = select(sql, "SELECT $4", Json::array({1}));
  EXPECT_FALSE(missing.ok);
}

TEST(SqlPlugin, ValueTypesBothWays) {
  test::TempDir dir;
  SqlPlugin sql(dir.path(), registrations());
  ASSERT_TRUE(call(sql, "load", {{"db", kUrl}}).ok);
  struct Case {
    Json in;
    Json out;
    const char* type;
  };
  const Case cases[] = {
      {nullptr, nullptr, "null"},
      {true, 1, "integer"},
      {false, 0, "integer"},
      {42, 42, "integer"},
      {-7, -7, "integer"},
      {9007199254740993LL, 9007199254740993LL, "integer"},
      {2.5, 2.5, "real"},
      {"héllo", "héllo", "text"},
  };
  for (const auto& c : cases) {
    auto r = select(sql, "SELECT $1 AS v, typeof($1) AS t", Json::array({c.in}));
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value[0]["v"], c.out) << c.in;
    EXPECT_EQ(r.value[0]["t"], c.type) << c.in;
  }
}

TEST(SqlPlugin, RefusesAttachExtensionsAndUnknownDatabases) {
  test::TempDir dir;
  SqlPlugin sql(dir.path(), registrations());
  auto unregistered = call(sql, "load", {{"db", "sqlite:other.db"}});
  EXPECT_FALSE(unregistered.ok);
  EXPECT_EQ(unregistered.value, "The database sqlite:other.db is not registered with this application.");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "other.db"));
  auto not_loaded = select(sql, "SELECT 1");
  EXPECT_EQ(not_loaded.value, "The database sqlite:test.db is not loaded.");

  ASSERT_TRUE(call(sql, "load", {{"db", kUrl}}).ok);
  auto path = (dir.path() / "evil.db").string();
  for (const std::string& q : std::vector<std::string>{"ATTACH DATABASE '" + path + "' AS evil", "VACUUM INTO '" + path + "'",
                                                      "SELECT load_extension('x')"}) {
    auto r = execute(sql, q);
    EXPECT_FALSE(r.ok) << q;
    ASSERT_TRUE(r.value.is_string());
    EXPECT_EQ(r.value.get<std::string>().back(), '.');
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "evil.db"));
  // VACUUM attaches a temporary database of its own and must still work.
  auto vacuum = execute(sql, "PRAGMA secure_delete = ON; DELETE FROM t; VACUUM; PRAGMA wal_checkpoint(TRUNCATE);");
  EXPECT_TRUE(vacuum.ok) << vacuum.value;
  auto bad = execute(sql, "SELEC nonsense");
  EXPECT_EQ(bad.value, "Near \"SELEC\": syntax error.");
}

TEST(SqlPlugin, ExecuteRunsEveryStatementAndStepsRowResults) {
  test::TempDir dir;
  SqlPlugin sql(dir.path(), registrations());
  ASSERT_TRUE(call(sql, "load", {{"db", kUrl}}).ok);
  auto r = execute(sql, "INSERT INTO t (v) VALUES ($1); INSERT INTO t (v) VALUES ($1); PRAGMA wal_checkpoint(TRUNCATE);",
                   Json::array({"x"}));
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value[0], 2);
  EXPECT_EQ(select(sql, "SELECT count(*) AS n FROM t WHERE v = 'x'").value[0]["n"], 2);
}

// The statements the chat store runs, over its real migrations: all of them must keep working. The list
// (tests/shell/chat_store_statements.json, in an order that runs) is the one the front end's fake shell
// is checked against, so a statement the store sends is run here too.
TEST(SqlPluginGuard, TheChatStoreStatementsRun) {
  test::TempDir dir;
  const auto reg = chat_database_registration();
  SqlPlugin sql(dir.path(), {reg});
  ASSERT_TRUE(call(sql, "load", {{"db", reg.url}}).ok);
  std::ifstream list(test::source_path("tests/shell/chat_store_statements.json"));
  ASSERT_TRUE(list) << "the list of the chat store's statements is missing";
  const Json steps = Json::parse(list);
  ASSERT_GT(steps.size(), 30u);
  for (const auto& step : steps) {
    const std::string q = step[0];
    const bool rows = q.starts_with("SELECT");
    auto r = call(sql, rows ? "select" : "execute", {{"db", reg.url}, {"query", q}, {"values", step[1]}});
    EXPECT_TRUE(r.ok) << q << ": " << r.value;
  }
  EXPECT_EQ(call(sql, "select", {{"db", reg.url}, {"query", "SELECT count(*) AS n FROM threads"}, {"values", Json::array()}}).value,
            Json::parse(R"([{"n":0}])"));
}

// The start's three searches for unsealed rows read the partial indexes made for them, not the
// tables, so their cost follows the unsealed rows only; and those indexes follow the rows.
TEST(SqlPluginGuard, TheUnsealedRowSearchesReadTheirIndexes) {
  test::TempDir dir;
  const auto reg = chat_database_registration();
  SqlPlugin sql(dir.path(), {reg});
  ASSERT_TRUE(call(sql, "load", {{"db", reg.url}}).ok);
  auto run = [&](const char* cmd, const std::string& q, Json values = Json::array()) {
    auto r = call(sql, cmd, {{"db", reg.url}, {"query", q}, {"values", values}});
    EXPECT_TRUE(r.ok) << q << ": " << r.value;
    return r.value;
  };
  const struct {
    std::string query, index;
  } searches[] = {
      {"SELECT id, title FROM threads WHERE title NOT GLOB 'enc:v1:*'", "idx_threads_unsealed"},
      {"SELECT id, content FROM messages WHERE content NOT GLOB 'enc:v1:*'", "idx_messages_unsealed"},
      {"SELECT id, filename, content FROM attachments WHERE filename NOT GLOB 'enc:v1:*' OR content NOT GLOB 'enc:v1:*'",
       "idx_attachments_unsealed"},
  };
  for (const auto& s : searches) {
    const Json plan = run("select", "EXPLAIN QUERY PLAN " + s.query);
    ASSERT_EQ(plan.size(), 1u) << s.query;
    EXPECT_EQ(plan[0]["detail"].get<std::string>().find("USING INDEX " + s.index) != std::string::npos, true)
        << s.query << ": " << plan[0]["detail"];
  }
  run("execute", "INSERT INTO threads (id, title, created_at, updated_at) VALUES ('t1', 'enc:v1:a', 1, 1), ('t2', 'plain', 1, 1)");
  run("execute", "INSERT INTO messages (id, thread_id, role, content, created_at) VALUES ('m1', 't1', 'user', 'enc:v1:b', 1), "
                 "('m2', 't1', 'user', 'ENC:V1:c', 2)");
  run("execute", "INSERT INTO attachments (id, thread_id, filename, mime_kind, content, char_count, word_count, created_at) VALUES "
                 "('a1', 't1', 'enc:v1:n', 'txt', 'enc:v1:d', 1, 1, 1), ('a2', 't1', 'enc:v1:n', 'txt', 'plain', 1, 1, 2)");
  EXPECT_EQ(run("select", searches[0].query), Json::parse(R"([{"id":"t2","title":"plain"}])"));
  EXPECT_EQ(run("select", searches[1].query), Json::parse(R"([{"id":"m2","content":"ENC:V1:c"}])"));
  EXPECT_EQ(run("select", searches[2].query), Json::parse(R"([{"id":"a2","filename":"enc:v1:n","content":"plain"}])"));
  run("execute", "UPDATE messages SET content = 'enc:v1:e' WHERE id = 'm2' AND content NOT GLOB 'enc:v1:*'");
  EXPECT_EQ(run("select", searches[1].query), Json::array());
}

// What the page must never do, however it is spelt: each fails with SQLite's refusal and leaves the
// database as it was.
TEST(SqlPluginGuard, RefusesEverythingOutsideTheAllowList) {
  test::TempDir dir;
  SqlPlugin sql(dir.path(), registrations());
  ASSERT_TRUE(call(sql, "load", {{"db", kUrl}}).ok);
  const std::string evil_pointer = "AAAAAAAA";
  const std::string no_function = "Not authorized to use function: ";
  struct Case {
    std::string query;
    Json values = Json::array();
    std::string error = "Not authorized.";
  };
  const Case cases[] = {
      {"SELECT fts3_tokenizer('porter')", Json::array(), no_function + "fts3_tokenizer."},
      {"SELECT fts3_tokenizer($1, $2)", Json::array({"evil", evil_pointer}), no_function + "fts3_tokenizer."},
      {"SELECT fts3_tokenizer('evil', x'4141414141414141')", Json::array(), no_function + "fts3_tokenizer."},
      {"CREATE VIRTUAL TABLE v USING fts3(tokenize=porter)"},
      {"CREATE VIRTUAL TABLE v USING fts5(a)"},
      {"SELECT load_extension('x')", Json::array(), no_function + "load_extension."},
      {"PRAGMA writable_schema = ON"},
      {"PRAGMA writable_schema"},
      {"PRAGMA foreign_keys = OFF"},
      {"PRAGMA secure_delete = OFF"},
      {"PRAGMA journal_mode = OFF"},
      {"PRAGMA user_version = 7"},
      {"PRAGMA schema_version = 1"},
      {"PRAGMA trusted_schema = ON"},
      {"SELECT * FROM pragma_table_info('t')"},
      {"SELECT * FROM dbstat", Json::array(), "Vtable constructor failed: dbstat."},
      {"SELECT * FROM sqlite_stmt", Json::array(), "Vtable constructor failed: sqlite_stmt."},
      {"CREATE TABLE x (a)"},
      {"CREATE TEMP TABLE x (a)"},
      {"CREATE INDEX x ON t(v)"},
      {"CREATE TRIGGER x AFTER INSERT ON t BEGIN DELETE FROM u; END"},
      {"CREATE VIEW x AS SELECT 1"},
      {"ALTER TABLE t ADD COLUMN z"},
      {"DROP TABLE u"},
      {"DROP INDEX t_v"},
      {"DELETE FROM " + std::string(SqlPlugin::kMigrationsTable)},
      {"UPDATE sqlite_master SET sql = 'x'", Json::array(), "Table sqlite_master may not be modified."},
      {"ANALYZE"},
      {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c"},
      {"ATTACH DATABASE '' AS scratch; CREATE TABLE scratch.x (a)"},
  };
  for (const auto& c : cases) {
    auto r = execute(sql, c.query, c.values);
    EXPECT_FALSE(r.ok) << c.query;
    EXPECT_EQ(r.value, c.error) << c.query;
    r = select(sql, c.query, c.values);
    EXPECT_FALSE(r.ok) << c.query;
  }
  auto schema = select(sql, "SELECT name FROM sqlite_master ORDER BY name");
  ASSERT_TRUE(schema.ok) << schema.value;
  EXPECT_EQ(schema.value, Json::parse(R"([{"name":"_stillwend_migrations"},{"name":"t"},{"name":"t_v"},{"name":"u"}])"));
  EXPECT_EQ(select(sql, "SELECT count(*) AS n FROM " + std::string(SqlPlugin::kMigrationsTable)).value[0]["n"], 2);
}

// Values and answers have caps: a blob or text beyond them is refused before it is built.
TEST(SqlPluginGuard, ValueBlobAndResultCaps) {
  test::TempDir dir;
  SqlPlugin sql(dir.path(), registrations());
  ASSERT_TRUE(call(sql, "load", {{"db", kUrl}}).ok);
  EXPECT_EQ(select(sql, "SELECT zeroblob(20000000) AS b").value, "String or blob too big.");
  EXPECT_EQ(select(sql, "SELECT length(randomblob(20000000)) AS n").value, "String or blob too big.");
  EXPECT_EQ(select(sql, "SELECT zeroblob(2000000) AS b").value, "The query returns a blob larger than 1 MiB, which the page cannot receive.");
  auto small = select(sql, "SELECT length(zeroblob(20000000 / 2)) AS n, x'0102' AS b");
  EXPECT_EQ(small.value, Json::parse(R"([{"n":10000000,"b":[1,2]}])"));
  // Five rows of 16 MB text each: more than the result cap.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(execute(sql, "INSERT INTO u (a) VALUES ($1)", Json::array({i})).ok);
  const std::string too_large = "The query's result is larger than 64 MiB; ask for fewer rows or columns.";
  EXPECT_EQ(select(sql, "SELECT printf('%.*c', 16000000, 'x') AS s FROM u").value, too_large);
  // The cap counts the answer as JSON text: 12 MB of control characters are 72 MB of escapes.
  EXPECT_EQ(select(sql, "SELECT printf('%.*c', 12000000, char(1)) AS s").value, too_large);
  EXPECT_EQ(select(sql, "SELECT length(printf('%.*c', 12000000, char(1))) AS n").value, Json::parse(R"([{"n":12000000}])"));
  EXPECT_TRUE(select(sql, "SELECT count(*) AS n FROM u").ok);
}

// One call of a function is one step of a statement, so the time budget cannot stop it: every
// function offered costs at most about its arguments' length, and LIKE and GLOB are measured
// against their text before they run. The store's own matches still work.
TEST(SqlPluginGuard, FunctionCallsStayCheap) {
  test::TempDir dir;
  SqlPlugin sql(dir.path(), registrations());
  ASSERT_TRUE(call(sql, "load", {{"db", kUrl}}).ok);
  const std::string no_function = "Not authorized to use function: ";
  const std::string costly = "The LIKE or GLOB pattern is too costly for a text this long.";
  const std::string text = "printf('%.*c', 1000000, 'a')";  // a million characters, built in SQL
  const std::string piece = "printf('%.*c', 60, 'a')";
  const std::string too_many = "The printf widths and precisions add up to more than 16 MiB.";
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string query;
    Json expected;  // the rows, or the refusal
  };
  const Case cases[] = {
      // The hostile calls: a long pattern (2,002 characters, all compared at each of a million
      // positions: half a minute in SQLite's own matcher), a pattern with many comparisons after
      // its wildcard.
      {"SELECT like('%' || printf('%.*c', 2000, 'a') || 'b', " + text + ") AS v", "The LIKE or GLOB pattern is longer than 64 bytes."},
      {"SELECT like(printf('%.*c', 2002, 'a') || '%b', " + text + ") AS v", "The LIKE or GLOB pattern is longer than 64 bytes."},
      {"SELECT ('%' || " + piece + " || 'b%') LIKE 'x' AS v", Json::parse(R"([{"v":0}])")},
      {"SELECT " + text + " LIKE ('%' || " + piece + " || 'b%') AS v", costly},
      {"SELECT " + text + " GLOB ('*' || " + piece + " || 'b*') AS v", costly},
      {"SELECT like('%' || " + piece + " || 'b%', " + text + ", '!') AS v", costly},
      {"SELECT instr(" + text + ", " + piece + " || 'b') AS v", no_function + "instr."},
      {"SELECT replace(" + text + ", " + piece + " || 'b', 'c') AS v", no_function + "replace."},
      {"SELECT trim(" + text + ", " + piece + " || 'b') AS v", no_function + "trim."},
      {"SELECT ltrim(" + text + ") AS v", no_function + "ltrim."},
      {"SELECT rtrim(" + text + ") AS v", no_function + "rtrim."},
      // printf repeats a '%c' once per unit of its precision, past the length limit: refused.
      {"SELECT length(printf('%.*c', 2000000000, 'x')) AS v", "The printf width or precision is larger than 16 MiB."},
      {"SELECT length(format('%.2000000000c', 'x')) AS v", "The printf width or precision is larger than 16 MiB."},
      {"SELECT length(printf('%d %-*.*c', 1, 5, -3000000000, 'x')) AS v", "The printf width or precision is larger than 16 MiB."},
      {"SELECT printf('%5.2f|%-4d|%s|%%|%c|%.*c|%q', 3.14159, 7, NULL, 'yes', 3, 'z', 'it''s') AS v",
       Json::parse(R"([{"v":" 3.14|7   ||%|y|zzz|it''s"}])")},
      {"SELECT printf(NULL) AS a, typeof(printf('%s', x'41')) AS b, printf('%lld', 9007199254740993) AS c",
       Json::parse(R"([{"a":null,"b":"text","c":"9007199254740993"}])")},
      {"SELECT length(printf('%.*c', 17000000, 'x')) AS v", "The printf width or precision is larger than 16 MiB."},
      {"SELECT length(printf('%.*c', 16000000, 'x')) AS v", Json::parse(R"([{"v":16000000}])")},
      // Many conversions in one format: their widths and precisions count together.
      {"SELECT length(printf('" + repeat("%.16777216c", 48) + "', " + repeat("'x', ", 47) + "'x')) AS v", too_many},
      {"SELECT length(format('" + repeat("%.16777216c", 400) + "')) AS v", too_many},
      {"SELECT length(printf('%*c%.*c', 9000000, 'x', 9000000, 'y')) AS v", too_many},
      {"SELECT length(printf('%.8000000c%8000000c', 'x', 'y')) AS v", Json::parse(R"([{"v":16000000}])")},
      // What the store and ordinary queries do keeps its meaning.
      {"SELECT printf('%.*c', 16000000, 'x') GLOB 'enc:v1:*' AS v", Json::parse(R"([{"v":0}])")},
      {"SELECT ('enc:v1:' || printf('%.*c', 16000000, 'x')) GLOB 'enc:v1:*' AS v", Json::parse(R"([{"v":1}])")},
      {"SELECT " + text + " LIKE '%ab%' AS v", Json::parse(R"([{"v":0}])")},
      {"SELECT 'ABC' LIKE 'a_c' AS a, 'ABC' GLOB 'a*' AS b, 'a_c' LIKE 'a!_c' ESCAPE '!' AS c, 'abc' LIKE 'a!_c' ESCAPE '!' AS d",
       Json::parse(R"([{"a":1,"b":0,"c":1,"d":0}])")},
      {"SELECT NULL LIKE 'a' AS a, 'a' GLOB NULL AS b", Json::parse(R"([{"a":null,"b":null}])")},
      {"SELECT 'ü' LIKE 'Ü' AS a, 'a[b' GLOB 'a[[]b' AS b, 'x' LIKE 'x' ESCAPE 'ab' AS c",
       "The ESCAPE expression must be a single character."},
  };
  for (const auto& c : cases) {
    auto r = select(sql, c.query);
    EXPECT_EQ(r.value, c.expected) << c.query;
    EXPECT_EQ(r.ok, c.expected.is_array()) << c.query;
  }
  EXPECT_EQ(select(sql, "SELECT 'ü' LIKE 'Ü' AS a, 'a[b' GLOB 'a[[]b' AS b").value, Json::parse(R"([{"a":0,"b":1}])"));
}

// The database file has a size cap: a write past it fails with a sentence, and after a delete the
// database takes writes again.
TEST(SqlPluginGuard, DatabaseSizeIsCapped) {
  test::TempDir dir;
  SqlPlugin sql(dir.path(), registrations(), SizeRules{.ceiling = 1u << 20, .question_room = 256u << 10});
  ASSERT_TRUE(call(sql, "load", {{"db", kUrl}}).ok);
  Answer r;
  int rows = 0;
  for (; rows < 100; ++rows) {
    r = execute(sql, "INSERT INTO u (a) VALUES (printf('%.*c', 100000, 'x'))");
    if (!r.ok) break;
  }
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "The database has reached its size limit of 1 MiB; delete chats or attachments to make room.");
  EXPECT_GE(rows, 5);
  EXPECT_LE(std::filesystem::file_size(dir.path() / "test.db"), 1u << 20);
  ASSERT_TRUE(execute(sql, "DELETE FROM u").ok);
  EXPECT_TRUE(execute(sql, "INSERT INTO u (a) VALUES (printf('%.*c', 100000, 'x'))").ok);
}

// Without a fixed ceiling the cap follows the disk: the file grows while the volume keeps its share
// for the system and the room kept for questions; the page is warned well before, with what uses the
// space; at the cap a write that keeps the user's question still goes through; and once the disk has
// room again so do the others.
TEST(SqlPluginGuard, TheCapFollowsTheDisk) {
  test::TempDir dir;
  const auto reg = chat_database_registration();
  const auto file = dir.path() / "chat_history.db";
  // A volume of 64 MiB whose free space is what the database file has not taken of `free_bytes`.
  std::uint64_t free_bytes = 6u << 20;
  auto disk = [&](const std::filesystem::path&) -> std::optional<DiskSpace> {
    std::error_code ec;
    const auto size = std::filesystem::exists(file) ? std::filesystem::file_size(file, ec) : 0;
    return DiskSpace{free_bytes > size ? free_bytes - size : 0, 64u << 20};
  };
  SqlPlugin sql(dir.path(), {reg},
                SizeRules{.system_keep = 1u << 20, .system_keep_percent = 0, .question_room = 512u << 10, .warn_room = 2u << 20, .disk = disk});
  auto run = [&](const char* cmd, const std::string& q, Json extra = Json::object()) {
    Json args = {{"db", reg.url}, {"query", q}, {"values", Json::array()}};
    args.update(extra);
    return call(sql, cmd, args);
  };
  ASSERT_TRUE(call(sql, "load", {{"db", reg.url}}).ok);
  ASSERT_TRUE(run("execute", "INSERT INTO threads (id, title, created_at, updated_at) VALUES ('t', 'enc:v1:t', 1, 1)").ok);
  auto usage = [&] { return call(sql, "usage", {{"db", reg.url}}); };
  auto first = usage();
  ASSERT_TRUE(first.ok) << first.value;
  EXPECT_EQ(first.value["warning"], nullptr) << first.value;
  EXPECT_GT(first.value["capBytes"].get<std::uint64_t>(), 4u << 20);

  // Documents of 100,000 characters until the cap: the warning comes first, naming their share.
  Answer write, warned;
  int documents = 0;
  for (; documents < 100; ++documents) {
    write = run("execute", "INSERT INTO attachments (id, thread_id, filename, mime_kind, content, char_count, word_count, created_at) "
                           "VALUES ('a" + std::to_string(documents) + "', 't', 'enc:v1:n', 'txt', hex(randomblob(50000)), 1, 1, 1)");
    if (!write.ok) break;
    if (auto u = usage(); !u.value["warning"].is_null() && warned.value.is_null()) warned = u;
  }
  EXPECT_FALSE(write.ok);
  EXPECT_EQ(write.value, "The chat history has used the space this disk can spare (it leaves 1 MiB free for the system); "
                         "delete chats or attachments to make room.");
  EXPECT_GE(documents, 20);
  ASSERT_TRUE(warned.value.is_object()) << "no warning before the cap";
  const std::string text = warned.value["warning"];
  EXPECT_TRUE(text.starts_with("The chat history is nearly full: it takes ")) << text;
  EXPECT_NE(text.find("(documents "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" while the disk keeps 1 MiB free for the system. Delete chats or attachments you no longer need.")) << text;
  EXPECT_LT(std::filesystem::file_size(file), free_bytes - (1u << 20));

  // The question and its stopped answer still go in, in their transaction, with the room kept for them.
  const Json reserve = {{"reserve", true}};
  ASSERT_TRUE(run("execute", "BEGIN IMMEDIATE", reserve).ok);
  auto question = run("execute", "INSERT INTO messages (id, thread_id, role, content, created_at) VALUES "
                                 "('q', 't', 'user', 'enc:v1:' || hex(randomblob(100000)), 2), ('a', 't', 'assistant', 'enc:v1:s', 3)", reserve);
  EXPECT_TRUE(question.ok) << question.value;
  EXPECT_TRUE(run("execute", "COMMIT", reserve).ok);
  EXPECT_EQ(run("select", "SELECT count(*) AS n FROM messages").value, Json::parse(R"([{"n":2}])"));
  EXPECT_FALSE(run("execute", "UPDATE messages SET content = 'enc:v1:' || hex(randomblob(300000)) WHERE id = 'a'").ok);

  // More free space: the cap moves with it.
  free_bytes += 4u << 20;
  EXPECT_TRUE(run("execute", "UPDATE messages SET content = 'enc:v1:' || hex(randomblob(300000)) WHERE id = 'a'").ok);
  EXPECT_EQ(usage().value["warning"], nullptr);
}

// A volume already below the system's share: a new database is still created and a question still
// stored (in the room kept for it, as far as the volume has it); nothing else is written.
TEST(SqlPluginGuard, ANearlyFullVolumeStillTakesTheQuestion) {
  test::TempDir dir;
  const auto reg = chat_database_registration();
  auto disk = [](const std::filesystem::path&) -> std::optional<DiskSpace> { return DiskSpace{600u << 10, 64u << 20}; };
  SqlPlugin sql(dir.path(), {reg}, SizeRules{.system_keep = 1u << 20, .system_keep_percent = 0, .question_room = 512u << 10, .disk = disk});
  auto loaded = call(sql, "load", {{"db", reg.url}});
  ASSERT_TRUE(loaded.ok) << loaded.value;
  auto run = [&](const std::string& q, bool reserve) {
    Json args = {{"db", reg.url}, {"query", q}, {"values", Json::array()}};
    if (reserve) args["reserve"] = true;
    return call(sql, "execute", args);
  };
  EXPECT_TRUE(run("INSERT INTO threads (id, title, created_at, updated_at) VALUES ('t', 'enc:v1:t', 1, 1)", true).ok);
  const std::string question = "INSERT INTO messages (id, thread_id, role, content, created_at) VALUES ('q', 't', 'user', 'enc:v1:' || hex(randomblob(100000)), 2)";
  EXPECT_FALSE(run(question, false).ok);
  auto kept = run(question, true);
  EXPECT_TRUE(kept.ok) << kept.value;
}

// A VACUUM never holds another statement: one that comes while it runs interrupts it, the VACUUM
// answers that it gave way and leaves the file as it was, and run again with nothing waiting it
// completes and shrinks the file.
TEST(SqlPluginGuard, VacuumGivesWayToOtherStatements) {
  test::TempDir dir;
  SqlPlugin sql(dir.path(), registrations());
  ASSERT_TRUE(call(sql, "load", {{"db", kUrl}}).ok);
  std::string many = "INSERT INTO u (a) VALUES (randomblob(100000))";
  for (int i = 1; i < 20; ++i) many += ", (randomblob(100000))";
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(execute(sql, many).ok);  // about 60 MB
  ASSERT_TRUE(execute(sql, "DELETE FROM u WHERE rowid % 2 = 0").ok);
  ASSERT_TRUE(execute(sql, "PRAGMA secure_delete = ON").ok);
  ASSERT_TRUE(execute(sql, "PRAGMA foreign_keys = ON").ok);
  const auto file = dir.path() / "test.db";
  const auto full = std::filesystem::file_size(file);

  bool interrupted = false;
  for (int attempt = 0; attempt < 10 && !interrupted; ++attempt) {
    AnswerWaiter vacuum;
    sql.handle("execute", {{"db", kUrl}, {"query", "VACUUM"}, {"values", Json::array()}}, vacuum.responder());
    // Only once the VACUUM is seen running is the other statement sent; a VACUUM that ends first
    // (a very fast disk) is simply tried again.
    while (!sql.vacuum_running(kUrl) && !vacuum.wait(std::chrono::milliseconds(0)).has_value())
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (vacuum.wait(std::chrono::milliseconds(0)).has_value()) continue;
    auto count = select(sql, "SELECT count(*) AS n FROM u");
    EXPECT_EQ(count.value, Json::parse(R"([{"n":300}])"));
    auto v = vacuum.wait();
    ASSERT_TRUE(v.has_value());
    if (v->ok) continue;  // it had just finished
    EXPECT_EQ(v->value, SqlPlugin::kVacuumYielded);
    EXPECT_EQ(std::filesystem::file_size(file), full);
    interrupted = true;
  }
  EXPECT_TRUE(interrupted) << "no VACUUM was seen running long enough to be interrupted";
  EXPECT_FALSE(sql.vacuum_running(kUrl));

  // The compacted copy takes the file's place: the connection keeps the page's pragmas and its
  // guard, and no copy is left beside the file.
  auto alone = execute(sql, "VACUUM");
  EXPECT_TRUE(alone.ok) << alone.value;
  EXPECT_LT(std::filesystem::file_size(file), full * 3 / 4);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "test.db-vacuum"));
  EXPECT_EQ(select(sql, "SELECT count(*) AS n FROM u").value, Json::parse(R"([{"n":300}])"));
  EXPECT_EQ(select(sql, "PRAGMA secure_delete").value, Json::parse(R"([{"secure_delete":1}])"));
  EXPECT_EQ(select(sql, "PRAGMA foreign_keys").value, Json::parse(R"([{"foreign_keys":1}])"));
  EXPECT_FALSE(execute(sql, "VACUUM INTO '" + (dir.path() / "evil.db").string() + "'").ok);
  EXPECT_TRUE(execute(sql, "INSERT INTO u (a) VALUES (1)").ok);
}

// The store's VACUUM copies the file on a connection of its own. Statements that come while it copies
// are answered with their own results: a read, a write (which needs the lock the copy holds on the
// file), a transaction sent statement by statement, and an update that rewrites a third of the file.
// The VACUUM gives way to each, the file holds exactly the rows written and stays whole, and no copy
// is left beside it; dropping the plugin while it copies answers that the database is closing.
TEST(SqlPluginGuard, StatementsDuringTheVacuumCopy) {
  test::TempDir dir;
  auto sql = std::make_unique<SqlPlugin>(dir.path(), registrations());
  ASSERT_TRUE(call(*sql, "load", {{"db", kUrl}}).ok);
  std::string many = "INSERT INTO u (a) VALUES (randomblob(100000))";
  for (int i = 1; i < 20; ++i) many += ", (randomblob(100000))";
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(execute(*sql, many).ok);  // about 60 MB
  ASSERT_TRUE(execute(*sql, "DELETE FROM u WHERE rowid % 2 = 0").ok);
  const auto file = dir.path() / "test.db";

  // Sends the VACUUM and, once it is seen copying, `during`; false when every VACUUM ended first.
  auto while_copying = [&](const std::function<void()>& during, std::optional<Answer>* vacuum_answer) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      AnswerWaiter vacuum;
      sql->handle("execute", {{"db", kUrl}, {"query", "VACUUM"}, {"values", Json::array()}}, vacuum.responder());
      while (!sql->vacuum_running(kUrl) && !vacuum.wait(std::chrono::milliseconds(0)).has_value())
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (vacuum.wait(std::chrono::milliseconds(0)).has_value()) continue;
      during();
      *vacuum_answer = vacuum.wait();
      if (sql && vacuum_answer->has_value() && (*vacuum_answer)->ok) continue;  // it had just finished
      return true;
    }
    return false;
  };

  struct Case {
    const char* name;
    std::vector<std::string> statements;  // sent one after another without waiting
    int added;                            // rows of u they add
  };
  const std::vector<Case> cases = {
      {"read", {"SELECT count(*) AS n FROM u"}, 0},
      {"write", {"INSERT INTO u (a) VALUES ('during')"}, 1},
      {"transaction", {"BEGIN IMMEDIATE", "INSERT INTO u (a) VALUES (1)", "INSERT INTO u (a) VALUES (2)", "COMMIT"}, 2},
      {"large update", {"UPDATE u SET b = zeroblob(1000) WHERE rowid < 600 AND rowid % 3 = 0"}, 0},
  };
  int rows = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<AnswerWaiter>> answers;
    std::optional<Answer> vacuum;
    ASSERT_TRUE(while_copying([&] {
      for (const auto& q : c.statements) {
        answers.push_back(std::make_unique<AnswerWaiter>());
        const char* command = q.starts_with("SELECT") ? "select" : "execute";
        sql->handle(command, {{"db", kUrl}, {"query", q}, {"values", Json::array()}}, answers.back()->responder());
      }
    }, &vacuum)) << "no VACUUM was seen copying long enough";
    ASSERT_TRUE(vacuum.has_value());
    EXPECT_EQ(vacuum->value, SqlPlugin::kVacuumYielded);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      auto a = answers[i]->wait();
      ASSERT_TRUE(a.has_value());
      EXPECT_TRUE(a->ok) << c.statements[i] << ": " << a->value;
    }
    if (std::string_view(c.name) == "read") EXPECT_EQ(answers[0]->wait()->value, Json::parse(R"([{"n":300}])"));
    rows += c.added;
    EXPECT_EQ(select(*sql, "SELECT count(*) AS n FROM u").value[0]["n"], rows);
    EXPECT_EQ(select(*sql, "SELECT count(*) AS n FROM u WHERE b IS NOT NULL").value[0]["n"],
              std::string_view(c.name) == "large update" ? 100 : 0);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "test.db-vacuum"));
  }
  // Whole, as a second connection reads it.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &other, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(other, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
  sqlite3_finalize(st);
  sqlite3_close(other);

  std::optional<Answer> vacuum;
  ASSERT_TRUE(while_copying([&] { sql.reset(); }, &vacuum)) << "no VACUUM was seen copying long enough";
  ASSERT_TRUE(vacuum.has_value());
  EXPECT_EQ(vacuum->value, "The database is closing.");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "test.db-vacuum"));
}

// A statement that would run for hours is stopped by its time budget; the database answers again
// afterwards, and dropping the plugin stops a statement still running at once.
TEST(SqlPluginGuard, LongStatementsAreStopped) {
  test::TempDir dir;
  auto sql = std::make_unique<SqlPlugin>(dir.path(), registrations());
  ASSERT_TRUE(call(*sql, "load", {{"db", kUrl}}).ok);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(execute(*sql, "INSERT INTO u (a) VALUES ($1)", Json::array({i})).ok);
  const std::string endless = "SELECT count(*) AS n FROM u a, u b, u c, u d, u e";  // 10^10 rows
  auto start = std::chrono::steady_clock::now();
  AnswerWaiter long_one;
  sql->handle("select", {{"db", kUrl}, {"query", endless}, {"values", Json::array()}}, long_one.responder());
  auto a = long_one.wait(std::chrono::seconds(60));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->value, "The query ran longer than 5 seconds and was stopped.");
  EXPECT_GE(std::chrono::steady_clock::now() - start, SqlPlugin::kStatementBudget);
  EXPECT_EQ(select(*sql, "SELECT count(*) AS n FROM u").value[0]["n"], 100);

  // The plugin is dropped while the endless statement runs: the row written just before it is seen
  // from a second connection first.
  AnswerWaiter cut;
  sql->handle("execute", {{"db", kUrl}, {"query", "INSERT INTO u (a) VALUES (-1); " + endless}, {"values", Json::array()}},
              cut.responder());
  sqlite3* watcher = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir.path() / "test.db").c_str(), &watcher, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(watcher, 1000);
  auto marked = [&] {
    sqlite3_stmt* st = nullptr;
    bool found = sqlite3_prepare_v2(watcher, "SELECT 1 FROM u WHERE a = -1", -1, &st, nullptr) == SQLITE_OK &&
                 sqlite3_step(st) == SQLITE_ROW;
    sqlite3_finalize(st);
    return found;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!marked() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  sqlite3_close(watcher);
  ASSERT_LT(std::chrono::steady_clock::now(), until) << "the endless statement never started";
  start = std::chrono::steady_clock::now();
  sql.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, SqlPlugin::kStatementBudget - std::chrono::seconds(1));
  auto c = cut.wait();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->value, "The database is closing.");
}

// Closing never waits long for a database thread that is stuck inside SQLite: here it waits for a
// lock another connection holds (the busy wait sees neither the time budget nor an interrupt). The
// thread is left behind and answers once the lock is gone.
TEST(SqlPluginGuard, ClosingLeavesAStuckThreadBehind) {
  test::TempDir dir;
  auto sql = std::make_unique<SqlPlugin>(dir.path(), registrations());
  ASSERT_TRUE(call(*sql, "load", {{"db", kUrl}}).ok);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / "test.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  AnswerWaiter stuck;
  sql->handle("execute", {{"db", kUrl}, {"query", "INSERT INTO u (a) VALUES (1)"}, {"values", Json::array()}}, stuck.responder());
  sql.reset();
  // The busy wait lasts five seconds, closing waits two: the answer cannot have come yet.
  EXPECT_FALSE(stuck.wait(std::chrono::milliseconds(0)).has_value());
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // The thread left behind still answers (its write may well have gone through by then).
  EXPECT_TRUE(stuck.wait(std::chrono::seconds(60)).has_value());
}

// A load that fails is not followed by a load that pretends to work; a later load opens again.
TEST(SqlPluginGuard, LoadAfterAFailedOpenTriesAgain) {
  test::TempDir dir;
  { std::ofstream(dir.path() / "test.db") << std::string(4096, 'x'); }  // not a database
  SqlPlugin sql(dir.path(), registrations());
  AnswerWaiter first, second;
  sql.handle("load", {{"db", kUrl}}, first.responder());
  sql.handle("load", {{"db", kUrl}}, second.responder());
  for (auto* w : {&first, &second}) {
    auto a = w->wait();
    ASSERT_TRUE(a.has_value());
    EXPECT_FALSE(a->ok) << a->value;
  }
  EXPECT_FALSE(select(sql, "SELECT 1 AS one").ok);
  std::filesystem::remove(dir.path() / "test.db");
  auto again = call(sql, "load", {{"db", kUrl}});
  EXPECT_TRUE(again.ok) << again.value;
  EXPECT_EQ(select(sql, "SELECT v FROM t").value, Json::parse(R"([{"v":"seeded"}])"));
}

}  // namespace
}  // namespace sw::shell
