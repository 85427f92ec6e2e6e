// The SQL plugin over real SQLite files in a temporary folder.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace sw::shell
