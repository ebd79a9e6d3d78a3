// Handshakes between real nodes over a simulated link: connection, PSK rules,
// cookies, refusals, retransmission and the datagram kind table.
#include "overlay/node.h"

#include <gtest/gtest.h>

#include <map>

#include "base/wire.h"
#include "overlay/node_wire.h"
#include "overlay/tests/node_net.h"

namespace wxr {
namespace {

using testing::kEpoch;
using testing::NodeNet;
using testing::test_psk;
using testing::test_psk_id;

using testing::is_kind;
using testing::kSec;

// A (0) dials B (1) with a contact PSK that B has installed.
struct Pair {
  NodeNet net;
  std::size_t a, b;
  explicit Pair(NodeConfig ca = {}, NodeConfig cb = {}, std::uint8_t psk_kind = PskKind::Contact)
      : a(net.add(std::move(ca))), b(net.add(std::move(cb))) {
    net.node(b).install_psk(test_psk_id(7), test_psk(7),
                            PskKind{.kind = psk_kind, .stamp = kEpoch / kSec});
  }
  std::uint64_t dial(std::optional<ByteArray<32>> expected = {}) {
    return net.node(a).connect(net.now(), net.path_to(b), test_psk_id(7), test_psk(7), expected);
  }
  bool connected(std::size_t side, std::size_t n = 1) {
    return net.of<NodeEvent::Connected>(side).size() >= n;
  }
  bool run_connected(std::size_t n = 1) {
    return net.run_until([&] { return connected(a, n) && connected(b, n); }, net.now() + 5 * kSec);
  }
};

TEST(NodeHandshake, ConnectsAndCarriesStreamDataBothWays) {
  Pair p;
  const std::uint64_t id = p.dial();
  EXPECT_TRUE(p.net.node(p.a).dialing(p.net.path_to(p.b), test_psk_id(7)));
  ASSERT_TRUE(p.run_connected());
  EXPECT_FALSE(p.net.node(p.a).dialing(p.net.path_to(p.b), test_psk_id(7)));

  std::uint64_t a_id = 0, b_id = 0;
  {
    // Events live in a vector that grows as the run goes on: check them now.
    const auto& ca = *p.net.of<NodeEvent::Connected>(p.a)[0];
    const auto& cb = *p.net.of<NodeEvent::Connected>(p.b)[0];
    a_id = ca.id;
    b_id = cb.id;
    EXPECT_EQ(ca.id, id);  // the initiator keys its connection by its handshake id
    EXPECT_NE(cb.id, id);
    EXPECT_TRUE(ca.initiator);
    EXPECT_FALSE(cb.initiator);
    EXPECT_EQ(ca.peer, p.net.node(p.b).identity().public_key());
    EXPECT_EQ(cb.peer, p.net.node(p.a).identity().public_key());
    EXPECT_EQ(ca.handshake_hash, cb.handshake_hash);
    EXPECT_EQ(ca.exporter.array(), cb.exporter.array());
    EXPECT_EQ(ca.psk_id, test_psk_id(7));
    EXPECT_EQ(cb.psk_id, test_psk_id(7));
    EXPECT_EQ(ca.path, p.net.path_to(p.b));
    EXPECT_EQ(cb.path, p.net.path_to(p.a));
  }

  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  p.net.node(p.a).conn_ref(a_id)->conn.stream_send(0, hello);
  const auto readable = [&](std::size_t side, std::uint64_t cid, std::uint64_t stream) {
    for (const auto* e : p.net.of<NodeEvent::Conn>(side)) {
      const auto* r = std::get_if<ConnEvent::StreamReadable>(&e->event.v);
      if (e->id == cid && r && r->id == stream) return true;
    }
    return false;
  };
  ASSERT_TRUE(p.net.run_until([&] { return readable(p.b, b_id, 0); }, p.net.now() + 5 * kSec));
  EXPECT_EQ(p.net.node(p.b).conn_ref(b_id)->conn.stream_read(0), hello);

  const Bytes big(100'000, 0x5a);
  p.net.node(p.b).conn_ref(b_id)->conn.stream_send(4, big);
  Bytes got;
  ASSERT_TRUE(p.net.run_until(
      [&] {
        Bytes part = p.net.node(p.a).conn_ref(a_id)->conn.stream_read(4);
        got.insert(got.end(), part.begin(), part.end());
        return got.size() >= big.size();
      },
      p.net.now() + 20 * kSec));
  EXPECT_EQ(got, big);
  // The responder's confirmation of message 3 never reaches the owner.
  for (const auto* e : p.net.of<NodeEvent::Conn>(p.a)) {
    const auto* d = std::get_if<ConnEvent::Datagram>(&e->event.v);
    EXPECT_FALSE(d && d->label == 0 && d->data.empty());
  }
  EXPECT_FALSE(p.net.node(p.a).conn_ref(a_id)->pending_msg3.has_value());
  EXPECT_EQ(p.net.node(p.a).conn_path(a_id), p.net.path_to(p.b));
}

TEST(NodeHandshake, UnknownPskIsRefusedLocallyWithoutAnswer) {
  Pair p;
  p.net.node(p.a).connect(p.net.now(), p.net.path_to(p.b), test_psk_id(9), test_psk(9));
  p.net.run_for(kSec);
  const auto refused = p.net.of<NodeEvent::Refused>(p.b);
  ASSERT_GE(refused.size(), 1u);
  EXPECT_EQ(refused[0]->word, "unknown");
  EXPECT_EQ(refused[0]->psk_id, node::PskId{});
  EXPECT_EQ(p.net.sent_kind(p.b, 0x02) + p.net.sent_kind(p.b, 0x06), 0u);
  EXPECT_EQ(p.net.node(p.b).resp_hs_count(), 0u);
}

// What finding the PSK of a message 1 costs the responder, counted in tag
// computations: one for a known contact (its id names the PSK for the hour, an
// hour of clock difference either way included), the open invites for a tag
// nobody installed once the few full scans of the second are spent, and a full
// scan still finds a contact whose initiator put no hint in its id.
TEST(NodeHandshake, Message1CostsOneTagForAContactAndTheOpenInvitesForAStranger) {
  constexpr std::size_t kContacts = 200, kInvites = 3;
  NodeConfig responder;
  responder.psk_full_scans = 1;
  Pair p({}, responder);
  Node& b = p.net.node(p.b);
  for (std::size_t i = 0; i < kContacts; ++i) {
    node::PskId id{};
    id[0] = 0xc0;
    id[1] = static_cast<std::uint8_t>(i);
    ByteArray<32> k{};
    k[0] = 0xc0;
    k[1] = static_cast<std::uint8_t>(i);
    b.install_psk(id, Secret<32>(k), PskKind{.kind = PskKind::Contact});
  }
  const std::uint64_t stamp = kEpoch / kSec;
  b.install_psk(test_psk_id(21), test_psk(21), PskKind{.kind = PskKind::OneTime, .stamp = stamp});
  b.install_psk(test_psk_id(22), test_psk(22), PskKind{.kind = PskKind::OneTime, .stamp = stamp});
  b.install_psk(test_psk_id(23), test_psk(23), PskKind{.kind = PskKind::MultiUse, .stamp = stamp});
  b.install_psk(test_psk_id(24), test_psk(24),
                PskKind{.kind = PskKind::OneTime, .used = true, .stamp = stamp});
  const auto tags = [&] { return b.counters().psk_tags; };

  struct Case {
    const char* name;
    std::int64_t clock_offset;  // the initiator's clock against the responder's
  } contacts[] = {{"same clock", 0},
                  {"an hour ahead", 3600 * std::int64_t{kSec}},
                  {"an hour behind", -3600 * std::int64_t{kSec}}};
  for (const Case& c : contacts) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = tags();
    const std::size_t done = p.net.of<NodeEvent::Connected>(p.b).size();
    p.net.node(p.a).connect(p.net.now() + c.clock_offset, p.net.path_to(p.b), test_psk_id(7),
                            test_psk(7));
    ASSERT_TRUE(p.net.run_until([&] { return p.net.of<NodeEvent::Connected>(p.b).size() > done; },
                                p.net.now() + 5 * kSec));
    EXPECT_EQ(tags() - before, 1u);
  }

  // A tag nobody installed, with a random id.
  const SocketAddr stranger = SocketAddr::v4({10, 0, 0, 99}, 99);
  const auto garbage = [&](std::uint64_t id) {
    wire::Writer w = wire::prefix(node::kind::kMsg1);
    w.put_u64(id).put(ByteArray<32>{}).put(Bytes(64, 1));
    const std::uint64_t before = tags();
    p.net.inject(p.b, stranger, w.bytes());
    return tags() - before;
  };
  p.net.run_for(kSec);  // a new second: one full scan to spend
  EXPECT_EQ(garbage(0x1234'5678'0000'0001), kContacts + 1 + kInvites + 1);
  for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ(garbage(0x1234'5678'0000'0002 + i), kInvites);

  // A genuine message 1 whose id carries no hint: found by the next full scan.
  p.net.run_for(kSec);
  const std::size_t answers = p.net.sent_kind(p.b, node::kind::kMsg2);
  p.net.node(p.a).connect(p.net.now(), p.net.path_to(p.b), test_psk_id(7), test_psk(7));
  std::optional<std::pair<SocketAddr, Bytes>> msg1 = p.net.node(p.a).poll_transmit(p.net.now());
  ASSERT_TRUE(msg1);
  ASSERT_EQ(msg1->second[1], node::kind::kMsg1);
  msg1->second[2] ^= 0x5a;  // the tag does not cover the id
  const std::uint64_t before = tags();
  p.net.inject(p.b, p.net.addr(p.a), msg1->second);
  EXPECT_GT(tags() - before, kInvites);
  EXPECT_EQ(p.net.sent_kind(p.b, node::kind::kMsg2), answers + 1);
}

TEST(NodeHandshake, ExpectedIdentityIsChecked) {
  {
    Pair p;
    const std::uint64_t id = p.dial(p.net.node(p.b).identity().public_key());
    EXPECT_TRUE(p.run_connected());
    EXPECT_EQ(p.net.of<NodeEvent::Connected>(p.a)[0]->id, id);
  }
  {
    Pair p;
    const std::uint64_t id = p.dial(testing::test_identity(99).public_key());
    p.net.run_for(2 * kSec);
    const auto failed = p.net.of<NodeEvent::HandshakeFailed>(p.a);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]->id, id);
    EXPECT_EQ(p.net.sent_kind(p.a, 0x03), 0u);  // no message 3
    EXPECT_EQ(p.net.node(p.a).conn_count(), 0u);
    EXPECT_TRUE(p.net.of<NodeEvent::Connected>(p.b).empty());
  }
}

TEST(NodeHandshake, RepeatedMessage1GetsTheSameMessage2) {
  Pair p;
  p.net.link().set_drop_filter([](const testing::Delivery& d) { return is_kind(d, 0x02); });
  p.dial();
  p.net.run_for(100'000);
  ASSERT_EQ(p.net.node(p.b).resp_hs_count(), 1u);
  Bytes msg1;
  for (const auto& d : p.net.sent()) {
    if (is_kind(d, 0x01)) msg1 = d.data;
  }
  p.net.inject(p.b, p.net.addr(p.a), msg1);
  std::vector<Bytes> replies;
  for (const auto& d : p.net.sent()) {
    if (is_kind(d, 0x02)) replies.push_back(d.data);
  }
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], replies[1]);
  EXPECT_EQ(p.net.node(p.b).resp_hs_count(), 1u);
}

// Values computed outside this code base, by a separate HKDF-SHA256 written from
// RFC 5869 (salt "wxr/v2/psk-tag", key the PSK, info the nonce, 16 bytes), so that
// a wrong label or argument order here cannot hide behind a matching peer.
TEST(NodeHandshake, PskTagAndPrologueMatchIndependentlyComputedValues) {
  ByteArray<32> psk_bytes;
  for (std::size_t i = 0; i < psk_bytes.size(); ++i) psk_bytes[i] = static_cast<std::uint8_t>(i);
  ByteArray<16> nonce;
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xa0 + i);
  EXPECT_EQ(hex_lower(node::psk_tag(Secret<32>(psk_bytes), nonce)),
            "aa3e5ff2156b9605c3589d62508829b0");
  node::PskId id;
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0x10 + i);
  EXPECT_EQ(hex_lower(node::handshake_prologue(id)),
            "7778722f76312f70726f6c6f677565"  // "wxr/v1/prologue"
            "101112131415161718191a1b1c1d1e1f");
}

TEST(NodeHandshake, SimultaneousDialsGiveTwoIndependentConnections) {
  Pair p;
  p.net.node(p.a).install_psk(test_psk_id(8), test_psk(8),
                              PskKind{.kind = PskKind::Contact, .stamp = kEpoch / kSec});
  p.dial();
  p.net.node(p.b).connect(p.net.now(), p.net.path_to(p.a), test_psk_id(8), test_psk(8));
  ASSERT_TRUE(p.run_connected(2));
  EXPECT_EQ(p.net.node(p.a).conn_count(), 2u);
  EXPECT_EQ(p.net.node(p.b).conn_count(), 2u);
  // Each side holds one connection it started and one it answered; the two ends
  // of each share a handshake hash and nothing else.
  std::map<Bytes, std::pair<std::uint64_t, std::uint64_t>> ends;  // hash -> (a id, b id)
  for (std::size_t side : {p.a, p.b}) {
    std::size_t started = 0;
    for (const auto* c : p.net.of<NodeEvent::Connected>(side)) {
      started += c->initiator;
      const Bytes h(c->handshake_hash.begin(), c->handshake_hash.end());
      (side == p.a ? ends[h].first : ends[h].second) = c->id;
    }
    EXPECT_EQ(started, 1u);
  }
  ASSERT_EQ(ends.size(), 2u);
  // Data on one connection arrives on its other end only.
  std::uint8_t tag = 1;
  for (const auto& [hash, ids] : ends) {
    const auto [a_id, b_id] = ids;
    const Bytes data(100, tag++);
    p.net.node(p.a).conn_ref(a_id)->conn.stream_send(0, data);
    Bytes got;
    ASSERT_TRUE(p.net.run_until(
        [&] {
          Bytes part = p.net.node(p.b).conn_ref(b_id)->conn.stream_read(0);
          got.insert(got.end(), part.begin(), part.end());
          return got.size() >= data.size();
        },
        p.net.now() + 5 * kSec));
    EXPECT_EQ(got, data);
  }
}

TEST(NodeHandshake, BrokenMessage2LeavesTheHandshakeInFlight) {
  Pair p;
  p.net.link().set_drop_filter([](const testing::Delivery& d) { return is_kind(d, 0x02); });
  p.dial();
  p.net.run_for(100'000);
  Bytes msg2;
  for (const auto& d : p.net.sent()) {
    if (is_kind(d, 0x02)) msg2 = d.data;
  }
  ASSERT_FALSE(msg2.empty());
  Bytes bad = msg2;
  bad.back() ^= 1;
  p.net.inject(p.a, p.net.addr(p.b), bad);
  EXPECT_EQ(p.net.node(p.a).init_hs_count(), 1u);
  EXPECT_TRUE(p.net.of<NodeEvent::Connected>(p.a).empty());
  p.net.link().set_drop_filter({});
  p.net.inject(p.a, p.net.addr(p.b), msg2);
  EXPECT_TRUE(p.run_connected());
}

TEST(NodeHandshake, CookieChallengeUnderLoad) {
  // Message 3 never arrives, so every handshake stays in flight at the responder.
  Pair p;
  p.net.link().set_drop_filter([](const testing::Delivery& d) { return is_kind(d, 0x03); });
  for (int i = 0; i < 64; ++i) p.dial();
  p.net.run_for(100'000);
  ASSERT_EQ(p.net.node(p.b).resp_hs_count(), 64u);
  EXPECT_EQ(p.net.node(p.b).counters().cookie_challenges, 0u);

  p.dial();
  p.net.run_for(100'000);
  EXPECT_EQ(p.net.node(p.b).counters().cookie_challenges, 1u);
  EXPECT_EQ(p.net.node(p.b).counters().cookie_admitted, 1u);
  EXPECT_EQ(p.net.node(p.b).resp_hs_count(), 65u);
  EXPECT_EQ(p.net.sent_kind(p.a, 0x05), 1u);

  // The same cookie from another address proves nothing: a new challenge.
  Bytes retry;
  for (const auto& d : p.net.sent()) {
    if (is_kind(d, 0x05)) retry = d.data;
  }
  const SocketAddr other = SocketAddr::v4({10, 9, 9, 9}, 999);
  p.net.inject(p.b, other, retry);
  EXPECT_EQ(p.net.node(p.b).counters().cookie_challenges, 2u);
  ASSERT_TRUE(is_kind(p.net.sent().back(), 0x04));
  EXPECT_EQ(p.net.sent().back().to, other);
  EXPECT_EQ(p.net.node(p.b).resp_hs_count(), 65u);
}

TEST(NodeHandshake, FloodOfUnknownTagsArmsTheCookie) {
  // Each of these costs the responder one HKDF per installed PSK.
  Node n(NodeConfig{}, testing::test_identity(1), testing::seeded_random(1));
  n.install_psk(test_psk_id(1), test_psk(1), PskKind{});
  const SocketAddr from = SocketAddr::v4({10, 0, 0, 9}, 9);
  const std::uint64_t t0 = kEpoch + 5 * kSec;
  const auto flood = [&](std::uint64_t now, int count) {
    for (int i = 0; i < count; ++i) {
      wire::Writer w = wire::prefix(0x01);
      w.put_u64(static_cast<std::uint64_t>(i)).put(ByteArray<32>{}).put(Bytes(64, 1));
      n.handle(now, from, w.bytes());
    }
  };
  flood(t0, 64);
  EXPECT_EQ(n.counters().cookie_challenges, 0u);
  flood(t0 + 999'999, 1);
  EXPECT_EQ(n.counters().cookie_challenges, 1u);
  auto out = n.poll_transmit(t0);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->second[1], 0x04);
  flood(t0 + kSec, 1);  // a new second: disarmed again
  EXPECT_EQ(n.counters().cookie_challenges, 1u);
}

TEST(NodeHandshake, CookieChallengeFromAnotherPathIsIgnored) {
  Pair p;
  const std::uint64_t id =
      p.net.node(p.a).connect(p.net.now(), p.net.path_to(p.b), test_psk_id(7), test_psk(7));
  (void)p.net.node(p.a).poll_transmit(p.net.now());
  wire::Writer w = wire::prefix(0x04);
  w.put_u64(id).put(ByteArray<16>{});
  p.net.node(p.a).handle(p.net.now(), SocketAddr::v4({10, 9, 9, 9}, 1), w.bytes());
  EXPECT_FALSE(p.net.node(p.a).poll_transmit(p.net.now()));
}

struct RefusalRun {
  Pair p;
  explicit RefusalRun(std::uint8_t kind, std::uint64_t stamp_age = 0) : p({}, {}, kind) {
    PskKind k = *p.net.node(p.b).psk_kind(test_psk_id(7));
    k.stamp = p.net.now() / kSec - stamp_age;
    p.net.node(p.b).install_psk(test_psk_id(7), test_psk(7), k);
  }
};

TEST(NodeHandshake, OneTimePskWorksOnceThenRefusesWithReason1) {
  RefusalRun r(PskKind::OneTime);
  Pair& p = r.p;
  p.dial();
  ASSERT_TRUE(p.run_connected());
  EXPECT_TRUE(p.net.node(p.b).psk_kind(test_psk_id(7))->used);

  const std::uint64_t second = p.dial();
  p.net.run_for(200'000);  // before message 1 is sent again
  const auto refused = p.net.of<NodeEvent::Refused>(p.b);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]->word, "used");
  const auto peer = p.net.of<NodeEvent::PeerRefused>(p.a);
  ASSERT_GE(peer.size(), 1u);
  EXPECT_EQ(peer[0]->id, second);
  EXPECT_EQ(peer[0]->word, "used_up");
  EXPECT_EQ(peer[0]->psk_id, test_psk_id(7));
  // A refusal does not end the handshake; it runs out on its timer.
  EXPECT_EQ(p.net.node(p.a).init_hs_count(), 1u);
}

TEST(NodeHandshake, OneTimePskRaceGivesOneConnectionAndOneRefusal) {
  RefusalRun r(PskKind::OneTime);
  Pair& p = r.p;
  p.dial();
  p.dial();
  p.net.run_for(3 * kSec);
  EXPECT_EQ(p.net.of<NodeEvent::Connected>(p.b).size(), 1u);
  EXPECT_EQ(p.net.node(p.b).conn_count(), 1u);
  const auto refused = p.net.of<NodeEvent::Refused>(p.b);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]->word, "used");
  // The loser had made its connection at message 2; the refusal takes it away, so
  // it does not go on sending message 3 to a responder that has no handshake.
  const auto lost = p.net.of<NodeEvent::PeerRefused>(p.a);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0]->word, "used_up");
  EXPECT_EQ(p.net.node(p.a).conn_count(), 1u);
  ASSERT_EQ(p.net.node(p.a).conn_ids().size(), 1u);
  EXPECT_NE(p.net.node(p.a).conn_ids()[0], lost[0]->id);
  // It had been announced with Connected, so its end is announced too.
  const auto connected = p.net.of<NodeEvent::Connected>(p.a);
  EXPECT_EQ(connected.size(), 2u);
  bool closed = false;
  for (const auto* c : p.net.of<NodeEvent::Conn>(p.a)) {
    closed =
        closed || (c->id == lost[0]->id && std::holds_alternative<ConnEvent::Closed>(c->event.v));
  }
  EXPECT_TRUE(closed);
}

TEST(NodeHandshake, PskLifetimes) {
  struct Case {
    const char* name;
    std::uint8_t kind;
    std::uint64_t age;
    bool accepted;
  };
  const Case cases[] = {
      {"one-time at 299 s", PskKind::OneTime, 299, true},
      {"one-time at 300 s", PskKind::OneTime, 300, false},
      {"multi-use at 86,399 s", PskKind::MultiUse, 86'399, true},
      {"multi-use at 86,400 s", PskKind::MultiUse, 86'400, false},
      {"contact, a year old", PskKind::Contact, 365 * 86'400, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefusalRun r(c.kind, c.age);
    r.p.dial();
    r.p.net.run_for(200'000);
    EXPECT_EQ(r.p.connected(r.p.b), c.accepted);
    if (!c.accepted) {
      ASSERT_EQ(r.p.net.of<NodeEvent::Refused>(r.p.b).size(), 1u);
      EXPECT_EQ(r.p.net.of<NodeEvent::Refused>(r.p.b)[0]->word, "expired");
      ASSERT_GE(r.p.net.of<NodeEvent::PeerRefused>(r.p.a).size(), 1u);
      EXPECT_EQ(r.p.net.of<NodeEvent::PeerRefused>(r.p.a)[0]->word, "expired");
    }
  }
}

TEST(NodeHandshake, MultiUsePskRateLimitPerMinute) {
  RefusalRun r(PskKind::MultiUse);
  Pair& p = r.p;
  // Start at the top of a minute so that all 61 attempts fall into it.
  p.net.run_for(60 * kSec - p.net.now() % (60 * kSec));
  for (int i = 0; i < 61; ++i) p.dial();
  p.net.run_for(200'000);
  EXPECT_EQ(p.net.of<NodeEvent::Connected>(p.b).size(), 60u);
  const auto refused = p.net.of<NodeEvent::Refused>(p.b);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]->word, "rate");
  ASSERT_EQ(p.net.of<NodeEvent::PeerRefused>(p.a).size(), 1u);
  EXPECT_EQ(p.net.of<NodeEvent::PeerRefused>(p.a)[0]->word, "busy");

  p.net.run_for(60 * kSec);
  p.dial();
  p.net.run_for(kSec);
  EXPECT_EQ(p.net.of<NodeEvent::Connected>(p.b).size(), 61u);
  EXPECT_EQ(p.net.node(p.b).psk_kind(test_psk_id(7))->count, 1u);
}

TEST(NodeHandshake, RefusalFromAnotherPathOrWithUnknownReasonIsIgnored) {
  Pair p;
  const std::uint64_t id =
      p.net.node(p.a).connect(p.net.now(), p.net.path_to(p.b), test_psk_id(7), test_psk(7));
  const auto refusal = [&](std::uint8_t reason) {
    wire::Writer w = wire::prefix(0x06);
    w.put_u64(id).put_u8(reason);
    return std::move(w).finish();
  };
  p.net.node(p.a).handle(p.net.now(), SocketAddr::v4({10, 9, 9, 9}, 1), refusal(1));
  p.net.node(p.a).handle(p.net.now(), p.net.addr(p.b), refusal(4));
  p.net.node(p.a).handle(p.net.now(), p.net.addr(p.b), refusal(0));
  EXPECT_FALSE(p.net.node(p.a).poll_event());
  p.net.node(p.a).handle(p.net.now(), p.net.addr(p.b), refusal(3));
  auto e = p.net.node(p.a).poll_event();
  ASSERT_TRUE(e);
  ASSERT_TRUE(std::holds_alternative<NodeEvent::PeerRefused>(e->v));
  EXPECT_EQ(std::get<NodeEvent::PeerRefused>(e->v).word, "busy");
}

TEST(NodeHandshake, SilentPeerGetsEightMessage1sThenFailure) {
  NodeNet net;
  const std::size_t a = net.add();
  const SocketAddr silent = SocketAddr::v4({10, 0, 0, 200}, 1);
  const std::uint64_t start = net.now();
  const std::uint64_t id =
      net.node(a).connect(start, Path::direct(silent), test_psk_id(1), test_psk(1));
  net.run_for(60 * kSec);
  std::vector<std::uint64_t> at;
  for (const auto& d : net.sent()) {
    if (is_kind(d, 0x01)) at.push_back(d.at - start);
  }
  const std::vector<std::uint64_t> want = {0,         300'000,    1'500'000,  3'900'000,
                                           8'700'000, 18'300'000, 27'900'000, 37'500'000};
  EXPECT_EQ(at, want);
  const auto failed = net.of<NodeEvent::HandshakeFailed>(a);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]->id, id);
  EXPECT_EQ(net.node(a).init_hs_count(), 0u);
  EXPECT_FALSE(net.node(a).next_timeout());
}

// The owner ends the handshakes of one PSK while a message 1 of it is on the way to
// a peer that answers, and another goes unanswered; a third PSK's dial runs on.
TEST(NodeHandshake, StoppedDialsSendNothingMoreAndIgnoreTheirAnswers) {
  Pair p;
  Node& a = p.net.node(p.a);
  const Path silent = Path::direct(SocketAddr::v4({10, 0, 0, 200}, 1));
  p.dial();
  a.connect(p.net.now(), silent, test_psk_id(7), test_psk(7));
  const std::uint64_t other = a.connect(p.net.now(), silent, test_psk_id(8), test_psk(8));
  a.stop_dialing(test_psk_id(7));
  EXPECT_FALSE(a.dialing(p.net.path_to(p.b), test_psk_id(7)));
  EXPECT_FALSE(a.dialing(silent, test_psk_id(7)));
  EXPECT_TRUE(a.dialing(silent, test_psk_id(8)));
  p.net.run_for(60 * kSec);
  // B answered the message 1 already sent; A makes no connection of it.
  EXPECT_EQ(p.net.sent_kind(p.b, 0x02), 1u);
  EXPECT_EQ(p.net.sent_kind(p.a, 0x03), 0u);
  EXPECT_TRUE(p.net.of<NodeEvent::Connected>(p.a).empty());
  // The two first sends of PSK 7, then only PSK 8's eight; only it is given up.
  EXPECT_EQ(p.net.sent_kind(p.a, 0x01), 2u + node::kMaxSends);
  const auto failed = p.net.of<NodeEvent::HandshakeFailed>(p.a);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]->id, other);
  EXPECT_EQ(a.init_hs_count(), 0u);
}

TEST(NodeHandshake, CookieChallengeKeepsTheSendCount) {
  NodeNet net;
  const std::size_t a = net.add();
  const SocketAddr silent = SocketAddr::v4({10, 0, 0, 200}, 1);
  const std::uint64_t start = net.now();
  const std::uint64_t id =
      net.node(a).connect(start, Path::direct(silent), test_psk_id(1), test_psk(1));
  net.run_for(kSec);  // sends at 0 and 0.3 s
  wire::Writer w = wire::prefix(0x04);
  w.put_u64(id).put(ByteArray<16>{0xc0, 0x0c});
  net.inject(a, silent, w.bytes());
  ASSERT_TRUE(is_kind(net.sent().back(), 0x05));
  net.run_for(60 * kSec);
  std::vector<std::uint64_t> at;
  std::size_t with_cookie = 0;
  for (const auto& d : net.sent()) {
    if (is_kind(d, 0x01) || is_kind(d, 0x05)) at.push_back(d.at - start);
    with_cookie += is_kind(d, 0x05);
  }
  ASSERT_EQ(at.size(), 9u);  // eight counted sends and the uncounted answer
  EXPECT_EQ(at[2], kSec);
  EXPECT_EQ(at[3], kSec + 300'000);
  EXPECT_EQ(with_cookie, 7u);  // every send after the challenge carries the cookie
  EXPECT_EQ(net.of<NodeEvent::HandshakeFailed>(a).size(), 1u);
}

// A stand-in for the services built on the node: records what reaches it.
struct RecordingService : NodeService {
  std::vector<Bytes>* seen;
  explicit RecordingService(std::vector<Bytes>* s) : seen(s) {}
  void handle(Node&, std::uint64_t, const SocketAddr&, ByteView d) override {
    seen->emplace_back(d.begin(), d.end());
  }
};

Bytes dgram(std::initializer_list<std::uint8_t> head, std::size_t body_len) {
  Bytes d(head);
  d.resize(d.size() + body_len, 0);
  return d;
}

TEST(NodeDatagrams, KindTableDropsGarbageSilently) {
  struct Case {
    const char* name;
    Bytes datagram;
  };
  const Case cases[] = {
      {"empty", {}},
      {"one byte", {0x01}},
      {"version 2", dgram({0x02, 0x01}, 200)},
      {"kind 0x07", dgram({0x01, 0x07}, 200)},
      {"kind 0x11", dgram({0x01, 0x11}, 200)},
      {"kind 0x41", dgram({0x01, 0x41}, 200)},
      {"kind 0x00", dgram({0x01, 0x00}, 200)},
      {"message 1, 39 bytes", dgram({0x01, 0x01}, 39)},
      {"message 1 with cookie, 55 bytes", dgram({0x01, 0x05}, 55)},
      {"message 2, 15 bytes", dgram({0x01, 0x02}, 15)},
      {"message 3, 7 bytes", dgram({0x01, 0x03}, 7)},
      {"cookie challenge, 23 bytes", dgram({0x01, 0x04}, 23)},
      {"refusal, 8 bytes", dgram({0x01, 0x06}, 8)},
      {"session, 16 bytes", dgram({0x01, 0x10}, 16)},
      {"session, key phase 2", dgram({0x01, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 40)},
      {"relay, 32 bytes", dgram({0x01, 0x30}, 32)},
      {"punch, 16 bytes", dgram({0x01, 0x40}, 16)},
      // Well formed, but nothing in flight or no service to take them.
      {"message 2 for no handshake", dgram({0x01, 0x02}, 300)},
      {"message 3 for no handshake", dgram({0x01, 0x03}, 300)},
      {"session for no connection", dgram({0x01, 0x10}, 60)},
      {"refusal for no handshake", dgram({0x01, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0)},
      {"cookie for no handshake", dgram({0x01, 0x04}, 24)},
      {"message 1 with garbage handshake", dgram({0x01, 0x01}, 300)},
      {"own DHT, no service", dgram({0x01, 0x20}, 10)},
      {"relay, no service", dgram({0x01, 0x30}, 33)},
      {"punch, no service", dgram({0x01, 0x40}, 17)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node n(NodeConfig{}, testing::test_identity(1), testing::seeded_random(1));
    n.install_psk(test_psk_id(1), test_psk(1), PskKind{});
    n.handle(kEpoch, SocketAddr::v4({10, 0, 0, 9}, 9), c.datagram);
    EXPECT_FALSE(n.poll_transmit(kEpoch));
    // A message 1 whose tag matches nothing reports "unknown"; nothing else reports.
    if (auto e = n.poll_event()) {
      ASSERT_TRUE(std::holds_alternative<NodeEvent::Refused>(e->v));
      EXPECT_EQ(std::get<NodeEvent::Refused>(e->v).word, "unknown");
    }
    EXPECT_EQ(n.resp_hs_count(), 0u);
  }
}

TEST(NodeDatagrams, ServiceKindsReachTheirServiceFromTheMinimumLength) {
  Node n(NodeConfig{}, testing::test_identity(1), testing::seeded_random(1));
  std::vector<Bytes> dht, relay, punch;
  n.set_service(0x20, std::make_unique<RecordingService>(&dht));
  n.set_service(0x30, std::make_unique<RecordingService>(&relay));
  n.set_service(0x40, std::make_unique<RecordingService>(&punch));
  const SocketAddr from = SocketAddr::v4({10, 0, 0, 9}, 9);
  for (const Bytes& d : {dgram({0x01, 0x20}, 0), dgram({0x01, 0x30}, 32), dgram({0x01, 0x30}, 33),
                         dgram({0x01, 0x40}, 16), dgram({0x01, 0x40}, 17)}) {
    n.handle(kEpoch, from, d);
  }
  EXPECT_EQ(dht.size(), 1u);
  ASSERT_EQ(relay.size(), 1u);
  EXPECT_EQ(relay[0].size(), 35u);
  ASSERT_EQ(punch.size(), 1u);
  EXPECT_EQ(punch[0].size(), 19u);
  EXPECT_EQ(n.counters().dropped, 2u);
}

TEST(NodeDatagrams, RelayedPathWrapsAndUnwrapsHandshakes) {
  // A dials B through a relay R: A's datagrams leave wrapped for R; B, entered with
  // the relayed path, answers on it.
  Node a(NodeConfig{}, testing::test_identity(1), testing::seeded_random(1));
  Node b(NodeConfig{}, testing::test_identity(2), testing::seeded_random(2));
  b.install_psk(test_psk_id(7), test_psk(7), PskKind{});
  const SocketAddr relay = SocketAddr::v4({10, 0, 0, 50}, 50);
  ByteArray<32> name{};
  name.fill(0xab);
  const Path via = Path::relayed(relay, name);
  a.connect(kEpoch, via, test_psk_id(7), test_psk(7));
  auto out = a.poll_transmit(kEpoch);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->first, relay);
  ASSERT_GT(out->second.size(), 35u);
  EXPECT_EQ(out->second[1], 0x30);
  EXPECT_EQ(out->second[2], 0x03);
  EXPECT_TRUE(std::equal(name.begin(), name.end(), out->second.begin() + 3));
  const ByteView inner = ByteView(out->second).subspan(35);
  b.handle_handshake(kEpoch, via, inner[1], inner);
  auto reply = b.poll_transmit(kEpoch);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->first, relay);
  const ByteView msg2 = ByteView(reply->second).subspan(35);
  EXPECT_EQ(msg2[1], 0x02);
  a.handle_handshake(kEpoch, via, msg2[1], msg2);
  auto ev = a.poll_event();
  ASSERT_TRUE(ev);
  ASSERT_TRUE(std::holds_alternative<NodeEvent::Connected>(ev->v));
  EXPECT_EQ(std::get<NodeEvent::Connected>(ev->v).path, via);
  // handle_handshake checks the form again and the kind it is told.
  b.handle_handshake(kEpoch, via, 0x03, msg2);
  EXPECT_FALSE(b.poll_event());
}

}  // namespace
}  // namespace wxr
