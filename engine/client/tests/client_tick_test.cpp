// The power model and the periodic tick: tiers and their intervals, helping
// others, the tick's saves and flags, and stalled and dead connections between
// two engines.
#include <gtest/gtest.h>

#include "client/tests/views_fixture.h"
#include "overlay/relay.h"

namespace wxr::client::test {
namespace {

namespace k = client::keys;

// A started client whose own DHT has been bootstrapped.
Client started(ClientConfig config = ClientConfig::defaults(),
               std::shared_ptr<MemStore> store = std::make_shared<MemStore>()) {
  auto c = open_on(store, std::move(config));
  EXPECT_TRUE(c);
  c->start(kNow);
  c->dht_warm(kNow);
  return std::move(*c);
}

std::size_t diags(const Client& c) {
  return static_cast<std::size_t>(std::count_if(
      c.events().begin(), c.events().end(),
      [](const ClientEvent& e) { return std::holds_alternative<ClientEvent::Diag>(e.v); }));
}

constexpr std::uint64_t kAfterStartup = kNow + 31 * kSec;

TEST(ClientTickPower, TiersSetTheTickAndDialingIntervals) {
  const struct {
    const char* what;
    bool saver, screen_off, battery_low, foreground;
    std::uint8_t tier;
    std::uint64_t tick_s, dial_s;
  } cases[] = {
      {"saver with the screen on, in front", true, false, false, true, 3, 15, 600},
      {"battery low", false, false, true, true, 3, 15, 600},
      {"screen off", false, true, false, true, 2, 10, 300},
      {"foreground", false, false, false, true, 0, 1, 5},
      {"background", false, false, false, false, 1, 2, 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Client cl = started();
    cl.set_foreground(kNow, c.foreground);
    cl.set_power(true, true, c.saver);
    cl.set_device_state(kNow, c.screen_off, c.battery_low);
    EXPECT_EQ(cl.power_tier(), c.tier);
    cl.on_timeout(kAfterStartup);
    EXPECT_EQ(cl.next_tick(), kAfterStartup + c.tick_s * kSec);
    EXPECT_EQ(cl.next_dial(), kAfterStartup + c.dial_s * kSec);
  }
}

TEST(ClientTickPower, OnlyAMoreActiveTierPullsTheTimersIn) {
  Client c = started();
  c.set_device_state(kNow, true, false);  // tier 2
  c.on_timeout(kAfterStartup);
  ASSERT_EQ(c.next_tick(), kAfterStartup + 10 * kSec);
  const std::uint64_t on = kAfterStartup + 3 * kSec;
  c.set_device_state(on, false, false);  // screen on: tier 0
  EXPECT_EQ(c.next_tick(), on);
  EXPECT_EQ(c.next_dial(), on);
  c.on_timeout(on);
  const std::uint64_t tick = c.next_tick();
  const std::uint64_t dial = c.next_dial();
  c.set_device_state(on + 1, true, false);  // screen off again: nothing moves
  c.set_foreground(on + 1, false);
  EXPECT_EQ(c.next_tick(), tick);
  EXPECT_EQ(c.next_dial(), dial);
}

TEST(ClientTickPower, HelpingOthersFollowsThePowerReports) {
  Client c = started();
  EXPECT_FALSE(c.power().known);
  c.tick(kNow);
  EXPECT_TRUE(c.node().help_now());  // unknown power: helping allowed
  c.set_power(false, true, false);
  EXPECT_FALSE(c.node().help_now());
  EXPECT_FALSE(c.onion().full_power());
  c.tick(kNow + 2 * kSec);
  EXPECT_FALSE(c.node().help_now());
  c.set_power(true, true, false);
  c.set_device_state(kNow + 3 * kSec, true, false);  // screen off while charging, unmetered
  c.tick(kNow + 4 * kSec);
  EXPECT_TRUE(c.node().help_now());
  EXPECT_TRUE(c.onion().full_power());
  c.set_device_state(kNow + 5 * kSec, true, true);  // battery low
  EXPECT_FALSE(c.node().help_now());
}

TEST(ClientTick, WaitsForTheDhtThenRunsEverySecondInTheStartupWindow) {
  auto c = open_on(std::make_shared<MemStore>());
  ASSERT_TRUE(c);
  c->start(kNow);
  c->tick(kNow);
  EXPECT_EQ(c->next_tick(), kNow + kSec);
  EXPECT_EQ(diags(*c), 0u);  // the body did not run
  c->dht_warm(kNow + 10);
  c->tick(kNow + 10);
  EXPECT_EQ(c->next_tick(), kNow + 10 + kSec);
  EXPECT_EQ(diags(*c), 1u);
  c->tick(kNow + 5 * kSec);  // before the next 15 s
  EXPECT_EQ(diags(*c), 1u);
  c->tick(kNow + 15 * kSec + 10);
  EXPECT_EQ(diags(*c), 2u);
  const auto& last = std::get<ClientEvent::Diag>(c->events().back().v);
  EXPECT_EQ(last.line, c->diag_line(kNow + 15 * kSec + 10));
}

// A quiet client, driven only by its own deadlines as the network task drives it,
// ticks at the tick's interval: the tick's time is among the deadlines.
TEST(ClientTick, AQuietClientTicksOnItsOwnDeadline) {
  Client c = started();
  c.on_timeout(kAfterStartup);
  const std::size_t before = diags(c);
  std::uint64_t now = kAfterStartup;
  while (now < kAfterStartup + 120 * kSec) {
    const auto due = c.next_timeout();
    ASSERT_TRUE(due);
    ASSERT_LE(*due, c.next_tick());
    now = std::max(now + 1, *due);
    c.on_timeout(now);
  }
  EXPECT_GE(diags(c) - before, 7u);  // every 15 s, not at the 60 s wake
}

TEST(ClientTick, RelayBudgetIsSavedOnlyWithBytesRelayedAndRollsOverAtMidnight) {
  auto store = std::make_shared<MemStore>();
  Client c = started(ClientConfig::defaults(), store);
  const std::uint64_t day = kAfterStartup / (86'400 * kSec);
  c.on_timeout(kAfterStartup);
  EXPECT_FALSE(store->get(k::kRelayBudget));
  EXPECT_EQ(c.relay_service().budget().day, day);
  const RelayBudget spent{day, 1234, 5678};
  c.relay_service().set_budget(spent);
  c.on_timeout(kAfterStartup + 100 * kSec);  // not yet due
  EXPECT_FALSE(store->get(k::kRelayBudget));
  c.on_timeout(kAfterStartup + 301 * kSec);
  EXPECT_EQ(store->get(k::kRelayBudget), spent.encode());
  c.relay_service().set_budget(RelayBudget{day - 1, 99, 99});
  c.on_timeout(kAfterStartup + 320 * kSec);
  EXPECT_EQ(c.relay_service().budget(), (RelayBudget{day, 0, 0}));
}

TEST(ClientTick, RelayOfferNeedsReachabilityHelpAndBudget) {
  const SocketAddr pub = SocketAddr::v4({203, 0, 113, 5}, 4000);
  const SocketAddr shared = SocketAddr::v4({100, 64, 1, 5}, 4000);
  const SocketAddr lan = SocketAddr::v4({192, 168, 1, 5}, 4000);
  const SocketAddr pub6 = *SocketAddr::parse("[2001:db8::5]:4000");
  const struct {
    const char* what;
    SocketAddr local;
    bool help_others;
    bool charging;
    std::uint64_t bytes_today;
    bool offer;
  } cases[] = {
      {"public IPv4", pub, true, true, 0, true},
      {"public IPv6", pub6, true, true, 0, true},
      {"shared address space", shared, true, true, 0, false},
      {"LAN only", lan, true, true, 0, false},
      {"not helping others", pub, false, true, 0, false},
      {"on battery", pub, true, false, 0, false},
      {"day's bytes used up", pub, true, true, 1000, false},
      {"below the day's bytes", pub, true, true, 999, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    ClientConfig config = ClientConfig::defaults();
    config.help_others = tc.help_others;
    config.relay_day_bytes = 1000;
    Client c = started(config);
    c.net().local_candidates = {tc.local};
    c.set_power(tc.charging, true, false);
    const std::uint64_t day = kAfterStartup / (86'400 * kSec);
    c.relay_service().set_budget(RelayBudget{day, tc.bytes_today, 0});
    c.tick(kAfterStartup);
    EXPECT_EQ(c.dht().relay_offer(), tc.offer);
  }
}

TEST(ClientTick, RelayAddressUnderIpProtection) {
  const SocketAddr relay = SocketAddr::v4({198, 51, 100, 9}, 5000);
  ClientConfig config = ClientConfig::defaults();
  config.relay = relay;
  config.ip_protect = true;
  Client c = started(config);
  c.tick(kNow);
  EXPECT_EQ(c.node().my_relay(), relay);
  c.set_ip_protect(kNow + 1, false);
  c.tick(kNow + 2 * kSec);
  EXPECT_FALSE(c.node().my_relay());
}

TEST(ClientTick, DhtReadinessAndNodesAreKept) {
  testing::SimNet net(61);
  ClientConfig config = ClientConfig::defaults();
  for (std::uint8_t i = 0; i < 6; ++i) {
    const SocketAddr at = SocketAddr::v4({10, 0, 1, static_cast<std::uint8_t>(10 + i)}, 4000);
    net.add_node(at);
    config.bootstrap.push_back(at);
  }
  const std::size_t a = net.add_client(kAddrA, config);
  net.run_for(20 * kSec);
  Client& c = net.client(a);
  // The pass the network task runs at its latest wake-up, with no deadline due.
  c.on_timeout(net.now());
  ASSERT_GE(c.dht().table().size(), 4u);
  EXPECT_NE(c.dht_ready_at(), 0u);
  const auto& stages = c.tables().progress_stages;
  EXPECT_EQ(std::count_if(stages.begin(), stages.end(),
                          [](const auto& s) { return s.first == "dht_ready_since_boot"; }),
            1);
  EXPECT_TRUE(net.store(a)->get(k::kDhtNodes));
}

TEST(ClientTick, LastRoutesAreLoggedAndReadBackAtOpening) {
  Pair p(62);
  p.connect();
  p.net.run_for(2 * kSec);
  const auto text = p.net.store(p.a)->get(k::kLastRoutes);
  ASSERT_TRUE(text);
  const std::string line = std::string(text->begin(), text->end());
  EXPECT_EQ(line.rfind(hex_lower(p.idb) + ",lan,", 0), 0u) << line;
  // Rewritten every 300 s while connected, with the seconds of the route.
  p.net.run_for(301 * kSec);
  ASSERT_TRUE(p.connected());
  const std::string later = [&] {
    const auto v = p.net.store(p.a)->get(k::kLastRoutes);
    return std::string(v->begin(), v->end());
  }();
  EXPECT_NE(later, line);
  p.net.restart(p.a);
  const auto& routes = p.ca().tables().last_routes;
  ASSERT_TRUE(routes.contains(p.idb));
  EXPECT_EQ(routes.at(p.idb).word, "lan");
}

// B goes silent while A has data in flight: A probes at once and often, and
// gives the connection up after 10 s. The idle time before the send does not count.
TEST(ClientTickStall, SilenceWithDataInFlightIsProbedThenGivenUp) {
  Pair p(63);
  p.connect();
  p.net.run_for(20 * kSec);  // idle well past 10 s
  const std::size_t gone = events_of<ClientEvent::Disconnected>(p.net, p.a).size();
  p.net.cut(kAddrA, kAddrB);
  (void)p.send("into the void");  // runs 1 s
  Client& a = p.ca();
  EXPECT_TRUE(a.tables().connection_index.contains(p.idb));
  p.net.run_for(2 * kSec);  // past 1.5 s of silence
  ASSERT_TRUE(a.tables().stalled.contains(p.idb));
  const std::uint64_t mark_end = a.tables().stalled.at(p.idb);
  ConnEntry* e = a.conn_for(p.idb);
  ASSERT_TRUE(e);
  // Probing: the keep-alive stays short until 5 s after the mark.
  EXPECT_GT(e->conn.keepalive_hold_until(), p.net.now());
  EXPECT_LE(e->conn.keepalive_hold_until(), p.net.now() + 5 * kSec);
  p.net.run_for(2 * kSec);
  EXPECT_EQ(a.tables().stalled.at(p.idb), mark_end);  // marked once
  EXPECT_EQ(events_of<ClientEvent::Disconnected>(p.net, p.a).size(), gone);
  p.net.run_for(8 * kSec);  // past 10 s of silence
  EXPECT_FALSE(a.tables().connection_index.contains(p.idb));
  EXPECT_TRUE(a.tables().waiting_since.empty());
  const auto disc = events_of<ClientEvent::Disconnected>(p.net, p.a);
  ASSERT_EQ(disc.size(), gone + 1);
  EXPECT_EQ(disc.back().identity, p.idb);
}

// A healthy connection that sends after a long idle spell is not stalled: its
// acknowledgement comes back well within 1.5 s.
TEST(ClientTickStall, SendingAfterAnIdleSpellIsNoStall) {
  Pair p(65);
  p.connect();
  p.net.run_for(20 * kSec);
  for (int i = 0; i < 5; ++i) {
    (void)p.send("hello again");
    p.net.run_for(3 * kSec);
  }
  EXPECT_TRUE(p.ca().tables().stalled.empty());
  EXPECT_TRUE(p.connected());
}

TEST(ClientTickStall, QuietConnectionWithNothingInFlightIsLeftAlone) {
  Pair p(64);
  p.connect();
  p.net.run_for(3 * kSec);  // every acknowledgement in
  p.net.cut(kAddrA, kAddrB);
  p.net.run_for(12 * kSec);
  EXPECT_TRUE(p.ca().tables().stalled.empty());
  EXPECT_TRUE(p.ca().tables().connection_index.contains(p.idb));
}

}  // namespace
}  // namespace wxr::client::test
