// The network guard, the activity log and the air-gap command, with a loopback listener that counts
// the connections it receives.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "privacy/network_guard.h"
#include "support/test_support.h"
#include "app/startup.h"
#include "privacy/keychain.h"

using namespace sw;

namespace {

// A TCP listener on 127.0.0.1 with an ephemeral port.
class LoopbackListener {
 public:
  // Leaves the port in the address at zero, so the kernel picks a free one at bind and parallel
  // test runs don't collide on a fixed number. From listen on, the kernel completes handshakes by
  // itself and queues them until drain_after_one accepts them.
  LoopbackListener() {
    // Non-blocking matters for drain_after_one: its accept loop ends when accept4 fails on an
    // empty queue, where a blocking socket would hang there.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    // The length is passed in as the buffer size and written back by getsockname, which replaces
    // the zero port with the one the kernel assigned.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  // Accepts every connection already queued, after waiting for the first one to arrive.
  int drain_after_one() {
    pollfd p{fd_, POLLIN, 0};
    // Waits at most 10 seconds; a timeout or a poll error counts as no connection at all.
    if (::poll(&p, 1, 10000) != 1) return 0;
    int n = 0;
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) break;
      ::close(c);
      ++n;
    }
    return n;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// What the HTTP layer does: ask the guard, and connect only when it admits the connection.
std::optional<std::string> guarded_connect(PrivacyState& privacy, std::uint16_t port, std::string_view purpose) {
  // The guard comes before the socket is created, so a refusal leaves no trace on the network.
  if (auto refusal = air_gap_guard(privacy, "127.0.0.1", purpose)) return refusal;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // This blocking connect returns once the listener's kernel queue takes the connection, so client
  // and listener can share one thread with no accept running.
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(fd);
  if (rc != 0) return "connect failed";
  return std::nullopt;
}

}  // namespace

TEST(NetworkGuard, AirGapRefusesLogsAndNeverConnects) {
  PrivacyState privacy;
  LoopbackListener server;
  privacy.air_gap = true;
  auto refusal = guarded_connect(privacy, server.port(), "Download certified local AI model");
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal,
            "Air-Gap Mode is enabled \xE2\x80\x94 blocked outbound connection to 127.0.0.1 (Download certified local AI model). "
            "Disable Air-Gap Mode in Privacy Shield to continue.");
  ASSERT_EQ(privacy.audit_log.size(), 1u);
  // The timestamp differs on each run, so the expected text borrows it from the entry itself; the
  // check below only requires it to be nonzero.
  EXPECT_EQ(to_json(privacy.audit_log.front()).dump(),
            Json({{"timestampEpochSecs", privacy.audit_log.front().timestamp_epoch_secs},
                  {"host", "127.0.0.1"},
                  {"purpose", "Download certified local AI model"},
                  {"outcome", "blocked (Air-Gap Mode)"}})
                .dump());
  EXPECT_GT(privacy.audit_log.front().timestamp_epoch_secs, 0u);

  // With the mode off the same path connects and the guard logs nothing; the listener then holds only
  // that one connection, so the refused attempt never reached it.
  privacy.air_gap = false;
  EXPECT_EQ(guarded_connect(privacy, server.port(), "Check for signed app updates"), std::nullopt);
  // Counting is left to the end because the queue would still hold a connection from the first
  // attempt: a leak there would make this 2.
  EXPECT_EQ(server.drain_after_one(), 1);
  EXPECT_EQ(privacy.audit_log.size(), 1u);
}

TEST(NetworkGuard, LogKeepsTheNewest64NewestFirst) {
  PrivacyState privacy;
  // One entry more than the limit of 64: host0 to host64 go in, host0 falls out, and host1 is left
  // as the oldest at the back.
  for (int i = 0; i < 65; ++i) append_network_log(privacy, "host" + std::to_string(i), "purpose", "ok");
  ASSERT_EQ(privacy.audit_log.size(), kAuditLogLimit);
  EXPECT_EQ(privacy.audit_log.front().host, "host64");
  EXPECT_EQ(privacy.audit_log.back().host, "host1");
}

TEST(NetworkGuard, ClockBeforeTheEpochReadsZero) {
  using namespace std::chrono;
  // Five seconds before the epoch clamps to 0 instead of wrapping to a huge unsigned number; 1500
  // ms is cut down to 1, not rounded to 2.
  EXPECT_EQ(epoch_secs(system_clock::time_point(seconds(-5))), 0u);
  EXPECT_EQ(epoch_secs(system_clock::time_point(seconds(0))), 0u);
  EXPECT_EQ(epoch_secs(system_clock::time_point(milliseconds(1500))), 1u);
}

TEST(NetworkGuard, TurningAirGapOnStopsDownloadsAndChats) {
  Runtime runtime{1, 1};
  test::TempDir dir;
  auto app = std::make_shared<test::FakeAppHandle>(dir.path());
  auto states = std::make_shared<ManagedStates>(make_app_state(HardwareProfile{}, HardwareTier::C));
  auto& s = *states->app();
  auto chat1 = make_flag(), chat2 = make_flag();
  // The test keeps its own pointers to both flags, so it can still read them after the command has
  // emptied the map.
  s.active_streams = {{"r1", chat1}, {"r2", chat2}};

  auto on = test::invoke(app, states, "set_air_gap_mode", Json{{"enabled", true}});
  ASSERT_TRUE(on.ok) << on.value;
  EXPECT_EQ(on.value["airGapEnabled"], true);
  EXPECT_TRUE(s.model_download_cancel->load());
  EXPECT_TRUE(s.voice_download_cancel->load());
  EXPECT_TRUE(chat1->load());
  EXPECT_TRUE(chat2->load());
  EXPECT_TRUE(s.active_streams.empty());
  EXPECT_TRUE(air_gap_guard(*s.privacy, "h", "p").has_value());

  // Lowered by hand while the voice flag stays raised, so the two checks after switching off show
  // that the command neither raises a cancel flag nor clears one.
  s.model_download_cancel->store(false);
  auto off = test::invoke(app, states, "set_air_gap_mode", Json{{"enabled", false}});
  ASSERT_TRUE(off.ok) << off.value;
  EXPECT_EQ(off.value["airGapEnabled"], false);
  EXPECT_FALSE(s.model_download_cancel->load());  // turning it off lowers nothing
  EXPECT_TRUE(s.voice_download_cancel->load());
  EXPECT_FALSE(air_gap_guard(*s.privacy, "h", "p").has_value());
}
