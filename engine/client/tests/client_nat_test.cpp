// The NAT view and the own self-description, STUN probing (also through SimNet's
// NAT boxes and STUN responders), the mapped address, reachability and the NAT
// keep-alive step.
#include <gtest/gtest.h>

#include "client/store_keys.h"
#include "client/testing/nat_box.h"
#include "client/testing/simnet.h"
#include "client/tests/client_fixture.h"
#include "transport/stun.h"

namespace wxr::client::test {
namespace {

namespace k = client::keys;
using testing::NatBox;
using testing::NatKind;
using testing::SimNet;

// Checks how a client judges its own network position from what outside STUN servers report. Some
// tests write observations straight into the client's tables and read the derived address, type
// and candidates; others let probes travel through simulated NAT boxes, or inspect queued requests
// and their timing. Further tests cover the effect of IP protection on probing and mapping. The
// last part joins two clients by hand, so the length of a silence is set exactly and the
// keep-alive estimate learned from it can be checked. Times are in microseconds, counted from
// kNow.
constexpr std::uint64_t kSec = 1'000'000;

SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return SocketAddr::v4({a, b, c, d}, port);
}
SocketAddr pub(std::uint16_t port) { return v4(203, 0, 113, 5, port); }
SocketAddr reporter(std::uint8_t n) { return v4(198, 51, 100, n, 3478); }

TEST(ClientNatLocal, LocalAddressTable) {
  struct Case {
    const char* text;
    bool local;
  } cases[] = {
      {"192.168.1.5:1", true}, {"10.0.0.1:1", true},          {"172.31.255.255:1", true},
      {"169.254.3.3:1", true}, {"127.0.0.1:1", true},         {"[::1]:1", true},
      {"[fd00::1]:1", true},   {"[fe80::1]:1", true},         {"[::ffff:192.168.1.5]:1", true},
      {"172.32.0.1:1", false}, {"8.8.8.8:1", false},          {"[2001:db8::1]:1", false},
      {"[::]:1", false},       {"[::ffff:8.8.8.8]:1", false}, {"100.64.0.1:1", false},
      {"0.0.0.0:1", false},
  };
  for (const Case& c : cases) {
    const auto a = SocketAddr::parse(c.text);
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(is_local_ip(*a), c.local) << c.text;
  }
}

// ---- The NAT view and the own self-description ----

struct Seen {
  std::uint8_t reporter;
  SocketAddr observed;
};

TEST(ClientNatView, ObservationsGivePublicAddressTypeAndCands) {
  const SocketAddr lan = v4(10, 0, 0, 2, 4000);
  struct Case {
    const char* name;
    std::vector<SocketAddr> locals;
    std::optional<SocketAddr> mapped;
    std::vector<Seen> seen;
    // Empty until two reporters see the same address; with a single observation, that address is
    // still offered as a candidate.
    std::optional<SocketAddr> public_addr;
    std::string_view type;
    // Compared in order: local addresses first, then the observed one. The symmetric rows hold
    // just the latest observation.
    std::vector<SocketAddr> cands;
    std::uint8_t symmetric;
    // Ports 1000, 1002, 1004, 3000 differ by 2, 2 and 1996 and give a step of 2, so one jump does
    // not spoil it; ports 1000, 9000, 5000 show no steady difference and give 0.
    std::int32_t step;
  } cases[] = {
      {"one observation", {lan}, {}, {{1, pub(4000)}}, {}, "unknown", {lan, pub(4000)}, 0, 0},
      {"two reporters",
       {lan},
       {},
       {{1, pub(4000)}, {2, pub(4000)}},
       pub(4000),
       "cone",
       {lan, pub(4000)},
       0,
       0},
      {"bound locally",
       {pub(5000)},
       {},
       {{1, pub(4000)}, {2, pub(4000)}},
       pub(4000),
       "open",
       {pub(5000), pub(4000)},
       0,
       0},
      {"sequential",
       {lan},
       {},
       {{1, pub(40000)}, {2, pub(40001)}},
       {},
       "symmetric-seq",
       {pub(40001)},
       1,
       1},
      {"random",
       {lan},
       {},
       {{1, pub(1000)}, {2, pub(9000)}, {3, pub(5000)}},
       {},
       "symmetric-random",
       {pub(5000)},
       1,
       0},
      {"step two",
       {lan},
       {},
       {{1, pub(1000)}, {2, pub(1002)}, {3, pub(1004)}, {4, pub(3000)}},
       {},
       "symmetric-seq",
       {pub(3000)},
       1,
       2},
      {"mapped", {lan}, pub(4000), {{1, pub(4100)}}, {}, "mapped", {pub(4100)}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_on(opened_store());
    ASSERT_TRUE(opened);
    Client& cl = *opened;
    // With a local address on the public IP itself, agreeing reporters give open rather than cone,
    // although the ports 5000 and 4000 differ.
    cl.net().local_candidates = c.locals;
    cl.set_mapped(kNow, c.mapped);
    for (const Seen& s : c.seen)
      cl.tables().stun_observations.push_back({reporter(s.reporter), s.observed});
    EXPECT_EQ(cl.public_addr(), c.public_addr);
    EXPECT_EQ(cl.nat_type(), c.type);
    const Cands own = cl.own_cands();
    EXPECT_EQ(own.addrs, c.cands);
    EXPECT_EQ(own.symmetric, c.symmetric);
    EXPECT_EQ(own.port_step, c.step);
  }
}

// Behind each kind of NAT box a client probes three STUN responders.
TEST(ClientNatView, NatBoxesSeenThroughStunResponders) {
  // Both cone kinds must come out as plain cone: STUN answers show which outside port was mapped,
  // not which senders the box would let in.
  struct Case {
    NatKind kind;
    std::string_view type;
    std::optional<SocketAddr> public_addr;
  } cases[] = {
      {NatKind::PortRestrictedCone, "cone", pub(40000)},
      {NatKind::AddressRestrictedCone, "cone", pub(40000)},
      {NatKind::SymmetricSequential, "symmetric-seq", {}},
      {NatKind::SymmetricRandom, "symmetric-random", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    SimNet net(11);
    const std::size_t box = net.add_nat(NatBox(c.kind, {203, 0, 113, 5}));
    const std::size_t i = net.add_client_behind(box, v4(192, 168, 1, 2, 4000));
    std::vector<SocketAddr> servers;
    for (std::uint8_t n = 1; n <= 3; ++n) {
      servers.push_back(reporter(n));
      net.add_stun(reporter(n));
    }
    net.post(i, [&](Client& cl, std::uint64_t now) { EXPECT_EQ(cl.stun_probe(now, servers), 3u); });
    net.run_for(kSec);
    Client& cl = net.client(i);
    // One entry per reporter, even when a cone box shows all three the same address; that
    // agreement is what sets the public address.
    EXPECT_EQ(cl.tables().stun_observations.size(), 3u);
    EXPECT_TRUE(cl.tables().stun_pending.empty());
    EXPECT_EQ(cl.nat_type(), c.type);
    EXPECT_EQ(cl.public_addr(), c.public_addr);
    EXPECT_EQ(cl.reachability(), "public");
  }
}

TEST(ClientNatBox, FiltersAsItsKindSays) {
  const SocketAddr in = v4(192, 168, 1, 2, 4000);
  const SocketAddr s1 = reporter(1), s1_other_port = v4(198, 51, 100, 1, 9), s2 = reporter(2);
  struct Case {
    NatKind kind;
    bool same_ip_other_port;  // answers from the host it sent to, another port
    bool fresh_port_per_dest;
  } cases[] = {
      {NatKind::PortRestrictedCone, false, false},
      {NatKind::AddressRestrictedCone, true, false},
      {NatKind::SymmetricSequential, false, true},
      {NatKind::SymmetricRandom, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    NatBox box(c.kind, {203, 0, 113, 5});
    const SocketAddr p1 = box.out(in, s1);
    EXPECT_EQ(box.out(in, s1), p1);
    const SocketAddr p2 = box.out(in, s2);
    EXPECT_EQ(p1 != p2, c.fresh_port_per_dest);
    EXPECT_TRUE(box.owns(p1));
    EXPECT_EQ(box.in(s1, p1.port), in);
    // The address-restricted kind compares only the sender's IP, so port 9 on a contacted host
    // gets in; the other kinds want the exact address and port.
    EXPECT_EQ(box.in(s1_other_port, p1.port).has_value(), c.same_ip_other_port);
    EXPECT_FALSE(box.in(v4(198, 51, 100, 77, 3478), p1.port));  // never sent to
    EXPECT_FALSE(box.in(s1, 1));                                // no mapping
  }
  // First port 40000, step 2: the second destination gets 40002.
  NatBox seq(NatKind::SymmetricSequential, {203, 0, 113, 5}, 40000, 2);
  EXPECT_EQ(seq.out(in, s1).port, 40000);
  EXPECT_EQ(seq.out(in, s2).port, 40002);
}

// ---- STUN probing ----

std::vector<SocketAddr> servers(std::size_t n) {
  std::vector<SocketAddr> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(reporter(static_cast<std::uint8_t>(i + 1)));
  return out;
}

TEST(ClientNatStun, ProbeQueuesFourAndSchedulesByTier) {
  auto opened = open_on(opened_store());
  ASSERT_TRUE(opened);
  Client& c = *opened;
  EXPECT_EQ(c.stun_probe(kNow, servers(6)), 4u);
  std::vector<SocketAddr> sent;
  while (auto d = c.poll_transmit(kNow)) {
    // A STUN binding request without attributes is a bare 20-byte header with type 0x0001; other
    // queued datagrams are passed over.
    if (d->second.size() == 20 && d->second[0] == 0x00 && d->second[1] == 0x01)
      sent.push_back(d->first);
  }
  EXPECT_EQ(sent, servers(4));
  EXPECT_EQ(c.next_stun_probe(), kNow + 20 * kSec);
  EXPECT_EQ(c.tables().stun_pending.size(), 4u);

  // At 699 ms the transactions stay; at 700 ms they go.
  EXPECT_EQ(c.stun_probe(kNow + 699'999, servers(1)), 1u);
  EXPECT_EQ(c.tables().stun_pending.size(), 5u);
  EXPECT_EQ(c.stun_probe(kNow + 700'000, {}), 0u);
  // The first four have reached 700 ms, while the fifth is 1 microsecond old. An empty server list
  // still clears expired entries.
  EXPECT_EQ(c.tables().stun_pending.size(), 1u);
  EXPECT_EQ(c.next_stun_probe(), kNow + 700'000 + 20 * kSec);  // empty list: tier interval

  struct Case {
    bool screen_off, battery_low, observed;
    std::uint64_t wait;
  } cases[] = {{true, false, false, 120 * kSec},
               {false, true, false, 300 * kSec},
               {false, false, true, 600 * kSec}};
  // The rows share one client, and the observation pushed by the last row stays in its tables, so
  // a row added after it would start with that observation present.
  for (const Case& k : cases) {
    c.set_device_state(kNow, k.screen_off, k.battery_low);
    if (k.observed) c.tables().stun_observations.push_back({reporter(1), pub(4000)});
    (void)c.stun_probe(kNow, servers(2));
    EXPECT_EQ(c.next_stun_probe(), kNow + k.wait);
  }
}

TEST(ClientNatStun, NotAllowedChangesNothing) {
  auto opened = open_on(opened_store());
  ASSERT_TRUE(opened);
  Client& c = *opened;
  c.set_ip_protect(kNow, true);  // mode 2, no slot consents
  ASSERT_FALSE(c.stun_allowed());
  // Taken before the refused probe, which must leave the schedule alone: a refusal does not use up
  // the interval.
  const std::uint64_t next = c.next_stun_probe();
  EXPECT_EQ(c.stun_probe(kNow + kSec, servers(3)), 0u);
  EXPECT_EQ(c.next_stun_probe(), next);
  EXPECT_TRUE(c.tables().stun_pending.empty());
  c.set_ip_mode(kNow, 1);
  EXPECT_TRUE(c.stun_allowed());
}

TEST(ClientNatMapped, SameTwiceAndUnderProtection) {
  auto opened = open_on(opened_store());
  ASSERT_TRUE(opened);
  Client& c = *opened;
  c.set_mapped(kNow, pub(4000));
  c.set_mapped(kNow, pub(4000));
  EXPECT_EQ(c.mapped_addr(), pub(4000));
  EXPECT_EQ(c.nat_type(), "mapped");
  // Protection drops the known mapping and also ignores one set later, so a late report cannot
  // bring the address back.
  c.set_ip_protect(kNow, true);
  EXPECT_FALSE(c.mapped_addr());
  c.set_mapped(kNow, pub(4001));
  EXPECT_FALSE(c.mapped_addr());
}

TEST(ClientNatReach, ReachabilityWords) {
  auto opened = open_on(opened_store());
  ASSERT_TRUE(opened);
  Client& c = *opened;
  c.tables().stun_observations.push_back({reporter(1), pub(4000)});
  EXPECT_EQ(c.reachability(), "offline");  // no local addresses, whatever was seen
  // A global IPv6 address decides the word ahead of the IPv4 observation, which is still in the
  // table.
  c.net().local_candidates = {v4(10, 0, 0, 2, 4000), *SocketAddr::parse("[2001:db8::5]:4000")};
  EXPECT_EQ(c.reachability(), "ipv6");
  c.net().local_candidates = {v4(10, 0, 0, 2, 4000)};
  EXPECT_EQ(c.reachability(), "public");
  c.dht_bootstrap(kNow, {});
  // The limit itself still passes: a bootstrap with no nodes turns into dht_unreachable only past
  // 15 s, here by one microsecond.
  c.tick(kNow + 15 * kSec);
  EXPECT_EQ(c.reachability(), "public");
  c.tick(kNow + 15 * kSec + 1);
  EXPECT_EQ(c.reachability(), "dht_unreachable");
}

// ---- NAT keep-alive ----

// Two clients that know each other, driven by hand: every datagram is handed over
// at once and no timer pass runs unless the test runs one, so the silences are
// exactly as long as the test makes them.
struct HandPair {
  const SocketAddr addr_a = v4(198, 51, 100, 20, 4000);
  const SocketAddr addr_b = v4(198, 51, 100, 21, 4000);
  std::shared_ptr<MemStore> sa = opened_store(1), sb = opened_store(2);
  std::optional<Client> a, b;
  Id32 ida{}, idb{};

  HandPair() {
    // Opened once just for the id and destroyed at the end of the statement: each side's contact
    // record needs the other's id, and the records go into the stores before the clients used by
    // the test are opened.
    ida = open_on(sa, ClientConfig::defaults(), 1)->id();
    idb = open_on(sb, ClientConfig::defaults(), 2)->id();
    const ByteArray<32> secret{0x42, 0x17};
    befriend(*sa, idb, addr_b, secret);
    befriend(*sb, ida, addr_a, secret);
    a.emplace(std::move(*open_on(sa, ClientConfig::defaults(), 1)));
    b.emplace(std::move(*open_on(sb, ClientConfig::defaults(), 2)));
    a->net().local_candidates = {addr_a};
    b->net().local_candidates = {addr_b};
    a->start(kNow);
    b->start(kNow);
    // Only A runs a timer pass, so A dials; the shuttle then carries the exchange at kNow, with no
    // silence in between.
    a->on_timeout(kNow);  // the dialing pass
    shuttle(kNow);
  }
  void shuttle(std::uint64_t now) {
    // Ends at the first round that moves nothing; the bound of 64 stops two clients that keep
    // answering each other.
    for (int round = 0; round < 64; ++round) {
      bool moved = false;
      // B first: A's keep-alive falls due with B's message and must not leave first.
      while (auto d = b->poll_transmit(now)) {
        moved = true;
        if (d->first == addr_a) a->handle(now, addr_b, d->second);
      }
      while (auto d = a->poll_transmit(now)) {
        moved = true;
        if (d->first == addr_b) b->handle(now, addr_a, d->second);
      }
      if (!moved) return;
    }
  }
  Conn& conn_a() { return a->node().conn_ref(a->tables().connection_index.at(idb))->conn; }
};

TEST(ClientNatKeepalive, AnsweredGapsTeachTheSafeSilence) {
  struct Case {
    const char* name;
    std::uint64_t gap;
    std::optional<std::uint64_t> failed;
    // 0 means the estimate must stay as it was before the gap, not that it becomes 0.
    std::uint64_t good;
  } cases[] = {
      {"30 s answered", 30 * kSec, {}, 30 * kSec},
      {"9.9 s says nothing", 9'900'000, {}, 0},
      {"a failure at 30 s stops it", 30 * kSec, 30 * kSec, 0},
      {"a failure at 31 s does not", 30 * kSec, 31 * kSec, 30 * kSec},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandPair p;
    ASSERT_TRUE(p.a->tables().connection_index.contains(p.idb));
    ASSERT_TRUE(p.b->tables().connection_index.contains(p.ida));
    p.a->natka_tick(kNow);  // forgets the set-up's gaps
    // A failed silence recorded first limits what the later answer can teach: after a failure at
    // 30 s an answered gap of 30 s is not accepted, but after one at 31 s it is.
    if (c.failed) p.a->natka().failure(*c.failed, kNow);
    // Taken after the failure, which may move the estimate itself.
    const Est before = p.a->natka().current();
    // B speaks after A was silent for the gap; A's timer pass reads it.
    const std::uint64_t t = kNow + c.gap;
    ASSERT_TRUE(p.b->send_message(t, direct_conv(p.ida, p.idb), as_bytes(std::string_view("x"))));
    p.shuttle(t);
    // Reads the connection's longest gap, resets it to 0 and sets the new ceiling, which the
    // checks below follow.
    p.a->natka_tick(t);
    EXPECT_EQ(p.a->natka().current().good, c.good ? c.good : before.good);
    Conn& conn = p.conn_a();
    EXPECT_EQ(conn.longest_quiet_gap(), 0u);
    const std::uint64_t ceiling = std::max(conn.settings().keepalive_min, p.a->natka().interval(t));
    EXPECT_EQ(conn.settings().keepalive_max, ceiling);
    EXPECT_LE(conn.keepalive_interval(), ceiling);
  }
}

}  // namespace
}  // namespace wxr::client::test
