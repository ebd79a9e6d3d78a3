// The network task on loopback: datagrams per second through receive -> client ->
// send with an echoing fake client, against a plain recvfrom/sendto echo loop, each
// with and without segmentation offload (UDP_SEGMENT / UDP_GRO); a one-direction
// burst of equal-size datagrams to one peer against a plain sendto loop and a
// plain segmented one; what a burst above the datagram queue loses; job round trips
// while the loop carries traffic; and mailbox requests per second at a hosting node.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "messaging/mailbox_host.h"
#include "store/store.h"
#include "overlay/forward.h"
#include "overlay/mailbox_service.h"
#include "overlay/testing/node_client.h"
#include "transport/testing/fake_net_client.h"
#include "transport/testing/net_engine.h"

namespace {

using namespace wxr;
using testing::counter_random;
using namespace std::chrono_literals;
using Engine = testing::NetEngine<testing::FakeNetClient>;

// A plain UDP socket on 127.0.0.1 with a short receive timeout.
struct Sock {
  Sock() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    timeval tv{0, 50'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~Sock() { ::close(fd); }
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    return sa;
  }
  void send_to(std::uint16_t to, const std::uint8_t* p, std::size_t n) const {
    sockaddr_in sa = loopback(to);
    (void)::sendto(fd, p, n, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // count copies of p (n bytes each) as one UDP_SEGMENT call; count <= 64.
  void send_train(std::uint16_t to, const std::uint8_t* p, std::size_t n, std::size_t count) const {
    sockaddr_in sa = loopback(to);
    std::array<iovec, 64> iov{};
    for (std::size_t i = 0; i < count; ++i) iov[i] = {const_cast<std::uint8_t*>(p), n};
    msghdr m{};
    m.msg_name = &sa;
    m.msg_namelen = sizeof sa;
    m.msg_iov = iov.data();
    m.msg_iovlen = count;
    udp::SegmentControl control;
    control.attach(m, static_cast<std::uint16_t>(n));
    (void)::sendmsg(fd, &m, 0);
  }
  bool recv() const {
    std::uint8_t buf[2048];
    return ::recv(fd, buf, sizeof buf, 0) >= 0;
  }
  // Takes coalesced receives from now on, with room for long bursts.
  void take_gro() const {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on);
    const int buffer = 32 << 20;  // as root; else the system's limit
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
  }
  // Datagrams in the next receive (split by the reported segment size); 0 on timeout.
  std::size_t recv_datagrams() const {
    static thread_local std::vector<std::uint8_t> buf(65536);
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &m, 0);
    if (n < 0) return 0;
    const std::size_t segment = udp::gro_segment(m);
    return segment == 0 ? 1 : (static_cast<std::size_t>(n) + segment - 1) / segment;
  }
  int fd;
  std::uint16_t port = 0;
};

// Windows of 64 datagrams of 200 bytes to an echo at port, each window as one
// segmented call when `train`; counts what came back.
void echo_windows(benchmark::State& state, std::uint16_t port, bool train) {
  Sock s;
  const std::vector<std::uint8_t> payload(200, 0x5a);
  std::int64_t back = 0, lost = 0;
  for (auto _ : state) {
    if (train) {
      s.send_train(port, payload.data(), payload.size(), 64);
    } else {
      for (int i = 0; i < 64; ++i) s.send_to(port, payload.data(), payload.size());
    }
    for (int i = 0; i < 64; ++i) {
      if (s.recv()) {
        ++back;
      } else {
        lost += 64 - i;
        break;
      }
    }
  }
  state.SetItemsProcessed(back);
  state.counters["lost"] = static_cast<double>(lost);
}

udp::NetOptions offload_options(bool on) {
  udp::NetOptions o;
  o.offload.enabled = on;
  return o;
}

// With offload the window arrives in one receive; the loop still answers each
// datagram in a pass of its own, so every echo leaves alone.
void BM_NetTaskEcho(benchmark::State& state) {
  const bool offload = state.range(0) != 0;
  Engine e(std::make_unique<testing::FakeNetClient>(), offload_options(offload));
  e.call([](testing::FakeNetClient& c, std::uint64_t) { c.echo = true; });
  echo_windows(state, e.spawned->port, offload);
}
BENCHMARK(BM_NetTaskEcho)
    ->ArgName("offload")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The same exchange against recvfrom/sendto on a thread of its own (the window sent
// as one segmented call with train:1; the server splits nothing itself).
void BM_PlainEcho(benchmark::State& state) {
  Sock server;
  std::atomic<bool> stop{false};
  std::thread t([&] {
    std::uint8_t buf[2048];
    while (!stop) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(server.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      (void)::sendto(server.fd, buf, static_cast<std::size_t>(n), 0,
                     reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  echo_windows(state, server.port, state.range(0) != 0);
  stop = true;
  t.join();
}
BENCHMARK(BM_PlainEcho)
    ->ArgName("train")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------------
// One direction: bursts of kBurstDatagrams equal-size datagrams to one peer, which
// takes coalesced receives on a thread of its own. Items are datagrams that arrived.

constexpr std::size_t kBurstDatagrams = 4096;
constexpr std::size_t kBurstSize = 1200;

// Counts what a sink receives until told to stop.
struct Sink {
  Sink() {
    s.take_gro();
    t = std::thread([this] {
      while (!stop) got.fetch_add(s.recv_datagrams(), std::memory_order_relaxed);
    });
  }
  ~Sink() {
    stop = true;
    t.join();
  }
  // Waits until `want` datagrams arrived in all, or nothing more came for 200 ms.
  void wait_for(std::size_t want) const {
    std::size_t seen = got.load();
    auto quiet_since = std::chrono::steady_clock::now();
    while (seen < want) {
      std::this_thread::sleep_for(20us);
      const std::size_t now = got.load();
      if (now != seen) {
        seen = now;
        quiet_since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - quiet_since > 200ms) {
        return;
      }
    }
  }
  Sock s;
  std::atomic<std::size_t> got{0};
  std::atomic<bool> stop{false};
  std::thread t;
};

void report_burst(benchmark::State& state, const Sink& sink) {
  const auto sent = static_cast<std::int64_t>(state.iterations() * kBurstDatagrams);
  const auto got = static_cast<std::int64_t>(sink.got.load());
  state.SetItemsProcessed(got);
  state.SetBytesProcessed(got * static_cast<std::int64_t>(kBurstSize));
  state.counters["lost"] = static_cast<double>(sent - got);
}

// The client queues the burst in one job; the network task sends it in trains
// (offload:1) or one datagram per call (offload:0).
void BM_NetTaskBurst(benchmark::State& state) {
  Sink sink;
  Engine e(std::make_unique<testing::FakeNetClient>(), offload_options(state.range(0) != 0));
  const SocketAddr to = SocketAddr::v4({127, 0, 0, 1}, sink.s.port);
  std::size_t want = 0;
  for (auto _ : state) {
    e.spawned->handle.poster.post([to](testing::FakeNetClient& c, std::uint64_t) {
      for (std::size_t i = 0; i < kBurstDatagrams; ++i)
        c.out.emplace_back(to, Bytes(kBurstSize, 7));
    });
    want += kBurstDatagrams;
    sink.wait_for(want);
  }
  report_burst(state, sink);
}
BENCHMARK(BM_NetTaskBurst)
    ->ArgName("offload")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same bursts from a plain loop: sendto per datagram, or UDP_SEGMENT trains as
// long as the network task's (54 of 1,200 bytes within 65,000).
void BM_PlainBurst(benchmark::State& state) {
  constexpr std::size_t kPerTrain = udp::kMaxTrainBytes / kBurstSize;
  const bool train = state.range(0) != 0;
  Sink sink;
  Sock s;
  const std::vector<std::uint8_t> payload(kBurstSize, 7);
  std::size_t want = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBurstDatagrams; i += train ? kPerTrain : 1) {
      if (train) {
        s.send_train(sink.s.port, payload.data(), payload.size(),
                     std::min(kPerTrain, kBurstDatagrams - i));
      } else {
        s.send_to(sink.s.port, payload.data(), payload.size());
      }
    }
    want += kBurstDatagrams;
    sink.wait_for(want);
  }
  report_burst(state, sink);
}
BENCHMARK(BM_PlainBurst)
    ->ArgName("train")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A burst of 10,000 datagrams while the loop is held up for 100 ms: how many the
// client saw, how many the receive task dropped on the full queue, and how many
// never left the kernel's buffer.
void BM_NetTaskBurstLoss(benchmark::State& state) {
  constexpr int kBurst = 10'000;
  double handled = 0, dropped = 0, kernel = 0;
  Sock s;
  const std::vector<std::uint8_t> payload(100, 1);
  for (auto _ : state) {
    Engine e(std::make_unique<testing::FakeNetClient>());
    e.spawned->handle.poster.post(
        [](testing::FakeNetClient&, std::uint64_t) { std::this_thread::sleep_for(100ms); });
    for (int i = 0; i < kBurst; ++i) s.send_to(e.spawned->port, payload.data(), payload.size());
    std::this_thread::sleep_for(300ms);
    const auto h = e.call([](testing::FakeNetClient& c, std::uint64_t) { return c.handled; });
    const auto& rc = *e.stats().recv;
    handled += static_cast<double>(h);
    dropped += static_cast<double>(rc.dropped.load());
    kernel += static_cast<double>(kBurst - static_cast<std::int64_t>(rc.received.load()));
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["handled"] = handled / n;
  state.counters["queue_dropped"] = dropped / n;
  state.counters["kernel_dropped"] = kernel / n;
}
BENCHMARK(BM_NetTaskBurstLoss)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Job round trips (post, run, reply) while another thread keeps the loop busy
// with echoed datagrams; p50 and p99 in microseconds.
void BM_NetTaskJobLatency(benchmark::State& state) {
  Engine e(std::make_unique<testing::FakeNetClient>());
  e.call([](testing::FakeNetClient& c, std::uint64_t) { c.echo = true; });
  std::atomic<bool> stop{false};
  const std::uint16_t port = e.spawned->port;
  std::thread load([&] {
    Sock s;
    const std::vector<std::uint8_t> payload(200, 2);
    while (!stop) {
      for (int i = 0; i < 32; ++i) s.send_to(port, payload.data(), payload.size());
      for (int i = 0; i < 32 && s.recv(); ++i) {
      }
    }
  });
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    e.call([](testing::FakeNetClient&, std::uint64_t) {});
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  stop = true;
  load.join();
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}
BENCHMARK(BM_NetTaskJobLatency)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------------
// Mailbox requests at a hosting node (sans-I/O: Node::handle to poll_transmit).

struct HostNode {
  HostNode() {
    NodeConfig c;
    c.help_others = true;
    ByteArray<32> seed{};
    seed.fill(3);
    node =
        std::make_unique<Node>(c, crypto::Identity::from_seed(Secret<32>(seed)), counter_random(1));
    node->set_help_now(true);
    auto fwd = std::make_unique<ForwardService>(std::make_unique<RelayService>(counter_random(2)),
                                                counter_random(3));
    MailboxService::Limits limits;
    limits.per_hour = ~std::uint32_t{0};  // one sender, many requests
    fwd->set_mailbox(std::make_unique<MailboxService>(std::make_unique<mailbox::MailboxHost>(store),
                                                      limits, counter_random(4)));
    node->set_service(node::kind::kRelay, std::move(fwd));
  }
  // The message's answer (decoded), from the node's queue.
  std::optional<mailbox::MbMsg> ask(const mailbox::BoxId& box, const mailbox::MbMsg& m) {
    node->handle(now, from, mailbox_datagram(box, m));
    std::optional<mailbox::MbMsg> out;
    while (auto t = node->poll_transmit(now)) {
      auto d = mailbox::MbMsg::decode(ByteView(t->second).subspan(mbox::kHead));
      if (d) out = std::move(*d);
    }
    return out;
  }
  mailbox::Cookie16 cookie(const mailbox::BoxId& box) {
    auto a = ask(box, mailbox::MbMsg{mailbox::Deposit{box, {}}});
    return std::get<mailbox::CookieMsg>(a->body).cookie;
  }

  MemStore store;
  std::unique_ptr<Node> node;
  std::uint64_t now = 1'800'000'000'000'000;
  SocketAddr from = SocketAddr::v4({203, 0, 113, 5}, 5000);
};

mailbox::BoxKeys keys() {
  ByteArray<32> s{};
  s.fill(9);
  return mailbox::BoxKeys::derive(Secret<32>(s), {1}, {2});
}

void BM_MailboxDepositAtNode(benchmark::State& state) {
  HostNode h;
  const auto k = keys();
  const auto c = h.cookie(k.box_id);
  std::uint64_t n = 0;
  for (auto _ : state) {
    mailbox::DepositWithCookie d;
    d.box_id = k.box_id;
    d.box_id[0] = static_cast<std::uint8_t>(n % 251);  // spread over boxes
    std::memcpy(d.item.id.data(), &n, sizeof n);
    d.item.expiry = h.now / 1'000'000 + 3600;
    d.item.sealed = Bytes(200, 7);
    d.cookie = c;
    ++n;
    benchmark::DoNotOptimize(h.ask(d.box_id, mailbox::MbMsg{d}));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MailboxDepositAtNode)->Iterations(50'000);

void BM_MailboxFetchAtNode(benchmark::State& state) {
  HostNode h;
  const auto k = keys();
  const auto c = h.cookie(k.box_id);
  for (std::uint64_t n = 0; n < 16; ++n) {
    mailbox::DepositWithCookie d{k.box_id, {}, c};
    d.item.id[0] = static_cast<std::uint8_t>(n);
    d.item.expiry = h.now / 1'000'000 + 3600;
    d.item.sealed = Bytes(200, 7);
    (void)h.ask(k.box_id, mailbox::MbMsg{d});
  }
  mailbox::MbMsg f = mailbox::BoxKeys::fetch_req(k.fetch_key, h.now / 1'000'000, 16);
  std::get<mailbox::Fetch>(f.body).cookie = c;
  for (auto _ : state) benchmark::DoNotOptimize(h.ask(k.box_id, f));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MailboxFetchAtNode);

}  // namespace
