#include "mesh/node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <string>

#include "mesh/tests/node_fixture.h"
#include "transport/tests/netns.h"

namespace wxr::mesh {
namespace {

using namespace std::chrono_literals;
using testing::BarePeer;
using testing::eventually;
using testing::loop4;
using testing::loop6;
using testing::mapped_loop;
using testing::Recorder;
using testing::start_node;

crypto::Identity identity(std::uint8_t fill) {
  ByteArray<32> s;
  s.fill(fill);
  return crypto::Identity::from_seed(Secret<32>(s));
}

ScopeKey key_of(std::uint8_t kind, std::uint8_t fill) {
  ByteArray<32> k;
  k.fill(fill);
  return {kind, Secret<32>(k)};
}

std::optional<LinkInfo> link_by_id(const MeshNode& n, std::uint64_t id) {
  for (auto& l : n.links()) {
    if (l.id == id) return l;
  }
  return std::nullopt;
}

bool hello_seen(MeshNode& n, std::uint64_t id) {
  return n.with([&](Router& r) {
    auto it = r.links().find(id);
    return it != r.links().end() && it->second.hello_seen;
  });
}

// Ids count from 1 and are never reused; a repeated connect finds its link; both
// sides exchange Hellos; a one-to-one bundle reaches the other node and its receipt
// comes back.
TEST(MeshNode, LinksCarryABundleAndItsReceipt) {
  runtime::Runtime rt;
  Recorder ra, rb;
  auto a = start_node(rt, &ra);
  auto b = start_node(rt, &rb);
  const auto ida = identity(1), idb = identity(2);
  const ScopeKey pair = key_of(1, 0x11);
  const auto scopes = [&](const crypto::Identity& other) {
    std::vector<ScopeEntry> v;
    v.push_back({Scope::Contact{other.public_key()}, pair.clone()});
    return v;
  };
  a.with([&](Router& r) { r.set_scopes(scopes(idb), ida.public_key(), now_ms()); });
  b.with([&](Router& r) { r.set_scopes(scopes(ida), idb.public_key(), now_ms()); });

  EXPECT_EQ(testing::connect(rt, a, loop6(b.port())), 1u);
  ASSERT_TRUE(eventually([&] { return b.links().size() == 1; }));
  const LinkInfo in = b.links().front();
  EXPECT_EQ(in.via, "bridge");
  EXPECT_EQ(in.addr.family, SocketAddr::Family::V6);
  EXPECT_EQ(link_by_id(a, 1)->via, "ip");
  EXPECT_EQ(link_by_id(a, 1)->addr, loop6(b.port()));
  EXPECT_TRUE(eventually([&] { return hello_seen(a, 1) && hello_seen(b, in.id); }));

  const auto sent = a.with([&](Router& r) {
    return r.send(Scope::Contact{idb.public_key()}, Bytes{'h', 'i'}, &ida, ida.public_key(),
                  now_ms(), 3600);
  });
  ASSERT_TRUE(sent);
  ASSERT_TRUE(eventually([&] { return !ra.of<Event::Receipt>().empty(); }));
  const auto got = rb.of<Event::Message>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, (Bytes{'h', 'i'}));
  EXPECT_EQ(got[0].id, *sent);
  EXPECT_EQ(ra.of<Event::Receipt>()[0].id, *sent);

  // The same address again: the same link. A link b opens to a (from another port
  // of b's) does not count as a link to b's listener.
  EXPECT_EQ(testing::connect(rt, a, loop6(b.port())), 1u);
  EXPECT_EQ(testing::connect(rt, b, loop6(a.port())).value(), in.id + 1);
  ASSERT_TRUE(eventually([&] { return a.links().size() == 2; }));
  EXPECT_EQ(testing::connect(rt, a, loop4(b.port())), 3u);  // another address
  a.drop_link(1);
  EXPECT_FALSE(link_by_id(a, 1));
  EXPECT_EQ(testing::connect(rt, a, loop6(b.port())), 4u);
  // Over the dual-stack listener an IPv4 peer shows in its mapped form, as "ip".
  ASSERT_TRUE(eventually([&] {
    return std::ranges::any_of(b.links(), [](const LinkInfo& l) {
      return l.addr.family == SocketAddr::Family::V6 && l.addr.unmapped().is_v4() && l.via == "ip";
    });
  }));
  a.stop();
  b.stop();
}

// The peer closing its end removes the link without an event; a stopped node
// gives 0 for a connect and keeps no link.
TEST(MeshNode, PeerCloseAndStop) {
  runtime::Runtime rt;
  Recorder ra;
  auto a = start_node(rt, &ra);
  auto b = start_node(rt);
  {
    BarePeer peer(loop6(a.port()));
    ASSERT_TRUE(peer.admitted());
    ASSERT_EQ(a.links().size(), 1u);
    peer.close();
    EXPECT_TRUE(eventually([&] { return a.links().empty(); }));
  }
  EXPECT_EQ(ra.size(), 0u);

  a.stop();
  EXPECT_EQ(testing::connect(rt, a, loop6(b.port())), 0u);
  EXPECT_TRUE(a.links().empty());
  // b saw the connection come and go.
  EXPECT_TRUE(eventually([&] { return b.links().empty(); }));
  // The stopped node's listener is gone.
  BarePeer late(loop6(a.port()));
  EXPECT_FALSE(late.connected() && late.admitted(2s));
  b.stop();
}

// The router's first refresh (a second Hello) comes at the 20th tick, not before.
TEST(MeshNode, FirstRefreshAtTheTwentiethTick) {
  runtime::Runtime rt;
  constexpr auto kTick = 10ms;
  auto a =
      start_node(rt, nullptr, {}, NodeOptions{.tick = kTick, .hold_reads = {}, .hold_writes = {}});
  BarePeer peer(loop6(a.port()));
  Splitter split;
  std::vector<std::chrono::steady_clock::time_point> hellos;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (hellos.size() < 2 && std::chrono::steady_clock::now() < end) {
    auto frames = split.feed(peer.read(100ms));
    ASSERT_TRUE(frames);
    for (auto& f : *frames) {
      if (f.is<Frame::Hello>()) hellos.push_back(std::chrono::steady_clock::now());
    }
  }
  ASSERT_EQ(hellos.size(), 2u);
  // Sleeps only ever last longer: 19 tick periods is a lower bound.
  EXPECT_GE(hellos[1] - hellos[0], 19 * kTick);
  a.stop();
}

// Inbound limits: 32 links stop the listener but not connect; four links sharing
// an address (an outgoing one included) stop a fifth from it; loopback is exempt;
// an IPv4 peer of the dual-stack listener counts by its mapped address.
TEST(MeshNode, ListenerLimits) {
  runtime::Runtime rt;
  auto a = start_node(rt);
  auto b = start_node(rt);
  auto c = start_node(rt);
  ASSERT_EQ(testing::connect(rt, a, mapped_loop(b.port())), 1u);  // outgoing, ::ffff:127.0.0.1
  std::vector<BarePeer> peers;
  for (int i = 0; i < 3; ++i) {
    peers.emplace_back(loop4(a.port()));
    ASSERT_TRUE(peers.back().admitted()) << i;
  }
  BarePeer fifth(loop4(a.port()));
  EXPECT_FALSE(fifth.admitted());
  EXPECT_EQ(a.links().size(), 4u);
  for (const auto& l : a.links()) EXPECT_EQ(l.via, "ip");

  // Loopback proper fills the table to 32, any number from ::1.
  while (a.links().size() < MeshNode::kMaxLinks) {
    peers.emplace_back(loop6(a.port()));
    ASSERT_TRUE(peers.back().admitted()) << a.links().size();
  }
  BarePeer over(loop6(a.port()));
  EXPECT_FALSE(over.admitted());
  EXPECT_EQ(a.links().size(), MeshNode::kMaxLinks);
  // Outgoing links are not limited.
  EXPECT_EQ(testing::connect(rt, a, loop6(c.port())).value(), 2u + 3u + 28u);
  EXPECT_EQ(a.links().size(), MeshNode::kMaxLinks + 1);
  a.stop();
  b.stop();
  c.stop();
}

// The per-address limit, one row per kind of address, from addresses put on the
// loopback interface of a namespace of the test's own: four links sharing an IP
// (any ports, an outgoing one included) stop the next inbound one from it; an IPv4
// loopback peer of the dual-stack listener is an "ip" link and counts too.
TEST(MeshNode, PerAddressLimitTable) {
  WXR_IN_NETNS([]() -> std::string {
    if (std::system("ip addr add 10.9.0.1/32 dev lo && ip addr add fd00::1/128 dev lo nodad") !=
        0) {
      return "skip: cannot add addresses";
    }
    struct Row {
      const char* name;
      SocketAddr at;  // port 0: the node's own
      bool outgoing;  // one outgoing link to that IP first
      std::size_t admitted;
    };
    const SocketAddr v4 = SocketAddr::v4({10, 9, 0, 1}, 0);
    ByteArray<16> ula{};
    ula[0] = 0xfd;
    ula[15] = 1;
    const Row rows[] = {
        {"IPv4 on the dual-stack listener, outgoing counted", v4.mapped(), true, 3},
        {"IPv6 unique local", SocketAddr::v6(ula, 0), false, 4},
        {"IPv4 loopback on the dual-stack listener", loop4(0), false, 4},
    };
    std::string out;
    runtime::Runtime rt;
    for (const Row& row : rows) {
      auto a = start_node(rt);
      auto b = start_node(rt);
      SocketAddr to = row.at;
      if (row.outgoing) {
        to.port = b.port();
        if (!testing::connect(rt, a, to)) out += std::string(row.name) + ": no outgoing link; ";
      }
      to.port = a.port();
      std::vector<BarePeer> peers;
      std::size_t admitted = 0;
      for (int i = 0; i < 6; ++i) {
        peers.emplace_back(to);
        if (peers.back().admitted(5s)) ++admitted;
      }
      if (admitted != row.admitted) {
        out += std::string(row.name) + ": " + std::to_string(admitted) + " admitted; ";
      }
      a.stop();
      b.stop();
    }
    return out;
  });
}

// Two connects to one address at once, as two copies of one beacon start them:
// one link, and both get its id.
TEST(MeshNode, ConcurrentConnectsShareOneLink) {
  runtime::Runtime rt;
  auto a = start_node(rt);
  auto b = start_node(rt);
  auto ids = std::make_shared<std::array<std::atomic<std::uint64_t>, 2>>();
  for (std::size_t i = 0; i < 2; ++i) {
    rt.spawn([](MeshNode n, SocketAddr to,
                std::shared_ptr<std::array<std::atomic<std::uint64_t>, 2>> out,
                std::size_t slot) -> runtime::Task<void> {
      auto r = co_await n.connect(to, "lan");
      (*out)[slot] = r ? *r : 999;
    }(a, loop6(b.port()), ids, i));
  }
  ASSERT_TRUE(eventually([&] { return (*ids)[0] != 0 && (*ids)[1] != 0; }));
  EXPECT_EQ((*ids)[0].load(), (*ids)[1].load());
  EXPECT_EQ(a.links().size(), 1u);
  a.stop();
  b.stop();
}

// When [::]:port is taken the node listens on IPv4 alone, where a 127.0.0.1 peer
// is a "bridge" and exempt from the per-address limit.
TEST(MeshNode, Ipv4ListenerNamesLoopbackBridge) {
  runtime::Runtime rt;
  const int blocker = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ASSERT_EQ(::setsockopt(blocker, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on), 0);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  socklen_t len = sizeof any;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&any), &len);
  const std::uint16_t port = ntohs(any.sin6_port);

  auto a = start_node(rt, nullptr, {}, {}, {}, port);
  EXPECT_EQ(a.port(), port);
  std::vector<BarePeer> peers;
  for (int i = 0; i < 6; ++i) {
    peers.emplace_back(loop4(port));
    ASSERT_TRUE(peers.back().admitted()) << i;
  }
  for (const auto& l : a.links()) {
    EXPECT_EQ(l.via, "bridge");
    EXPECT_TRUE(l.addr.is_v4());
  }
  a.stop();
  ::close(blocker);
}

// The queued-bytes budget ("exceeds" refuses), the Drop size limit, a full queue:
// send_drop skips a full link, a router frame drops it.
TEST(MeshNode, QueueBudgetAndFullQueue) {
  runtime::Runtime rt;
  auto hold = std::make_shared<std::atomic<bool>>(false);
  auto a =
      start_node(rt, nullptr, {}, NodeOptions{.tick = 1s, .hold_reads = {}, .hold_writes = hold});
  BarePeer peer(loop6(a.port()));
  ASSERT_TRUE(peer.admitted());
  const std::uint64_t id = a.links().front().id;
  hold->store(true);
  auto load = a.load(id);
  ASSERT_TRUE(load);
  ASSERT_TRUE(eventually([&] { return load->bytes.load() == 0; }));

  const Bytes small(200 - Frame::encoded_size(Frame::Drop{}), 0x61);
  ASSERT_EQ(Frame::encoded_size(Frame::Drop{small}), 200u);
  struct Case {
    std::uint64_t counter;
    std::size_t payload;
    std::size_t sent;
  };
  for (const Case c : {Case{2'097'000, small.size(), 0}, Case{2'096'952, small.size(), 1},
                       Case{0, 40'960, 1}, Case{0, 40'961, 0}}) {
    SCOPED_TRACE(c.counter + c.payload);
    load->bytes.store(c.counter);
    EXPECT_EQ(a.send_drop(id, Bytes(c.payload, 0x62)), c.sent);
  }
  load->bytes.store(0);
  EXPECT_EQ(a.send_drop(id + 100, Bytes{1}), 0u);
  EXPECT_EQ(a.send_drop(std::nullopt, Bytes{1}), 1u);

  // A router frame over a link's budget drops that link, and only that one.
  BarePeer other(loop6(a.port()));
  ASSERT_TRUE(eventually([&] { return a.links().size() == 2; }));
  const std::uint64_t id2 = id + 1;
  ASSERT_TRUE(link_by_id(a, id2));
  a.load(id2)->bytes.store(MeshNode::kQueueBytes - 5);
  a.with([](Router& r) { r.refresh(); });
  EXPECT_FALSE(link_by_id(a, id2));
  EXPECT_TRUE(link_by_id(a, id));

  // Fill the queue with drops: the one that finds it full is skipped, the link stays.
  std::size_t taken = 0;
  while (a.send_drop(id, Bytes{1}) == 1) ++taken;
  EXPECT_GE(taken + 4, MeshNode::kQueueFrames - 4);
  EXPECT_TRUE(link_by_id(a, id));
  // A router frame to the full link drops it.
  a.with([](Router& r) { r.refresh(); });
  EXPECT_FALSE(link_by_id(a, id));
  a.stop();
}

// Bundles of a scope neither node holds, which the node carries.
void carry(MeshNode& n, std::size_t count, std::size_t size, std::uint8_t fill) {
  const auto who = identity(7);
  const ScopeKey key = key_of(1, fill);
  n.with([&](Router& r) {
    for (std::size_t i = 0; i < count; ++i) {
      const auto b =
          Bundle::create(key, who.public_key(), &who, Bytes(size, fill), now_ms(), 3600, 12, 8);
      r.on_frame(0, Frame::Bundle{b->encode()}, now_ms());
    }
  });
}

std::size_t held(MeshNode& n) {
  return n.with([](Router& r) { return r.held().size(); });
}

std::vector<std::uint64_t> ids(const MeshNode& n) {
  std::vector<std::uint64_t> out;
  for (const auto& l : n.links()) out.push_back(l.id);
  return out;
}

// Paced by the room its queue has left, a link holding thousands of bundles never
// overflows its own queue: the link survives the first Hellos and the refreshes,
// and both sides end with every bundle.
TEST(MeshNode, PacedSyncKeepsTheLink) {
  runtime::Runtime rt;
  const NodeOptions fast{.tick = 10ms, .hold_reads = {}, .hold_writes = {}};
  auto a = start_node(rt, nullptr, {}, fast);
  auto b = start_node(rt, nullptr, {}, fast);
  carry(a, 2000, 1024, 0x41);
  carry(b, 2000, 1024, 0x42);
  ASSERT_EQ(testing::connect(rt, a, loop6(b.port())), 1u);
  ASSERT_TRUE(eventually([&] { return b.links().size() == 1; }));
  const auto b_ids = ids(b);
  EXPECT_TRUE(eventually([&] { return held(a) == 4000 && held(b) == 4000; }, 120s))
      << held(a) << " " << held(b);
  std::this_thread::sleep_for(60 * 10ms);  // at least three more refreshes
  EXPECT_EQ(ids(a), std::vector<std::uint64_t>{1});
  EXPECT_EQ(ids(b), b_ids);
  a.stop();
  b.stop();
}

// A side that stops reading for 10 s keeps its link; the sync catches up after.
TEST(MeshNode, PausedReaderCatchesUp) {
  runtime::Runtime rt;
  auto hold = std::make_shared<std::atomic<bool>>(true);
  auto a = start_node(rt);
  auto b =
      start_node(rt, nullptr, {}, NodeOptions{.tick = 1s, .hold_reads = hold, .hold_writes = {}});
  carry(a, 2000, 1024, 0x41);
  carry(b, 2000, 1024, 0x42);
  ASSERT_EQ(testing::connect(rt, a, loop6(b.port())), 1u);
  ASSERT_TRUE(eventually([&] { return b.links().size() == 1; }));
  const auto b_ids = ids(b);
  std::this_thread::sleep_for(10s);
  EXPECT_EQ(ids(a), std::vector<std::uint64_t>{1});
  hold->store(false);
  EXPECT_TRUE(eventually([&] { return held(a) == 4000 && held(b) == 4000; }, 120s))
      << held(a) << " " << held(b);
  EXPECT_EQ(ids(a), std::vector<std::uint64_t>{1});
  EXPECT_EQ(ids(b), b_ids);
  a.stop();
  b.stop();
}

// A peer that never reads costs its link once the control frames (the Hellos of
// the refreshes) overflow the queue that the held-back bundles left them.
TEST(MeshNode, PeerThatNeverReadsLosesItsLink) {
  runtime::Runtime rt;
  auto hold = std::make_shared<std::atomic<bool>>(true);
  const NodeOptions fast{.tick = 10ms, .hold_reads = {}, .hold_writes = {}};
  RouterConfig big;
  big.budget = 64 << 20;
  auto a = start_node(rt, nullptr, {}, fast, big);
  auto b =
      start_node(rt, nullptr, {}, NodeOptions{.tick = 10ms, .hold_reads = hold, .hold_writes = {}});
  carry(a, 12'000, 1024, 0x41);
  ASSERT_EQ(testing::connect(rt, a, loop6(b.port())), 1u);
  EXPECT_TRUE(eventually([&] { return a.links().empty(); }, 120s));
  hold->store(false);
  a.stop();
  b.stop();
}

// A port taken on both families fails start with the IPv4 bind's error.
TEST(MeshNode, StartFailsWhenThePortIsTaken) {
  runtime::Runtime rt;
  auto a = start_node(rt);
  auto b = rt.block_on(MeshNode::start(a.port(), {}, {})).value();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().code, std::error_code(EADDRINUSE, std::system_category()));
  a.stop();
}

// A closed port gives the system's error text.
TEST(MeshNode, ConnectToClosedPort) {
  runtime::Runtime rt;
  auto a = start_node(rt);
  std::uint16_t closed;
  {
    BarePeer probe(loop6(a.port()));
    closed = probe.local_port();  // a port just given up by the system
  }
  ASSERT_TRUE(eventually([&] { return a.links().empty(); }));
  const auto r = testing::connect(rt, a, loop4(closed));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().timeout);
  EXPECT_EQ(r.error().text(), std::error_code(ECONNREFUSED, std::system_category()).message());
  a.stop();
}

// A dial into a black hole (dropped by nftables inside the test's own namespace)
// gives "timeout" after 5 s.
TEST(MeshNode, ConnectTimesOutAfterFiveSeconds) {
  if (!wxr::testing::have_tool("nft")) GTEST_SKIP() << "nft missing";
  WXR_IN_NETNS([]() -> std::string {
    if (std::system("nft add table inet wxrmesh && "
                    "nft add chain inet wxrmesh out '{ type filter hook output priority 0; }' && "
                    "nft add rule inet wxrmesh out tcp dport 9 drop") != 0) {
      return "skip: nftables rule refused";
    }
    runtime::Runtime rt;
    auto a = start_node(rt);
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = testing::connect(rt, a, loop4(9));
    const auto took = std::chrono::steady_clock::now() - t0;
    a.stop();
    if (r) return "connected";
    if (r.error().text() != "timeout") return "error: " + r.error().text();
    if (took < 5s) return "gave up early";
    return "";
  });
}

}  // namespace
}  // namespace wxr::mesh
