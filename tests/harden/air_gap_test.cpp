// Air-Gap Mode end to end through the command table: catalog refresh, model downloads, the vision
// projector, update check and install are refused with the guard's sentence, and a chat is answered by
// the local fixture model, while the release host and the mirror each sit behind a relay that counts
// every TCP connection. With Air-Gap Mode off the same relays see the download's connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "app/commands.h"
#include "app/setup.h"
#include "catalog/active_catalog.h"
#include "catalog/catalog_fixture.h"
#include "catalog/integrity.h"
#include "catalog/signed_catalog.h"
#include "kernel/engine_status.h"
#include "gguf_fixtures.h"
#include "support/test_support.h"
#include "app/startup.h"

namespace sw {
namespace {

namespace fs = std::filesystem;
using fixtures::Fixture;

// A loopback TCP relay in front of a server: counts each accepted connection and pipes its bytes to
// the server and back. `on_accept` runs for each accepted connection before any byte is passed on.
class CountingRelay {
 public:
  explicit CountingRelay(int target_port, std::function<void()> on_accept = {})
      : target_(target_port), on_accept_(std::move(on_accept)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("relay socket");
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~CountingRelay() {
    stop_ = true;
    acceptor_.join();
    std::lock_guard l(mu_);
    for (auto& t : pipes_) t.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return count_.load(); }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      count_.fetch_add(1);
      if (on_accept_) on_accept_();
      std::lock_guard l(mu_);
      pipes_.emplace_back([this, c] { pipe(c); });
    }
  }
  void pipe(int client) {
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(target_));
    if (server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      char buf[65536];
      bool open = true;
      while (open && !stop_) {
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(p, 2, 50) <= 0) continue;
        for (int i = 0; i < 2 && open; ++i) {
          if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t n = ::read(p[i].fd, buf, sizeof buf);
          if (n <= 0) open = false;
          for (ssize_t off = 0; open && off < n;) {
            ssize_t w = ::write(p[1 - i].fd, buf + off, static_cast<std::size_t>(n - off));
            if (w <= 0) open = false;
            off += w;
          }
        }
      }
    }
    if (server >= 0) ::close(server);
    ::close(client);
  }

  int fd_ = -1, port_ = 0, target_;
  std::function<void()> on_accept_;
  std::atomic<int> count_{0};
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> pipes_;
};

fs::path fixture(Fixture f) {
  static const test::TempDir* shared = new test::TempDir();  // one set of fixtures per process
  return fixtures::ensure(f, shared->path());
}

std::string digest_of(Fixture f) {
  auto d = sha256_file(fixture(f));
  return d ? *d : std::string(64, '0');
}

Json entry(const std::string& id, Fixture f, const std::string& filename) {
  Json j = test::remote_entry(id, digest_of(f));
  j["filename"] = filename;
  j["downloadUrl"] = "https://" + std::string(release_host()) + "/stillwend/models/" + filename;
  j["minRamGb"] = 1;
  j["requiresGpu"] = false;
  j["category"] = "general";
  j["draft"] = nullptr;
  j["visionMmproj"] = nullptr;
  return j;
}

// Downloads from the release host and the mirror connect to these relays instead.
void connect_hosts_to(const CountingRelay& release, const CountingRelay& mirror) {
  const std::string connect_to = std::string(release_host()) + "=" + std::to_string(release.port()) + "," +
                                 std::string(mirror_host()) + "=" + std::to_string(mirror.port());
  ::setenv("STILLWEND_TEST_CONNECT_TO", connect_to.c_str(), 1);
}

// A catalog entry's vision projector, on the release host and, when given, on the mirror.
Json projector(std::optional<std::string> mirror_path) {
  return {{"id", "fx-mmproj"},
          {"displayName", "Projector"},
          {"filename", "mmproj.gguf"},
          {"downloadUrl", "https://" + std::string(release_host()) + "/stillwend/models/mmproj.gguf"},
          {"officialDownloadUrl", mirror_path ? Json("https://" + std::string(mirror_host()) + *mirror_path) : Json(nullptr)},
          {"expectedSizeBytes", 10000000},
          {"expectedSha256", digest_of(Fixture::Mmproj)},
          {"optional", true},
          {"license", "Apache-2.0"}};
}

// The release host and the mirror behind counting relays, and an application on a CPU-only machine
// whose downloads connect to the relays. `on_release_accept` runs as the release relay accepts.
struct AirGapWorld {
  explicit AirGapWorld(std::function<void(PrivacyState&)> on_release_accept = {})
      : release(host.port(), on_release_accept ? std::function<void()>([this, on_release_accept] { on_release_accept(*state->privacy); })
                                               : std::function<void()>()),
        mirror(host.port()) {
    connect_hosts_to(release, mirror);
  }
  ~AirGapWorld() { ::unsetenv("STILLWEND_TEST_CONNECT_TO"); }
  static HardwareProfile machine() {
    HardwareProfile hw;
    hw.total_ram_gb = 32;
    hw.physical_cpu_cores = 2;
    hw.gpu_summary = "CPU-only";
    return hw;
  }

  test::LoopbackHost host;
  std::shared_ptr<AppState> state = make_app_state(machine(), HardwareTier::C);
  std::shared_ptr<ManagedStates> states = std::make_shared<ManagedStates>(state);
  CountingRelay release, mirror;
  test::TempDir data;
  std::shared_ptr<test::FakeAppHandle> app = std::make_shared<test::FakeAppHandle>(data.path());
  Runtime runtime{2, 4};
};

std::string refusal(std::string_view host, std::string_view purpose) {
  return "Air-Gap Mode is enabled \u2014 blocked outbound connection to " + std::string(host) + " (" + std::string(purpose) +
         "). Disable Air-Gap Mode in Privacy Shield to continue.";
}

TEST(AirGap, EveryNetworkCommandIsRefusedWithoutAConnectionAndChatStaysLocal) {
  AirGapWorld w;
  auto& [host, state, states, release, mirror, data, app, runtime] = w;

  // The signed catalog on disk: the installed chat model with a projector to download, and a second
  // model that only the mirror serves (the release host answers 404 for it).
  Json vision = entry("fx-vision", Fixture::Chat, "chat.gguf");
  vision["visionMmproj"] = projector(std::nullopt);
  Json other = entry("fx-other", Fixture::Random, "random.gguf");
  other["officialDownloadUrl"] = "https://" + std::string(mirror_host()) + "/unsloth/fx/resolve/main/random.gguf";
  const std::string doc = test::catalog_doc(Json::array({vision, other})).dump();
  test::signed_pair(host, data.path() / "catalog", doc, false, "catalog.verified.json");
  test::signed_pair(host, host.root(), doc);  // what a refresh would fetch
  fs::copy_file(fixture(Fixture::Mmproj), host.root() / "mmproj.gguf");
  fs::copy_file(fixture(Fixture::Random), host.mirror_root() / "random.gguf");
  fs::create_directories(data.path() / "models");
  fs::copy_file(fixture(Fixture::Chat), data.path() / "models" / "chat.gguf");
  ASSERT_EQ(load_active_catalog(*app).source, "signed_remote");

  auto call = [&](const std::string& name, Json args) {
    test::AnswerWaiter w;
    dispatch(Invocation{name, std::move(args), w.responder()}, app, states);
    auto a = w.wait(std::chrono::seconds(60));
    EXPECT_TRUE(a) << name << " gave no answer";
    return a ? *a : test::Answer{};
  };

  auto on = call("set_air_gap_mode", {{"enabled", true}});
  ASSERT_TRUE(on.ok) << on.value.dump();
  ASSERT_TRUE(on.value["airGapEnabled"]);
  // Loading the installed model is local work and still allowed.
  auto selected = call("select_certified_model", {{"modelId", "fx-vision"}});
  ASSERT_TRUE(selected.ok) << selected.value.dump();

  const auto rh = release_host();
  struct Row {
    const char* command;
    Json args;
    std::string answer;
  } rows[] = {
      {"refresh_signed_catalog", Json::object(), refusal(rh, "Refresh Ed25519-signed model catalog")},
      {"download_certified_model", {{"modelId", "fx-other"}, {"includeDraft", false}}, refusal(rh, "Download certified local AI model")},
      {"start_model_download", {{"includeDraft", true}}, refusal(rh, "Download certified local AI model")},
      {"download_vision_projector", Json::object(), refusal(rh, "Download certified offline vision projector (mmproj)")},
      {"check_signed_update", Json::object(), refusal(rh, "Check for signed app updates")},
      {"verify_and_install_update", Json::object(), refusal(rh, "Check & download signed update")},
  };
  for (auto& row : rows) {
    auto a = call(row.command, row.args);
    EXPECT_FALSE(a.ok) << row.command;
    EXPECT_EQ(a.value, row.answer) << row.command;
  }

  Json request = {{"requestId", "air"}, {"messages", {{{"role", "user"}, {"content", "Hi"}}}}};
  auto chat = call("chat_stream", {{"request", request}});
  EXPECT_TRUE(chat.ok) << chat.value.dump();
  std::string text;
  int terminal = 0;
  for (auto& [name, e] : app->events()) {
    if (name != "chat-stream-event" || e["requestId"] != "air") continue;
    EXPECT_EQ(e["backend"], "local");
    if (e["kind"] == "delta") text += e["text"].get<std::string>();
    terminal += e["kind"] == "done" || e["kind"] == "error";
  }
  EXPECT_EQ(terminal, 1);
  EXPECT_FALSE(text.empty());

  const int release_count = release.connections(), mirror_count = mirror.connections();
  EXPECT_EQ(release_count, 0);
  EXPECT_EQ(mirror_count, 0);
  EXPECT_TRUE(host.requests().empty());
  auto status = call("get_privacy_status", Json::object());
  ASSERT_TRUE(status.ok);
  int blocked = 0;
  for (auto& e : status.value["auditLog"]) blocked += e["outcome"] == "blocked (Air-Gap Mode)";
  EXPECT_EQ(blocked, 6) << status.value.dump();
  std::printf("[air-gap] %zu commands refused, chat answered locally; connections: release host %d, mirror %d\n",
              std::size(rows), release_count, mirror_count);

  // The counters do count: with Air-Gap Mode off the download reaches the release host (404), then the mirror.
  ASSERT_TRUE(call("set_air_gap_mode", {{"enabled", false}}).ok);
  call("download_certified_model", {{"modelId", "fx-other"}, {"includeDraft", false}});
  EXPECT_GE(release.connections(), 1);
  EXPECT_GE(mirror.connections(), 1);
  std::printf("[air-gap] control with Air-Gap Mode off: release host %d, mirror %d connections\n", release.connections(),
              mirror.connections());
}

// Air-Gap Mode switched on while the settings folder cannot be written: it holds at once, the answer
// says it will not survive a restart, and no download opens a connection.
TEST(AirGap, OnWithAnUnwritableSettingsFolderStillBlocksEveryDownload) {
  AirGapWorld w;
  auto& [host, state, states, release, mirror, data, app, runtime] = w;
  Json other = entry("fx-other", Fixture::Random, "random.gguf");
  test::signed_pair(host, data.path() / "catalog", test::catalog_doc(Json::array({other})).dump(), false, "catalog.verified.json");
  fs::copy_file(fixture(Fixture::Random), host.root() / "random.gguf");
  // A file where the settings folder belongs: no settings file can be written.
  std::ofstream(data.path() / "privacy") << "x";
  ASSERT_TRUE(setup_app(app, *states));

  auto on = test::invoke(app, states, "set_air_gap_mode", Json{{"enabled", true}});
  ASSERT_TRUE(on.ok) << on.value.dump();
  EXPECT_EQ(on.value["airGapEnabled"], true);
  EXPECT_TRUE(on.value.value("settingsProblem", "").ends_with("so it will not survive a restart.")) << on.value.dump();
  for (auto [command, args] : {std::pair<const char*, Json>{"download_certified_model", {{"modelId", "fx-other"}, {"includeDraft", true}}},
                               {"start_model_download", {{"includeDraft", true}}},
                               {"download_voice_model", Json::object()}}) {
    auto a = test::invoke(app, states, command, args);
    EXPECT_FALSE(a.ok) << command;
    EXPECT_TRUE(a.value.get<std::string>().starts_with("Air-Gap Mode is enabled")) << command << ": " << a.value.dump();
  }
  EXPECT_EQ(release.connections(), 0);
  EXPECT_EQ(mirror.connections(), 0);
  // Off cannot be saved either, so the mode stays on.
  EXPECT_FALSE(test::invoke(app, states, "set_air_gap_mode", Json{{"enabled", false}}).ok);
  EXPECT_TRUE(state->privacy->air_gap.load());
}

// Every connection of the projector download asks the guard itself. Air-Gap Mode comes on in memory
// while the first connection is open, without the cancel flag (as when it came on between the
// command's own check and its clearing of the flag): the release host answers 404, and the retry on
// the mirror is refused before it connects.
TEST(AirGap, ProjectorDownloadAsksTheGuardBeforeEveryConnection) {
  AirGapWorld w([](PrivacyState& privacy) { privacy.air_gap.store(true); });
  auto& [host, state, states, release, mirror, data, app, runtime] = w;
  const std::string purpose = "Download certified offline vision projector (mmproj)";
  Json vision = entry("fx-vision", Fixture::Chat, "chat.gguf");
  vision["visionMmproj"] = projector("/unsloth/fx/resolve/main/mmproj.gguf");
  test::signed_pair(host, data.path() / "catalog", test::catalog_doc(Json::array({vision})).dump(), false,
                    "catalog.verified.json");
  fs::copy_file(fixture(Fixture::Mmproj), host.mirror_root() / "mmproj.gguf");  // only the mirror has it
  fs::create_directories(data.path() / "models");
  fs::copy_file(fixture(Fixture::Chat), data.path() / "models" / "chat.gguf");
  auto selected = test::invoke(app, states, "select_certified_model", Json{{"modelId", "fx-vision"}});
  ASSERT_TRUE(selected.ok) << selected.value.dump();

  auto a = test::invoke(app, states, "download_vision_projector");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, refusal(mirror_host(), purpose));
  EXPECT_EQ(release.connections(), 1);
  EXPECT_EQ(mirror.connections(), 0);
  EXPECT_FALSE(fs::exists(data.path() / "models" / "mmproj.gguf"));
  EXPECT_FALSE(state->model_transfer_busy->load());
}

}  // namespace
}  // namespace sw
