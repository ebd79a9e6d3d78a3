#include "mesh/offline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mesh/tests/node_fixture.h"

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

}  // namespace
}  // namespace wxr::mesh
