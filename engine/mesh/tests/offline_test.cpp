#include "mesh/offline.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mesh/tests/node_fixture.h"
#include "transport/testing/fake_net_client.h"
#include "transport/testing/net_engine.h"

namespace wxr::mesh {
namespace {

using namespace std::chrono_literals;

SocketAddr ip(const char* text) {
  auto a = SocketAddr::parse(text);
  EXPECT_TRUE(a) << text;
  return a ? *a : SocketAddr{};
}

constexpr std::uint64_t kNow = 1'000'000;

// One connection after another against one state; each step says what the filter
// answers.
struct Step {
  const char* from;  // socket address text; the port is ignored
  std::uint64_t now;
  bool admitted;
};
struct Case {
  const char* name;
  bool restrict;
  SeenPeers seen;
  BridgeExpect bridge;
  std::vector<Step> steps;
  std::uint32_t remaining_after;
};

TEST(MeshFilter, AdmissionTable) {
  const std::string peer(64, 'a');
  const std::vector<Case> cases = {
      {"restriction off admits all, bridge unused",
       false,
       {},
       {true, 1, kNow},
       {{"127.0.0.1:1", kNow, true},
        {"[::1]:1", kNow, true},
        {"10.1.2.3:1", kNow, true},
        {"127.0.0.1:2", kNow + 10, true}},
       1},
      {"seen 29,999 ms ago admits, 30,000 refuses",
       true,
       {{peer, {"192.168.1.20:47900", kNow - 29'999}}},
       {},
       {{"192.168.1.20:5", kNow, true}, {"192.168.1.20:5", kNow + 1, false}},
       0},
      {"any port and the mapped form admit",
       true,
       {{peer, {"192.168.1.20:47900", kNow}}},
       {},
       {{"192.168.1.20:1", kNow, true},
        {"[::ffff:192.168.1.20]:2", kNow, true},
        {"192.168.1.21:47900", kNow, false}},
       0},
      {"seen in the future counts as now",
       true,
       {{peer, {"[fe80::1]:47900", kNow + 5'000}}},
       {},
       {{"[fe80::1]:9", kNow, true}, {"[fe80::2]:9", kNow, false}},
       0},
      {"an unparsable entry admits nothing",
       true,
       {{peer, {"192.168.1.20", kNow}}, {std::string(64, 'b'), {"nonsense", kNow}}},
       {},
       {{"192.168.1.20:1", kNow, false}},
       0},
      {"armed for two: two admitted, the third refused",
       true,
       {},
       {true, 2, kNow + 1'000},
       {{"127.0.0.1:1", kNow, true}, {"[::1]:1", kNow, true}, {"127.0.0.5:1", kNow, false}},
       0},
      {"until exactly admits, a millisecond later refuses",
       true,
       {},
       {true, 5, kNow},
       {{"127.0.0.1:1", kNow, true}, {"127.0.0.1:1", kNow + 1, false}},
       4},
      {"not armed: every loopback admitted",
       true,
       {},
       {false, 0, 0},
       {{"127.0.0.1:1", kNow, true},
        {"[::1]:1", kNow, true},
        {"[::ffff:127.0.0.1]:1", kNow, true},
        {"10.0.0.1:1", kNow, false}},
       0},
      {"the mapped loopback uses up the bridge",
       true,
       {},
       {true, 1, kNow},
       {{"[::ffff:127.0.0.1]:1", kNow, true}, {"127.0.0.1:1", kNow, false}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Offline off;
    off.restrict_inbound = c.restrict;
    off.seen_peers.value = c.seen;
    off.bridge_expect.value = c.bridge;
    for (const Step& s : c.steps) {
      EXPECT_EQ(admit_inbound(off, ip(s.from), s.now), s.admitted) << s.from << " at " << s.now;
    }
    EXPECT_EQ(off.bridge_expect.value.remaining, c.remaining_after);
  }
}

// Given to start, the filter is in place before the first accept: a connection
// made at once is refused. set_accept_filter replaces it.
TEST(MeshFilter, RealListenerFiltersFromTheStart) {
  runtime::Runtime rt;
  auto off = std::make_shared<Offline>();
  off->restrict_inbound = true;
  off->bridge_expect.value = {true, 0, 0};  // armed and used up: loopback refused
  auto a = testing::start_node(rt, nullptr, offline_accept_filter(off));
  testing::BarePeer first(testing::loop6(a.port()));
  EXPECT_FALSE(first.admitted());
  {
    std::lock_guard lk(off->bridge_expect.m);
    off->bridge_expect.value = {true, 1, now_ms() + 60'000};
  }
  testing::BarePeer second(testing::loop4(a.port()));
  EXPECT_TRUE(second.admitted());
  testing::BarePeer third(testing::loop6(a.port()));
  EXPECT_FALSE(third.admitted());
  EXPECT_EQ(a.links().size(), 1u);

  a.set_accept_filter([](const SocketAddr& addr) { return addr.port == 0; });
  testing::BarePeer fourth(testing::loop6(a.port()));
  EXPECT_TRUE(fourth.admitted());
  a.stop();
}

// The network task's bridge channel under the drain: bursts of a pass each that
// together are far over its bound all arrive; one pass over the bound loses only
// the excess, does not hold up the pass, and the datagram of the same pass to an
// internet address leaves.
TEST(OfflineBridge, DrainTakesBurstsAndAFullChannelHoldsNothingUp) {
  wxr::testing::NetEngine<wxr::testing::FakeNetClient> e(
      std::make_unique<wxr::testing::FakeNetClient>());
  auto state = std::make_shared<Offline>();
  e.rt->spawn(drain_bridge(std::move(e.spawned->bridge), state));
  const SocketAddr mesh_peer = ip("[fd77:7863::7]:9");
  const auto burst = [&](std::size_t n, std::optional<SocketAddr> also = {}) {
    e.call([=](wxr::testing::FakeNetClient& c, std::uint64_t) {
      for (std::size_t i = 0; i < n; ++i) c.out.emplace_back(mesh_peer, Bytes{0x42});
      if (also) c.out.emplace_back(*also, Bytes{0x55});
    });
  };
  const auto taken = [&](std::uint64_t n) {
    return testing::eventually([&] { return state->bridge_taken.load() == n; }, 20s);
  };
  const std::size_t pass = udp::kBridgeQueue - 96;
  for (int round = 1; round <= 3; ++round) {
    burst(pass);
    ASSERT_TRUE(taken(round * pass)) << state->bridge_taken.load();
  }
  EXPECT_EQ(e.stats().bridge_dropped.load(), 0u);

  // A socket of the test's own stands for an internet peer.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  burst(udp::kBridgeQueue + 10, SocketAddr::v4({127, 0, 0, 1}, ntohs(sa.sin_port)));
  std::uint8_t got = 0;
  EXPECT_EQ(::recv(fd, &got, 1, 0), 1);
  EXPECT_EQ(got, 0x55);
  ::close(fd);
  EXPECT_TRUE(taken(3 * pass + udp::kBridgeQueue)) << state->bridge_taken.load();
  EXPECT_EQ(e.stats().bridge_dropped.load(), 10u);
  // The drain holds the state weakly: the test's reference is the only one.
  EXPECT_EQ(state.use_count(), 1);
}

}  // namespace
}  // namespace wxr::mesh
