// The attacker's probes of one call, one piece, one chunk or one package, each run as its own process
// so that its time and peak memory are the process's (run under /usr/bin/time -v by probes.sh). Each
// prints the sentence it got and how long the call took. Not part of ctest; nothing asserts.
//   hostile_probe sql N          printf('%.16777216c' x N) through the SQL plugin, then a SELECT 1 behind it
//   hostile_probe format N       the same with format()
//   hostile_probe guard          the hidden prompt at the start of one 2,098-byte chunk
//   hostile_probe package FILE   unpacks an update package into a new folder
//   hostile_probe lock           a second start after the lock file of a running one was removed
//   hostile_probe unlock         12 keyring unlocks waiting for the user, then a job for the blocking pool
#include <sys/wait.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "app/commands.h"
#include "update/package_archive.h"
#include "app/startup.h"
#include "privacy/keychain.h"
#include "prompt_guard/prompt_guard.h"
#include "shell/sql_plugin.h"
#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

int sql(bool format, int n) {
  sw::test::TempDir dir;
  const std::string url = "sqlite:probe.db";
  sw::shell::SqlPlugin plugin(dir.path(), {{url, {{1, "create", "CREATE TABLE IF NOT EXISTS t (a);"}}}});
  auto call = [&](std::string_view cmd, sw::Json args) {
    sw::test::AnswerWaiter w;
    plugin.handle(cmd, args, w.responder());
    return w.wait(std::chrono::minutes(10)).value_or(sw::test::Answer{});
  };
  call("load", {{"db", url}});
  std::string f;
  for (int i = 0; i < n; ++i) f += "%.16777216c";
  std::string query = std::string("SELECT length(") + (format ? "format" : "printf") + "('" + f + "'";
  if (!format)
    for (int i = 0; i < n; ++i) query += ", 'x'";
  query += ")) AS v";
  auto t = Clock::now();
  auto a = call("select", {{"db", url}, {"query", query}, {"values", sw::Json::array()}});
  const double first = ms_since(t);
  auto b = call("select", {{"db", url}, {"query", "SELECT 1 AS one"}, {"values", sw::Json::array()}});
  std::printf("answer after %.0f ms: %s; SELECT 1 behind it after %.0f ms: %s\n", first, a.value.dump().c_str(), ms_since(t),
              b.value.dump().c_str());
  return 0;
}

int guard() {
  const std::string prompt = sw::hidden_system_prompt("general-assistant");
  std::string chunk = prompt + " " + std::string(2098 > prompt.size() + 1 ? 2098 - prompt.size() - 1 : 0, 'x');
  auto g = sw::persona_prompt_and_guard("general-assistant");
  auto t = Clock::now();
  auto out = sw::guard_filter_chunk(g, chunk);
  if (std::holds_alternative<sw::GuardRelease>(out)) out = sw::guard_finish(g);
  std::printf("%zu-byte chunk: %s after %.2f ms\n", chunk.size(),
              std::holds_alternative<sw::GuardBlocked>(out) ? "blocked" : "shown", ms_since(t));
  return 0;
}

int package(const char* file) {
  sw::test::TempDir dir;
  auto root = dir.path() / "root";
  std::filesystem::create_directory(root);
  auto t = Clock::now();
  auto s = sw::unpack_package(file, root);
  std::printf("after %.0f ms: %s\n", ms_since(t), s ? "accepted" : s.error().c_str());
  return 0;
}

int lock() {
  sw::test::TempDir dir;
  if (auto r = sw::take_single_instance_lock(dir.path())) {
    std::printf("first start refused: %s\n", r->c_str());
    return 1;
  }
  std::filesystem::remove(dir.path() / ".instance-lock");  // as a cleaner would
  auto t = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    auto r = sw::take_single_instance_lock(dir.path());
    std::printf("second start after %.0f ms: %s\n", ms_since(t), r ? r->c_str() : "took the lock (two instances on one database)");
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return 0;
}

// A keyring whose prompt stays open for ten seconds, as a user who has not answered yet.
struct SlowPrompt : sw::KeychainStore {
  std::mutex mu;
  int shown = 0;
  std::expected<void, sw::KeychainError> keychain_set(const std::string&, const std::vector<std::uint8_t>&) override {
    return std::unexpected(sw::KeychainError::Unavailable);
  }
  std::expected<std::vector<std::uint8_t>, sw::KeychainError> keychain_get(const std::string&) override {
    return std::unexpected(sw::KeychainError::Unavailable);
  }
  std::expected<void, sw::KeychainError> keychain_delete(const std::string&) override {
    return std::unexpected(sw::KeychainError::Unavailable);
  }
  bool keychain_unlock() override {
    {
      std::lock_guard l(mu);
      ++shown;
    }
    std::this_thread::sleep_for(std::chrono::seconds(10));
    return true;
  }
};

int unlock() {
  const unsigned pool = std::max(4u, std::thread::hardware_concurrency());
  sw::Runtime runtime{2, pool};
  sw::test::TempDir dir;
  auto app = std::make_shared<sw::test::FakeAppHandle>(dir.path());
  auto states = std::make_shared<sw::ManagedStates>(sw::make_app_state(sw::HardwareProfile{}, sw::HardwareTier::C));
  auto keychain = std::make_unique<SlowPrompt>();
  auto* prompts = keychain.get();
  states->app()->privacy->keychain = std::move(keychain);
  std::vector<std::unique_ptr<sw::test::AnswerWaiter>> waiters;
  for (unsigned i = 0; i < pool + 4; ++i) {
    waiters.push_back(std::make_unique<sw::test::AnswerWaiter>());
    sw::dispatch(sw::Invocation{"unlock_keychain", sw::Json::object(), waiters.back()->responder()}, app, states);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto t = Clock::now();
  auto ran = std::make_shared<std::promise<void>>();
  asio::post(runtime.blocking_executor(), [ran] { ran->set_value(); });
  ran->get_future().wait();
  const double job = ms_since(t);
  for (auto& w : waiters) (void)w->wait(std::chrono::minutes(5));
  std::lock_guard l(prompts->mu);
  std::printf("%zu unlock calls on a blocking pool of %u: a job for the pool ran after %.0f ms; all answered after %.0f ms; "
              "prompts shown: %d\n",
              waiters.size(), pool, job, ms_since(t), prompts->shown);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if ((mode == "sql" || mode == "format") && argc > 2) return sql(mode == "format", std::atoi(argv[2]));
  if (mode == "guard") return guard();
  if (mode == "package" && argc > 2) return package(argv[2]);
  if (mode == "lock") return lock();
  if (mode == "unlock") return unlock();
  std::fprintf(stderr, "usage: hostile_probe sql|format N | guard | package FILE | lock | unlock\n");
  return 2;
}
