// Secrets never leave the process through its surface: while the vault key is created and fetched
// through the real keyring daemon, every readable /proc/*/cmdline and /proc/*/environ is sampled, and
// standard error is captured. None of them may hold the vault key (hex or base64, any case or
// alphabet, or its raw bytes) or the keyring's password.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "kernel/privacy_state.h"
#include "privacy/vault.h"
#include "privacy/keyring_helpers.h"
#include "support/test_support.h"
#include "util/base64.h"
#include "util/hex.h"
#include "app/startup.h"

extern char** environ;

namespace sw {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Distinct contents of the /proc files seen, each with where it was first seen.
class ProcSampler {
 public:
  void sample() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string pid = e.path().filename();
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string comm = slurp(e.path() / "comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      bool read_any = false;
      for (const char* file : {"cmdline", "environ"}) {
        std::ifstream in(e.path() / file, std::ios::binary);
        if (!in) continue;
        std::stringstream ss;
        ss << in.rdbuf();
        read_any = true;
        std::lock_guard l(mu_);
        blobs_.emplace(ss.str(), pid + " (" + comm + ") " + file);
      }
      if (read_any) {
        std::lock_guard l(mu_);
        comms_.insert(comm);
      }
    }
    passes_.fetch_add(1);
  }
  // Places where `needle` was seen.
  std::vector<std::string> find(const std::string& needle) const {
    std::vector<std::string> out;
    std::lock_guard l(mu_);
    for (const auto& [blob, where] : blobs_)
      if (blob.find(needle) != std::string::npos) out.push_back(where);
    return out;
  }
  bool saw_process(const std::string& comm) const {
    std::lock_guard l(mu_);
    return comms_.contains(comm);
  }
  int passes() const { return passes_.load(); }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> blobs_;
  std::set<std::string> comms_;
  std::atomic<int> passes_{0};
};

// Every text form a 32-byte key could take on a command line, in an environment or in a log line.
std::vector<std::pair<std::string, std::string>> forms_of(const std::vector<std::uint8_t>& key) {
  std::string hex = to_hex(std::span<const std::uint8_t>(key)), upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string b64 = base64_encode(std::span<const std::uint8_t>(key)), url = b64;
  for (auto& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
  const auto bare = [](std::string s) { return s.substr(0, s.find('=')); };
  return {{"hex", hex},
          {"upper hex", upper},
          {"base64", bare(b64)},
          {"base64url", bare(url)},
          {"raw bytes", std::string(key.begin(), key.end())}};
}

// Standard error redirected into a file for the object's lifetime.
class CapturedStderr {
 public:
  explicit CapturedStderr(fs::path file) : file_(std::move(file)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CapturedStderr() { restore(); }
  std::string restore() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
    return slurp(file_);
  }

 private:
  fs::path file_;
  int saved_ = -1;
};

// A child whose command line and environment carry a marker: proves the sampler reads other processes.
pid_t spawn_marked(const std::string& arg_marker, const std::string& env_marker) {
  std::string env = "STILLWEND_SCAN_MARKER=" + env_marker;
  const char* argv[] = {"sh", "-c", "sleep 60", arg_marker.c_str(), nullptr};
  const char* envp[] = {env.c_str(), nullptr};
  // Its own process group with its output on /dev/null, so killing the group ends the sleep as well.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "sh", &files, &attr, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

TEST(SecretScan, NoSecretOnAnyCommandLineEnvironmentOrStandardError) {
  const char* pw_file = std::getenv("STILLWEND_SCAN_KEYRING_PASSWORD_FILE");
  ASSERT_TRUE(pw_file) << "run inside with-scan-keyring.sh";
  const std::string password = slurp(pw_file);
  ASSERT_GE(password.size(), 16u);

  test::TempDir dir;
  const std::string marker = "scan-marker-" + to_hex(std::string_view(password).substr(0, 4)) + "-argv";
  const std::string env_marker = "scan-marker-env-" + std::to_string(::getpid());
  const pid_t marked = spawn_marked(marker, env_marker);
  ASSERT_GT(marked, 0);

  ProcSampler sampler;
  std::atomic<bool> stop{false};
  std::thread sampling([&] {
    while (!stop.load()) sampler.sample();
  });

  // Keyring work through the dispatcher: fresh state each round, so every round fetches the key from
  // the daemon, and every fourth round deletes everything first, so a new key is created and stored.
  std::set<std::string> keys_hex;
  std::string captured;
  {
    CapturedStderr err(dir.path() / "stderr");
    Runtime runtime{1, 1};
    auto app = std::make_shared<test::FakeAppHandle>(dir.path());
    for (int round = 0; round < 24; ++round) {
      auto states = std::make_shared<ManagedStates>(make_app_state(HardwareProfile{}, HardwareTier::C));
      if (round % 4 == 0) {
        auto wiped = test::invoke(app, states, "delete_all_local_data");
        ASSERT_TRUE(wiped.ok) << wiped.value.dump();
        ASSERT_FALSE(test::raw_lookup(kVaultKeychainService, kVaultKeyItem));
      }
      auto sealed = test::invoke(app, states, "vault_encrypt_batch", Json{{"items", Json::array({"secret text " + std::to_string(round)})}});
      ASSERT_TRUE(sealed.ok) << sealed.value.dump();
      auto opened = test::invoke(app, states, "vault_decrypt_batch", Json{{"items", sealed.value}});
      ASSERT_TRUE(opened.ok) << opened.value.dump();
      EXPECT_EQ(opened.value[0], "secret text " + std::to_string(round));
      auto hex = test::raw_lookup(kVaultKeychainService, kVaultKeyItem);
      ASSERT_TRUE(hex);
      keys_hex.insert(*hex);
    }
    // A locked keyring is reported, and no error path writes the key either.
    ASSERT_TRUE(test::lock_default_collection());
    auto states = std::make_shared<ManagedStates>(make_app_state(HardwareProfile{}, HardwareTier::C));
    auto locked = test::invoke(app, states, "vault_encrypt_batch", Json{{"items", Json::array({"x"})}});
    EXPECT_FALSE(locked.ok);
    captured = err.restore();
  }
  const int passes_during_work = sampler.passes();
  stop = true;
  sampling.join();
  sampler.sample();  // one full pass after the work, with the daemon still running
  ::kill(-marked, SIGKILL);
  ::waitpid(marked, nullptr, 0);

  EXPECT_EQ(keys_hex.size(), 6u);  // one key per deletion
  EXPECT_GE(passes_during_work, 2);
  EXPECT_TRUE(sampler.saw_process("gnome-keyring-d"));
  EXPECT_TRUE(sampler.saw_process("dbus-daemon"));
  EXPECT_FALSE(sampler.find(marker).empty()) << "the sampler did not read another process's command line";
  EXPECT_FALSE(sampler.find(env_marker).empty()) << "the sampler did not read another process's environment";

  std::vector<std::pair<std::string, std::string>> needles{{"keyring password", password}};
  for (const auto& hex : keys_hex)
    for (auto& f : forms_of(*from_hex(hex))) needles.emplace_back("vault key " + f.first, f.second);
  int hits = 0;
  for (const auto& [what, needle] : needles) {
    for (const auto& where : sampler.find(needle)) {
      ADD_FAILURE() << what << " found in " << where;
      ++hits;
    }
    if (captured.find(needle) != std::string::npos) {
      ADD_FAILURE() << what << " found in standard error";
      ++hits;
    }
  }
  std::printf("[scan] %zu needles, %d sampling passes during keyring work, %zu bytes of standard error, %d hits\n",
              needles.size(), passes_during_work, captured.size(), hits);
}

}  // namespace
}  // namespace sw
