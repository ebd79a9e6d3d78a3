// Relaying between real nodes over a simulated link: binding, forwarding of
// handshakes, stream data and signals, chains, admission and the budget.
#include "overlay/relay.h"

#include <gtest/gtest.h>

#include "base/wire.h"
#include "overlay/tests/node_net.h"

namespace wxr {
namespace {

using testing::kEpoch;
using testing::NodeNet;
using testing::seeded_random;
using testing::test_psk;
using testing::test_psk_id;

using testing::kSec;

relay::Name name_of(std::uint8_t n) {
  relay::Name x{};
  x.fill(n);
  return x;
}

NodeConfig relay_config() {
  NodeConfig c;
  c.help_others = true;
  return c;
}

Bytes relay_dgram(std::uint8_t sub, const relay::Name& name, ByteView body = {}) {
  wire::Writer w = wire::prefix(node::kind::kRelay);
  w.put_u8(sub).put(name).put(body);
  return std::move(w).finish();
}

// Nodes that each carry a relay service the test can reach.
struct RelayNet {
  NodeNet net;
  std::vector<RelayService*> svc;
  std::size_t add(NodeConfig c = {}) {
    const std::size_t i = net.add(std::move(c));
    auto s = std::make_unique<RelayService>(seeded_random(77 + i));
    svc.push_back(s.get());
    net.node(i).set_service(node::kind::kRelay, std::move(s));
    return i;
  }
  RelayService& s(std::size_t i) { return *svc[i]; }
  void bind(std::size_t who, std::size_t relay, const relay::Name& n) {
    s(who).relay_bind(net.node(who), net.now(), net.addr(relay), n);
    net.flush();
  }
  std::size_t bound(std::size_t i) { return net.of<NodeEvent::RelayBound>(i).size(); }
  std::size_t sent_to(std::size_t from, const SocketAddr& to, std::uint8_t sub) {
    std::size_t n = 0;
    for (const auto& d : net.sent()) {
      n += d.from == net.addr(from) && d.to == to && d.data.size() > 2 &&
           d.data[1] == node::kind::kRelay && d.data[2] == sub;
    }
    return n;
  }
};

// A (0) and B (2) bound under one name at R (1).
struct Triangle : RelayNet {
  std::size_t a, r, b;
  relay::Name n = name_of(9);
  explicit Triangle(NodeConfig rc = relay_config()) : a(add()), r(add(std::move(rc))), b(add()) {
    net.node(b).install_psk(test_psk_id(7), test_psk(7),
                            PskKind{.kind = PskKind::Contact, .stamp = kEpoch / kSec});
    bind(a, r, n);
    bind(b, r, n);
  }
  bool run_bound() {
    return net.run_until([&] { return bound(a) >= 1 && bound(b) >= 1; }, net.now() + 2 * kSec);
  }
};

TEST(Relay, HandshakeAndStreamDataFlowThroughTheRelay) {
  Triangle t;
  ASSERT_TRUE(t.run_bound());
  {
    const auto& ev = *t.net.of<NodeEvent::RelayBound>(t.a)[0];
    EXPECT_EQ(ev.relay, t.net.addr(t.r));
    EXPECT_EQ(ev.addr, t.net.addr(t.a));  // the address the relay sees
    EXPECT_EQ(ev.name, t.n);
  }
  EXPECT_TRUE(t.s(t.a).binding(t.n, t.net.addr(t.r))->acknowledged);
  EXPECT_EQ(t.s(t.r).relay_sessions(t.net.now()), 1u);

  const Path via = Path::relayed(t.net.addr(t.r), t.n);
  const std::uint64_t id = t.net.node(t.a).connect(t.net.now(), via, test_psk_id(7), test_psk(7));
  ASSERT_TRUE(t.net.run_until(
      [&] {
        return !t.net.of<NodeEvent::Connected>(t.a).empty() &&
               !t.net.of<NodeEvent::Connected>(t.b).empty();
      },
      t.net.now() + 5 * kSec));
  const std::uint64_t b_id = t.net.of<NodeEvent::Connected>(t.b)[0]->id;
  EXPECT_EQ(t.net.of<NodeEvent::Connected>(t.a)[0]->path, via);
  EXPECT_EQ(t.net.of<NodeEvent::Connected>(t.b)[0]->path, via);

  const Bytes big(50'000, 0x42);
  t.net.node(t.a).conn_ref(id)->conn.stream_send(0, big);
  Bytes got;
  ASSERT_TRUE(t.net.run_until(
      [&] {
        Bytes part = t.net.node(t.b).conn_ref(b_id)->conn.stream_read(0);
        got.insert(got.end(), part.begin(), part.end());
        return got.size() >= big.size();
      },
      t.net.now() + 20 * kSec));
  EXPECT_EQ(got, big);
  // Nothing went directly between the two ends.
  for (const auto& d : t.net.sent()) {
    EXPECT_FALSE(d.from == t.net.addr(t.a) && d.to == t.net.addr(t.b));
    EXPECT_FALSE(d.from == t.net.addr(t.b) && d.to == t.net.addr(t.a));
  }
  EXPECT_GT(t.s(t.r).counters().relayed, 10u);
  EXPECT_GT(t.s(t.r).budget().bytes, big.size());
}

TEST(Relay, SignalsReachTheOtherMember) {
  Triangle t;
  ASSERT_TRUE(t.run_bound());
  const Bytes hi = {1, 2, 3};
  t.s(t.a).relay_signal(t.net.node(t.a), t.net.addr(t.r), t.n, hi);
  ASSERT_TRUE(t.net.run_until([&] { return !t.net.of<NodeEvent::RelaySignal>(t.b).empty(); },
                              t.net.now() + kSec));
  const auto& sig = *t.net.of<NodeEvent::RelaySignal>(t.b)[0];
  EXPECT_EQ(sig.data, hi);
  EXPECT_EQ(sig.relay, t.net.addr(t.r));
  EXPECT_EQ(sig.name, t.n);
}

TEST(Relay, StrangersDatagramsAreRefused) {
  Triangle t;
  ASSERT_TRUE(t.run_bound());
  const SocketAddr stranger = SocketAddr::v4({10, 9, 9, 9}, 5555);
  const std::size_t to_b = t.sent_to(t.r, t.net.addr(t.b), relay::sub::kSignal);
  // At the relay: not a member of the name.
  t.net.inject(t.r, stranger, relay_dgram(relay::sub::kSignal, t.n, Bytes{7}));
  t.net.run_for(kSec);
  EXPECT_EQ(t.sent_to(t.r, t.net.addr(t.b), relay::sub::kSignal), to_b);
  EXPECT_TRUE(t.net.of<NodeEvent::RelaySignal>(t.b).empty());
  // At a binder: from an address that is not its relay, or under another name.
  t.net.inject(t.b, stranger, relay_dgram(relay::sub::kSignal, t.n, Bytes{7}));
  t.net.inject(t.b, t.net.addr(t.r), relay_dgram(relay::sub::kSignal, name_of(1), Bytes{7}));
  EXPECT_TRUE(t.net.of<NodeEvent::RelaySignal>(t.b).empty());
  // A relayed datagram from a stranger never reaches the handshake code.
  const std::size_t dropped = t.s(t.b).counters().dropped;
  wire::Writer inner = wire::prefix(node::kind::kMsg1);
  inner.put(Bytes(200, 0));
  t.net.inject(t.b, stranger, relay_dgram(relay::sub::kDatagram, t.n, std::move(inner).finish()));
  EXPECT_EQ(t.s(t.b).counters().dropped, dropped + 1);
  // Only handshake and session kinds are unwrapped from a bound relay.
  wire::Writer dht = wire::prefix(node::kind::kDht);
  dht.put(Bytes(40, 0));
  t.net.inject(t.b, t.net.addr(t.r),
               relay_dgram(relay::sub::kDatagram, t.n, std::move(dht).finish()));
  EXPECT_EQ(t.s(t.b).counters().dropped, dropped + 2);
}

// Bytes the relay sent to `to`, and how many of them were signals.
std::pair<std::size_t, std::size_t> sent_bytes(RelayNet& rn, std::size_t from,
                                               const SocketAddr& to) {
  std::size_t bytes = 0, signals = 0;
  for (const auto& d : rn.net.sent()) {
    if (d.from != rn.net.addr(from) || d.to != to) continue;
    bytes += d.data.size();
    signals += d.data.size() > 2 && d.data[2] == relay::sub::kSignal;
  }
  return {bytes, signals};
}

TEST(Relay, ABindFromAForgedSourceTurnsNoTrafficTowardsIt) {
  RelayNet rn;
  const std::size_t r = rn.add(relay_config()), a = rn.add();
  const relay::Name n = name_of(5);
  const SocketAddr victim = SocketAddr::v4({10, 9, 9, 7}, 7);
  // The forged bind makes the victim a member; the attacker binds the same name.
  rn.net.inject(r, victim, relay_dgram(relay::sub::kBind, n));
  rn.bind(a, r, n);
  rn.net.run_for(kSec);
  for (int i = 0; i < 100; ++i) {
    rn.s(a).relay_signal(rn.net.node(a), rn.net.addr(r), n, Bytes(1000, 0x55));
  }
  rn.net.run_for(kSec);
  const auto [bytes, signals] = sent_bytes(rn, r, victim);
  EXPECT_EQ(signals, 0u);
  EXPECT_LE(bytes, 100u);  // the acknowledgement of the forged bind, nothing more
  EXPECT_GT(rn.s(r).counters().dropped, 0u);
}

TEST(Relay, AChainBindFromAForgedSourceTurnsNoTrafficTowardsIt) {
  RelayNet rn;
  const std::size_t r = rn.add(relay_config());
  const relay::Name n = name_of(6);
  const SocketAddr victim = SocketAddr::v4({10, 9, 9, 7}, 7);
  const SocketAddr attacker = SocketAddr::v4({10, 9, 9, 8}, 8);
  // The victim "asks" for a chain whose next hop is the attacker, who acknowledges.
  wire::Writer chain;
  chain.put_u8(1);
  addr::write_addr(chain, attacker);
  rn.net.inject(r, victim, relay_dgram(relay::sub::kChainBind, n, chain.bytes()));
  wire::Writer seen;
  addr::write_addr(seen, rn.net.addr(r));
  rn.net.inject(r, attacker, relay_dgram(relay::sub::kBindAck, n, seen.bytes()));
  for (int i = 0; i < 20; ++i) {
    rn.net.inject(r, attacker, relay_dgram(relay::sub::kSignal, n, Bytes(1000, 0x55)));
  }
  rn.net.run_for(kSec);
  EXPECT_EQ(sent_bytes(rn, r, victim).second, 0u);
}

TEST(Relay, ThirdMemberWaitsUntilOneFallsSilent) {
  Triangle t;
  const std::size_t c = t.add();
  ASSERT_TRUE(t.run_bound());
  t.bind(c, t.r, t.n);
  t.net.run_for(2 * kSec);
  EXPECT_EQ(t.bound(c), 0u);  // both members fresh: no answer
  EXPECT_FALSE(t.s(c).binding(t.n, t.net.addr(t.r))->acknowledged);

  t.s(t.a).relay_unbind(t.n);  // A stops refreshing
  t.net.run_until([&] { return t.bound(c) > 0; }, t.net.now() + 70 * kSec);
  ASSERT_EQ(t.bound(c), 1u);
  const auto* ms = t.s(t.r).members(t.n);
  ASSERT_NE(ms, nullptr);
  ASSERT_EQ(ms->size(), 2u);
  EXPECT_TRUE(std::none_of(ms->begin(), ms->end(),
                           [&](const auto& m) { return m.addr == t.net.addr(t.a); }));
}

TEST(Relay, BindingsRefreshOnVirtualTime) {
  RelayNet rn;
  const std::size_t a = rn.add();
  const SocketAddr dead = SocketAddr::v4({10, 7, 7, 7}, 1);
  rn.s(a).relay_bind(rn.net.node(a), rn.net.now(), dead, name_of(1));
  rn.net.flush();
  rn.net.run_for(2'100'000);
  EXPECT_EQ(rn.sent_to(a, dead, relay::sub::kBind), 5u);  // every 500 ms unacknowledged

  const std::size_t r = rn.add(relay_config());
  rn.bind(a, r, name_of(2));
  EXPECT_TRUE(rn.s(a).binding(name_of(1), dead));  // another name: kept
  rn.s(a).relay_unbind(name_of(1));
  rn.net.run_for(kSec);
  EXPECT_EQ(rn.bound(a), 2u);  // the first bind, then its cookie echoed at once
  const std::size_t before = rn.sent_to(a, rn.net.addr(r), relay::sub::kBind);
  rn.net.run_for(24 * kSec);
  EXPECT_EQ(rn.sent_to(a, rn.net.addr(r), relay::sub::kBind), before);
  rn.net.run_for(2 * kSec);
  EXPECT_EQ(rn.sent_to(a, rn.net.addr(r), relay::sub::kBind), before + 1);  // every 25 s
  // The binds carry the relay's cookie, which marks the name verified.
  EXPECT_TRUE(rn.s(r).verified(name_of(2)));
  // The member stays fresh as long as the binder refreshes.
  rn.net.run_for(120 * kSec);
  EXPECT_EQ(rn.s(r).relay_sessions(rn.net.now()), 1u);
  rn.s(a).relay_unbind(name_of(2));
  rn.net.run_for(61 * kSec);
  EXPECT_EQ(rn.s(r).relay_sessions(rn.net.now()), 0u);
  EXPECT_EQ(rn.s(a).binding_count(), 0u);
  EXPECT_FALSE(rn.s(a).next_timeout().has_value());
}

TEST(Relay, AckTwiceReportsTwiceButSetsTheDeadlineOnce) {
  RelayNet rn;
  const std::size_t a = rn.add();
  const SocketAddr r = SocketAddr::v4({10, 7, 7, 7}, 1);
  rn.s(a).relay_bind(rn.net.node(a), rn.net.now(), r, name_of(1));
  wire::Writer w = wire::prefix(node::kind::kRelay);
  w.put_u8(relay::sub::kBindAck).put(name_of(1));
  addr::write_addr(w, rn.net.addr(a));
  const Bytes ack = std::move(w).finish();
  rn.net.inject(a, r, ack);
  const std::uint64_t first = rn.s(a).binding(name_of(1), r)->deadline;
  EXPECT_EQ(first, rn.net.now() + 25 * kSec);
  rn.net.run_for(kSec);
  rn.net.inject(a, r, ack);
  EXPECT_EQ(rn.bound(a), 2u);
  EXPECT_EQ(rn.s(a).binding(name_of(1), r)->deadline, first);
  // An acknowledgement for a binding we do not hold is ignored.
  rn.net.inject(a, SocketAddr::v4({10, 7, 7, 8}, 1), ack);
  EXPECT_EQ(rn.bound(a), 2u);
}

TEST(Relay, BindAlsoNeverMakesAThirdBinding) {
  RelayNet rn;
  const std::size_t a = rn.add();
  Node& n = rn.net.node(a);
  const SocketAddr r1 = SocketAddr::v4({10, 7, 0, 1}, 1), r2 = SocketAddr::v4({10, 7, 0, 2}, 1),
                   r3 = SocketAddr::v4({10, 7, 0, 3}, 1);
  rn.s(a).relay_bind(n, rn.net.now(), r1, name_of(1));
  rn.s(a).relay_bind_also(n, rn.net.now(), r2, name_of(1));
  const std::size_t q = n.outq_size();
  rn.s(a).relay_bind_also(n, rn.net.now(), r3, name_of(1));
  EXPECT_EQ(n.outq_size(), q);
  EXPECT_FALSE(rn.s(a).binding(name_of(1), r3));
  rn.s(a).relay_bind_also(n, rn.net.now(), r1, name_of(1));
  EXPECT_EQ(n.outq_size(), q + 1);
  EXPECT_EQ(rn.s(a).binding_count(), 2u);
  // Cancelling drops every queued relay datagram of the name to that address.
  n.cancel_queued(r1, name_of(1));
  EXPECT_EQ(n.outq_size(), 1u);
  n.cancel_queued(r1, name_of(2));
  EXPECT_EQ(n.outq_size(), 1u);
}

TEST(Relay, ChainCarriesAConnectionAcrossTwoRelays) {
  RelayNet rn;
  const std::size_t a = rn.add(), r1 = rn.add(relay_config()), r2 = rn.add(relay_config()),
                    b = rn.add();
  rn.net.node(b).install_psk(test_psk_id(7), test_psk(7),
                             PskKind{.kind = PskKind::Contact, .stamp = kEpoch / kSec});
  const relay::Name n = name_of(5);
  rn.s(a).relay_bind_chain(rn.net.node(a), rn.net.now(), rn.net.addr(r1), n, {rn.net.addr(r2)});
  rn.bind(b, r2, n);
  ASSERT_TRUE(rn.net.run_until([&] { return rn.bound(a) && rn.bound(b); }, rn.net.now() + kSec));
  EXPECT_EQ(rn.s(r1).members(n)->size(), 2u);
  EXPECT_EQ(rn.s(r2).members(n)->size(), 2u);
  const Path via = Path::relayed(rn.net.addr(r1), n);
  rn.net.node(a).connect(rn.net.now(), via, test_psk_id(7), test_psk(7));
  ASSERT_TRUE(rn.net.run_until([&] { return !rn.net.of<NodeEvent::Connected>(b).empty(); },
                               rn.net.now() + 5 * kSec));
  EXPECT_EQ(rn.net.of<NodeEvent::Connected>(b)[0]->path, Path::relayed(rn.net.addr(r2), n));
}

TEST(Relay, MalformedChainBindsAreDropped) {
  RelayNet rn;
  const std::size_t r = rn.add(relay_config());
  const SocketAddr x = SocketAddr::v4({10, 5, 0, 1}, 1), y = SocketAddr::v4({10, 5, 0, 2}, 1);
  const auto chain = [&](std::uint8_t count, std::vector<SocketAddr> hops) {
    wire::Writer w;
    w.put_u8(count);
    for (const auto& h : hops) addr::write_addr(w, h);
    return relay_dgram(relay::sub::kChainBind, name_of(3), std::move(w).finish());
  };
  const struct {
    const char* what;
    Bytes d;
  } cases[] = {
      {"count 0", chain(0, {})},
      {"count 4", chain(4, {y, y, y, y})},
      {"fewer addresses than the count", chain(2, {y})},
      {"next is the sender", chain(1, {x})},
      {"sender listed later", chain(2, {y, x})},
  };
  for (const auto& c : cases) {
    rn.net.inject(r, x, c.d);
    EXPECT_EQ(rn.s(r).members(name_of(3)), nullptr) << c.what;
  }
  EXPECT_EQ(rn.net.node(r).outq_size(), 0u);
}

TEST(Relay, ChainBindCannotAimTrafficAtAnAddressThatNeverAsked) {
  RelayNet rn;
  const std::size_t r = rn.add(relay_config());
  const SocketAddr attacker = SocketAddr::v4({10, 5, 0, 1}, 1);
  const SocketAddr victim = SocketAddr::v4({10, 5, 0, 2}, 1);
  wire::Writer w;
  w.put_u8(1);
  addr::write_addr(w, victim);
  rn.net.inject(r, attacker,
                relay_dgram(relay::sub::kChainBind, name_of(3), std::move(w).finish()));
  ASSERT_NE(rn.s(r).members(name_of(3)), nullptr);
  rn.net.inject(r, attacker, relay_dgram(relay::sub::kSignal, name_of(3), Bytes(100, 1)));
  rn.net.inject(r, attacker, relay_dgram(relay::sub::kDatagram, name_of(3), Bytes(100, 1)));
  EXPECT_EQ(rn.s(r).counters().relayed, 0u);
  EXPECT_EQ(rn.sent_to(r, victim, relay::sub::kSignal), 0u);
  EXPECT_EQ(rn.sent_to(r, victim, relay::sub::kBind), 1u);  // the one bind passed on
}

TEST(Relay, SeventeenthNewNameFromOneAddressInAMinuteIsRefused) {
  RelayNet rn;
  const std::size_t r = rn.add(relay_config());
  const auto acks_to = [&](const SocketAddr& to) {
    return rn.sent_to(r, to, relay::sub::kBindAck);
  };
  const SocketAddr p1 = SocketAddr::v4({10, 5, 0, 1}, 1), p2 = SocketAddr::v4({10, 5, 0, 1}, 2);
  for (std::uint8_t i = 0; i < 16; ++i) {
    rn.net.inject(r, i % 2 ? p1 : p2, relay_dgram(relay::sub::kBind, name_of(i)));
  }
  rn.net.inject(r, p1, relay_dgram(relay::sub::kBind, name_of(0)));  // held: not counted
  EXPECT_EQ(acks_to(p1) + acks_to(p2), 17u);
  rn.net.inject(r, p1, relay_dgram(relay::sub::kBind, name_of(16)));
  EXPECT_EQ(acks_to(p1) + acks_to(p2), 17u);
  EXPECT_EQ(rn.s(r).counters().refused_admission, 1u);
  const SocketAddr other = SocketAddr::v4({10, 5, 0, 2}, 1);
  rn.net.inject(r, other, relay_dgram(relay::sub::kBind, name_of(16)));
  EXPECT_EQ(acks_to(other), 1u);
  rn.net.run_for(60 * kSec);  // the next minute
  rn.net.inject(r, p1, relay_dgram(relay::sub::kBind, name_of(17)));
  EXPECT_EQ(acks_to(p1) + acks_to(p2), 18u);
}

TEST(Relay, FullRelayEvictsAnUnverifiedNameButNeverAVerifiedOne) {
  NodeConfig c = relay_config();
  c.relay_max_sessions = 1;
  RelayNet rn;
  const std::size_t r = rn.add(c), a = rn.add(), b = rn.add();
  // A bind from an address that never echoes the cookie (a forged source).
  rn.net.inject(r, SocketAddr::v4({10, 9, 9, 9}, 9), relay_dgram(relay::sub::kBind, name_of(1)));
  rn.net.run_for(kSec);
  ASSERT_NE(rn.s(r).members(name_of(1)), nullptr);
  EXPECT_FALSE(rn.s(r).verified(name_of(1)));
  rn.bind(b, r, name_of(2));
  rn.net.run_for(kSec);
  EXPECT_EQ(rn.s(r).members(name_of(1)), nullptr);
  ASSERT_NE(rn.s(r).members(name_of(2)), nullptr);
  EXPECT_EQ(rn.bound(b), 2u);
  // b echoed the cookie at once: its name is verified.
  ASSERT_TRUE(rn.s(r).verified(name_of(2)));
  const std::size_t acks = rn.bound(a);
  rn.bind(a, r, name_of(3));
  rn.net.run_for(kSec);
  EXPECT_EQ(rn.bound(a), acks);
  EXPECT_NE(rn.s(r).members(name_of(2)), nullptr);
  EXPECT_EQ(rn.s(r).members(name_of(3)), nullptr);
}

// One address (an IPv6 /64 counting as one) holds at most half of a helper's
// slots; a contact's bind displaces the oldest session a stranger holds, verified
// or not. Before, one address proving four names kept a contact out for good.
TEST(Relay, OneAddressHoldsHalfTheSlotsAndAContactDisplacesAStranger) {
  NodeConfig c = relay_config();
  c.relay_max_sessions = 4;
  RelayNet rn;
  const std::size_t r = rn.add(c), friend_ = rn.add();
  for (const std::size_t i : {r, friend_}) {
    rn.net.node(i).install_psk(test_psk_id(1), test_psk(1), PskKind{.kind = PskKind::Contact});
  }
  (void)rn.net.node(friend_).connect(rn.net.now(), rn.net.path_to(r), test_psk_id(1), test_psk(1));
  rn.net.run_for(kSec);
  ASSERT_EQ(rn.net.node(r).conn_count(), 1u);
  ASSERT_TRUE(rn.net.node(r).contact_at(rn.net.addr(friend_)));

  // A stranger's bind, proven with the cookie its acknowledgement carried.
  const auto stranger_bind = [&](const SocketAddr& from, const relay::Name& n) {
    rn.net.inject(r, from, relay_dgram(relay::sub::kBind, n));
    for (auto d = rn.net.sent().rbegin(); d != rn.net.sent().rend(); ++d) {
      if (d->to != from || d->data.size() < 35 || d->data[2] != relay::sub::kBindAck ||
          !std::equal(n.begin(), n.end(), d->data.begin() + 3)) {
        continue;
      }
      const ByteView cookie = ByteView(d->data).last(cookie::kLen);
      rn.net.inject(r, from, relay_dgram(relay::sub::kBind, n, cookie));
      return;
    }
  };
  const auto v6 = [](std::uint8_t group5, std::uint8_t last) {
    ByteArray<16> ip{0x20, 0x01, 0x0d, 0xb8};
    ip[8] = group5;
    ip[15] = last;
    return SocketAddr::v6(ip, 5000);
  };
  const SocketAddr s1a = SocketAddr::v4({10, 7, 0, 1}, 1), s1b = SocketAddr::v4({10, 7, 0, 1}, 2);
  struct Step {
    const char* what;
    std::optional<SocketAddr> stranger;  // none: the contact binds
    std::uint8_t name;
    bool admitted;
    std::uint8_t displaced;  // 0: none
  } steps[] = {
      {"first name of an address", s1a, 1, true, 0},
      {"second name, other port", s1b, 2, true, 0},
      {"third name of that address", s1a, 3, false, 0},
      {"an IPv6 host", v6(0, 1), 4, true, 0},
      {"another host of its /64", v6(0, 2), 5, true, 0},
      {"a third host of that /64", v6(9, 3), 6, false, 0},
      {"a stranger on a full table", SocketAddr::v4({10, 7, 0, 9}, 1), 7, false, 0},
      {"the contact on a full table", std::nullopt, 8, true, 1},
      {"the contact again, beyond half", std::nullopt, 9, true, 2},
      {"a stranger while the contact holds two", SocketAddr::v4({10, 7, 0, 8}, 1), 10, false, 0},
      {"the contact a third time", std::nullopt, 11, true, 4},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    if (st.stranger) {
      stranger_bind(*st.stranger, name_of(st.name));
    } else {
      rn.bind(friend_, r, name_of(st.name));
      rn.net.run_for(kSec / 10);
    }
    EXPECT_EQ(rn.s(r).members(name_of(st.name)) != nullptr, st.admitted);
    if (st.stranger && st.admitted) EXPECT_TRUE(rn.s(r).verified(name_of(st.name)));
    if (st.displaced) EXPECT_EQ(rn.s(r).members(name_of(st.displaced)), nullptr);
    EXPECT_LE(rn.s(r).relay_sessions(rn.net.now()), 4u);
  }
}

TEST(Relay, NodeThatDoesNotHelpAnswersNoBinds) {
  RelayNet rn;
  NodeConfig off;  // help_others false
  const std::size_t r = rn.add(off), r2 = rn.add(relay_config()), a = rn.add();
  rn.bind(a, r, name_of(1));
  rn.net.node(r2).set_help_now(false);
  rn.s(a).relay_bind_also(rn.net.node(a), rn.net.now(), rn.net.addr(r2), name_of(1));
  rn.net.run_for(2 * kSec);
  EXPECT_EQ(rn.bound(a), 0u);
}

TEST(Relay, DayBudgetStopsForwarding) {
  NodeConfig c = relay_config();
  c.relay_day_bytes = 250;
  Triangle t(c);
  ASSERT_TRUE(t.run_bound());
  for (int i = 0; i < 4; ++i) {
    t.s(t.a).relay_signal(t.net.node(t.a), t.net.addr(t.r), t.n, Bytes(100, 1));
    t.net.run_for(100'000);
  }
  EXPECT_EQ(t.net.of<NodeEvent::RelaySignal>(t.b).size(), 3u);  // 300 bytes reach the cap
  EXPECT_EQ(t.s(t.r).counters().refused_budget, 1u);
  // A new name is refused too while the day's budget is spent.
  const std::size_t c2 = t.add();
  t.bind(c2, t.r, name_of(44));
  t.net.run_for(kSec);
  EXPECT_EQ(t.bound(c2), 0u);
  // The next day starts afresh.
  const std::uint64_t next_day = (t.net.now() / relay::kDay + 1) * relay::kDay;
  t.net.run_for(next_day - t.net.now() + kSec);
  EXPECT_EQ(t.s(t.r).counters().refused_budget, 0u);
  t.s(t.a).relay_signal(t.net.node(t.a), t.net.addr(t.r), t.n, Bytes(100, 1));
  t.net.run_for(100'000);
  EXPECT_EQ(t.net.of<NodeEvent::RelaySignal>(t.b).size(), 4u);
}

TEST(RelayBudgetTest, RateBucketAndActiveTime) {
  RelayService s;
  NodeConfig c;
  c.relay_rate = 1000;
  const std::uint64_t t0 = kEpoch;
  EXPECT_TRUE(s.relay_charge(c, t0, 1500));  // idle since the epoch: a full 2,000-byte bucket
  EXPECT_FALSE(s.relay_charge(c, t0, 1500));
  EXPECT_EQ(s.counters().refused_budget, 1u);
  EXPECT_TRUE(s.relay_charge(c, t0 + 1'000'000, 1500));  // 500 + 1,000
  EXPECT_EQ(s.budget().active, 1'000'000u);

  NodeConfig free;
  RelayService g;
  ASSERT_TRUE(g.relay_charge(free, t0, 10));
  ASSERT_TRUE(g.relay_charge(free, t0 + 4 * kSec, 10));
  EXPECT_EQ(g.budget().active, 4 * kSec);
  ASSERT_TRUE(g.relay_charge(free, t0 + 10 * kSec, 10));
  EXPECT_EQ(g.budget().active, 4 * kSec);
  EXPECT_EQ(g.budget().bytes, 30u);
  // A huge rate must not overflow the bucket arithmetic.
  NodeConfig huge;
  huge.relay_rate = ~0ULL;
  RelayService h;
  EXPECT_TRUE(h.relay_charge(huge, ~0ULL - 1, 1'000'000));
}

TEST(RelayBudgetTest, ActiveTimeEdges) {
  struct Case {
    const char* name;
    std::uint64_t second;  // time of the second relayed datagram, after one at kEpoch
    std::uint64_t active;
  };
  const Case cases[] = {
      {"4,999,999 us apart counts", kEpoch + 4'999'999, 4'999'999},
      {"5,000,000 us apart does not", kEpoch + 5'000'000, 0},
      {"the same instant adds nothing", kEpoch, 0},
      {"the clock went back", kEpoch - 1'000'000, 0},
  };
  for (const Case& c : cases) {
    RelayService s;
    NodeConfig free;
    ASSERT_TRUE(s.relay_charge(free, kEpoch, 10)) << c.name;
    ASSERT_TRUE(s.relay_charge(free, c.second, 10)) << c.name;
    EXPECT_EQ(s.budget().active, c.active) << c.name;
  }
  // After the clock went back, the next gap is measured from the earlier time.
  RelayService s;
  NodeConfig free;
  ASSERT_TRUE(s.relay_charge(free, kEpoch, 10));
  ASSERT_TRUE(s.relay_charge(free, kEpoch - kSec, 10));
  ASSERT_TRUE(s.relay_charge(free, kEpoch, 10));
  EXPECT_EQ(s.budget().active, kSec);

  // A rate bucket whose last fill lies in the future earns nothing until it passes.
  NodeConfig rated;
  rated.relay_rate = 1000;
  RelayService b;
  ASSERT_TRUE(b.relay_charge(rated, kEpoch, 2000));       // bucket emptied
  EXPECT_FALSE(b.relay_charge(rated, kEpoch - kSec, 1));  // clock back: no refill
  EXPECT_TRUE(b.relay_charge(rated, kEpoch - kSec + 1'000, 1));
}

TEST(RelayBudgetTest, EncodesTwentyFourBytesAndRoundTrips) {
  const RelayBudget b{20'000, 1'000, 5'000'000};
  EXPECT_EQ(hex_lower(b.encode()), "0000000000004e2000000000000003e800000000004c4b40");
  EXPECT_EQ(RelayBudget::decode(b.encode()), b);
  EXPECT_FALSE(RelayBudget::decode(Bytes(16, 0)));
  EXPECT_FALSE(RelayBudget::decode(Bytes(32, 0)));
}

}  // namespace
}  // namespace wxr
