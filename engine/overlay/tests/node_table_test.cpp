// The connection table and the node's timers between real nodes: message-3
// retransmission, expiry of handshakes in flight, idle removal, close, the table and
// queue caps, transmit order and the relay wrapping of DHT traffic.
#include <gtest/gtest.h>

#include "base/wire.h"
#include "overlay/node.h"
#include "overlay/tests/node_net.h"

namespace wxr {
namespace {

using testing::kEpoch;
using testing::NodeNet;
using testing::test_psk;
using testing::test_psk_id;

using testing::is_kind;
using testing::kSec;

// Two nodes on one simulated link. Node b installs PSK 7 and node a dials with it, so a test can
// dial repeatedly without further setup. Times are in microseconds.
struct Net {
  NodeNet net;
  // Declared after net because the constructor fills them from net.add, and members are
  // initialised in declaration order.
  std::size_t a, b;
  explicit Net(NodeConfig ca = {}, NodeConfig cb = {})
      : a(net.add(std::move(ca))), b(net.add(std::move(cb))) {
    net.node(b).install_psk(test_psk_id(7), test_psk(7), PskKind{});
  }
  std::uint64_t dial() {
    return net.node(a).connect(net.now(), net.path_to(b), test_psk_id(7), test_psk(7));
  }
  // Counts Connected events recorded so far, not live connections, so the number does not fall
  // when a connection closes; conn_count() on the node gives the live figure.
  std::size_t connected(std::size_t side) { return net.of<NodeEvent::Connected>(side).size(); }
  // Searches the recorded events of one side. Id, reason and code must all match, so with the
  // default argument a close that carries a nonzero code is not found.
  bool closed(std::size_t side, std::uint64_t id, CloseReason reason, std::uint64_t code = 0) {
    for (const auto* e : net.of<NodeEvent::Conn>(side)) {
      const auto* c = std::get_if<ConnEvent::Closed>(&e->event.v);
      if (e->id == id && c && c->reason == reason && c->code == code) return true;
    }
    return false;
  }
  // Takes the first connection of each side. The two ends use separate ids, and at(0) throws if a
  // side has no Connected event yet, so wait for both before calling.
  std::pair<std::uint64_t, std::uint64_t> ids() {
    return {net.of<NodeEvent::Connected>(a).at(0)->id, net.of<NodeEvent::Connected>(b).at(0)->id};
  }
};

TEST(NodeTable, EmptyNodeHasNoDeadline) {
  Node n(NodeConfig{}, testing::test_identity(1), testing::seeded_random(1));
  EXPECT_FALSE(n.next_timeout());
  n.on_timeout(kEpoch);
  EXPECT_FALSE(n.poll_transmit(kEpoch));
  EXPECT_EQ(n.aux_wanted(), 0);
}

TEST(NodeTable, LostMessage3IsResentUntilTheResponderAnswers) {
  Net t;
  int dropped = 0;
  // The && counts message 3 alone: dropped goes 0, 1, 2 for the lost ones, and the fourth sees 3
  // and passes.
  t.net.link().set_drop_filter(
      [&](const testing::Delivery& d) { return is_kind(d, 0x03) && dropped++ < 3; });
  t.dial();
  // Waiting on b is enough for both sides: the initiator has its connection once message 2
  // arrives, the responder not before message 3.
  ASSERT_TRUE(t.net.run_until([&] { return t.connected(t.b) == 1; }, t.net.now() + 5 * kSec));
  // Long enough for ten more resends at 300 ms, so the exact count below shows that the answer
  // stopped them.
  t.net.run_for(3 * kSec);
  EXPECT_EQ(t.net.sent_kind(t.a, 0x03), 4u);  // three lost, then one that arrived
  std::vector<std::uint64_t> at;
  for (const auto& d : t.net.sent()) {
    if (is_kind(d, 0x03)) at.push_back(d.at);
  }
  // The gap stays constant at 300 ms; message 3 does not back off.
  for (std::size_t i = 1; i < at.size(); ++i) EXPECT_EQ(at[i] - at[i - 1], 300'000u);
  auto [ia, ib] = t.ids();
  EXPECT_FALSE(t.net.node(t.a).conn_ref(ia)->pending_msg3);
}

TEST(NodeTable, ResponderHandshakeExpiresAfter30s) {
  Net t;
  t.net.link().set_drop_filter([](const testing::Delivery& d) { return is_kind(d, 0x03); });
  t.dial();
  t.net.run_for(100'000);
  ASSERT_EQ(t.net.node(t.b).resp_hs_count(), 1u);
  ASSERT_EQ(t.net.node(t.b).reply_cache_size(), 1u);
  Bytes msg3;
  for (const auto& d : t.net.sent()) {
    // sent() also lists datagrams the filter dropped, which is how a message 3 that never arrived
    // can be replayed later.
    if (is_kind(d, 0x03)) msg3 = d.data;
  }
  // Brackets the limit: 0.1 s + 29.8 s = 29.9 s and the handshake is still held, then 0.2 s more
  // makes 30.1 s and it is gone.
  t.net.run_for(29'800'000);
  EXPECT_EQ(t.net.node(t.b).resp_hs_count(), 1u);
  t.net.run_for(200'000);
  EXPECT_EQ(t.net.node(t.b).resp_hs_count(), 0u);
  EXPECT_EQ(t.net.node(t.b).reply_cache_size(), 0u);
  // The late message 3 is genuine and carries a's own address, but the state it would complete has
  // expired.
  t.net.inject(t.b, t.net.addr(t.a), msg3);
  EXPECT_EQ(t.connected(t.b), 0u);
}

TEST(NodeTable, UnconfirmedInitiatorConnectionIsGivenUp) {
  // Every message 3 is lost: the initiator must not resend it for ever.
  Net t;
  t.net.link().set_drop_filter([](const testing::Delivery& d) { return is_kind(d, 0x03); });
  // The id from connect() is also the id of the initiator's connection. ids() cannot be used here,
  // since b never connects.
  const std::uint64_t id = t.dial();
  t.net.run_for(31 * kSec);
  EXPECT_TRUE(t.closed(t.a, id, CloseReason::Idle));
  EXPECT_EQ(t.net.node(t.a).conn_count(), 0u);
  const std::size_t sends = t.net.sent_kind(t.a, 0x03);
  // 30 s at one resend per 300 ms is 100, plus the first send.
  EXPECT_LE(sends, 101u);
  t.net.run_for(10 * kSec);
  EXPECT_EQ(t.net.sent_kind(t.a, 0x03), sends);
}

TEST(NodeTable, IdleConnectionsCloseAndLeaveTheTable) {
  NodeConfig c;
  // Even at the longest interval of 8 s, two keep-alives fit into the 20 s idle timeout, so losing
  // one would not close the connection.
  c.conn.keepalive_min = 5 * kSec;
  c.conn.keepalive_max = 8 * kSec;
  c.conn.idle_timeout = 20 * kSec;
  Net t(c, c);
  t.dial();
  ASSERT_TRUE(t.net.run_until([&] { return t.connected(t.b) == 1; }, t.net.now() + 5 * kSec));
  t.net.run_for(kSec);
  auto [ia, ib] = t.ids();
  // Keep-alives keep a quiet but reachable connection open.
  t.net.run_for(60 * kSec);
  EXPECT_EQ(t.net.node(t.a).conn_count(), 1u);
  EXPECT_EQ(t.net.node(t.b).conn_count(), 1u);
  // From here nothing arrives on either side, so both must notice the silence by their own timers;
  // 30 s leaves 10 s beyond the idle timeout.
  t.net.link().set_drop_filter([](const testing::Delivery&) { return true; });
  t.net.run_for(30 * kSec);
  EXPECT_TRUE(t.closed(t.a, ia, CloseReason::Idle));
  EXPECT_TRUE(t.closed(t.b, ib, CloseReason::Idle));
  EXPECT_EQ(t.net.node(t.a).conn_count(), 0u);
  EXPECT_EQ(t.net.node(t.b).conn_count(), 0u);
  EXPECT_FALSE(t.net.node(t.a).conn_ref(ia));
  EXPECT_FALSE(t.net.node(t.b).conn_path(ib));
  // With its last connection gone the node must hold no leftover timer, or its owner would keep
  // waking for nothing.
  EXPECT_FALSE(t.net.node(t.a).next_timeout());
}

TEST(NodeTable, CloseReachesThePeerAndBothEntriesGo) {
  Net t;
  t.dial();
  ASSERT_TRUE(t.net.run_until([&] { return t.connected(t.b) == 1; }, t.net.now() + 5 * kSec));
  auto [ia, ib] = t.ids();
  // The link has not run since, so b does not know of the close yet and must still count its
  // connection as open.
  t.net.node(t.a).conn_ref(ia)->conn.close(42);
  // An open connection is never removed, however early its timer runs.
  t.net.node(t.b).on_timeout(t.net.now());
  EXPECT_EQ(t.net.node(t.b).conn_count(), 1u);
  ASSERT_TRUE(t.net.run_until([&] { return t.closed(t.b, ib, CloseReason::Peer, 42); },
                              t.net.now() + 5 * kSec));
  t.net.run_for(5 * kSec);
  EXPECT_EQ(t.net.node(t.a).conn_count(), 0u);
  EXPECT_EQ(t.net.node(t.b).conn_count(), 0u);
}

TEST(NodeTable, ConnectionTableLimit) {
  NodeConfig small;
  small.max_conns = 2;
  Net t({}, small);
  for (int i = 0; i < 3; ++i) t.dial();
  // Long enough for the third dial to use up its message 1 resends and fail. Each resend can be
  // refused again, hence "at least 1" for the counter below.
  t.net.run_for(60 * kSec);
  EXPECT_EQ(t.net.node(t.b).conn_count(), 2u);
  EXPECT_EQ(t.connected(t.b), 2u);
  EXPECT_GE(t.net.node(t.b).counters().refused_capacity, 1u);
  EXPECT_EQ(t.net.of<NodeEvent::HandshakeFailed>(t.a).size(), 1u);  // the third ran out
  EXPECT_EQ(t.net.sent_kind(t.b, 0x02), 2u);  // no public-key work for the third

  // Once a connection closes there is room again.
  const std::uint64_t first = t.net.node(t.a).conn_ids().at(0);
  // Either connection would do: closing it at a must free the slot at b as well.
  t.net.node(t.a).conn_ref(first)->conn.close(0);
  t.net.run_for(5 * kSec);
  EXPECT_EQ(t.net.node(t.b).conn_count(), 1u);
  t.dial();
  t.net.run_for(kSec);
  EXPECT_EQ(t.net.node(t.b).conn_count(), 2u);
}

TEST(NodeTable, InitiatorTableLimit) {
  NodeConfig small;
  small.max_conns = 1;
  Net t(small, {});
  t.dial();
  const std::uint64_t second = t.dial();
  // One second is far less than the message 1 resend schedule takes, so the failure comes from the
  // full table and not from a silent peer.
  t.net.run_for(kSec);
  EXPECT_EQ(t.net.node(t.a).conn_count(), 1u);
  const auto failed = t.net.of<NodeEvent::HandshakeFailed>(t.a);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]->id, second);
}

TEST(NodeTable, ResponderHandshakeCap) {
  NodeConfig small;
  small.max_resp_hs = 3;
  // Set well above the five dials so that cookie challenges do not interfere with the cap being
  // tested.
  small.cookie_threshold = 100;
  Net t({}, small);
  t.net.link().set_drop_filter([](const testing::Delivery& d) { return is_kind(d, 0x03); });
  for (int i = 0; i < 5; ++i) t.dial();
  // Stops before the first resend at 300 ms, so each dial counts once: 5 dials - 3 slots = 2
  // refusals.
  t.net.run_for(100'000);
  EXPECT_EQ(t.net.node(t.b).resp_hs_count(), 3u);
  EXPECT_EQ(t.net.node(t.b).counters().refused_capacity, 2u);
}

TEST(NodeTable, QueueCaps) {
  NodeConfig c;
  c.max_outq = 3;
  c.max_events = 2;
  Node n(c, testing::test_identity(1), testing::seeded_random(1));
  const SocketAddr silent = SocketAddr::v4({10, 0, 0, 200}, 1);
  // Each connect queues one message 1: three fit and two are dropped and counted.
  for (int i = 0; i < 5; ++i) n.connect(kEpoch, Path::direct(silent), test_psk_id(1), test_psk(1));
  EXPECT_EQ(n.outq_size(), 3u);
  EXPECT_EQ(n.counters().outq_dropped, 2u);
  while (n.poll_transmit(kEpoch)) {
  }
  // Message 1s with tags that match no PSK: each would report "unknown".
  Bytes m1(2 + 40 + 40, 0);
  m1[0] = 0x01;
  m1[1] = 0x01;
  // Five reports against room for two: three are counted as dropped and two remain to be polled.
  for (int i = 0; i < 5; ++i) n.handle(kEpoch, silent, m1);
  EXPECT_EQ(n.counters().events_dropped, 3u);
  int events = 0;
  while (n.poll_event()) ++events;
  EXPECT_EQ(events, 2);
}

// A DHT stand-in with a fixed outbox.
struct OutboxDht : NodeService {
  std::vector<std::pair<SocketAddr, Bytes>> out;
  void handle(Node&, std::uint64_t, const SocketAddr&, ByteView) override {}
  // Hands out the datagrams in the order they were put in; nullopt means there is nothing to send.
  std::optional<std::pair<SocketAddr, Bytes>> poll_dht() override {
    if (out.empty()) return std::nullopt;
    auto d = std::move(out.front());
    out.erase(out.begin());
    return d;
  }
};

TEST(NodeTable, DhtTrafficGoesThroughTheOwnRelay) {
  Node n(NodeConfig{}, testing::test_identity(1), testing::seeded_random(1));
  const SocketAddr relay = SocketAddr::v4({10, 0, 0, 50}, 50);
  const SocketAddr other = SocketAddr::v4({10, 0, 0, 60}, 60);
  const Bytes msg = {0x01, 0x20, 0xaa};
  auto dht = std::make_unique<OutboxDht>();
  // One datagram for the relay itself, one to be wrapped, and one left for after the relay is
  // removed. The outbox is filled first because set_service takes ownership.
  dht->out = {{relay, msg}, {other, msg}, {other, msg}};
  n.set_service(0x20, std::move(dht));

  ByteArray<32> token{};
  token.fill(0x77);
  // Without a relay there is nothing to wrap for, so the result is empty.
  EXPECT_FALSE(n.via_relay(other, msg));
  n.set_my_relay(relay, token);
  auto to_relay = n.poll_transmit(kEpoch);
  ASSERT_TRUE(to_relay);
  EXPECT_EQ(to_relay->first, relay);
  EXPECT_EQ(to_relay->second, msg);  // addressed to the relay itself: unwrapped

  auto wrapped = n.poll_transmit(kEpoch);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->first, relay);
  // Expected layout: the prefix for kind 0x30, the byte 0x05, the 32-byte token, the final
  // destination, then the whole DHT datagram with its own first two bytes intact.
  wire::Writer w = wire::prefix(0x30);
  w.put_u8(0x05).put(token);
  addr::write_addr(w, other);
  w.put(msg);
  EXPECT_EQ(wrapped->second, w.bytes());
  EXPECT_EQ(n.via_relay(other, msg)->second, w.bytes());

  // The third datagram was in the outbox while the relay was set, yet leaves plain: the setting at
  // the time of the poll decides.
  n.set_my_relay(std::nullopt, {});
  auto plain = n.poll_transmit(kEpoch);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->first, other);
  EXPECT_EQ(plain->second, msg);
  EXPECT_FALSE(n.poll_transmit(kEpoch));
}

}  // namespace
}  // namespace wxr
