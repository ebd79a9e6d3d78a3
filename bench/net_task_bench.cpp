// The network task on loopback: datagrams per second through receive -> client ->
// send with an echoing fake client, against a plain recvfrom/sendto echo loop; what
// a burst above the datagram queue loses; job round trips while the loop carries
// traffic; and mailbox requests per second at a hosting node.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "messaging/mailbox_host.h"
#include "messaging/store.h"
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
  void send_to(std::uint16_t to, const std::uint8_t* p, std::size_t n) const {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(to);
    (void)::sendto(fd, p, n, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  bool recv() const {
    std::uint8_t buf[2048];
    return ::recv(fd, buf, sizeof buf, 0) >= 0;
  }
  int fd;
  std::uint16_t port = 0;
};

// Windows of 64 datagrams of 200 bytes to an echo at port; counts what came back.
void echo_windows(benchmark::State& state, std::uint16_t port) {
  Sock s;
  const std::vector<std::uint8_t> payload(200, 0x5a);
  std::int64_t back = 0, lost = 0;
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) s.send_to(port, payload.data(), payload.size());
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

void BM_NetTaskEcho(benchmark::State& state) {
  Engine e(std::make_unique<testing::FakeNetClient>());
  e.call([](testing::FakeNetClient& c, std::uint64_t) { c.echo = true; });
  echo_windows(state, e.spawned->port);
}
BENCHMARK(BM_NetTaskEcho)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same exchange against recvfrom/sendto on a thread of its own.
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
  echo_windows(state, server.port);
  stop = true;
  t.join();
}
BENCHMARK(BM_PlainEcho)->UseRealTime()->Unit(benchmark::kMicrosecond);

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
