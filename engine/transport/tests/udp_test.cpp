#include "transport/udp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cerrno>
#include <thread>

#include "runtime/clock.h"
#include "runtime/tests/wait.h"
#include "transport/net_task.h"
#include "transport/tests/netns.h"

namespace wxr::udp {
namespace {

using namespace std::chrono_literals;
using runtime::Runtime;
using runtime::Task;

constexpr std::uint64_t kSec = 1'000'000;

using wxr::testing::eventually;

SocketAddr addr(const char* text) { return *SocketAddr::parse(text); }

// ---------------------------------------------------------------------------------
// The engine clock.

struct FakeSources : clock::Sources {
  std::uint64_t up = 1'000 * kSec;
  std::uint64_t wall = 1'700'000'000 * kSec;
  std::uint64_t uptime_us() override { return up; }
  std::uint64_t wall_us() override { return wall; }
};

TEST(Clock, NeverDecreasesWhenTheWallClockIsSetBack) {
  FakeSources src;
  clock::Slew slew(src);
  const auto t0 = slew.now_us();
  EXPECT_EQ(t0, src.wall);
  src.up += kSec;
  src.wall -= 3600 * kSec;  // set back an hour
  const auto t1 = slew.now_us();
  EXPECT_EQ(t1, t0 + kSec);  // follows the uptime clock, ignores the wall clock
  src.wall -= 3600 * kSec;
  EXPECT_EQ(slew.now_us(), t1);
  // Slightly ahead of the engine clock, within 600 s: nothing to catch up.
  src.up += kSec;
  src.wall = t1 + 500 * kSec;
  EXPECT_EQ(slew.now_us(), t1 + kSec);
}

TEST(Clock, CatchesUpAfterSleepAtMostTwiceRealSpeed) {
  FakeSources src;
  clock::Slew slew(src);
  src.up += 10 * kSec;
  src.wall += 10 * kSec;
  std::uint64_t prev = slew.now_us();
  src.wall += 7200 * kSec;  // the computer slept two hours: uptime stood still
  int fast = 0;
  int slow = 0;
  for (int i = 0; i < 8000; ++i) {
    src.up += kSec;
    src.wall += kSec;
    const std::uint64_t t = slew.now_us();
    const std::uint64_t step = t - prev;
    prev = t;
    if (src.wall - t > clock::Slew::kMaxLagUs) {
      ASSERT_EQ(step, 2 * kSec) << "reading " << i;
      ++fast;
    } else if (step == 2 * kSec) {
      ++fast;  // the reading that reached the 600 s band
    } else {
      ASSERT_EQ(step, kSec) << "reading " << i;
      ++slow;
    }
  }
  EXPECT_EQ(fast, 7200 - 600);
  EXPECT_EQ(src.wall - prev, clock::Slew::kMaxLagUs);  // may stay 600 s behind
}

TEST(Clock, ProcessClockIsMonotonicAcrossThreads) {
  std::atomic<bool> ok{true};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      std::uint64_t prev = 0;
      for (int i = 0; i < 20'000; ++i) {
        const auto v = now_us();
        if (v < prev) ok = false;
        prev = v;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_TRUE(ok);
  EXPECT_GT(wall_us(), 1'600'000'000 * kSec);
}

// ---------------------------------------------------------------------------------
// Addresses.

TEST(Addresses, FromWireAndConversions) {
  EXPECT_EQ(from_wire(addr("[::ffff:192.0.2.7]:4000")), addr("192.0.2.7:4000"));
  EXPECT_EQ(from_wire(addr("[2001:db8::7]:4000")), addr("[2001:db8::7]:4000"));
  EXPECT_EQ(from_wire(addr("192.0.2.7:4000")), addr("192.0.2.7:4000"));

  for (const char* text : {"192.0.2.7:4000", "[2001:db8::7]:1", "[::ffff:10.0.0.1]:65535"}) {
    const auto a = addr(text);
    sockaddr_storage ss;
    const auto len = to_sockaddr(a, ss);
    EXPECT_EQ(from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len), a) << text;
    EXPECT_EQ(from_endpoint(to_endpoint<asio::ip::udp>(a)), a) << text;
    EXPECT_EQ(from_endpoint(to_endpoint<asio::ip::tcp>(a)), a) << text;
  }
  auto scoped = SocketAddr::v6(addr("[fe80::1]:9").ip, 9, 0x12345, 3);
  EXPECT_EQ(from_endpoint(to_endpoint<asio::ip::udp>(scoped)), scoped);
  EXPECT_EQ(to_endpoint<asio::ip::udp>(scoped).address().to_v6().scope_id(), 3u);
  sockaddr bad{};
  bad.sa_family = AF_UNIX;
  EXPECT_EQ(from_sockaddr(&bad, sizeof bad), std::nullopt);
}

// ---------------------------------------------------------------------------------
// Binding.

int int_option(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

SocketAddr local_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return *from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

// Sends `n` datagrams from a plain IPv4 socket to 127.0.0.1:port; returns its address.
SocketAddr send_v4(std::uint16_t port, int n, std::size_t size = 8) {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<std::uint8_t> buf(size, 0xab);
  for (int i = 0; i < n; ++i) {
    ::sendto(s.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  return SocketAddr::v4({127, 0, 0, 1}, local_of(s.get()).port);
}

// Binds [::]:0 with bind_udp and checks that an IPv4 sender reaches it, seen as IPv4.
std::string dual_stack_reaches_v4() {
  Runtime rt;
  auto s = bind_udp(rt.executor(), addr("[::]:0"));
  if (!s) return "bind failed: " + s.error().message();
  const int fd = (*s)->native_handle();
  if (int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY) != 0) return "IPV6_V6ONLY is on";
  if (int_option(fd, SOL_SOCKET, SO_REUSEADDR) != 0) return "SO_REUSEADDR is on";
  if (int_option(fd, SOL_SOCKET, SO_REUSEPORT) != 0) return "SO_REUSEPORT is on";
  if (!(::fcntl(fd, F_GETFL) & O_NONBLOCK)) return "blocking socket";
  auto local = local_address(**s);
  if (!local || !local->is_v6()) return "local address not IPv6";
  auto [tx, rx] = runtime::make_bounded<Datagram>(runtime::Notify(rt.executor()), kDatagramQueue);
  rt.spawn(recv_loop(*s, 3, tx));
  const SocketAddr from = send_v4(local->port, 1);
  if (!eventually([&] { return rx.size() == 1; })) return "nothing received";
  auto d = rx.try_recv();
  if (d->index != 3) return "wrong socket index";
  if (!d->source.is_v4() || d->source != from) return "source shown as " + d->source.to_string();
  if (d->bytes != Bytes(8, 0xab)) return "wrong bytes";
  return "";
}

TEST(BindUdp, DualStackSocketServesIPv4Senders) { EXPECT_EQ(dual_stack_reaches_v4(), ""); }

TEST(BindUdp, TurnsIPv6OnlyOffEvenWhenTheSystemDefaultIsOn) {
  WXR_IN_NETNS([] {
    const int fd = ::open("/proc/sys/net/ipv6/bindv6only", O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, "1", 1) != 1) return std::string("skip: cannot set bindv6only");
    ::close(fd);
    return dual_stack_reaches_v4();
  });
}

int g_fail_family = -1;
int g_fail_errno = 0;
int g_fail_v4_errno = 0;
int failing_socket(int domain, int type, int protocol) {
  if (domain == g_fail_family) {
    errno = g_fail_errno;
    return -1;
  }
  if (domain == AF_INET && g_fail_v4_errno) {
    errno = g_fail_v4_errno;
    return -1;
  }
  return ::socket(domain, type, protocol);
}

std::uint16_t free_port() {
  auto probe = bind_udp_std(addr("0.0.0.0:0"));
  return local_of(probe->get()).port;
}

TEST(BindUdp, FallsBackToIPv4OnlyForTheUnspecifiedAddress) {
  g_fail_family = AF_INET6;
  g_fail_errno = EAFNOSUPPORT;
  const std::uint16_t port = free_port();
  auto s = bind_udp_std(SocketAddr::v6({}, port), &failing_socket);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(local_of(s->get()), SocketAddr::v4({0, 0, 0, 0}, port));

  auto loop6 = bind_udp_std(addr("[::1]:0"), &failing_socket);
  ASSERT_FALSE(loop6);
  EXPECT_EQ(loop6.error().value(), EAFNOSUPPORT);

  g_fail_v4_errno = EMFILE;  // both fail: the first error is the one returned
  auto both = bind_udp_std(addr("[::]:0"), &failing_socket);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().value(), EAFNOSUPPORT);
  g_fail_family = -1;
  g_fail_v4_errno = 0;

  auto taken = bind_udp_std(addr("127.0.0.1:0"));
  auto again = bind_udp_std(local_of(taken->get()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().value(), EADDRINUSE);
}

// ---------------------------------------------------------------------------------
// Local candidates, each in a namespace of its own.

struct CandidateCase {
  const char* name;
  // `ip` commands run inside the namespace; the addresses sit on its loopback
  // interface, so that the probes' route lookups find them and nothing can leave.
  std::vector<std::string> setup;
  std::vector<std::string> expected;
};

TEST(LocalCandidates, InIsolatedNamespaces) {
  const std::vector<CandidateCase> cases = {
      {"loopback only", {}, {"127.0.0.1:5000"}},
      {"link-local IPv6 only",
       {"-6 addr add fe80::5/64 dev lo nodad", "-6 route add default dev lo"},
       {"127.0.0.1:5000"}},
      {"IPv6 global and IPv4 private",
       {"-6 addr add fd12::3/64 dev lo nodad", "addr add 10.1.2.3/24 dev lo",
        "-6 route add default dev lo", "route add default dev lo"},
       {"[fd12::3]:5000", "10.1.2.3:5000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.setup.empty() && !wxr::testing::have_tool("ip")) GTEST_SKIP() << "no ip tool";
    WXR_IN_NETNS([&] {
      for (const auto& cmd : c.setup) {
        if (std::system(("ip " + cmd + " 2>/dev/null").c_str()) != 0) {
          return "skip: ip " + cmd + " failed";
        }
      }
      std::vector<std::string> got;
      for (const auto& a : local_candidates(5000)) got.push_back(a.to_string());
      if (got != c.expected) {
        std::string s;
        for (const auto& g : got) s += g + " ";
        return "got " + s;
      }
      return std::string();
    });
  }
}

// ---------------------------------------------------------------------------------

TEST(SocketBroken, ClassifiesSendErrors) {
  const auto v4 = addr("192.0.2.1:9");
  const auto v6 = addr("[2001:db8::1]:9");
  struct Case {
    int err;
    bool broken_v4;
  };
  const Case cases[] = {
      {EACCES, false}, {EPERM, false},       {ECONNREFUSED, false}, {ECONNRESET, false},
      {EAGAIN, false}, {EWOULDBLOCK, false}, {ENETUNREACH, true},   {EHOSTUNREACH, true},
      {EBADF, true},   {ENOTSOCK, true},     {EADDRNOTAVAIL, true}, {EINVAL, true},
  };
  for (const auto& c : cases) {
    const std::error_code ec(c.err, std::system_category());
    EXPECT_EQ(socket_broken(v4, ec), c.broken_v4) << ec.message();
    EXPECT_FALSE(socket_broken(v6, ec)) << ec.message();
  }
}

// ---------------------------------------------------------------------------------
// The receive task.

// A source that plays a script of errors and datagrams, then errors forever.
struct ScriptedSource {
  struct Log {
    int receives = 0;
    std::vector<std::pair<int, runtime::Duration>> pauses;  // (after receive #, how long)
  };
  std::shared_ptr<std::vector<int>> script;  // >= 0: a datagram of that size; -1: an error
  std::shared_ptr<Log> log;

  Task<std::expected<Received, std::error_code>> receive(std::span<std::uint8_t> buf,
                                                         SocketAddr& from) {
    const int i = log->receives++;
    if (i < static_cast<int>(script->size()) && (*script)[i] >= 0) {
      from = addr("[::ffff:198.51.100.4]:777");
      std::fill_n(buf.begin(), (*script)[i], static_cast<std::uint8_t>(i));
      co_return Received{static_cast<std::size_t>((*script)[i])};
    }
    co_return std::unexpected(std::error_code(ENOBUFS, std::system_category()));
  }
  Task<void> pause(runtime::Duration d) {
    log->pauses.emplace_back(log->receives, d);
    co_return;
  }
};

TEST(RecvLoop, ErrorsPauseAfterSixteenAndEndAfterTenThousand) {
  Runtime rt;
  auto script = std::make_shared<std::vector<int>>();
  for (int run : {16, 16}) {
    script->insert(script->end(), run, -1);
    script->push_back(5);  // a success resets the count
  }
  auto log = std::make_shared<ScriptedSource::Log>();
  auto [tx, rx] = runtime::make_bounded<Datagram>(runtime::Notify(rt.executor()), kDatagramQueue);
  auto done = rt.block_on(recv_loop(ScriptedSource{script, log}, 1, tx));
  ASSERT_TRUE(done);
  // 34 scripted receives, then errors: 10,000 counted, the next one ends the task.
  EXPECT_EQ(log->receives, 34 + 10'001);
  ASSERT_EQ(log->pauses.size(), 10'000u - 16u);
  EXPECT_EQ(log->pauses.front().first, 34 + 17);  // the 17th error waits first
  EXPECT_EQ(log->pauses.front().second, std::chrono::milliseconds(20));
  ASSERT_EQ(rx.size(), 2u);
  auto d = rx.try_recv();
  EXPECT_EQ(d->source, addr("198.51.100.4:777"));
  EXPECT_EQ(d->bytes, Bytes(5, 16));
}

// With a pool the datagrams come in the buffers handed back, with their own bytes.
TEST(RecvLoop, PooledBuffersCarryTheDatagrams) {
  Runtime rt;
  auto pool = std::make_shared<BufferPool>();
  Bytes back(1215, 0xee);
  const std::uint8_t* reused = back.data();
  pool->give(std::move(back));
  auto script = std::make_shared<std::vector<int>>(std::vector<int>{5, 9});
  auto log = std::make_shared<ScriptedSource::Log>();
  auto [tx, rx] = runtime::make_bounded<Datagram>(runtime::Notify(rt.executor()), kDatagramQueue);
  ASSERT_TRUE(rt.block_on(recv_loop(ScriptedSource{script, log}, 0, tx, {}, pool)));
  auto first = rx.try_recv();
  auto second = rx.try_recv();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->bytes, Bytes(5, 0));
  EXPECT_EQ(first->bytes.data(), reused);
  EXPECT_EQ(second->bytes, Bytes(9, 1));
}

// The pool keeps at most kPooledBuffers buffers, none over kPooledCapacity bytes.
TEST(BufferPool, KeepsABoundedNumberOfSmallBuffers) {
  BufferPool pool;
  pool.give(Bytes(BufferPool::kPooledCapacity + 1));
  EXPECT_LT(pool.copy(Bytes(3, 3)).capacity(), BufferPool::kPooledCapacity);
  const std::size_t offered = BufferPool::kPooledBuffers + 10;
  for (std::size_t i = 0; i < offered; ++i) pool.give(Bytes(1215));
  std::size_t reused = 0;
  for (std::size_t i = 0; i < offered; ++i) {
    const Bytes b = pool.copy(Bytes(7, 7));
    EXPECT_EQ(b, Bytes(7, 7));
    if (b.capacity() == 1215) ++reused;
  }
  EXPECT_EQ(reused, BufferPool::kPooledBuffers);
}

TEST(RecvLoop, EndsWhenTheQueueReceiverIsGone) {
  Runtime rt;
  auto script = std::make_shared<std::vector<int>>(100, 1);
  auto log = std::make_shared<ScriptedSource::Log>();
  auto [tx, rx] = runtime::make_bounded<Datagram>(runtime::Notify(rt.executor()), kDatagramQueue);
  rx.close();
  ASSERT_TRUE(rt.block_on(recv_loop(ScriptedSource{script, log}, 0, tx)));
  EXPECT_EQ(log->receives, 1);
}

TEST(RecvLoop, BurstBeyondTheQueueIsDroppedAndReceivingGoesOn) {
  constexpr int kBurst = 5000;
  Runtime rt;
  auto s = bind_udp(rt.executor(), addr("[::]:0"));
  ASSERT_TRUE(s);
  const std::uint16_t port = local_address(**s)->port;
  auto counters = std::make_shared<RecvCounters>();
  auto [tx, rx] = runtime::make_bounded<Datagram>(runtime::Notify(rt.executor()), kDatagramQueue);
  auto task = rt.spawn_abortable(recv_loop(*s, 0, tx, counters));

  // The consumer is paused: nothing is taken from the queue. Sending is paced so
  // that the kernel's own buffer never overflows; only the queue drops.
  Fd out(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (std::uint32_t i = 0; i < kBurst; ++i) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(i >> 24),
                               static_cast<std::uint8_t>(i >> 16),
                               static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    ASSERT_EQ(::sendto(out.get(), b, 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
    if (i % 32 == 31) {
      ASSERT_TRUE(eventually([&] { return counters->received == i + 1; }));
    }
  }
  // The loop counts a datagram received before it counts it dropped: wait for both.
  ASSERT_TRUE(eventually([&] {
    return counters->received == kBurst && counters->dropped >= kBurst - kDatagramQueue;
  }));
  EXPECT_EQ(counters->dropped, kBurst - kDatagramQueue);
  ASSERT_EQ(rx.size(), kDatagramQueue);
  for (std::uint32_t i = 0; i < kDatagramQueue; ++i) {
    auto d = rx.try_recv();
    ASSERT_EQ(d->bytes,
              (Bytes{0, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}));
  }
  ::sendto(out.get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ASSERT_TRUE(eventually([&] { return rx.size() == 1; }));
  EXPECT_EQ(rx.try_recv()->bytes, Bytes{'x'});
  task.abort();
  EXPECT_TRUE(eventually([&] { return task.finished(); }));
}

// A train of count datagrams of `segment` bytes (the last of `last`), each filled
// with its number, sent as one segmented call to a receive task in a namespace.
struct TrainCase {
  std::size_t segment, count, last;
};

int refuse_option(int, int, int, const void*, socklen_t) {
  errno = ENOPROTOOPT;
  return -1;
}

std::string train_reaches_recv_loop(const TrainCase& c, bool refuse_gro) {
  Runtime rt;
  auto rs = bind_udp(rt.executor(), addr("[::]:0"));
  auto ss = bind_udp(rt.executor(), addr("127.0.0.1:0"));
  if (!rs || !ss) return "bind failed";
  const SocketAddr to = SocketAddr::v4({127, 0, 0, 1}, local_address(**rs)->port);
  Offload offload;
  if (refuse_gro) offload.set_option = &refuse_option;
  auto counters = std::make_shared<RecvCounters>();
  auto [tx, rx] = runtime::make_bounded<Datagram>(runtime::Notify(rt.executor()), kDatagramQueue);
  auto task = rt.spawn_abortable(recv_loop(*rs, 0, tx, counters, offload));
  std::vector<Bytes> train;
  for (std::size_t i = 0; i < c.count; ++i) {
    train.emplace_back(i + 1 == c.count ? c.last : c.segment, static_cast<std::uint8_t>(i));
  }
  auto sent = rt.block_on(send_segments(*ss, to, train, false, Offload{}));
  if (!sent || *sent) return "segmented send failed";
  if (!eventually([&] { return rx.size() == c.count; })) {
    return "received " + std::to_string(rx.size());
  }
  for (std::size_t i = 0; i < c.count; ++i) {
    if (rx.try_recv()->bytes != train[i]) return "datagram " + std::to_string(i) + " differs";
  }
  if (counters->gro_refused != (refuse_gro ? 1u : 0u)) return "GRO refusal not counted";
  // Without GRO the kernel splits the train before the socket sees it.
  if (counters->coalesced != (refuse_gro ? 0u : 1u)) return "not received in one piece";
  task.abort();
  return "";
}

TEST(RecvLoop, ATrainIsSplitBySegmentSizeInOrderAndARefusedGroStillReceivesIt) {
  const TrainCase cases[] = {
      {1200, 10, 500},      // the last shorter
      {1200, 8, 1200},      // all equal
      {1, 64, 1},           // the most segments, the smallest size
      {16'250, 4, 16'250},  // the most bytes
  };
  WXR_IN_NETNS([&]() -> std::string {
    for (const auto& c : cases) {
      for (const bool refuse : {false, true}) {
        const std::string e = train_reaches_recv_loop(c, refuse);
        if (!e.empty()) {
          return e + " (" + std::to_string(c.segment) + " x " + std::to_string(c.count) +
                 (refuse ? ", GRO refused)" : ")");
        }
      }
    }
    return "";
  });
}

// The kernel as the next test plays it: each segmented call takes the next errno of
// the script (0: sent), counting the calls.
std::vector<int> send_script;
std::size_t script_calls = 0;
ssize_t scripted_send(int, const msghdr* m, int) {
  const int err = send_script.at(script_calls++);
  if (err == 0) return static_cast<ssize_t>(m->msg_iov[0].iov_len);
  errno = err;
  return -1;
}

// One try without waiting: a full socket buffer gives nothing (the waiting form
// takes over), an interrupted call is repeated, any other error is the result; a
// plain datagram tried on a real socket arrives.
TEST(TrySend, FullBufferGivesNothingInterruptIsRepeatedErrorsAreReturned) {
  const struct {
    std::vector<int> script;
    std::optional<std::error_code> want;
  } cases[] = {
      {{0}, std::error_code{}},        {{EAGAIN}, std::nullopt},
      {{EWOULDBLOCK}, std::nullopt},   {{EINTR, EINTR, 0}, std::error_code{}},
      {{EINTR, EAGAIN}, std::nullopt}, {{EINVAL}, std::error_code(EINVAL, std::system_category())},
  };
  Runtime rt;
  auto ss = bind_udp(rt.executor(), addr("127.0.0.1:0"));
  auto rs = bind_udp(rt.executor(), addr("127.0.0.1:0"));
  ASSERT_TRUE(ss && rs);
  const SocketAddr to = SocketAddr::v4({127, 0, 0, 1}, local_address(**rs)->port);
  const std::vector<Bytes> train(3, Bytes(100, 7));
  Offload offload;
  offload.send_segments = &scripted_send;
  for (const auto& c : cases) {
    send_script = c.script;
    script_calls = 0;
    EXPECT_EQ(try_send_segments(*ss, to, train, false, offload), c.want) << c.script.size();
    EXPECT_EQ(script_calls, c.script.size());
  }

  const Bytes datagram = {1, 2, 3};
  EXPECT_EQ(try_send_datagram(*ss, to, datagram, false), std::error_code{});
  Bytes got(16);
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    const std::size_t n =
        (*rs)->receive(asio::buffer(got), asio::socket_base::message_flags(0), ec);
    got.resize(ec ? got.size() : n);
    return !ec;
  }));
  EXPECT_EQ(got, datagram);
}

}  // namespace
}  // namespace wxr::udp
