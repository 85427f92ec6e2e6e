// The wait behind a deletion in the SQL store itself, without the window (run by hand; asserts
// nothing). Two homes: a five-year one (as bench/history: CHATS chats holding MESSAGES messages of about
// 900 sealed bytes and DOCS documents of about 40 KB sealed, some 180 MiB) and a fresh one holding only
// small chats to delete, both with the chat store's schema, filled straight into the file. Per round,
// the homes in turns (the order flips every round), on a plugin opened as the page opens it:
//   for each offset of PROBES: one chat deleted by the store's three statements, the store's VACUUM
//   sent, and after the offset one probe sent while it runs, a `SELECT 1` ("read") or a one-row UPDATE
//   ("write"), timed from sending to its answer; then the VACUUM's own answer awaited
//   vacuum   one chat deleted and the VACUUM alone: ms to its answer (the completed VACUUM)
// Prints each round with the load average, then a table of medians five-year / fresh.
// Usage: store_wait_bench [rounds] (BENCH_CHATS, BENCH_MESSAGES, BENCH_DOCS, BENCH_PROBES=0,20,...)
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/chat_database.h"
#include "shell/sql_plugin.h"
#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using sw::Json;
using sw::shell::SqlPlugin;
const std::string kUrl = "sqlite:chat_history.db";

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

std::vector<int> env_list(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  std::stringstream in(v && *v ? v : fallback);
  std::vector<int> out;
  for (std::string part; std::getline(in, part, ',');) out.push_back(std::atoi(part.c_str()));
  return out;
}

// A sealed-looking text: the envelope's prefix and `bytes` of random base64.
std::string sealed(std::size_t bytes, std::uint64_t& x) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s = "enc:v1:";
  s.reserve(bytes + 7);
  for (std::size_t i = 0; i < bytes; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    s.push_back(alphabet[x & 63]);
  }
  return s;
}

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "seed: %s\n", err ? err : "?");
    std::exit(1);
  }
}

// Writes `chats` chats of the years with `messages` messages and `docs` documents between them, and
// `small` chats of 55 messages with a 40 KB document each ("delete-N"), into the store's schema.
void seed(const std::filesystem::path& dir, int chats, int messages, int docs, int small) {
  {
    SqlPlugin plugin(dir, {sw::chat_database_registration()});
    sw::test::AnswerWaiter w;
    plugin.handle("load", {{"db", kUrl}}, w.responder());
    if (auto a = w.wait(); !a || !a->ok) std::exit(1);
  }
  sqlite3* db = nullptr;
  sqlite3_open((dir / "chat_history.db").c_str(), &db);
  exec(db, "BEGIN");
  sqlite3_stmt *thread = nullptr, *message = nullptr, *doc = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO threads (id, title, prompt_id, created_at, updated_at) VALUES (?1, ?2, 'general-assistant', ?3, ?3)", -1, &thread, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO messages (id, thread_id, role, content, created_at) VALUES (?1, ?2, ?3, ?4, ?5)", -1, &message, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO attachments (id, thread_id, filename, mime_kind, content, char_count, word_count, page_count, created_at) "
                     "VALUES (?1, ?2, ?3, 'text', ?4, 30000, 5000, NULL, ?5)", -1, &doc, nullptr);
  std::uint64_t x = 88172645463325252ull;
  auto add_thread = [&](const std::string& id, std::int64_t at) {
    const auto title = sealed(60, x);
    sqlite3_bind_text(thread, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(thread, 2, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(thread, 3, at);
    sqlite3_step(thread);
    sqlite3_reset(thread);
  };
  auto add_message = [&](const std::string& id, const std::string& chat, int i, std::int64_t at) {
    const auto text = sealed(900, x);
    sqlite3_bind_text(message, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(message, 2, chat.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(message, 3, i % 2 ? "assistant" : "user", -1, SQLITE_STATIC);
    sqlite3_bind_text(message, 4, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(message, 5, at);
    sqlite3_step(message);
    sqlite3_reset(message);
  };
  auto add_doc = [&](const std::string& id, const std::string& chat, std::int64_t at) {
    const auto name = sealed(40, x), body = sealed(40000, x);
    sqlite3_bind_text(doc, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(doc, 2, chat.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(doc, 3, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(doc, 4, body.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(doc, 5, at);
    sqlite3_step(doc);
    sqlite3_reset(doc);
  };
  const std::int64_t day = 86400000, start = 1609459200000;
  for (int i = 0; i < chats; ++i) add_thread("year-" + std::to_string(i), start + i * day);
  for (int i = 0; i < messages; ++i) {
    const int chat = static_cast<int>(static_cast<std::int64_t>(i) * chats / messages);
    add_message("year-m" + std::to_string(i), "year-" + std::to_string(chat), i, start + chat * day + i);
  }
  for (int i = 0; i < docs; ++i) {
    const int chat = static_cast<int>(static_cast<std::int64_t>(i) * chats / docs);
    add_doc("year-a" + std::to_string(i), "year-" + std::to_string(chat), start + chat * day + 1);
  }
  for (int k = 0; k < small; ++k) {
    const auto id = "delete-" + std::to_string(k);
    add_thread(id, start + (chats + k) * day);
    for (int j = 0; j < 55; ++j) add_message(id + "-m" + std::to_string(j), id, j, start + (chats + k) * day + j);
    add_doc(id + "-a", id, start + (chats + k) * day);
  }
  add_thread("bench", start + (chats + small) * day);
  exec(db, "COMMIT");
  for (auto* st : {thread, message, doc}) sqlite3_finalize(st);
  sqlite3_close(db);
}

struct Call {
  std::shared_ptr<sw::test::AnswerWaiter> waiter = std::make_shared<sw::test::AnswerWaiter>();
  Clock::time_point sent = Clock::now();
};

Call send(SqlPlugin& plugin, const char* command, const std::string& query, Json values = Json::array()) {
  Call c;
  plugin.handle(command, {{"db", kUrl}, {"query", query}, {"values", values}}, c.waiter->responder());
  return c;
}

// Waits for the answer: ms from sending, negative when it failed.
double finish(Call& c, std::string* text = nullptr) {
  auto a = c.waiter->wait(std::chrono::minutes(5));
  const double ms = ms_since(c.sent);
  if (!a) return -1;
  if (text) *text = a->ok ? "ok" : a->value.get<std::string>();
  if (!a->ok && a->value != SqlPlugin::kVacuumYielded) std::fprintf(stderr, "failed: %s\n", a->value.dump().c_str());
  return ms;
}

void delete_chat(SqlPlugin& plugin, const std::string& id) {
  for (const char* q : {"BEGIN IMMEDIATE", "DELETE FROM attachments WHERE thread_id = $1", "DELETE FROM messages WHERE thread_id = $1",
                        "DELETE FROM threads WHERE id = $1", "COMMIT"}) {
    const bool bound = std::string_view(q).find("$1") != std::string_view::npos;
    auto c = send(plugin, "execute", q, bound ? Json::array({id}) : Json::array());
    finish(c);
  }
}

struct Figures {
  std::map<std::string, std::vector<double>> waits;  // "read", "write": one wait per offset
  double vacuum = 0;
};

Figures round(const std::filesystem::path& dir, const std::vector<int>& offsets, int& next_chat, const std::string& prefix) {
  Figures f;
  SqlPlugin plugin(dir, {sw::chat_database_registration()});
  {
    sw::test::AnswerWaiter w;
    plugin.handle("load", {{"db", kUrl}}, w.responder());
    w.wait();
  }
  for (const char* q : {"PRAGMA secure_delete = ON", "PRAGMA foreign_keys = ON"}) {
    auto c = send(plugin, "execute", q);
    finish(c);
  }
  for (const std::string kind : {"read", "write"}) {
    for (int offset : offsets) {
      delete_chat(plugin, prefix + std::to_string(next_chat++));
      auto vacuum = send(plugin, "execute", "VACUUM");
      std::this_thread::sleep_for(std::chrono::milliseconds(offset));
      auto probe = kind == "read" ? send(plugin, "select", "SELECT 1 AS one")
                                  : send(plugin, "execute", "UPDATE threads SET updated_at = updated_at + 1 WHERE id = 'bench'");
      f.waits[kind].push_back(finish(probe));
      finish(vacuum);
    }
  }
  delete_chat(plugin, prefix + std::to_string(next_chat++));
  auto vacuum = send(plugin, "execute", "VACUUM");
  std::string answer;
  f.vacuum = finish(vacuum, &answer);
  if (answer != "ok") std::fprintf(stderr, "the lone VACUUM answered: %s\n", answer.c_str());
  return f;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[(v.size() - 1) / 2];
}

std::string load_average() {
  double l[3] = {0, 0, 0};
  if (getloadavg(l, 3) != 3) return "?";
  char b[64];
  std::snprintf(b, sizeof b, "%.1f %.1f %.1f", l[0], l[1], l[2]);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int chats = env_int("BENCH_CHATS", 1825), messages = env_int("BENCH_MESSAGES", 100000), docs = env_int("BENCH_DOCS", 2000);
  const auto offsets = env_list("BENCH_PROBES", "0,20,50,100,200,400,700,1000,1500,2500");
  sw::test::TempDir five_year, fresh;
  const int small = rounds * (2 * static_cast<int>(offsets.size()) + 1) + 1;
  auto t0 = Clock::now();
  seed(five_year.path(), chats, messages, docs, 0);
  seed(fresh.path(), 0, 0, 0, small);
  std::printf("seeded in %.0f ms: five-year %.1f MiB, fresh %.1f MiB\n", ms_since(t0),
              std::filesystem::file_size(five_year.path() / "chat_history.db") / 1048576.0,
              std::filesystem::file_size(fresh.path() / "chat_history.db") / 1048576.0);
  std::map<std::string, std::vector<Figures>> all;
  int next_year = 0, next_small = 0;
  for (int r = 0; r < rounds; ++r) {
    std::vector<std::string> order = r % 2 == 0 ? std::vector<std::string>{"five-year", "fresh"} : std::vector<std::string>{"fresh", "five-year"};
    for (const auto& kind : order) {
      const auto load = load_average();
      auto f = kind == "five-year" ? round(five_year.path(), offsets, next_year, "year-") : round(fresh.path(), offsets, next_small, "delete-");
      std::printf("round %d %s (load %s):", r + 1, kind.c_str(), load.c_str());
      for (auto& [k, w] : f.waits) {
        std::printf(" %s", k.c_str());
        for (double ms : w) std::printf(" %.1f", ms);
      }
      std::printf(" | vacuum %.0f ms, %.1f MiB\n", f.vacuum,
                  std::filesystem::file_size((kind == "five-year" ? five_year.path() : fresh.path()) / "chat_history.db") / 1048576.0);
      std::fflush(stdout);
      all[kind].push_back(std::move(f));
    }
  }
  std::printf("\n| figure (median over rounds, ms) | five-year | fresh | ratio |\n|---|---|---|---|\n");
  for (const std::string k : {"read", "write"}) {
    std::vector<double> longest[2], middle[2];
    for (int h = 0; h < 2; ++h)
      for (auto& f : all[h == 0 ? "five-year" : "fresh"]) {
        longest[h].push_back(*std::max_element(f.waits[k].begin(), f.waits[k].end()));
        middle[h].push_back(median(f.waits[k]));
      }
    std::printf("| %s behind the VACUUM, longest probe | %.1f | %.1f | %.2f |\n", k.c_str(), median(longest[0]), median(longest[1]),
                median(longest[0]) / median(longest[1]));
    std::printf("| %s behind the VACUUM, median probe | %.1f | %.1f | %.2f |\n", k.c_str(), median(middle[0]), median(middle[1]),
                median(middle[0]) / median(middle[1]));
  }
  std::vector<double> v[2];
  for (int h = 0; h < 2; ++h)
    for (auto& f : all[h == 0 ? "five-year" : "fresh"]) v[h].push_back(f.vacuum);
  std::printf("| VACUUM alone to its answer | %.0f | %.0f | %.2f |\n", median(v[0]), median(v[1]), median(v[0]) / median(v[1]));
  std::printf("load average at the end: %s\n", load_average().c_str());
}
