#include "transport/net_task.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "runtime/tests/wait.h"
#include "transport/testing/fake_net_client.h"
#include "transport/testing/net_engine.h"
#include "transport/tests/netns.h"

namespace wxr::udp {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeNetClient;

SocketAddr addr(const char* text) { return *SocketAddr::parse(text); }
SocketAddr loop4(std::uint16_t port) { return SocketAddr::v4({127, 0, 0, 1}, port); }

// A plain blocking UDP socket on 127.0.0.1 for the test's side of an exchange.
class Peer {
 public:
  Peer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    timeval tv{0, 200'000};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int buffer = 4 << 20;  // whole bursts wait here unread (as root; else the default)
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    socklen_t len = sizeof sa;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    addr_ = loop4(ntohs(sa.sin_port));
  }
  [[nodiscard]] const SocketAddr& addr() const { return addr_; }
  void send(const SocketAddr& to, ByteView data) const {
    sockaddr_storage ss{};
    const socklen_t len = to_sockaddr(to, ss);
    (void)::sendto(fd_.get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  }
  // The next datagram and its source within `limit`.
  std::optional<std::pair<SocketAddr, Bytes>> recv(std::chrono::milliseconds limit = 10s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    Bytes buf(65536);
    while (std::chrono::steady_clock::now() < end) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      const ssize_t n =
          ::recvfrom(fd_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
      if (n < 0) continue;
      buf.resize(static_cast<std::size_t>(n));
      return std::pair{from_wire(*from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len)), buf};
    }
    return std::nullopt;
  }

 private:
  Fd fd_;
  SocketAddr addr_;
};

// One network task with a fake client on a runtime of its own.
struct Engine : testing::NetEngine<FakeNetClient> {
  explicit Engine(NetOptions options = {}, std::shared_ptr<std::atomic<bool>> destroyed = {},
                  bool portmap = false)
      : NetEngine(make(std::move(destroyed), portmap), std::move(options)) {}
  static std::unique_ptr<FakeNetClient> make(std::shared_ptr<std::atomic<bool>> destroyed,
                                             bool portmap) {
    auto c = std::make_unique<FakeNetClient>(std::move(destroyed));
    c->lan_only = !portmap;
    return c;
  }
};

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---------------------------------------------------------------------------------
// Binding the primary socket.

TEST(NetTaskSpawn, TakenPortFallsBackToAnEphemeralIpv6Port) {
  auto taken = bind_udp_std(addr("[::]:0"));  // dual-stack: takes the port on both families
  ASSERT_TRUE(taken);
  sockaddr_in6 sa{};
  socklen_t len = sizeof sa;
  ::getsockname(taken->get(), reinterpret_cast<sockaddr*>(&sa), &len);
  const std::uint16_t port = ntohs(sa.sin6_port);
  ASSERT_FALSE(bind_udp_std(SocketAddr::v4({0, 0, 0, 0}, port)));

  runtime::Runtime rt;
  auto b = bind_primary(rt.executor(), port);
  ASSERT_TRUE(b) << b.error();
  EXPECT_TRUE(b->local.is_v6());
  EXPECT_NE(b->local.port, port);
  EXPECT_NE(b->local.port, 0);
}

// A port held on IPv6 alone is still free on IPv4, but the dual-stack socket comes
// first: "[::]:0" is chosen before "0.0.0.0:<port>".
TEST(NetTaskSpawn, PortHeldOnIpv6AloneGivesAnEphemeralIpv6Port) {
  Fd held(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (held.get() < 0) GTEST_SKIP() << "no IPv6";
  const int one = 1;
  ASSERT_EQ(::setsockopt(held.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one), 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  if (::bind(held.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) GTEST_SKIP();
  socklen_t len = sizeof sa;
  ::getsockname(held.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  const std::uint16_t port = ntohs(sa.sin6_port);
  ASSERT_TRUE(bind_udp_std(SocketAddr::v4({0, 0, 0, 0}, port)));

  runtime::Runtime rt;
  auto b = bind_primary(rt.executor(), port);
  ASSERT_TRUE(b) << b.error();
  EXPECT_TRUE(b->local.is_v6());
  EXPECT_NE(b->local.port, port);
}

TEST(NetTaskSpawn, EveryCandidateRefusedIsNoUdpSocket) {
  runtime::Runtime rt;
  auto refuse = [](int, int, int) {
    errno = EMFILE;
    return -1;
  };
  auto b = bind_primary(rt.executor(), 0, refuse);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "no UDP socket");
  NetOptions o;
  o.make_socket = refuse;
  auto s = spawn(rt.executor(), std::make_unique<FakeNetClient>(), 0, std::move(o));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "no UDP socket");
}

TEST(NetTaskSpawn, StartsTheClientAndWritesItsCandidates) {
  Engine e;
  const auto [starts, warms, cands] = e.call([](FakeNetClient& c, std::uint64_t) {
    return std::tuple{c.starts, c.warms, c.net().local_candidates};
  });
  EXPECT_EQ(starts, 1u);
  EXPECT_EQ(warms, 1u);
  ASSERT_FALSE(cands.empty());
  for (const auto& a : cands) EXPECT_EQ(a.port, e.spawned->port);
}

// ---------------------------------------------------------------------------------
// The loop with a fake client.

TEST(NetTaskLoop, DatagramReachesHandleAndAJobsDatagramLeavesInTheSamePass) {
  Engine e;
  Peer peer;
  peer.send(e.local4(), bytes("hello"));
  ASSERT_TRUE(eventually([&] { return e.stats().udp_received.load() == 1; }));
  const auto [from, last] = e.call([](FakeNetClient& c, std::uint64_t) {
    return std::pair{c.last_from, c.last};
  });
  EXPECT_EQ(from, peer.addr());
  EXPECT_EQ(last, bytes("hello"));

  // The job's datagram leaves before the loop waits again: nothing else wakes it.
  const SocketAddr to = peer.addr();
  e.call([to](FakeNetClient& c, std::uint64_t) { c.out.emplace_back(to, bytes("reply")); });
  auto got = peer.recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, bytes("reply"));
  EXPECT_EQ(got->first.port, e.spawned->port);
  EXPECT_EQ(e.io().io_sent, 1u);
}

TEST(NetTaskLoop, EventsComeOutInOrder) {
  Engine e;
  e.call([](FakeNetClient& c, std::uint64_t) {
    for (std::uint64_t i = 0; i < 100; ++i) c.events.push_back({i});
  });
  auto& rx = e.spawned->events;
  ASSERT_TRUE(eventually([&] { return rx.size() == 100; }));
  for (std::uint64_t i = 0; i < 100; ++i) EXPECT_EQ(rx.try_recv()->n, i);
}

TEST(NetTaskLoop, AJobIsNotStarvedByAFullCommandQueue) {
  Engine e;
  // Hold the loop up while a thousand commands and then one job queue behind it.
  e.spawned->handle.poster.post(
      [](FakeNetClient&, std::uint64_t) { std::this_thread::sleep_for(200ms); });
  for (int i = 0; i < 1000; ++i) e.spawned->handle.commands.send(NetCmd{NetCmd::Kind::Bind, 1});
  // Each Bind command counts one "bindFail": the count when the job runs tells how
  // many commands went first. From a random start the job comes within a few inputs.
  const auto before = e.call([](FakeNetClient& c, std::uint64_t) { return c.net().io.bind_fail; });
  EXPECT_LT(before, 200u);
  ASSERT_TRUE(eventually([&] { return e.io().bind_fail == 1000; }));
}

TEST(NetTaskLoop, ABurstWhileTheLoopIsBusyLosesTheExcessButNotTheReceiveTask) {
  Engine e;
  Peer peer;
  constexpr std::uint64_t kBurst = 2 * kDatagramQueue;
  e.spawned->handle.poster.post(
      [](FakeNetClient&, std::uint64_t) { std::this_thread::sleep_for(200ms); });
  for (std::uint64_t i = 0; i < kBurst; ++i) peer.send(e.local4(), bytes("burst"));
  e.settle();
  const auto handled = [&] {
    return e.call([](FakeNetClient& c, std::uint64_t) { return c.handled; });
  };
  const auto& rc = *e.stats().recv;
  ASSERT_TRUE(eventually([&] { return handled() == rc.received.load() - rc.dropped.load(); }));
  // Whatever the kernel's buffer held beyond the queue was dropped and counted; how
  // much that is depends on the system's buffer size.
  EXPECT_LE(handled(), kBurst);
  // The receive task still delivers (resent, as the burst may still be draining).
  ASSERT_TRUE(eventually([&] {
    peer.send(e.local4(), bytes("after"));
    return e.call([](FakeNetClient& c, std::uint64_t) { return c.last; }) == bytes("after");
  }));
}

TEST(NetTaskLoop, TimerRunsOnTimeoutAndWakeRequestIsCleared) {
  Engine e;
  e.call([](FakeNetClient& c, std::uint64_t now) { c.timeout = now + 20'000; });
  ASSERT_TRUE(eventually(
      [&] { return e.call([](FakeNetClient& c, std::uint64_t) { return c.timeouts; }) >= 1; }));
  e.call([](FakeNetClient& c, std::uint64_t) { c.net().wake_request = true; });
  EXPECT_FALSE(e.call([](FakeNetClient& c, std::uint64_t) { return c.net().wake_request; }));
}

TEST(NetTaskLoop, OfflineMeshDatagramsGoToTheBridgeOnly) {
  Engine e;
  e.call([](FakeNetClient& c, std::uint64_t) {
    c.out.emplace_back(addr("[fd77:7863::1]:9"), bytes("mesh"));
  });
  auto& br = e.spawned->bridge;
  ASSERT_TRUE(eventually([&] { return br.size() == 1; }));
  const auto d = br.try_recv();
  EXPECT_EQ(d->first, addr("[fd77:7863::1]:9"));
  EXPECT_EQ(d->second, bytes("mesh"));
  EXPECT_EQ(e.stats().udp_sent.load(), 0u);
  const auto io = e.io();
  EXPECT_EQ(io.io_sent + io.io_err, 0u);
}

TEST(NetTaskLoop, BridgeIsBoundedAndCountsTheExcess) {
  Engine e;
  e.call([](FakeNetClient& c, std::uint64_t) {
    for (std::size_t i = 0; i < kBridgeQueue + 1; ++i) {
      c.out.emplace_back(addr("[fd77:7863::1]:9"), bytes("m"));
    }
  });
  e.settle();
  EXPECT_EQ(e.spawned->bridge.size(), kBridgeQueue);
  EXPECT_EQ(e.stats().bridge_dropped.load(), 1u);
}

// ---------------------------------------------------------------------------------
// TCP mode.

TEST(NetTaskTcpMode, LatchesOnWhenNothingEverCameBack) {
  NetOptions o;
  o.tcp_mode_after = 100'000;
  Engine e(o);
  Peer sink;  // reads nothing back to the engine
  const SocketAddr to = sink.addr();
  e.call([to](FakeNetClient& c, std::uint64_t) {
    for (int i = 0; i < 9; ++i) c.out.emplace_back(to, bytes("u"));
  });
  std::this_thread::sleep_for(150ms);
  e.settle();
  EXPECT_FALSE(e.call([](FakeNetClient& c, std::uint64_t) { return c.net().udp_blocked; }))
      << "nine sends are not enough";
  e.call([to](FakeNetClient& c, std::uint64_t) { c.out.emplace_back(to, bytes("u")); });
  e.settle();
  EXPECT_TRUE(e.call([](FakeNetClient& c, std::uint64_t) { return c.net().udp_blocked; }));
  EXPECT_TRUE(e.stats().tcp_mode.load());
}

TEST(NetTaskTcpMode, OneReceivedDatagramKeepsItOff) {
  NetOptions o;
  o.tcp_mode_after = 100'000;
  Engine e(o);
  Peer peer;
  peer.send(e.local4(), bytes("hi"));
  ASSERT_TRUE(eventually([&] { return e.stats().udp_received.load() == 1; }));
  const SocketAddr to = peer.addr();
  e.call([to](FakeNetClient& c, std::uint64_t) {
    for (int i = 0; i < 20; ++i) c.out.emplace_back(to, bytes("u"));
  });
  std::this_thread::sleep_for(150ms);
  e.settle();
  EXPECT_FALSE(e.call([](FakeNetClient& c, std::uint64_t) { return c.net().udp_blocked; }));
}

TEST(NetTaskTcpMode, AnOpenStreamCarriesEachDatagramAndUdpToo) {
  NetOptions forced;
  forced.force_tcp = true;
  Engine a(forced), b;
  b.call([](FakeNetClient& c, std::uint64_t) { c.echo = true; });
  const SocketAddr to = b.local4();
  // B answers the stream's peer: on the open stream and, with UDP not blocked, over
  // UDP. (B may take the first datagram before the stream's arrival, so A repeats.)
  ASSERT_TRUE(eventually([&] {
    a.call([to](FakeNetClient& c, std::uint64_t) { c.out.emplace_back(to, bytes("over tcp")); });
    return a.io().tcp_received >= 1;
  }));
  EXPECT_EQ(a.call([](FakeNetClient& c, std::uint64_t) { return c.last; }), bytes("over tcp"));
  const auto bio = b.io();
  EXPECT_GE(bio.tcp_received, 1u);
  EXPECT_EQ(bio.io_sent + bio.io_err, bio.tcp_received) << "every answer also went over UDP";
  const auto aio = a.io();  // in TCP mode nothing went over UDP
  EXPECT_EQ(aio.io_sent + aio.io_err, 0u);
}

TEST(NetTaskTcpMode, LatchRule) {
  struct Case {
    std::uint64_t received, sent, now;
    bool on;
  } cases[] = {
      {0, 10, 4'000'001, true},   {0, 9, 4'000'001, false},     {0, 10, 4'000'000, false},
      {1, 100, 9'000'000, false}, {0, 1000, 100'000'000, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tcp_mode_due(c.received, c.sent, c.now, 0), c.on)
        << c.received << " " << c.sent << " " << c.now;
  }
}

// ---------------------------------------------------------------------------------
// Rescue, switch, lost.

TEST(NetTaskRescue, BackoffDoublesToItsCapAndResetsOnSuccess) {
  Rescue r;
  const std::uint64_t t0 = 1'000'000'000;  // engine time is far past 0
  auto fail = [&](int n) {
    for (int i = 0; i < n; ++i) r.on_primary_send(false, true, t0);
  };
  fail(7);
  EXPECT_FALSE(r.due(t0));
  fail(1);
  EXPECT_TRUE(r.due(t0));
  r.fire(t0);
  fail(8);
  EXPECT_FALSE(r.due(t0 + 600'000'000));  // the failures went on: not again
  r.network_changed();
  fail(8);
  EXPECT_FALSE(r.due(t0 + 5'000'000));  // back-off is now 10 s
  EXPECT_TRUE(r.due(t0 + 10'000'000));
  std::uint64_t t = t0 + 10'000'000;
  for (int i = 0; i < 10; ++i) {
    r.fire(t);
    r.network_changed();
    fail(8);
    t += r.backoff;
  }
  EXPECT_EQ(r.backoff, kMaxBackoff);
  r.on_primary_send(false, false, t);  // an error that is not the socket's fault
  EXPECT_EQ(r.primary_errors, 8u);
  r.on_primary_send(true, false, t);
  EXPECT_EQ(r.primary_errors, 0u);
  EXPECT_EQ(r.backoff, kFirstBackoff);
}

// Ten minutes on a virtual clock of a primary whose every send toward the internet
// fails with "network unreachable" (one a second, as DHT traffic goes), with or
// without contacts on the LAN answered in between. Each case counts the rescues.
TEST(NetTaskRescue, UnreachableInternetOnAWorkingLan) {
  struct Case {
    const char* name;
    std::uint64_t lan_every_s;  // a successful send this often; 0 none
    std::uint64_t lan_until_s;  // ... until then
    std::uint64_t change_at_s;  // a network change then; 0 none
    std::uint32_t rescues;
  } cases[] = {
      // A contact reached every 20 s: the socket works, whatever the internet does.
      {"lan every 20 s", 20, 600, 0, 0},
      // Nothing reached at all: one rescue, never repeated while it changed nothing.
      {"nothing reached", 0, 0, 0, 1},
      // The LAN goes quiet after 2 minutes: one rescue 30 s later, and no more.
      {"lan quiet after 120 s", 20, 120, 0, 1},
      // A network change makes a rescue possible once more.
      {"network change at 300 s", 0, 0, 300, 2},
      // Keep-alives at 25 s are within the quiet window.
      {"lan every 25 s", 25, 600, 0, 0},
  };
  for (const Case& c : cases) {
    Rescue r;
    const std::uint64_t t0 = 1'000'000'000;
    std::uint32_t fired = 0;
    std::vector<std::uint64_t> at;
    for (std::uint64_t s = 0; s <= 600; ++s) {
      const std::uint64_t now = t0 + s * 1'000'000;
      if (c.change_at_s && s == c.change_at_s) r.network_changed();
      if (c.lan_every_s && s <= c.lan_until_s && s % c.lan_every_s == 0) {
        r.on_primary_send(true, false, now);
      }
      for (int k = 0; k < 2; ++k) r.on_primary_send(false, true, now);
      if (r.due(now)) {
        r.fire(now);
        ++fired;
        at.push_back(s);
      }
    }
    EXPECT_EQ(fired, c.rescues) << c.name;
    if (std::string_view(c.name) == "lan quiet after 120 s") {
      ASSERT_EQ(at.size(), 1u);
      EXPECT_EQ(at[0], 150u);
    }
  }
}

// A namespace with loopback alone: the internet is unreachable, a peer on
// 127.0.0.1 is not. A primary that reached the peer lately is left alone; once the
// peer was quiet for the window, one rescue rebinds the same port (the peer still
// reaches it), and failures after it bring no second one.
TEST(NetTaskRescue, UnreachableIpv4RebindsThePrimaryInANamespace) {
  WXR_IN_NETNS([]() -> std::string {
    NetOptions o;
    o.rescue_quiet = 1'500'000;
    Engine e(o);
    Peer peer;
    const std::uint16_t first_port = e.spawned->port;
    auto send_to = [&](const SocketAddr& to, int n) {
      e.call([to, n](FakeNetClient& c, std::uint64_t) {
        for (int i = 0; i < n; ++i) c.out.emplace_back(to, bytes("x"));
      });
      e.settle();
    };
    // IPv6 destinations never count against the socket.
    send_to(addr("[2001:db8::1]:9"), 20);
    auto io = e.io();
    if (io.rescues != 0) return "rescued on IPv6 failures";
    if (io.io_err != 20) return "ioErr " + std::to_string(io.io_err);
    if (io.last_errno != ENETUNREACH) return "errno " + std::to_string(io.last_errno);
    // The LAN peer was reached just now: the socket works.
    send_to(peer.addr(), 1);
    if (!peer.recv()) return "the peer got nothing";
    send_to(addr("10.1.2.3:9"), 8);
    if (e.io().rescues != 0) return "rescued a socket that reached the peer";
    std::this_thread::sleep_for(1600ms);
    send_to(addr("10.1.2.3:9"), 8);
    if (e.io().rescues != 1) return "no rescue after 8 failures on a quiet socket";
    const auto [cands, changes] = e.call([](FakeNetClient& c, std::uint64_t) {
      return std::pair{c.net().local_candidates, c.network_changes};
    });
    if (e.stats().primary_port.load() != first_port || e.spawned->port_cell->load() != first_port) {
      return "the rescue did not keep the port";
    }
    if (e.stats().primary.load() != 1) return "primary not the new socket";
    if (e.stats().open_sockets.load() != 1) return "old primary left open";
    if (cands.empty() || cands[0].port != first_port) return "candidates not on the port";
    if (changes != 1) return "network_changed not called";
    peer.send(e.local4(), bytes("still here"));
    if (!eventually([&] {
          return e.call([](FakeNetClient& c, std::uint64_t) { return c.last; }) ==
                 bytes("still here");
        })) {
      return "the peer no longer reaches the port";
    }
    std::this_thread::sleep_for(1600ms);
    send_to(addr("10.1.2.3:9"), 16);  // the rescue changed nothing
    if (e.io().rescues != 1) return "rescued again while the failures went on";
    return "";
  });
}

TEST(NetTaskSwitch, OldSocketKeepsItsPeersAndSendsFromBothForTheWindow) {
  NetOptions o;
  o.migrate_window = 2'000'000;
  Engine e(o);
  Peer peer;
  const SocketAddr p = peer.addr();
  e.call([p](FakeNetClient& c, std::uint64_t) { c.peers = {p}; });
  e.command(NetCmd::Kind::Switch, 7);
  EXPECT_EQ(e.stats().primary.load(), 1u);
  const auto [olds, fails] = e.call([](FakeNetClient& c, std::uint64_t) {
    return std::pair{c.net().old_socket_peers, c.net().io.bind_fail};
  });
  ASSERT_EQ(olds.size(), 1u);
  EXPECT_EQ(olds[0], p);
  EXPECT_EQ(fails, 1u);
  e.call([p](FakeNetClient& c, std::uint64_t) { c.out.emplace_back(p, bytes("both")); });
  auto a = peer.recv();
  auto b = peer.recv();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->second, bytes("both"));
  EXPECT_EQ(b->second, bytes("both"));
  EXPECT_EQ(a->first.port, e.spawned->port);  // the old socket, then the new primary
  EXPECT_NE(b->first.port, e.spawned->port);
  EXPECT_EQ(b->first.port, e.stats().primary_port.load());
  // After the window only the old socket answers the peer.
  std::this_thread::sleep_for(2100ms);
  e.call([p](FakeNetClient& c, std::uint64_t) { c.out.emplace_back(p, bytes("old only")); });
  auto c = peer.recv();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->first.port, e.spawned->port);
  EXPECT_FALSE(peer.recv(200ms));

  // A second switch keeps the previous primary; socket 0 stays for the routed peer.
  e.command(NetCmd::Kind::Switch, 8);
  EXPECT_EQ(e.stats().primary.load(), 2u);
  EXPECT_EQ(e.stats().open_sockets.load(), 3u);  // 0 routed, 1 the previous primary, 2
  // Losing network 7 closes its socket; socket 0 has no binding and stays.
  e.command(NetCmd::Kind::Lost, 7);
  EXPECT_EQ(e.stats().open_sockets.load(), 2u);
  EXPECT_TRUE(e.call([](FakeNetClient& c, std::uint64_t) {
    return c.net().old_socket_peers.size();
  }) == 1u);
  // Bind commands tie nothing: counted as not tied.
  e.command(NetCmd::Kind::Bind, 9);
  EXPECT_EQ(e.io().bind_fail, 3u);
}

TEST(NetTaskSwitch, BackToAKnownNetworkReusesItsSocket) {
  Engine e;
  e.command(NetCmd::Kind::Switch, 7);
  e.command(NetCmd::Kind::Switch, 8);
  e.command(NetCmd::Kind::Switch, 7);
  EXPECT_EQ(e.stats().primary.load(), 1u);
  EXPECT_EQ(e.io().bind_fail, 2u);
}

// ---------------------------------------------------------------------------------
// Auxiliary sockets.

TEST(NetTaskAux, CreatedOnDemandClosedAfterLingerButNotWhileRouted) {
  NetOptions o;
  o.aux_linger = 100'000;
  Engine e(o);
  Peer peer;
  const SocketAddr p = peer.addr();
  e.call([p](FakeNetClient& c, std::uint64_t) {
    c.aux_want = 2;
    c.auxq.push_back({1, p, bytes("probe")});
    c.auxq.push_back({5, p, bytes("no such aux socket")});
  });
  e.settle();
  EXPECT_EQ(e.stats().aux.load(), 2u);
  EXPECT_EQ(e.stats().open_sockets.load(), 3u);
  auto got = peer.recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, bytes("probe"));
  EXPECT_NE(got->first.port, e.spawned->port);
  EXPECT_FALSE(peer.recv(300ms));  // the entry for position 5 was discarded

  // The peer answers on the auxiliary socket: a route now points at it.
  peer.send(loop4(got->first.port), bytes("punched"));
  ASSERT_TRUE(eventually([&] { return e.stats().routes.load() == 1; }));
  e.call([](FakeNetClient& c, std::uint64_t) { c.aux_want = 0; });
  e.settle();
  std::this_thread::sleep_for(200ms);
  e.settle();
  EXPECT_EQ(e.stats().aux.load(), 2u);  // routed: kept past the linger
  // Replies to that peer leave from the auxiliary socket.
  e.call([p](FakeNetClient& c, std::uint64_t) { c.out.emplace_back(p, bytes("via aux")); });
  auto r = peer.recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first.port, got->first.port);

  // The peer reaches the primary: its route goes and the linger ends.
  peer.send(e.local4(), bytes("direct"));
  ASSERT_TRUE(eventually([&] { return e.stats().routes.load() == 0; }));
  e.settle();
  EXPECT_EQ(e.stats().aux.load(), 0u);
  EXPECT_EQ(e.stats().open_sockets.load(), 1u);
}

TEST(NetTaskAux, RouteTableIsEmptiedOnePastItsBound) {
  runtime::Runtime rt;
  SocketSet s(rt.executor(), runtime::Sender<Datagram>{}, nullptr);
  s.aux = {1};
  for (std::uint16_t i = 0; i <= kMaxRoutes; ++i) s.note_source(1, loop4(1000 + i));
  EXPECT_EQ(s.routes.size(), kMaxRoutes + 1);
  s.note_source(1, loop4(60000));
  EXPECT_EQ(s.routes.size(), 1u);
}

// ---------------------------------------------------------------------------------
// Segmentation offload, in namespaces: nothing else shares their loopback.

// Datagram n of `size` bytes: n in its first two bytes.
Bytes numbered(std::uint16_t n, std::size_t size) {
  Bytes b(size, 0x5a);
  b[0] = static_cast<std::uint8_t>(n >> 8);
  b[1] = static_cast<std::uint8_t>(n);
  return b;
}

// Runs of (count, size) datagrams, numbered on from n.
using Runs = std::vector<std::pair<std::size_t, std::size_t>>;
std::vector<Bytes> numbered_runs(const Runs& runs, std::uint16_t& n) {
  std::vector<Bytes> out;
  for (const auto& [count, size] : runs) {
    for (std::size_t i = 0; i < count; ++i) out.push_back(numbered(n++, size));
  }
  return out;
}
void send_all(Engine& e, std::vector<std::pair<SocketAddr, Bytes>> all) {
  e.call([all = std::move(all)](FakeNetClient& c, std::uint64_t) {
    for (const auto& d : all) c.out.push_back(d);
  });
}

// "" when the peer received exactly `want`, in order.
std::string receives(const Peer& p, const std::vector<Bytes>& want) {
  for (std::size_t i = 0; i < want.size(); ++i) {
    auto got = p.recv(2s);
    if (!got) return "datagram " + std::to_string(i) + " missing";
    if (got->second != want[i]) {
      return "datagram " + std::to_string(i) + ": " + std::to_string(got->second.size()) +
             " bytes, number " + std::to_string(got->second[0] * 256 + got->second[1]);
    }
  }
  if (p.recv(100ms)) return "more than sent";
  return "";
}

// Ten datagrams of one size from e to a fresh engine: they leave in one segmented
// call, arrive in one coalesced receive, and its client handles each.
std::string train_into_engine(Engine& e) {
  Engine r;
  r.settle();  // its receive task has taken GRO before anything arrives
  std::vector<std::pair<SocketAddr, Bytes>> to_r;
  for (std::uint16_t i = 0; i < 10; ++i) to_r.emplace_back(r.local4(), numbered(i, 1200));
  const auto calls_before = e.stats().segmented_sends.load();
  send_all(e, to_r);
  if (!eventually([&] {
        return r.call([](FakeNetClient& c, std::uint64_t) { return c.handled; }) == 10;
      })) {
    return "the engine did not handle ten datagrams";
  }
  if (r.call([](FakeNetClient& c, std::uint64_t) { return c.last; }) != numbered(9, 1200)) {
    return "the last datagram differs";
  }
  if (r.stats().recv->coalesced.load() == 0) return "the engine's receive was not coalesced";
  if (e.stats().segmented_sends.load() != calls_before + 1) {
    return "the train did not leave in one call";
  }
  return "";
}

TEST(NetTaskOffload, TrainsToOnePeerLeaveInOneCallAndArriveAsSentAmongOtherTraffic) {
  WXR_IN_NETNS([]() -> std::string {
    Engine e;
    Peer a, b;
    std::uint16_t n = 0;
    std::vector<std::pair<SocketAddr, Bytes>> all;
    auto run = [&](const Peer& p, const Runs& runs, std::vector<Bytes>& want) {
      for (auto& d : numbered_runs(runs, n)) {
        want.push_back(d);
        all.emplace_back(p.addr(), std::move(d));
      }
    };
    std::vector<Bytes> to_a, to_b;
    run(a, {{5, 1200}, {1, 700}}, to_a);   // train 1: the last shorter
    run(a, {{3, 1200}}, to_a);             // train 2: nothing joins after a shorter one
    run(b, {{2, 300}}, to_b);              // train 3: another destination
    run(a, {{1, 1200}, {1, 100}}, to_a);   // train 4
    run(a, {{69, 100}}, to_a);             // trains 5 and 6: 64 at most, then 5
    run(b, {{1, 1300}, {1, 1301}}, to_b);  // alone each: the second is longer
    run(b, {{2, 33'000}}, to_b);           // alone each: together above 65,000 bytes
    const std::size_t total = all.size();
    send_all(e, std::move(all));
    if (auto r = receives(a, to_a); !r.empty()) return "peer a: " + r;
    if (auto r = receives(b, to_b); !r.empty()) return "peer b: " + r;
    if (e.stats().segmented_sends.load() != 6) {
      return "segmented calls " + std::to_string(e.stats().segmented_sends.load());
    }
    const auto io = e.io();
    if (io.io_sent != total || e.stats().udp_sent.load() != total)
      return "not counted per datagram";

    // A destination the kernel refuses counts an error per datagram and leaves the
    // offload on: the same datagrams alone are refused too.
    send_all(e, {{loop4(0), bytes("zero")}, {loop4(0), bytes("port")}, {loop4(0), bytes("!")}});
    const auto bad = e.io();
    if (bad.io_err != 3 || bad.last_errno != EINVAL) return "port 0 not three EINVAL errors";
    if (e.stats().gso_refused.load() != 0) return "a destination error turned the offload off";

    // Another engine takes the train in one receive and its client sees each datagram.
    // Batching is a matter of scheduling, so a loaded machine gets three runs.
    std::string last;
    for (int run = 0; run < 3; ++run) {
      last = train_into_engine(e);
      if (last.empty()) break;
    }
    return last;
  });
}

// The answers to a train that arrived in one receive leave together. Batching is
// a matter of scheduling: on a loaded machine another input can come between the
// datagrams of a receive and send part of the answers early, so a run that did not
// batch is tried again (at most three runs); one that batched shows the path works.
std::string echo_train_once() {
  Engine s, echo;
  echo.call([](FakeNetClient& c, std::uint64_t) { c.echo = true; });
  echo.settle();  // its receive task has taken GRO before anything arrives
  std::vector<std::pair<SocketAddr, Bytes>> train;
  for (std::uint16_t i = 0; i < 10; ++i) train.emplace_back(echo.local4(), numbered(i, 1200));
  send_all(s, train);
  if (!eventually([&] {
        return s.call([](FakeNetClient& c, std::uint64_t) { return c.handled; }) == 10;
      })) {
    return "the echoes did not all come back";
  }
  if (s.call([](FakeNetClient& c, std::uint64_t) { return c.last; }) != numbered(9, 1200)) {
    return "the last echo differs";
  }
  if (echo.stats().recv->coalesced.load() != 1) return "the train was not one receive";
  if (echo.stats().segmented_sends.load() != 1) {
    return "echoes in " + std::to_string(echo.stats().segmented_sends.load()) + " calls";
  }
  if (echo.io().io_sent != 10) return "not counted per datagram";
  return "";
}

TEST(NetTaskOffload, AnswersToAReceivedTrainLeaveInOneCall) {
  WXR_IN_NETNS([]() -> std::string {
    std::string r;
    for (int run = 0; run < 3; ++run) {
      r = echo_train_once();
      if (r.empty()) break;
    }
    return r;
  });
}

// The kernel as a test plays it: every segmented send fails with refusal_errno.
std::atomic<int> refusal_errno{0};
std::atomic<int> refusal_calls{0};
ssize_t refuse_segments(int, const msghdr*, int) {
  ++refusal_calls;
  errno = refusal_errno;
  return -1;
}

TEST(NetTaskOffload, ARefusedSegmentedSendFallsBackForGoodAndLosesNothing) {
  const struct {
    int err;
    bool for_good;
  } cases[] = {{EINVAL, true}, {EIO, true}, {ENOPROTOOPT, true}, {ENOBUFS, false}};
  for (const auto& c : cases) {
    WXR_IN_NETNS([&]() -> std::string {
      refusal_errno = c.err;
      refusal_calls = 0;
      NetOptions o;
      o.offload.send_segments = &refuse_segments;
      Engine e(o);
      Peer p;
      std::uint16_t n = 0;
      std::vector<Bytes> want;
      std::vector<std::pair<SocketAddr, Bytes>> all;
      for (auto& d : numbered_runs({{4, 1000}, {1, 10}, {4, 1000}}, n)) {
        want.push_back(d);
        all.emplace_back(p.addr(), std::move(d));
      }
      send_all(e, std::move(all));
      if (auto r = receives(p, want); !r.empty()) return r;
      const int calls = refusal_calls;
      if (calls != (c.for_good ? 1 : 2)) return "segmented calls " + std::to_string(calls);
      if (e.stats().gso_refused.load() != (c.for_good ? 1u : 0u)) return "refusal not counted";
      const auto io = e.io();
      if (io.io_sent != want.size() || io.io_err != 0) return "counters changed";
      return "";
    });
    if (HasFailure()) ADD_FAILURE() << "with errno " << c.err;
  }
}

// ---------------------------------------------------------------------------------
// Shutdown.

TEST(NetTaskShutdown, DestroyingTheRuntimeRunsTheClientsDestructor) {
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  {
    NetOptions o;
    o.portmap.emplace();  // an environment that finds no private address
    o.portmap->local_address = [](std::uint16_t) { return std::nullopt; };
    auto e = std::make_unique<Engine>(o, destroyed, /*portmap=*/true);
    EXPECT_FALSE(destroyed->load());
    e->spawned.reset();  // every handle the engine held: the task lives on
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(destroyed->load());
    e->rt.reset();
  }
  EXPECT_TRUE(destroyed->load());
}

// ---------------------------------------------------------------------------------
// Two engines over loopback.

void exchange(NetOptions o, std::uint64_t total) {
  Engine a(o), b(o);
  b.call([](FakeNetClient& c, std::uint64_t) { c.echo = true; });
  const SocketAddr to = b.local4();
  a.call([to, total](FakeNetClient& c, std::uint64_t now) {
    FakeNetClient::Pump p;
    p.peer = to;
    p.total = total;
    p.window = 128;
    p.size = 200;
    c.start_pump(now, std::move(p));
  });
  ASSERT_TRUE(eventually(
      [&] {
        return a.call([](FakeNetClient& c, std::uint64_t) { return c.pump->done.size(); }) == total;
      },
      60s));
}

TEST(NetTaskExchange, TenThousandDatagramsOverUdp) { exchange({}, 10'000); }

TEST(NetTaskExchange, UdpDroppedByTheFirewallLatchesBothEnginesOntoTcp) {
  WXR_IN_NETNS([]() -> std::string {
    if (!testing::have_tool("nft")) return "skip: nft not installed";
    const char* rules =
        "nft add table inet wxr && "
        "nft add chain inet wxr in '{ type filter hook input priority 0; }' && "
        "nft add rule inet wxr in meta l4proto udp drop";
    if (std::system(rules) != 0) return "skip: nftables unavailable";
    NetOptions o;
    o.tcp_mode_after = 200'000;
    Engine a(o), b(o);
    b.call([](FakeNetClient& c, std::uint64_t) { c.echo = true; });
    const SocketAddr to = b.local4();
    a.call([to](FakeNetClient& c, std::uint64_t now) {
      FakeNetClient::Pump p;
      p.peer = to;
      p.total = 1000;
      p.window = 32;
      c.start_pump(now, std::move(p));
    });
    const bool done = eventually(
        [&] {
          return a.call([](FakeNetClient& c, std::uint64_t) { return c.pump->done.size(); }) ==
                 1000;
        },
        30s);
    if (!done) return "the exchange did not complete over TCP";
    if (!a.stats().tcp_mode.load()) return "A not in TCP mode";
    if (a.stats().udp_received.load() != 0 || b.stats().udp_received.load() != 0) {
      return "a UDP datagram got through";
    }
    return "";
  });
}

TEST(NetTaskExchange, TenThousandDatagramsOverTheTcpPlane) {
  NetOptions o;
  o.force_tcp = true;
  exchange(o, 10'000);
}

}  // namespace
}  // namespace wxr::udp
