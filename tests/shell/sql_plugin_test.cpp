// The SQL plugin over real SQLite files in a temporary folder.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/startup.h"
#include "shell/sql_plugin.h"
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

// The statements the chat store runs, over its real migrations: all of them must keep working.
TEST(SqlPluginGuard, TheChatStoreStatementsRun) {
  test::TempDir dir;
  const auto reg = chat_database_registration();
  SqlPlugin sql(dir.path(), {reg});
  auto run = [&](const char* cmd, const std::string& q, Json values = Json::array()) {
    return call(sql, cmd, {{"db", reg.url}, {"query", q}, {"values", std::move(values)}});
  };
  ASSERT_TRUE(call(sql, "load", {{"db", reg.url}}).ok);
  const std::vector<std::pair<std::string, Json>> steps = {
      {"PRAGMA secure_delete = ON", Json::array()},
      {"PRAGMA foreign_keys = ON", Json::array()},
      {"BEGIN IMMEDIATE", Json::array()},
      {"INSERT INTO threads (id, title, prompt_id, created_at, updated_at) VALUES ($1, $2, $3, $4, $5)",
       Json::array({"t1", "enc:v1:x", "general-assistant", 1, 1})},
      {"INSERT INTO messages (id, thread_id, role, content, created_at) VALUES ($1, $2, $3, $4, $5)",
       Json::array({"m1", "t1", "user", "plain", 2})},
      {"INSERT INTO attachments (id, thread_id, filename, mime_kind, content, char_count, word_count, page_count, created_at)"
       " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
       Json::array({"a1", "t1", "f", "txt", "c", 1, 1, nullptr, 3})},
      {"UPDATE threads SET updated_at = $1 WHERE id = $2", Json::array({5, "t1"})},
      {"COMMIT", Json::array()},
      {"UPDATE messages SET content = $1 WHERE id = $2 AND content NOT GLOB 'enc:v1:*'", Json::array({"enc:v1:y", "m1"})},
      {"BEGIN IMMEDIATE", Json::array()},
      {"ROLLBACK", Json::array()},
      {"DELETE FROM attachments WHERE id = $1", Json::array({"a1"})},
      {"DELETE FROM threads WHERE id = $1", Json::array({"t1"})},  // cascades to the messages
      {"VACUUM", Json::array()},
      {"PRAGMA wal_checkpoint(TRUNCATE)", Json::array()},
  };
  for (const auto& [q, values] : steps) {
    auto r = run("execute", q, values);
    EXPECT_TRUE(r.ok) << q << ": " << r.value;
  }
  for (const std::string q : {"SELECT id, title, prompt_id, created_at, updated_at FROM threads ORDER BY updated_at DESC",
                              "SELECT id, thread_id, role, content, created_at FROM messages WHERE thread_id = $1 "
                              "ORDER BY created_at ASC, rowid ASC",
                              "SELECT id, filename, content FROM attachments WHERE filename NOT GLOB 'enc:v1:*' OR "
                              "content NOT GLOB 'enc:v1:*'"}) {
    auto r = run("select", q, Json::array({"t1"}));
    EXPECT_TRUE(r.ok) << q << ": " << r.value;
  }
  const std::vector<std::pair<std::string, Json>> pages = {
      {"SELECT rowid AS seq, id, thread_id, role, content, created_at FROM messages WHERE thread_id = $1 ORDER BY created_at DESC, "
       "rowid DESC LIMIT $2",
       Json::array({"t1", 101})},
      {"SELECT rowid AS seq, id, thread_id, role, content, created_at FROM messages WHERE thread_id = $1 AND (created_at < $2 OR "
       "(created_at = $2 AND rowid < $3)) ORDER BY created_at DESC, rowid DESC LIMIT $4",
       Json::array({"t1", 2, 1, 101})},
      {"SELECT max(created_at) AS last FROM messages WHERE thread_id = $1", Json::array({"t1"})},
  };
  for (const auto& [q, values] : pages) {
    auto r = run("select", q, values);
    EXPECT_TRUE(r.ok) << q << ": " << r.value;
  }
  EXPECT_EQ(run("select", "SELECT count(*) AS n FROM messages").value, Json::parse(R"([{"n":0}])"));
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
  // Seventeen rows of 16 MB text each: more than the result cap.
  for (int i = 0; i < 17; ++i) ASSERT_TRUE(execute(sql, "INSERT INTO u (a) VALUES ($1)", Json::array({i})).ok);
  auto big = select(sql, "SELECT printf('%.*c', 16000000, 'x') AS s FROM u");
  EXPECT_EQ(big.value, "The query's result is larger than 256 MiB; ask for fewer rows or columns.");
  EXPECT_TRUE(select(sql, "SELECT count(*) AS n FROM u").ok);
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

  AnswerWaiter cut;
  sql->handle("select", {{"db", kUrl}, {"query", endless}, {"values", Json::array()}}, cut.responder());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  start = std::chrono::steady_clock::now();
  sql.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, SqlPlugin::kStatementBudget - std::chrono::seconds(1));
  auto c = cut.wait();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->value, "The database is closing.");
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
