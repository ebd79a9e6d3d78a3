#include "calls/media.h"

#include <gtest/gtest.h>

#include <thread>

#include "calls/testing/media_fakes.h"
#include "calls/util.h"

namespace wxr::calls::media {
namespace {

using testing::eventually;
using testing::FrontEnd;
using testing::RecordingClient;
using testing::RecordingPoster;

using testing::pid;

Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return b;
}

Bytes fragment(std::uint16_t id, std::uint8_t index_count, ByteView body) {
  Bytes d(4 + body.size());
  d[0] = kFragment;
  d[1] = static_cast<std::uint8_t>(id >> 8);
  d[2] = static_cast<std::uint8_t>(id);
  d[3] = index_count;
  std::copy(body.begin(), body.end(), d.begin() + 4);
  return d;
}

bool port_free(std::uint16_t port) {
  return udp::bind_udp_exact(SocketAddr::v4({127, 0, 0, 1}, port)).has_value();
}

TEST(MediaProxy, FragmentsTable) {
  struct Case {
    std::size_t length;
    std::vector<std::size_t> bodies;  // empty: one whole datagram
  };
  const std::vector<Case> cases = {
      {1, {}},
      {1173, {}},
      {1174, {1100, 74}},
      {2200, {1100, 1100}},
      {2201, {1100, 1100, 1}},
      {4400, {1100, 1100, 1100, 1100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const Bytes msg = pattern(c.length);
    const auto out = fragments(0xABCD, msg);
    if (c.bodies.empty()) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].size(), c.length + 1);
      EXPECT_EQ(out[0][0], kWhole);
      EXPECT_EQ(Bytes(out[0].begin() + 1, out[0].end()), msg);
      continue;
    }
    ASSERT_EQ(out.size(), c.bodies.size());
    Bytes joined;
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_LE(out[i].size(), 1104u);
      EXPECT_EQ(out[i].size(), 4 + c.bodies[i]);
      EXPECT_EQ(out[i][0], kFragment);
      EXPECT_EQ(out[i][1], 0xAB);
      EXPECT_EQ(out[i][2], 0xCD);
      EXPECT_EQ(out[i][3], i << 4 | out.size());
      joined.insert(joined.end(), out[i].begin() + 4, out[i].end());
    }
    EXPECT_EQ(joined, msg);
  }
}

TEST(MediaProxy, ReassembleRefusesImpossibleFragments) {
  struct Case {
    const char* name;
    Bytes d;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"unknown form 0x02", {0x02, 0, 0, 0x01, 1}},
      {"push-to-talk 0x50", {0x50, 1, 2, 3}},
      {"three bytes", {kFragment, 0, 1}},
      {"index 3 of 3", fragment(1, 0x33, Bytes{1})},
      {"count 5", fragment(1, 0x05, Bytes{1})},
      {"count 0", fragment(1, 0x00, Bytes{1})},
      {"index 15 of 15", fragment(1, 0xFF, Bytes{1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reassembly t;
    EXPECT_FALSE(reassemble(t, c.d));
    EXPECT_TRUE(t.partials.empty());
  }
  Reassembly t;
  EXPECT_FALSE(reassemble(t, fragment(1, 0x13, Bytes{2})));  // index 1 of 3: taken
  EXPECT_EQ(t.partials.size(), 1u);
  EXPECT_EQ(reassemble(t, Bytes{kWhole}), Bytes{});               // an empty whole message
  EXPECT_EQ(reassemble(t, fragment(2, 0x01, Bytes{})), Bytes{});  // one empty fragment
}

TEST(MediaProxy, ReassembleOrderRestartsAndSweeps) {
  Reassembly t;
  const Bytes msg = pattern(3000);
  const auto frags = fragments(7, msg);
  ASSERT_EQ(frags.size(), 3u);
  EXPECT_FALSE(reassemble(t, frags[2]));
  EXPECT_FALSE(reassemble(t, frags[0]));
  EXPECT_EQ(reassemble(t, frags[1]), msg);
  EXPECT_TRUE(t.partials.empty());
  EXPECT_FALSE(reassemble(t, frags[0]));  // once only: this starts a new message

  // A count change restarts the message with the new number of slots.
  EXPECT_FALSE(reassemble(t, fragment(9, 0x03, Bytes{1, 1})));
  EXPECT_FALSE(reassemble(t, fragment(9, 0x12, Bytes{2})));
  EXPECT_EQ(reassemble(t, fragment(9, 0x02, Bytes{3})), (Bytes{3, 2}));

  // More than 64 partials empty the table before the next one is stored.
  Reassembly full;
  for (std::uint16_t id = 0; id <= kMaxPartials; ++id) {
    EXPECT_FALSE(reassemble(full, fragment(id, 0x02, Bytes{1})));
  }
  EXPECT_EQ(full.partials.size(), kMaxPartials + 1);
  EXPECT_FALSE(reassemble(full, fragment(100, 0x02, Bytes{1})));
  EXPECT_EQ(full.partials.size(), 1u);
}

TEST(MediaProxy, IdsWrapAndStalePartialsGo) {
  Reassembly t;
  for (const std::uint16_t id :
       {std::uint16_t{65534}, std::uint16_t{65535}, std::uint16_t{0}, std::uint16_t{1}}) {
    const Bytes msg = pattern(2000, static_cast<std::uint8_t>(id));
    const auto f = fragments(id, msg);
    EXPECT_FALSE(reassemble(t, f[1]));
    EXPECT_EQ(reassemble(t, f[0]), msg) << id;
  }
  // A partial left behind by a lost fragment is given up once ids move on, so the
  // same id after a wrap never completes it.
  EXPECT_FALSE(reassemble(t, fragment(5, 0x02, Bytes{0xAA})));
  for (std::uint16_t id = 6; id < 6 + kStaleIds + 10; ++id) {
    ASSERT_TRUE(reassemble(t, fragment(id, 0x01, Bytes{1})));
  }
  EXPECT_FALSE(reassemble(t, fragment(5, 0x12, Bytes{0xBB})));
  EXPECT_EQ(reassemble(t, fragment(5, 0x02, Bytes{0xCC})), (Bytes{0xCC, 0xBB}));
  // Within the window a late fragment still completes its message.
  EXPECT_FALSE(reassemble(t, fragment(2000, 0x02, Bytes{1})));
  EXPECT_TRUE(reassemble(t, fragment(2500, 0x01, Bytes{1})));
  EXPECT_EQ(reassemble(t, fragment(2000, 0x12, Bytes{2})), (Bytes{1, 2}));
}

TEST(MediaProxy, SendersAndPinning) {
  const auto v4 = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                     std::uint16_t port) {
    return SocketAddr::v4({a, b, c, d}, port);
  };
  const ByteArray<16> loop6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const auto mapped = [](SocketAddr a) { return a.mapped(); };
  struct Case {
    const char* name;
    SocketAddr a;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", v4(127, 0, 0, 1, 1), true},
      {"127.0.0.2", v4(127, 0, 0, 2, 1), true},
      {"::1", SocketAddr::v6(loop6, 1), true},
      {"192.0.2.1", v4(192, 0, 2, 1, 1), false},
      {"mapped 127.0.0.5", mapped(v4(127, 0, 0, 5, 1)), true},
      {"mapped 192.0.2.1", mapped(v4(192, 0, 2, 1, 1)), false},
  };
  for (const Case& c : cases) EXPECT_EQ(local_sender_ok(c.a), c.ok) << c.name;
  EXPECT_EQ(unmap(mapped(v4(10, 1, 2, 3, 99))), v4(10, 1, 2, 3, 99));
  EXPECT_EQ(unmap(SocketAddr::v6(loop6, 5)), SocketAddr::v6(loop6, 5));

  FrontEndPin pin;
  EXPECT_FALSE(pin.admit(v4(192, 0, 2, 1, 50000), &local_sender_ok));
  EXPECT_FALSE(pin.get());
  EXPECT_TRUE(pin.admit(v4(127, 0, 0, 1, 50000), &local_sender_ok));
  EXPECT_FALSE(pin.admit(v4(127, 0, 0, 1, 50001), &local_sender_ok));
  EXPECT_TRUE(pin.admit(mapped(v4(127, 0, 0, 1, 50000)), &local_sender_ok));
  EXPECT_FALSE(pin.admit(SocketAddr::v6(loop6, 50000), &local_sender_ok));
  EXPECT_EQ(pin.get(), v4(127, 0, 0, 1, 50000));
}

class MediaProxyTest : public ::testing::Test {
 protected:
  std::uint16_t open_for(const PeerId& peer) {
    auto p = open(map, rt.executor(), poster, peer);
    EXPECT_TRUE(p.has_value());
    return p.value_or(0);
  }
  std::vector<testing::Sent> run() {
    RecordingClient c;
    poster->run(c);
    return c.sent;
  }

  runtime::Runtime rt{"proxy-test"};
  std::shared_ptr<RecordingPoster> poster = std::make_shared<RecordingPoster>();
  ProxyMap map;
  const PeerId peer = pid(0xB1);
};

TEST_F(MediaProxyTest, ReaderLengthsAndFragments) {
  const std::uint16_t port = open_for(peer);
  FrontEnd fe;
  fe.send(port, {});
  fe.send(port, pattern(4401));
  fe.send(port, pattern(1173));
  fe.send(port, pattern(4400));
  ASSERT_TRUE(poster->wait_for(5));
  const auto sent = run();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].tag, 7);
  EXPECT_EQ(sent[0].peer, peer);
  EXPECT_EQ(sent[0].datagram.size(), 1174u);
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(sent[i].datagram.size(), 1104u);
    EXPECT_EQ(sent[i].datagram[2], 1);  // the counter also moved for the whole message
  }
}

TEST_F(MediaProxyTest, CounterWrapsAcrossWholeMessages) {
  const std::uint16_t port = open_for(peer);
  FrontEnd fe;
  constexpr std::size_t kBatch = 64;  // well inside the socket's receive buffer
  for (std::size_t sent = 0; sent < 65536; sent += kBatch) {
    for (std::size_t i = 0; i < kBatch; ++i) fe.send(port, Bytes{1});
    ASSERT_TRUE(poster->wait_for(kBatch));
    poster->take();
  }
  fe.send(port, pattern(2000));
  ASSERT_TRUE(poster->wait_for(2));
  const auto sent = run();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].datagram[1], 0);
  EXPECT_EQ(sent[0].datagram[2], 0);
}

TEST_F(MediaProxyTest, DeliveryNeedsAPinnedFrontEnd) {
  const std::uint16_t port = open_for(peer);
  FrontEnd fe, other;
  deliver(map, peer, Bytes{kWhole, 1, 1});    // no front-end address yet
  deliver(map, pid(0xEE), Bytes{kWhole, 9});  // a peer without a proxy
  fe.send(port, Bytes{0x42});
  ASSERT_TRUE(poster->wait_for(1));
  other.send(port, Bytes{0x43});  // not the pinned source
  fe.send(port, Bytes{0x44});
  ASSERT_TRUE(poster->wait_for(2));
  const auto sent = run();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].datagram, (Bytes{kWhole, 0x44}));

  deliver(map, peer, Bytes{0x02, 7});
  deliver(map, peer, Bytes{kWhole, 2, 2});
  EXPECT_EQ(fe.recv(), (Bytes{2, 2}));
  EXPECT_FALSE(other.recv(std::chrono::milliseconds(20)));
}

TEST_F(MediaProxyTest, OpenReusesAndCloseFrees) {
  const std::uint16_t port = open_for(peer);
  EXPECT_EQ(open_for(peer), port);
  EXPECT_NE(open_for(pid(0xB2)), port);

  std::vector<std::thread> racers;
  std::vector<std::uint16_t> ports(8);
  const PeerId raced = pid(0xB3);
  for (std::size_t i = 0; i < ports.size(); ++i) {
    racers.emplace_back([&, i] { ports[i] = open_for(raced); });
  }
  for (auto& r : racers) r.join();
  for (const auto p : ports) EXPECT_EQ(p, ports[0]);
  EXPECT_EQ(map.proxies.size(), 3u);

  close(map, peer);
  close(map, peer);  // nothing left to close
  EXPECT_EQ(map.proxies.size(), 2u);
  EXPECT_TRUE(eventually([&] { return port_free(port); }));
  EXPECT_NE(open_for(peer), 0);
}

// Two proxies, each the other's peer, joined by jobs that hand every datagram to the
// other side's map.
TEST_F(MediaProxyTest, TwoProxiesCarryMessagesByteExact) {
  const PeerId a = pid(0xA0), b = pid(0xB0);
  ProxyMap map_b;
  auto poster_b = std::make_shared<RecordingPoster>();
  const std::uint16_t port_a = open_for(b);
  const auto port_b = open(map_b, rt.executor(), poster_b, a);
  ASSERT_TRUE(port_b);
  FrontEnd fe_a, fe_b;
  fe_b.send(*port_b, Bytes{0});  // pins fe_b
  ASSERT_TRUE(poster_b->wait_for(1));
  poster_b->take();

  struct ToB final : MediaClient {
    ProxyMap* map;
    PeerId from;
    bool meet_media_send(const PeerId&, ByteView) override { return false; }
    bool media_send(const PeerId&, ByteView d) override {
      deliver(*map, from, d);
      return true;
    }
  } to_b;
  to_b.map = &map_b;
  to_b.from = a;

  util::Mulberry32 rng(53);
  for (int i = 0; i < 1000; ++i) {
    const std::size_t len = 1 + rng.next_u32() % kMaxMessage;
    Bytes msg(len);
    for (auto& x : msg) x = static_cast<std::uint8_t>(rng.next_u32());
    fe_a.send(port_a, msg);
    ASSERT_TRUE(poster->wait_for(fragments(0, msg).size()));
    for (auto& job : poster->take()) job(to_b, 0);
    const auto got = fe_b.recv();
    ASSERT_TRUE(got) << i;
    ASSERT_EQ(*got, msg) << i;
  }
}

}  // namespace
}  // namespace wxr::calls::media
