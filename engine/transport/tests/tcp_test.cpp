#include "transport/tcp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

#include "runtime/clock.h"
#include "transport/tests/netns.h"
#include "runtime/tests/wait.h"

namespace wxr::tcp {
namespace {

using namespace std::chrono_literals;
using runtime::Runtime;
using runtime::Task;
using udp::Fd;

using wxr::testing::eventually;

SocketAddr addr(const char* text) { return *SocketAddr::parse(text); }
SocketAddr loop4(std::uint16_t port) { return SocketAddr::v4({127, 0, 0, 1}, port); }

// ---------------------------------------------------------------------------------
// A plane owned by a stand-in for the network task: a pump that hands every stream
// event to the plane, and the plane's operations run on the worker.

class Node {
 public:
  explicit Node(const char* local, bool dual_stack, Limits limits = {}) {
    auto [tx, rx] =
        runtime::make_bounded<udp::Datagram>(runtime::Notify(rt_.executor()), udp::kDatagramQueue);
    datagrams_.emplace(std::move(rx));
    plane_ = *rt_.run([&] {
      return std::make_unique<TcpPlane>(
          TcpPlane::start(rt_.executor(), addr(local), dual_stack, tx, wake_, limits));
    });
    rt_.spawn(pump(plane_.get(), wake_, stopping_));
  }
  ~Node() {
    rt_.run([&] {
      *stopping_ = true;
      wake_.raise();
      plane_.reset();
    });
    rt_.shutdown();
  }

  // Like the network task, every pending stream event is handled before an input.
  bool send(const SocketAddr& to, const Bytes& d, bool tcp_mode) {
    return *rt_.run([&] {
      drain();
      return plane_->send(now_us(), to, d, tcp_mode);
    });
  }
  template <class F>
  auto on_worker(F f) {
    return *rt_.run([&] {
      drain();
      return f(*plane_);
    });
  }
  PeerState state(const SocketAddr& peer) {
    return on_worker([&](TcpPlane& p) { return p.state(peer); });
  }
  std::size_t accepted() {
    return on_worker([](TcpPlane& p) { return p.accepted(); });
  }
  std::uint16_t port() {
    return on_worker([](TcpPlane& p) { return p.listen_address()->port; });
  }
  std::optional<udp::Datagram> next(runtime::Duration limit = 10s) {
    std::optional<udp::Datagram> d;
    eventually([&] { return (d = datagrams_->try_recv()).has_value(); }, limit);
    return d;
  }

 private:
  void drain() {
    while (auto ev = plane_->events().try_recv()) plane_->on_stream(std::move(*ev));
  }
  static Task<void> pump(TcpPlane* plane, runtime::Notify wake, std::shared_ptr<bool> stopping) {
    for (;;) {
      if (*stopping) co_return;
      while (auto ev = plane->events().try_recv()) plane->on_stream(std::move(*ev));
      co_await wake.wait();
    }
  }

  Runtime rt_;
  runtime::Notify wake_{rt_.executor()};
  std::shared_ptr<bool> stopping_ = std::make_shared<bool>(false);
  std::optional<runtime::Receiver<udp::Datagram>> datagrams_;
  std::unique_ptr<TcpPlane> plane_;
};

// ---------------------------------------------------------------------------------
// Plain blocking sockets for the far end.

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// Exactly n bytes, or what arrived before the stream ended or 10 s passed.
Bytes read_n(int fd, std::size_t n) {
  Bytes out(n);
  std::size_t got = 0;
  while (got < n && readable(fd, 10'000)) {
    const ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

Bytes read_frame(int fd) {
  const Bytes h = read_n(fd, 2);
  if (h.size() != 2) return {0xff};  // never a valid payload here: marks the failure
  return read_n(fd, (std::size_t{h[0]} << 8) | h[1]);
}

// True when the peer closed (end of stream or reset) within 10 s.
bool sees_close(int fd) {
  if (!readable(fd, 10'000)) return false;
  char c;
  return ::read(fd, &c, 1) <= 0;
}

void write_all(int fd, ByteView b) {
  while (!b.empty()) {
    const ssize_t n = ::write(fd, b.data(), b.size());
    ASSERT_GT(n, 0);
    b = b.subspan(static_cast<std::size_t>(n));
  }
}

SocketAddr name_of(int fd, bool peer = false) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return *udp::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

Fd listen_raw() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss;
  const auto len = udp::to_sockaddr(loop4(0), ss);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
  EXPECT_EQ(::listen(fd.get(), 8), 0);
  return fd;
}

Fd accept_raw(int listener) {
  if (!readable(listener, 10'000)) return Fd();
  return Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// A client socket, optionally bound first (with SO_REUSEADDR) to `from`.
Fd connect_raw(const SocketAddr& to, std::optional<SocketAddr> from = std::nullopt) {
  Fd fd(::socket(to.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss;
  if (from) {
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const auto len = udp::to_sockaddr(*from, ss);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len), 0) << errno;
  }
  const auto len = udp::to_sockaddr(to, ss);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len), 0) << errno;
  return fd;
}

Bytes numbered(std::uint32_t id, std::size_t size = 8) {
  Bytes b(size, 0x5a);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
  return b;
}

// ---------------------------------------------------------------------------------

TEST(Framing, LengthPrefixBigEndian) {
  EXPECT_EQ(frame({}), (Bytes{0, 0}));
  const Bytes d300(300, 7);
  const Bytes f = frame(d300);
  ASSERT_EQ(f.size(), 302u);
  EXPECT_EQ(f[0], 0x01);
  EXPECT_EQ(f[1], 0x2c);

  // However the stream is cut, the same frames come out.
  Bytes stream;
  for (std::size_t n : {0, 1, 300, 65535, 2}) {
    const Bytes p = frame(Bytes(n, static_cast<std::uint8_t>(n)));
    stream.insert(stream.end(), p.begin(), p.end());
  }
  for (std::size_t cut : {1, 2, 3, 7, 301, 70'000}) {
    FrameSplitter s;
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < stream.size(); i += cut) {
      s.feed(ByteView(stream).subspan(i, std::min(cut, stream.size() - i)),
             [&](ByteView p) { sizes.push_back(p.size()); });
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{0, 1, 300, 65535, 2})) << "cut " << cut;
    EXPECT_TRUE(s.buffered().empty());
  }
  EXPECT_TRUE(is_mesh_address(addr("[fd77:7863::1]:1")));
  EXPECT_FALSE(is_mesh_address(addr("[fd77:7864::1]:1")));
  EXPECT_FALSE(is_mesh_address(addr("10.0.0.1:1")));
}

TEST(TcpPlane, FramesOnTheWireBothWays) {
  Node a("[::]:0", true);
  Fd lst = listen_raw();
  const SocketAddr far = name_of(lst.get());
  ASSERT_TRUE(a.send(far, {}, true));
  ASSERT_TRUE(a.send(far, Bytes(300, 0x33), true));
  Fd s = accept_raw(lst.get());
  ASSERT_GE(s.get(), 0);
  EXPECT_EQ(read_n(s.get(), 2), (Bytes{0x00, 0x00}));
  const Bytes f = read_n(s.get(), 302);
  ASSERT_EQ(f.size(), 302u);
  EXPECT_EQ(f[0], 0x01);
  EXPECT_EQ(f[1], 0x2c);
  EXPECT_EQ(Bytes(f.begin() + 2, f.end()), Bytes(300, 0x33));

  // Frames cut at odd places arrive whole, from the dialled address, with the TCP index.
  const Bytes in = {0x00, 0x00, 0x00, 0x03, 'a', 'b', 'c'};
  write_all(s.get(), ByteView(in).first(3));
  write_all(s.get(), ByteView(in).subspan(3));
  auto d1 = a.next();
  auto d2 = a.next();
  ASSERT_TRUE(d1 && d2);
  EXPECT_EQ(d1->index, udp::kTcpSocketIndex);
  EXPECT_EQ(d1->source, far);
  EXPECT_TRUE(d1->bytes.empty());
  EXPECT_EQ(d2->bytes, (Bytes{'a', 'b', 'c'}));

  // An open stream is used even with tcp mode off; an oversized datagram is refused.
  EXPECT_TRUE(a.send(far, Bytes{1}, false));
  EXPECT_EQ(read_frame(s.get()), Bytes{1});
  EXPECT_FALSE(a.send(far, Bytes(65536, 0), true));
}

TEST(TcpPlane, TwoPlanesOnLoopback) {
  Node a("[::]:0", true);
  Node b("[::]:0", true);
  const SocketAddr at_a = loop4(a.port());
  // b dials the IPv4 address in mapped form but knows the peer as it was given.
  ASSERT_TRUE(b.send(at_a, Bytes{'h', 'i'}, true));
  auto got = a.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, (Bytes{'h', 'i'}));
  EXPECT_EQ(got->index, udp::kTcpSocketIndex);
  ASSERT_TRUE(got->source.is_v4()) << got->source.to_string();  // mapped shown as IPv4
  EXPECT_EQ(b.state(at_a), PeerState::Connected);

  // The reply follows the source address over the accepted stream, tcp mode off.
  ASSERT_TRUE(a.send(got->source, Bytes{'y', 'o'}, false));
  auto back = b.next();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->source, at_a);
  EXPECT_EQ(back->bytes, (Bytes{'y', 'o'}));
}

TEST(TcpPlane, SixtyFourWaitBehindADialTheRestIsDropped) {
  Node a("0.0.0.0:0", false);
  Fd lst = listen_raw();
  const SocketAddr far = name_of(lst.get());
  // All in one turn of the worker, so that the dial cannot finish in between.
  const bool all_taken = a.on_worker([&](TcpPlane& p) {
    bool ok = true;
    for (std::uint32_t i = 0; i < 65; ++i) ok &= p.send(now_us(), far, numbered(i), true);
    return ok && p.state(far) == PeerState::Dialling;
  });
  EXPECT_TRUE(all_taken);
  Fd s = accept_raw(lst.get());
  ASSERT_GE(s.get(), 0);
  for (std::uint32_t i = 0; i < 64; ++i) ASSERT_EQ(read_frame(s.get()), numbered(i));
  ASSERT_TRUE(eventually([&] { return a.state(far) == PeerState::Connected; }));
  ASSERT_TRUE(a.send(far, numbered(1000), true));
  EXPECT_EQ(read_frame(s.get()), numbered(1000));  // the 65th never went out
}

TEST(TcpPlane, RefusesWithoutStreamOrTcpModeAndBeyondSixtyFourDials) {
  Node a("0.0.0.0:0", false);
  Fd lst = listen_raw();
  const SocketAddr far = name_of(lst.get());
  EXPECT_FALSE(a.send(far, Bytes{1}, false));
  EXPECT_EQ(a.state(far), PeerState::None);  // and nothing was dialled
  EXPECT_FALSE(a.send(addr("[fd77:7863::1]:5000"), Bytes{1}, true));
  EXPECT_EQ(a.state(addr("[fd77:7863::1]:5000")), PeerState::None);

  // 64 destinations dialling at once; a 65th is refused. Nothing listens there, so
  // each dial fails and its destination returns to no TCP.
  std::vector<SocketAddr> dests;
  for (std::uint8_t i = 1; i <= 65; ++i) dests.push_back(SocketAddr::v4({127, 0, 1, i}, 9));
  const auto taken = a.on_worker([&](TcpPlane& p) {
    std::vector<bool> r;
    for (const auto& d : dests) r.push_back(p.send(now_us(), d, Bytes{1}, true));
    return r;
  });
  EXPECT_EQ(std::count(taken.begin(), taken.end(), true), 64);
  EXPECT_FALSE(taken.back());
  EXPECT_TRUE(eventually([&] {
    return std::all_of(dests.begin(), dests.end(),
                       [&](const SocketAddr& d) { return a.state(d) == PeerState::None; });
  }));
}

TEST(TcpPlane, NewerStreamReplacesOlderAndTheOldEndSparesIt) {
  Node a("[::]:0", true);
  const std::uint16_t port = a.port();
  // Two connections from one source address and port, to two loopback addresses of
  // the listener: both are keyed by the same peer address.
  const SocketAddr src = loop4(0);
  Fd c1 = connect_raw(loop4(port), src);
  const SocketAddr key = name_of(c1.get());
  ASSERT_TRUE(eventually([&] { return a.state(key) == PeerState::Connected; }));
  Fd c2 = connect_raw(SocketAddr::v4({127, 0, 0, 2}, port), key);
  ASSERT_TRUE(eventually([&] { return a.accepted() == 2; }));

  ASSERT_TRUE(a.send(key, Bytes{'n'}, false));
  EXPECT_EQ(read_frame(c2.get()), Bytes{'n'});
  EXPECT_TRUE(sees_close(c1.get()));  // the older stream's writer was closed

  // The old stream ends; its end must not remove the newer stream.
  c1 = Fd();
  ASSERT_TRUE(eventually([&] { return a.accepted() == 1; }));
  EXPECT_EQ(a.state(key), PeerState::Connected);
  ASSERT_TRUE(a.send(key, Bytes{'m'}, false));
  EXPECT_EQ(read_frame(c2.get()), Bytes{'m'});

  // The newer one's own end does remove it.
  c2 = Fd();
  EXPECT_TRUE(eventually([&] { return a.state(key) == PeerState::None; }));
  EXPECT_FALSE(a.send(key, Bytes{'z'}, false));
}

TEST(TcpPlane, AcceptedStreamsAreCapped) {
  Limits limits;
  limits.max_accepted = 2;
  Node a("0.0.0.0:0", false, limits);
  const SocketAddr at = loop4(a.port());
  Fd c1 = connect_raw(at);
  Fd c2 = connect_raw(at);
  ASSERT_TRUE(eventually([&] { return a.accepted() == 2; }));
  Fd c3 = connect_raw(at);
  EXPECT_TRUE(sees_close(c3.get()));
  EXPECT_EQ(a.accepted(), 2u);
  EXPECT_EQ(a.state(name_of(c1.get())), PeerState::Connected);

  c1 = Fd();  // a slot frees once its stream has ended
  ASSERT_TRUE(eventually([&] { return a.accepted() == 1; }));
  Fd c4 = connect_raw(at);
  ASSERT_TRUE(eventually([&] { return a.state(name_of(c4.get())) == PeerState::Connected; }));
  EXPECT_EQ(a.accepted(), 2u);
}

TEST(TcpPlane, WriterQueueKeepsTheNewestWithinItsByteCap) {
  Limits limits;
  limits.writer_bytes = 64'000;
  Node a("0.0.0.0:0", false, limits);
  Fd c = connect_raw(loop4(a.port()));
  const SocketAddr key = name_of(c.get());
  ASSERT_TRUE(eventually([&] { return a.state(key) == PeerState::Connected; }));
  // 2,000 datagrams of 1,000 bytes in one turn: the writer cannot drain meanwhile.
  a.on_worker([&](TcpPlane& p) {
    for (std::uint32_t i = 0; i < 2000; ++i) p.send(now_us(), key, numbered(i, 1000), false);
    return 0;
  });
  for (std::uint32_t i = 2000 - 64; i < 2000; ++i)
    ASSERT_EQ(read_frame(c.get()), numbered(i, 1000));
  ASSERT_TRUE(a.send(key, Bytes{'e'}, false));
  EXPECT_EQ(read_frame(c.get()), Bytes{'e'});
}

TEST(TcpPlane, DialToASilentPeerFailsAfterFourSeconds) {
  if (!wxr::testing::have_tool("nft")) GTEST_SKIP() << "no nft";
  WXR_IN_NETNS([] {
    const char* rules =
        "nft add table inet wxrtest && "
        "nft add chain inet wxrtest in '{ type filter hook input priority 0; }' && "
        "nft add rule inet wxrtest in tcp dport 7 drop";
    if (std::system((std::string(rules) + " 2>/dev/null").c_str()) != 0) {
      return std::string("skip: nft rules failed");
    }
    Node a("0.0.0.0:0", false);
    const SocketAddr silent = loop4(7);
    const auto t0 = runtime::Clock::now();
    if (!a.send(silent, Bytes{1}, true) || !a.send(silent, Bytes{2}, true)) {
      return std::string("send refused");
    }
    if (a.state(silent) != PeerState::Dialling) return std::string("not dialling");
    if (!eventually([&] { return a.state(silent) == PeerState::None; }, 30s)) {
      return std::string("dial never gave up");
    }
    const auto took = runtime::Clock::now() - t0;
    if (took < 3900ms || took > 20s) {
      return "gave up after " + std::to_string(took / 1ms) + " ms";
    }
    // The waiting datagrams went with the dial: a new send dials afresh.
    if (!a.send(silent, Bytes{3}, true) || a.state(silent) != PeerState::Dialling) {
      return std::string("no new dial");
    }
    return std::string();
  });
}

}  // namespace
}  // namespace wxr::tcp
