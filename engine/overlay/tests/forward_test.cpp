#include "overlay/forward.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "base/wire.h"
#include "overlay/bencode.h"
#include "overlay/tests/node_net.h"

namespace wxr {
namespace {

using testing::kEpoch;
using testing::seeded_random;
using testing::test_identity;

SocketAddr at(const char* s) { return *SocketAddr::parse(s); }

// Real nodes with the forwarding service; datagrams to an address without a node
// are collected as "off the net" (a Mainline node or a DHT peer the test plays).
struct FwdNet {
  struct Peer {
    SocketAddr addr;
    std::unique_ptr<Node> node;
    ForwardService* svc;
  };
  std::vector<Peer> peers;
  std::vector<std::pair<SocketAddr, std::pair<SocketAddr, Bytes>>> outside;  // (from, (to, bytes))
  std::uint64_t now = kEpoch;

  std::size_t add(const char* a, bool help) {
    NodeConfig c;
    c.help_others = help;
    const auto i = peers.size();
    auto node = std::make_unique<Node>(c, test_identity(static_cast<std::uint8_t>(i + 1)),
                                       seeded_random(10 + i));
    node->set_help_now(help);
    auto s = std::make_unique<ForwardService>(std::make_unique<RelayService>(seeded_random(50 + i)),
                                              seeded_random(90 + i));
    ForwardService* raw = s.get();
    node->set_service(node::kind::kRelay, std::move(s));
    peers.push_back({at(a), std::move(node), raw});
    return i;
  }
  Node& node(std::size_t i) { return *peers[i].node; }
  ForwardService& svc(std::size_t i) { return *peers[i].svc; }
  const SocketAddr& addr(std::size_t i) const { return peers[i].addr; }

  void flush() {
    for (bool moved = true; moved;) {
      moved = false;
      for (auto& p : peers) {
        while (auto t = p.node->poll_transmit(now)) {
          moved = true;
          deliver(p.addr, t->first, t->second);
        }
      }
    }
  }
  // Hands a datagram to the node at to; a bencoded one goes first to the
  // helper's Mainline tap, as the client engine does.
  void deliver(const SocketAddr& from, const SocketAddr& to, const Bytes& d) {
    for (auto& p : peers) {
      if (p.addr != to) continue;
      if (!d.empty() && d[0] == 'd') {
        if (!p.svc->ml_fwd_back(*p.node, from, d)) outside.push_back({from, {to, d}});
      } else if (d.size() >= 2 && d[1] == node::kind::kDht) {
        if (!p.svc->dht_fwd_back(*p.node, from, d)) outside.push_back({from, {to, d}});
      } else {
        p.node->handle(now, from, d);
      }
      return;
    }
    outside.push_back({from, {to, d}});
  }
  // Sends through the client's own relay, the way Node::via_relay builds it.
  void via(std::size_t client, const SocketAddr& dest, ByteView inner) {
    auto req = node(client).via_relay(dest, inner);
    ASSERT_TRUE(req);
    deliver(addr(client), req->first, req->second);
    flush();
  }
};

Bytes ml_query(std::string_view t) {
  Bytes out;
  mainline::dict({{"a", mainline::dict({{"id", mainline::B::text("abcdefghij0123456789")}})},
                  {"q", mainline::B::text("ping")},
                  {"t", mainline::B::text(t)},
                  {"y", mainline::B::text("q")}})
      .encode(out);
  return out;
}

Bytes ml_reply(std::string_view t, std::string_view y) {
  Bytes out;
  mainline::dict({{"r", mainline::dict({{"id", mainline::B::text("mnopqrstuvwxyz012345")}})},
                  {"t", mainline::B::text(t)},
                  {"y", mainline::B::text(y)}})
      .encode(out);
  return out;
}

// An own-DHT datagram: prefix, type byte, transaction id, a little body.
Bytes dht_dgram(std::uint8_t type, std::uint64_t txid) {
  wire::Writer w = wire::prefix(node::kind::kDht);
  w.put_u8(type).put_u64(txid).put_u8(0xAA);
  return std::move(w).finish();
}

Bytes mailbox_dgram(std::uint8_t first) {
  wire::Writer w = wire::prefix(node::kind::kRelay);
  ByteArray<32> box{};
  box.fill(first);
  w.put_u8(forward::sub::kMailbox).put(box).put_u8(1).put_u8(0x42);
  return std::move(w).finish();
}

struct ForwardTest : ::testing::Test {
  FwdNet net;
  std::size_t helper = net.add("198.51.100.7:6000", true);
  std::size_t client = net.add("203.0.113.5:5000", false);
  const SocketAddr dest = at("192.0.2.80:6881");

  ForwardTest() { net.node(client).set_my_relay(net.addr(helper), ByteArray<32>{}); }

  // First request is refused with the helper's cookie, which the client keeps.
  void take_cookie() {
    net.via(client, dest, ml_query("aa"));
    ASSERT_EQ(net.svc(helper).counters().cookies_sent, 1u);
    ASSERT_NE(net.node(client).my_relay_token(), ByteArray<32>{});
    ASSERT_TRUE(net.outside.empty());
  }
};

TEST_F(ForwardTest, MainlineQueryGoesOutAndReplyComesBack) {
  take_cookie();
  for (const char* y : {"r", "e"}) {
    net.outside.clear();
    const Bytes q = ml_query("aa");
    net.via(client, dest, q);
    ASSERT_EQ(net.outside.size(), 1u);
    EXPECT_EQ(net.outside[0].first, net.addr(helper));  // sent from the helper's address
    EXPECT_EQ(net.outside[0].second.first, dest);
    EXPECT_EQ(net.outside[0].second.second, q);
    const Bytes r = ml_reply("aa", y);
    net.deliver(dest, net.addr(helper), r);
    net.flush();
    auto got = net.svc(client).poll_ml_inbox();
    ASSERT_TRUE(got) << y;
    EXPECT_EQ(got->first, dest);
    EXPECT_EQ(got->second, r);
    EXPECT_EQ(net.svc(helper).table_size(), 0u);
  }
}

TEST_F(ForwardTest, OwnDhtRequestAndMailboxReplyComeBack) {
  take_cookie();
  net.outside.clear();
  net.via(client, dest, dht_dgram(0x01, 0x1122334455667788));
  ASSERT_EQ(net.outside.size(), 1u);
  const Bytes resp = dht_dgram(0x81, 0x1122334455667788);
  net.deliver(dest, net.addr(helper), resp);
  net.flush();
  auto got = net.svc(client).poll_dht_inbox();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, dest);
  EXPECT_EQ(got->second, Bytes(resp.begin() + 2, resp.end()));
  EXPECT_EQ(net.outside.size(), 1u);  // the helper's own DHT never saw the response

  // A mailbox host that is itself a node: its reply is handed back to the client.
  const std::size_t host = net.add("192.0.2.90:7000", false);
  net.via(client, net.addr(host), mailbox_dgram(0x33));
  EXPECT_EQ(net.svc(helper).counters().forwarded, 2u);
  EXPECT_EQ(net.svc(host).counters().dropped, 1u);  // no hosting service there
  const Bytes reply = mailbox_dgram(0x33);
  net.node(host).send_on_path(Path::direct(net.addr(helper)), reply);
  net.flush();
  EXPECT_EQ(net.svc(helper).counters().replies, 2u);
  EXPECT_EQ(net.svc(helper).table_size(), 0u);
}

TEST_F(ForwardTest, StrangersAndNonHelpersAreRefused) {
  // A reply or cookie from anyone but the own relay is ignored.
  const std::size_t stranger = net.add("192.0.2.99:1000", false);
  wire::Writer w = wire::prefix(node::kind::kRelay);
  w.put_u8(forward::sub::kCookie).put(ByteArray<32>{}).put(ByteArray<16>{{7}});
  net.node(stranger).send_on_path(Path::direct(net.addr(client)), std::move(w).finish());
  wire::Writer r = wire::prefix(node::kind::kRelay);
  r.put_u8(forward::sub::kReply).put(ByteArray<32>{});
  addr::write_addr(r, dest);
  r.put(ml_reply("aa", "r"));
  net.node(stranger).send_on_path(Path::direct(net.addr(client)), std::move(r).finish());
  net.flush();
  EXPECT_EQ(net.node(client).my_relay_token(), ByteArray<32>{});
  EXPECT_FALSE(net.svc(client).poll_ml_inbox());
  EXPECT_EQ(net.svc(client).counters().dropped, 2u);

  // A node that does not help forwards nothing, not even a cookie.
  net.node(stranger).set_my_relay(net.addr(client), ByteArray<32>{});
  net.via(stranger, dest, ml_query("aa"));
  EXPECT_TRUE(net.outside.empty());
  EXPECT_EQ(net.svc(client).counters().cookies_sent, 0u);

  // An answer nobody asked for is not passed on.
  EXPECT_FALSE(net.svc(helper).ml_fwd_back(net.node(helper), dest, ml_reply("aa", "r")));
  EXPECT_FALSE(net.svc(helper).dht_fwd_back(net.node(helper), dest, dht_dgram(0x81, 5)));
}

TEST_F(ForwardTest, RefusedFormsAndTargets) {
  take_cookie();
  net.outside.clear();
  const auto before = net.svc(helper).counters().refused;
  net.via(client, at("10.0.0.5:53"), ml_query("ab"));                   // private, public requester
  net.via(client, at("127.0.0.1:53"), ml_query("ab"));                  // loopback
  net.via(client, at("[::ffff:100.64.1.1]:53"), ml_query("ab"));        // mapped CGN
  net.via(client, at("192.0.2.80:0"), ml_query("ab"));                  // port 0
  net.via(client, net.addr(client), ml_query("ab"));                    // back at itself
  net.via(client, dest, ml_reply("ab", "r"));                           // not a query
  net.via(client, dest, dht_dgram(0x81, 1));                            // a DHT response
  net.via(client, dest, Bytes{0x01, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // session packet
  EXPECT_TRUE(net.outside.empty());
  EXPECT_EQ(net.svc(helper).counters().refused, before + 8);
}

TEST(ForwardTarget, Rules) {
  struct Case {
    const char* req;
    const char* dest;
    bool ok;
  };
  const Case cases[] = {
      {"203.0.113.5:1", "10.0.0.5:53", false},     {"192.168.1.20:1", "10.0.0.5:53", true},
      {"127.0.0.1:1", "127.0.0.1:53", true},       {"192.168.1.20:1", "127.0.0.1:53", false},
      {"[::1]:1", "127.0.0.1:53", true},           {"127.0.0.2:1", "[::1]:53", true},
      {"10.0.0.1:1", "[::1]:53", false},           {"1.2.3.4:1", "[::ffff:100.64.1.1]:53", false},
      {"1.2.3.4:1", "8.8.8.8:0", false},           {"1.2.3.4:1", "255.255.255.255:53", false},
      {"1.2.3.4:1", "0.1.2.3:53", false},          {"1.2.3.4:1", "224.0.0.251:5353", false},
      {"1.2.3.4:1", "240.0.0.1:53", false},        {"1.2.3.4:1", "192.0.0.9:53", false},
      {"1.2.3.4:1", "198.19.0.1:53", false},       {"1.2.3.4:1", "198.20.0.1:53", true},
      {"1.2.3.4:1", "[::]:53", false},             {"1.2.3.4:1", "[ff02::1]:53", false},
      {"1.2.3.4:1", "[fe80::1]:53", false},        {"[fd00::2]:1", "[fe80::1]:53", true},
      {"1.2.3.4:1", "[2001:db8::1]:53", true},     {"1.2.3.4:1", "[::ffff:10.1.1.1]:53", false},
      {"[::ffff:10.2.2.2]:1", "10.1.1.1:53", true}, {"1.2.3.4:1", "100.128.0.1:53", true},
  };
  for (const auto& c : cases) EXPECT_EQ(fwd_target_ok(at(c.req), at(c.dest)), c.ok) << c.req << " -> " << c.dest;
}

TEST_F(ForwardTest, SlotTakenUntilItAges) {
  const std::size_t other = net.add("203.0.113.9:5000", false);
  net.node(other).set_my_relay(net.addr(helper), ByteArray<32>{});
  take_cookie();
  net.via(other, dest, ml_query("zz"));  // the other client's cookie
  net.outside.clear();
  net.via(client, dest, dht_dgram(0x02, 42));
  net.via(other, dest, dht_dgram(0x02, 42));
  EXPECT_EQ(net.outside.size(), 1u);
  EXPECT_EQ(net.svc(helper).counters().slot_taken, 1u);
  net.now += forward::kEntryLife;
  net.via(other, dest, dht_dgram(0x02, 42));
  EXPECT_EQ(net.outside.size(), 2u);
  net.deliver(dest, net.addr(helper), dht_dgram(0x82, 42));
  net.flush();
  EXPECT_TRUE(net.svc(other).poll_dht_inbox());
  EXPECT_FALSE(net.svc(client).poll_dht_inbox());
}

TEST_F(ForwardTest, TableCaps) {
  take_cookie();
  // One requester fills at most its share once the table passes the share.
  for (std::uint64_t i = 0; i < 600; ++i) net.via(client, dest, dht_dgram(0x02, i));
  EXPECT_EQ(net.svc(helper).table_size(), forward::kPerRequester + 1);
  // The client's own inbox is bounded too.
  for (std::size_t i = 0; i < forward::kMaxInbox + 5; ++i) {
    wire::Writer r = wire::prefix(node::kind::kRelay);
    r.put_u8(forward::sub::kReply).put(ByteArray<32>{});
    addr::write_addr(r, dest);
    r.put(ml_reply("aa", "r"));
    net.node(helper).send_on_path(Path::direct(net.addr(client)), std::move(r).finish());
    net.flush();
  }
  EXPECT_EQ(net.svc(client).ml_inbox_size(), forward::kMaxInbox);
}

TEST_F(ForwardTest, RelaySubKindsStillServed) {
  // A bind through the wrapping service still reaches the relay and is answered.
  wire::Writer w = wire::prefix(node::kind::kRelay);
  ByteArray<32> name{};
  name.fill(9);
  w.put_u8(relay::sub::kBind).put(name);
  net.deliver(net.addr(client), net.addr(helper), std::move(w).finish());
  net.flush();
  EXPECT_EQ(net.svc(helper).relay()->counters().dropped, 0u);
}

}  // namespace
}  // namespace wxr
