// End-to-end tests of the own DHT over an in-process network of real Dht nodes, and
// the table and protocol rules with two or three nodes.
#include "overlay/dht.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "store/store.h"
#include "overlay/testing/dht_sim.h"
#include "overlay/tests/dht_fixture.h"

namespace wxr::dht {
namespace {

using testing::DhtSim;
using testing::kSimLatency;

#ifdef WXR_SANITIZE
constexpr std::size_t kNetSize = 80;
#else
constexpr std::size_t kNetSize = 200;
#endif

template <class T>
std::vector<T> events_of(std::vector<DhtEvent>& evs) {
  std::vector<T> out;
  for (auto& e : evs) {
    if (auto* v = std::get_if<T>(&e.body)) out.push_back(*v);
  }
  return out;
}

template <class T>
std::optional<T> event_for(std::vector<DhtEvent>& evs, std::uint64_t lookup) {
  for (auto& e : events_of<T>(evs)) {
    if (e.lookup == lookup) return e;
  }
  return std::nullopt;
}

std::vector<NodeId> ids_of(const std::vector<NodeEntry>& nodes) {
  std::vector<NodeId> ids;
  for (const auto& n : nodes) ids.push_back(n.id);
  return ids;
}

NodeId id_from(std::uint8_t first, std::uint8_t fill = 0) {
  NodeId id;
  id.fill(fill);
  id[0] = first;
  return id;
}

class Network : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    net_ = new DhtSim(kNetSize, 7);
    net_->bootstrap(0);
    net_->run_for(30'000'000);
  }
  static void TearDownTestSuite() {
    delete net_;
    net_ = nullptr;
  }
  static DhtSim* net_;
};
DhtSim* Network::net_ = nullptr;

TEST_F(Network, BootstrapFillsTablesWithinBounds) {
  for (std::size_t i = 0; i < net_->size(); ++i) {
    const Table& t = net_->node(i).table();
    EXPECT_GE(t.size(), 8u) << i;
    for (std::size_t b = 0; b < BUCKET_COUNT; ++b) EXPECT_LE(t.bucket(b).size(), BUCKET_SIZE);
  }
  EXPECT_TRUE(net_->node(0).inbound());
}

TEST_F(Network, FindNodeConvergesOnTheTrueClosest) {
  std::mt19937_64 rng(99);
  for (int round = 0; round < 6; ++round) {
    NodeId target;
    for (auto& b : target) b = static_cast<std::uint8_t>(rng());
    const std::size_t from = 1 + rng() % (net_->size() - 1);
    const auto id =
        net_->node(from).start_lookup(net_->now(), target, LookupKind{LookupKind::FindNode{}});
    net_->collect(from);
    net_->run_for(25'000'000);
    const auto done = event_for<DhtEvent::LookupDone>(net_->events(from), id);
    ASSERT_TRUE(done) << round;
    EXPECT_EQ(ids_of(done->nodes), net_->true_closest(target, 8, from)) << round;
    EXPECT_FALSE(done->value);
    EXPECT_EQ(net_->node(from).lookup(id), nullptr);
  }
}

TEST_F(Network, StoredRecordIsFoundElsewhereAndTheNewestSeqWins) {
  const auto key = testing::key(3);
  const Record v1 = testing::record(key, 1, 1, testing::kNow + 3600, "first");
  const Record v2 = testing::record(key, 1, 2, testing::kNow + 3600, "second");
  const auto put1 = net_->node(5).put(net_->now(), v1);
  net_->collect(5);
  net_->run_for(25'000'000);
  const auto stored = event_for<DhtEvent::Stored>(net_->events(5), put1);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->count, 8u);

  const auto find = [&](std::size_t from) {
    const auto id =
        net_->node(from).start_lookup(net_->now(), v1.key(), LookupKind{LookupKind::FindValue{}});
    net_->collect(from);
    net_->run_for(25'000'000);
    return event_for<DhtEvent::LookupDone>(net_->events(from), id);
  };
  auto found = find(net_->size() - 1);
  ASSERT_TRUE(found && found->value);
  EXPECT_EQ(*found->value, v1);

  // The newer version misses three holders that are down while it is published;
  // back up, they still serve seq 1, and a value lookup reports seq 2 all the same.
  const auto holders = net_->true_closest(v1.key(), 8, SIZE_MAX);
  std::vector<std::size_t> stale;
  for (std::size_t i = 0; i < net_->size() && stale.size() < 3; ++i) {
    if (i != 6 && std::count(holders.begin(), holders.end(), net_->node(i).id())) {
      stale.push_back(i);
    }
  }
  for (auto i : stale) net_->set_down(i, true);
  const auto put2 = net_->node(6).put(net_->now(), v2);
  net_->collect(6);
  net_->run_for(25'000'000);
  for (auto i : stale) net_->set_down(i, false);
  const auto stored2 = event_for<DhtEvent::Stored>(net_->events(6), put2);
  ASSERT_TRUE(stored2);
  EXPECT_GE(stored2->count, 1u);
  for (auto i : stale) EXPECT_EQ(net_->node(i).records().find(v1.key())->seq, 1u);
  found = find(net_->size() - 2);
  ASSERT_TRUE(found && found->value);
  EXPECT_EQ(found->value->seq, 2u);
}

TEST(DhtNet, QueryTimeoutsDropSilentNodesAndLookupsRouteAround) {
  DhtSim net(60, 11);
  net.bootstrap(0);
  net.run_for(10'000'000);
  NodeId target;
  target.fill(0x5a);
  // Silence the closest half of the target's neighbourhood.
  const auto closest = net.true_closest(target, 4, 1);
  std::set<NodeId> silent(closest.begin(), closest.end());
  for (std::size_t i = 0; i < net.size(); ++i) {
    if (silent.contains(net.node(i).id())) net.set_down(i, true);
  }
  const auto id = net.node(1).start_lookup(net.now(), target, LookupKind{LookupKind::FindNode{}});
  net.collect(1);
  net.run_for(25'000'000);
  const auto done = event_for<DhtEvent::LookupDone>(net.events(1), id);
  ASSERT_TRUE(done);
  // Live nodes only, closest first, mostly the true closest live ones.
  const auto truth = net.true_closest(target, 8, 1);
  std::size_t hits = 0;
  for (const auto& n : done->nodes) {
    EXPECT_FALSE(silent.contains(n.id));
    hits += std::count(truth.begin(), truth.end(), n.id);
  }
  EXPECT_GE(hits, 6u);
  EXPECT_TRUE(
      std::is_sorted(done->nodes.begin(), done->nodes.end(), [&](const auto& x, const auto& y) {
        return distance(target, x.id) < distance(target, y.id);
      }));
  for (const auto& s : silent) EXPECT_FALSE(net.node(1).table().contains(s));
  EXPECT_TRUE(net.node(1).pending().empty());
  EXPECT_FALSE(net.node(1).next_timeout());
}

TEST(DhtNet, ExportImportOverAStoreRejoinsTheNetwork) {
  DhtSim net(30, 5);
  net.bootstrap(0);
  net.run_for(10'000'000);
  MemStore store;
  ASSERT_TRUE(net.node(3).save_nodes(store));
  const Bytes saved = *store.get("dht_nodes");
  const auto contacts = net.node(3).table().size();
  EXPECT_EQ(saved.size(), contacts * (32 + 7));

  // A restarted node: new id, same address; every import is a Ping with no id.
  const std::size_t fresh = net.add_node();
  EXPECT_EQ(net.node(fresh).load_nodes(net.now(), store), contacts);
  EXPECT_EQ(net.node(fresh).pending().size(), contacts);
  for (const auto& [txid, p] : net.node(fresh).pending()) EXPECT_FALSE(p.expect);
  EXPECT_EQ(net.node(fresh).outgoing_size(), contacts);
  net.collect(fresh);
  net.run_for(2'000'000);
  EXPECT_EQ(net.node(fresh).table().size(), contacts);

  MemStore empty;
  EXPECT_EQ(net.node(fresh).load_nodes(net.now(), empty), 0u);
  empty.set_fail_writes(true);
  EXPECT_FALSE(net.node(3).save_nodes(empty));
}

// --- table rules ---

TEST(DhtTable, BucketIndexAndSubnetRules) {
  const NodeId own = id_from(0);
  EXPECT_FALSE(bucket_index(own, own));
  EXPECT_EQ(bucket_index(own, id_from(0x80)), 255u);
  EXPECT_EQ(bucket_index(own, id_from(0x01)), 248u);
  NodeId last = own;
  last[31] = 1;
  EXPECT_EQ(bucket_index(own, last), 0u);

  struct Case {
    const char* entry;
    const char* fresh;
    bool same;
  };
  const Case cases[] = {
      {"192.0.2.1:1", "192.0.2.200:9", true},
      {"192.0.2.1:1", "192.0.3.1:1", false},
      {"127.0.0.1:1", "127.0.0.2:1", false},
      {"[2001:db8:1::1]:1", "[2001:db8:1:ff::2]:1", true},
      {"[2001:db8:1::1]:1", "[2001:db8:2::1]:1", false},
      {"[::1]:1", "[::1]:2", false},
      {"192.0.2.1:1", "[::ffff:192.0.2.1]:1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_subnet(*SocketAddr::parse(c.entry), *SocketAddr::parse(c.fresh)), c.same)
        << c.entry << " " << c.fresh;
  }
}

TEST(DhtTable, FullBucketAndSubnetCapsRefuseNewcomers) {
  Table t(id_from(0));
  // Ids 0x80.. share bucket 255.
  for (std::uint8_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(t.touch(id_from(0x80, i),
                        *SocketAddr::parse("192.0.2." + std::to_string(i + 1) + ":1"), i));
  }
  EXPECT_FALSE(t.touch(id_from(0x80, 9), *SocketAddr::parse("192.0.2.9:1"), 9));
  for (std::uint8_t i = 2; i < 8; ++i) {
    EXPECT_TRUE(
        t.touch(id_from(0x80, i), *SocketAddr::parse("127.0.0." + std::to_string(i) + ":1"), i));
  }
  EXPECT_EQ(t.bucket(255).size(), 8u);
  EXPECT_FALSE(t.touch(id_from(0x80, 0x42), *SocketAddr::parse("198.51.100.1:1"), 50));
  EXPECT_FALSE(t.has_room_for(id_from(0x80, 0x42)));
  // A known contact is refreshed to the end with its new address.
  const auto moved = *SocketAddr::parse("203.0.113.5:7");
  EXPECT_TRUE(t.touch(id_from(0x80, 0), moved, 60));
  EXPECT_EQ(t.bucket(255).back().id, id_from(0x80, 0));
  EXPECT_TRUE(t.holds(id_from(0x80, 0), moved));
  t.remove(id_from(0x80, 3));
  EXPECT_TRUE(t.has_room_for(id_from(0x80, 0x42)));
}

// --- two and three node protocol rules ---

struct Trio : ::testing::Test {
  DhtSim net{3, 21};
  Dht& a = net.node(0);
  Dht& b = net.node(1);

  void ping(std::size_t from, std::size_t to, std::optional<NodeId> expect = std::nullopt) {
    net.node(from).send_request(net.now(), net.addr(to), expect, std::nullopt,
                                DhtMsg{DhtMsg::Ping{}});
    net.collect(from);
  }
};

TEST_F(Trio, UnknownRequesterIsAnsweredAndEntersOnlyAfterAnsweringOurPing) {
  ping(0, 1);
  // b answers at once and pings a back (a is unknown to b).
  net.run_for(kSimLatency);
  EXPECT_FALSE(b.table().contains(a.id()));
  EXPECT_EQ(b.pending().size(), 1u);
  net.run_for(3 * kSimLatency);
  EXPECT_TRUE(a.table().contains(b.id()));
  EXPECT_TRUE(b.table().contains(a.id()));
  EXPECT_TRUE(b.inbound());
  const auto obs = events_of<DhtEvent::Observed>(net.events(0));
  // b's Ping reaches a before b's Pong does, so a pings b a second time.
  ASSERT_FALSE(obs.empty());
  for (const auto& o : obs) {
    EXPECT_EQ(o.from, net.addr(1));
    EXPECT_EQ(o.addr, net.addr(0));
  }
}

TEST_F(Trio, AnswerFromAnotherIdThanExpectedIsDroppedAndTheContactTimesOut) {
  ping(0, 1);
  net.run_for(100'000);
  ASSERT_TRUE(a.table().contains(b.id()));
  // Expect a wrong id from b's address: b's honest Pong does not match.
  ping(0, 1, id_from(0x11, 0x22));
  net.run_for(100'000);
  EXPECT_EQ(a.pending().size(), 1u);
  net.run_for(1'000'000);
  EXPECT_TRUE(a.pending().empty());
  // The expected id was never in the table, so b stays.
  EXPECT_TRUE(a.table().contains(b.id()));
  // Expecting b's id while b is silent costs b its place.
  net.set_down(1, true);
  ping(0, 1, b.id());
  net.run_for(1'100'000);
  EXPECT_FALSE(a.table().contains(b.id()));
}

TEST_F(Trio, AnswerOfTheWrongTypeOrFromAnotherAddressIsIgnored) {
  const auto txid =
      *a.send_request(net.now(), net.addr(1), b.id(), std::nullopt, DhtMsg{DhtMsg::Ping{}});
  (void)a.poll_transmit();
  const auto answer = [&](DhtMsg m, std::size_t from) {
    const Bytes d = DhtMsg::encode(txid, b.id(), m, std::nullopt);
    a.handle(net.now(), net.addr(from), ByteView(d).subspan(2));
  };
  answer(DhtMsg{DhtMsg::Stored{true}}, 1);
  answer(DhtMsg{DhtMsg::Nodes{net.addr(0), {}, std::nullopt, false}}, 1);
  answer(DhtMsg{DhtMsg::Pong{net.addr(0), false}}, 2);
  EXPECT_EQ(a.pending().size(), 1u);
  answer(DhtMsg{DhtMsg::Pong{net.addr(0), false}}, 1);
  EXPECT_TRUE(a.pending().empty());
  EXPECT_TRUE(a.table().contains(b.id()));
}

TEST_F(Trio, ANodeListedAtItsIpv4MappedAddressIsQueriedAndHeardAtItsIpv4Form) {
  ping(0, 1);
  net.run_for(100'000);
  ASSERT_TRUE(a.table().contains(b.id()));
  Dht& c = net.node(2);
  a.start_lookup(net.now(), c.id(), LookupKind{LookupKind::FindNode{}});
  ASSERT_TRUE(a.poll_transmit());
  ASSERT_EQ(a.pending().size(), 1u);
  const std::uint64_t txid = a.pending().begin()->first;
  // b's answer lists c as a dual-stack peer would write it.
  const DhtMsg nodes{DhtMsg::Nodes{net.addr(0), {{c.id(), net.addr(2).mapped()}}, {}, false}};
  const Bytes d = DhtMsg::encode(txid, b.id(), nodes, std::nullopt);
  a.handle(net.now(), net.addr(1), ByteView(d).subspan(2));
  bool asked_c = false;
  for (const auto& [tx, p] : a.pending()) asked_c = asked_c || p.addr == net.addr(2);
  EXPECT_TRUE(asked_c);
  net.collect(0);
  net.run_for(1'000'000);
  EXPECT_TRUE(a.table().contains(c.id()));
}

TEST_F(Trio, StoreLookupWithNoAnsweringNodeReportsZero) {
  const Record r = testing::record(testing::key(1), 1);
  const auto id = a.put(net.now(), r);
  net.collect(0);
  const auto stored = event_for<DhtEvent::Stored>(net.events(0), id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->count, 0u);
  EXPECT_NE(a.records().find(r.key()), nullptr);  // kept locally all the same
  EXPECT_EQ(a.lookup_count(), 0u);
}

TEST_F(Trio, LocalExpiredRecordIsNotReportedByAValueLookup) {
  const std::uint64_t now_s = net.now() / 1'000'000;
  const Record r = testing::record(testing::key(2), 1, 1, now_s + 10);
  a.put(net.now(), r);
  const std::uint64_t later = net.now() + 400'000'000;  // past expiry + 300 s
  const auto id = a.start_lookup(later, r.key(), LookupKind{LookupKind::FindValue{}});
  net.collect(0);
  const auto done = event_for<DhtEvent::LookupDone>(net.events(0), id);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->value);
}

TEST_F(Trio, AvoidedAddressesAreNeverContactedNorKept) {
  ping(0, 1);
  ping(0, 2);
  net.run_for(100'000);
  ASSERT_EQ(a.table().size(), 2u);
  a.set_avoid({net.addr(1)});
  EXPECT_FALSE(a.table().contains(b.id()));
  EXPECT_FALSE(
      a.send_request(net.now(), net.addr(1), std::nullopt, std::nullopt, DhtMsg{DhtMsg::Ping{}}));
  // A store lookup does not wait for a Store it could not send.
  a.set_avoid({net.addr(2)});
  ping(0, 1);
  net.run_for(100'000);
  const auto id = a.put(net.now(), testing::record(testing::key(4), 1));
  net.collect(0);
  net.run_for(3'000'000);
  const auto stored = event_for<DhtEvent::Stored>(net.events(0), id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->count, 1u);
}

TEST(DhtRelays, ListKeepsSixtyFourNewestAndDropsNonOffering) {
  Dht a(id_from(0));
  const std::uint64_t t0 = testing::kSimStart;
  const auto offer = [&](std::size_t i, std::uint64_t now, bool relay) {
    const SocketAddr from = testing::sim_addr(i);
    const NodeId peer = id_from(0x80, static_cast<std::uint8_t>(i));
    const auto txid =
        *a.send_request(now, from, std::nullopt, std::nullopt, DhtMsg{DhtMsg::Ping{}});
    const Bytes d = DhtMsg::encode(txid, peer, DhtMsg{DhtMsg::Pong{from, relay}}, std::nullopt);
    a.handle(now, from, ByteView(d).subspan(2));
  };
  for (std::size_t i = 0; i < 65; ++i) offer(i, t0 + i, true);
  auto relays = a.relays(t0 + 100);
  ASSERT_EQ(relays.size(), 64u);
  EXPECT_EQ(relays.front(), testing::sim_addr(64));
  EXPECT_EQ(std::find(relays.begin(), relays.end(), testing::sim_addr(0)), relays.end());
  offer(10, t0 + 200, false);
  relays = a.relays(t0 + 300);
  EXPECT_EQ(relays.size(), 63u);
  EXPECT_EQ(std::find(relays.begin(), relays.end(), testing::sim_addr(10)), relays.end());
  // Exactly 30 minutes after it was heard, an entry is gone.
  EXPECT_EQ(a.relays(t0 + 1 + RELAY_LIFETIME).size(), 62u);
}

// A lookup fed by hand: node i sits at 198.51.100.i and each answer lists one node
// closer to the all-zero target than every one before it.
struct HandLookup {
  Dht a{id_from(0xF0, 0xF0)};
  const NodeId target{};
  std::uint64_t lookup = 0;

  static NodeId nid(std::size_t i) { return id_from(static_cast<std::uint8_t>(200 - i), 1); }
  static SocketAddr at(std::size_t i) {
    return SocketAddr::v4({198, 51, 100, static_cast<std::uint8_t>(i)}, 4000);
  }
  // The lookup's request to node i (the table's own pings of listed nodes aside).
  std::optional<std::uint64_t> txid_to(std::size_t i, bool of_lookup = true) const {
    for (const auto& [tx, p] : a.pending()) {
      if (p.addr == at(i) && p.lookup.has_value() == of_lookup) return tx;
    }
    return std::nullopt;
  }
  void answer(std::uint64_t now, std::size_t i, DhtMsg m, bool of_lookup = true) {
    const Bytes d = DhtMsg::encode(*txid_to(i, of_lookup), nid(i), m, std::nullopt);
    a.handle(now, at(i), ByteView(d).subspan(2));
    while (a.poll_transmit()) {
    }
  }
  void answer_listing(std::uint64_t now, std::size_t i) {
    answer(now, i, DhtMsg{DhtMsg::Nodes{at(0), {{nid(i + 1), at(i + 1)}}, {}, false}});
  }
  bool done() {
    while (auto e = a.poll_event()) {
      if (std::holds_alternative<DhtEvent::LookupDone>(e->body)) return true;
    }
    return false;
  }
};

TEST(DhtLookupTiming, SearchGoesOnUntilExactlyTwentySecondsAndNoLonger) {
  for (const bool answered_late : {false, true}) {
    HandLookup h;
    const std::uint64_t t0 = testing::kSimStart;
    h.a.send_request(t0, HandLookup::at(0), std::nullopt, std::nullopt, DhtMsg{DhtMsg::Ping{}});
    h.answer(t0, 0, DhtMsg{DhtMsg::Pong{HandLookup::at(0), false}}, false);
    h.lookup = h.a.start_lookup(t0, h.target, LookupKind{LookupKind::FindNode{}});
    ASSERT_TRUE(h.txid_to(0));
    // Every half second the newest node answers, listing the next.
    std::size_t i = 0;
    for (; (i + 1) * 500'000 < LOOKUP_TIMEOUT; ++i) {
      h.answer_listing(t0 + (i + 1) * 500'000, i);
      ASSERT_TRUE(h.txid_to(i + 1)) << i;
    }
    // At exactly 20 s the lookup still searches.
    h.answer_listing(t0 + LOOKUP_TIMEOUT, i);
    ASSERT_TRUE(h.txid_to(i + 1));
    h.a.on_timeout(t0 + LOOKUP_TIMEOUT);
    EXPECT_FALSE(h.done());
    if (answered_late) {
      // An answer one microsecond later ends it; what it lists is not asked.
      h.answer_listing(t0 + LOOKUP_TIMEOUT + 1, i + 1);
      EXPECT_FALSE(h.txid_to(i + 2));
      EXPECT_TRUE(h.done());
    } else {
      // Without one, the timer ends it one microsecond after 20 s.
      h.a.on_timeout(t0 + LOOKUP_TIMEOUT + 1);
      EXPECT_TRUE(h.done());
    }
  }
}

TEST(DhtImport, ParsesUntilTheFirstBadAddressOrShortId) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t count;
  };
  wire::Writer two;
  for (int i = 0; i < 2; ++i) {
    two.put(id_from(1));
    addr::write_addr(two, testing::sim_addr(i));
  }
  Bytes bad_second = two.bytes();
  bad_second[32 + 7 + 32] = 9;  // tag of the second address
  Bytes short_id = two.bytes();
  short_id.resize(32 + 7 + 31);
  const Case cases[] = {
      {"empty", {}, 0},
      {"id only", Bytes(32, 0), 0},
      {"two", two.bytes(), 2},
      {"bad second tag", bad_second, 1},
      {"short second id", short_id, 1},
  };
  for (const auto& c : cases) {
    Dht d(id_from(0x33));
    EXPECT_EQ(d.import_nodes(testing::kSimStart, c.bytes), c.count) << c.name;
    EXPECT_EQ(d.pending().size(), c.count) << c.name;
  }
}

TEST(DhtCaps, FloodOfStrangersStaysBounded) {
  Dht a(id_from(0), 1, [](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), 7); });
  std::mt19937_64 rng(3);
  const std::uint64_t now = testing::kSimStart;
  for (std::uint32_t i = 0; i < 20'000; ++i) {
    NodeId peer;
    for (auto& x : peer) x = static_cast<std::uint8_t>(rng());
    const SocketAddr from =
        SocketAddr::v4({10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                        static_cast<std::uint8_t>(i)},
                       5000);
    const Bytes d = DhtMsg::encode(i, peer, DhtMsg{DhtMsg::Ping{}}, std::nullopt);
    a.handle(now, from, ByteView(d).subspan(2));
  }
  EXPECT_LE(a.pending().size(), PENDING_MAX);
  EXPECT_LE(a.outgoing_size(), OUTGOING_MAX);
  EXPECT_LE(a.contacted_count(), CONTACTED_MAX);
  a.on_timeout(now + REQUEST_TIMEOUT);
  EXPECT_TRUE(a.pending().empty());
  EXPECT_TRUE(a.inbound());
}

}  // namespace
}  // namespace wxr::dht

namespace wxr::dht {
namespace {

TEST(DhtCookies, StoreWithTheCookieOfAPongIsExemptFromTheUnverifiedLimit) {
  DhtSim net(3, 31);
  Dht& holder = net.node(0);
  const auto k = testing::key(9);
  const auto send_stores = [&](std::size_t from, std::uint64_t base) {
    for (std::uint64_t n = 0; n < UNVERIFIED_STORES_PER_IP + 1; ++n) {
      net.node(from).send_request(net.now(), net.addr(0), holder.id(), std::nullopt,
                                  DhtMsg{DhtMsg::Store{testing::record(k, base + n)}});
    }
    net.collect(from);
    net.run_for(100'000);
  };
  // Node 1 holds a cookie from node 0's Pong; node 2 never asked node 0 anything.
  net.node(1).send_request(net.now(), net.addr(0), std::nullopt, std::nullopt,
                           DhtMsg{DhtMsg::Ping{}});
  net.collect(1);
  net.run_for(100'000);
  ASSERT_EQ(net.node(1).peer_cookie_count(), 1u);
  send_stores(1, 0);
  EXPECT_EQ(holder.records().size(), UNVERIFIED_STORES_PER_IP + 1);
  send_stores(2, 1000);
  EXPECT_EQ(holder.records().size(), 2 * UNVERIFIED_STORES_PER_IP + 1);
  EXPECT_EQ(holder.records().unverified_count(IpAddr::of(net.addr(2))), UNVERIFIED_STORES_PER_IP);
}

}  // namespace
}  // namespace wxr::dht

namespace wxr::dht {
namespace {

// Requests whose source address is forged to be a victim's: everything the node
// sends to that address, answers and pings alike, stays within 3 times what the
// forger sent, and nothing the forgery causes widens the victim's budget.
struct Forged : ::testing::Test {
  DhtSim net{40, 41};
  Dht& node = net.node(0);
  const SocketAddr victim = *SocketAddr::parse("[2001:db8::7]:6000");
  std::uint64_t serial = 0;
  NodeId sender{};

  void SetUp() override {
    net.bootstrap(0);
    net.run_for(10'000'000);
    const auto k = testing::key(4);
    ASSERT_TRUE(node.store(*Record::sign(k, testing::name(77), 1, net.now() / 1'000'000 + 3600,
                                         Bytes(RECORD_MAX_VALUE, 'v')),
                           net.now() / 1'000'000, std::nullopt, std::nullopt));
    while (node.poll_transmit()) {
    }
  }

  // The request as the forger sends it: no padding, a fresh sender id each time,
  // near the node's own so that its table has room and it pings the sender.
  Bytes request(const DhtMsg& msg) {
    sender = node.id();
    ++serial;
    sender[31] ^= static_cast<std::uint8_t>(serial);
    sender[30] ^= static_cast<std::uint8_t>(serial >> 8);
    Bytes d = DhtMsg::encode(serial, sender, msg, std::nullopt);
    if (!std::holds_alternative<DhtMsg::Store>(msg.body)) {
      d.resize(kHeaderLen + 2 + (std::holds_alternative<DhtMsg::Ping>(msg.body) ? 0 : 32));
    }
    return d;
  }

  // Datagrams the node sent to the victim since the last call.
  std::vector<Bytes> to_victim() {
    std::vector<Bytes> out;
    while (auto o = node.poll_transmit()) {
      if (o->to == victim) out.push_back(std::move(o->datagram));
    }
    return out;
  }
};

TEST_F(Forged, EveryAnswerToAForgedSourceStaysWithinThreeTimesTheRequest) {
  const auto k = testing::key(5);
  struct Case {
    const char* name;
    DhtMsg msg;
  };
  const Case cases[] = {
      {"ping", DhtMsg{DhtMsg::Ping{}}},
      {"find node", DhtMsg{DhtMsg::FindNode{testing::name(3)}}},
      {"find value of a held 1,024-byte record", DhtMsg{DhtMsg::FindValue{testing::name(77)}}},
      {"find value of nothing", DhtMsg{DhtMsg::FindValue{testing::name(78)}}},
      {"store", DhtMsg{DhtMsg::Store{testing::record(k, 900)}}},
  };
  for (const Case& c : cases) {
    std::size_t sent = 0;
    std::size_t got = 0;
    for (int i = 0; i < 100; ++i) {
      const Bytes req = request(c.msg);
      node.handle(net.now(), victim, ByteView(req).subspan(2));
      sent += req.size();
      for (const Bytes& d : to_victim()) {
        got += d.size();
        if (d[2] >= 0x80) EXPECT_LE(d.size(), 3 * req.size()) << c.name << " #" << i;
      }
    }
    EXPECT_LE(got, 3 * sent) << c.name;
    EXPECT_GT(got, 0u) << c.name;
  }
}

TEST_F(Forged, AForgedRequestDoesNotRaiseTheBudget) {
  const std::size_t contacted = node.contacted_count();
  const Bytes first = request(DhtMsg{DhtMsg::FindNode{testing::name(3)}});
  node.handle(net.now(), victim, ByteView(first).subspan(2));
  // The node pings the unknown requester; the victim, a real node, answers it.
  std::optional<std::uint64_t> ping_txid;
  for (const Bytes& d : to_victim()) {
    const auto dec = decode(ByteView(d).subspan(2), sender);
    if (dec && std::holds_alternative<DhtMsg::Ping>(dec->msg.body)) ping_txid = dec->txid;
  }
  ASSERT_TRUE(ping_txid);
  const Bytes pong = DhtMsg::encode(*ping_txid, sender,
                                    DhtMsg{DhtMsg::Pong{net.addr(0), false}}, std::nullopt);
  node.handle(net.now() + 1'000, victim, ByteView(pong).subspan(2));
  EXPECT_TRUE(node.table().contains(sender));
  EXPECT_EQ(node.contacted_count(), contacted);

  const Bytes again = request(DhtMsg{DhtMsg::FindNode{testing::name(3)}});
  node.handle(net.now() + 2'000, victim, ByteView(again).subspan(2));
  const auto answers = to_victim();
  ASSERT_FALSE(answers.empty());
  for (const Bytes& d : answers) {
    if (d[2] == 0x82) EXPECT_LE(d.size(), answer_limit(again.size(), false));
  }

  // A node this one asked on its own account keeps the larger budget: answers to
  // verified sources are unchanged.
  const Bytes padded = DhtMsg::encode(7, net.node(1).id(), DhtMsg{DhtMsg::FindNode{testing::name(3)}},
                                      std::nullopt);
  node.send_request(net.now(), net.addr(1), std::nullopt, std::nullopt, DhtMsg{DhtMsg::Ping{}});
  const Bytes small(padded.begin(), padded.begin() + kHeaderLen + 2 + 32);
  node.handle(net.now() + 3'000, net.addr(1), ByteView(small).subspan(2));
  bool answered = false;
  while (auto o = node.poll_transmit()) {
    if (o->to != net.addr(1) || o->datagram[2] != 0x82) continue;
    answered = true;
    EXPECT_GT(o->datagram.size(), answer_limit(small.size(), false));
    EXPECT_LE(o->datagram.size(), answer_limit(small.size(), true));
  }
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace wxr::dht
