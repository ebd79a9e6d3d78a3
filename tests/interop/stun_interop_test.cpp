// STUN against coturn, an independent server: started by the test in a namespace of
// its own on 127.0.0.1 and ::1 only, answering Binding requests and nothing else.
#include <gtest/gtest.h>

#include <mutex>

#include "interop/interop.h"
#include "runtime/clock.h"
#include "transport/stun.h"
#include "transport/tests/netns.h"

namespace wxr::interop {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 34780;

// Waits until the server answers a Binding request at `server` (it takes a moment
// to start); the answer's mapped address, or nothing after 5 s.
std::optional<stun::Binding> binding(const Udp& from, const SocketAddr& server, std::uint8_t tag,
                                     int tries = 25) {
  stun::TxId tx{};
  tx[0] = tag;
  for (int i = 0; i < tries; ++i) {
    from.send(server, stun::request(tx));
    if (auto got = from.recv(200ms)) {
      auto b = stun::parse_response(got->second);
      if (b && b->txid == tx && got->first == server) return b;
    }
  }
  return std::nullopt;
}

// The client side of the STUN task: sends one request per server it is given and
// keeps the transaction ids.
struct Client {
  std::mutex m;
  std::shared_ptr<Udp> socket;
  std::vector<std::pair<stun::TxId, SocketAddr>> sent;
  std::uint64_t next = 0;

  bool stun_allowed() { return true; }
  std::uint64_t next_stun_probe() {
    std::lock_guard lk(m);
    return next;
  }
  void stun_probe(std::uint64_t now, std::vector<SocketAddr> servers) {
    std::lock_guard lk(m);
    next = now + 3'600'000'000;
    for (const SocketAddr& s : servers) {
      stun::TxId tx{};
      tx[11] = static_cast<std::uint8_t>(sent.size() + 1);
      socket->send(s, stun::request(tx));
      sent.emplace_back(tx, s);
    }
  }
};

runtime::Task<void> run_jobs(runtime::Receiver<udp::Job<Client>> rx, std::shared_ptr<Client> c) {
  while (auto job = co_await rx.recv()) (*job)(*c, now_us());
}

std::string stun_against_coturn() {
  if (!testing::have_tool("turnserver")) return "skip: turnserver (coturn) is not installed";
  const Child server = Child::start(
      {"turnserver", "--stun-only", "-L", "127.0.0.1", "-L", "::1", "-p", std::to_string(kPort),
       "--no-tls", "--no-dtls", "--no-tcp", "--no-cli", "-n", "-z", "--no-stdout-log",
       "--log-file=/dev/null", "--pidfile=/tmp/wxr-interop-turn.pid"});
  const SocketAddr v4_server = SocketAddr::v4({127, 0, 0, 1}, kPort);
  const SocketAddr v6_server = *SocketAddr::parse("[::1]:" + std::to_string(kPort));

  // IPv4 through the real STUN task: it resolves the server, the client probes.
  auto client = std::make_shared<Client>();
  client->socket = std::make_shared<Udp>(SocketAddr::v4({127, 0, 0, 1}, 0));
  if (!client->socket->ok()) return "cannot bind 127.0.0.1";
  if (!binding(*client->socket, v4_server, 0xEE)) return "coturn did not answer on 127.0.0.1";
  {
    runtime::Runtime rt;
    runtime::Notify net_wake{rt.executor()};
    runtime::Notify stun_wake{rt.executor()};
    auto [poster, rx] = udp::make_job_channel<Client>(net_wake);
    rt.spawn(run_jobs(std::move(rx), client));
    stun::TaskConfig config;
    config.servers = {{"127.0.0.1", kPort}};
    rt.spawn(stun::stun_task(poster, stun_wake, std::move(config)));
    // The check above may have sent its request twice on a loaded machine; a late
    // answer to it is no answer to the task's probe.
    const auto probed = [&](const stun::TxId& tx) {
      std::lock_guard lk(client->m);
      return !client->sent.empty() && client->sent[0].first == tx;
    };
    std::optional<stun::Binding> b;
    for (int i = 0; i < 50 && !b; ++i) {
      const auto answer = client->socket->recv(100ms);
      if (!answer) continue;
      auto parsed = stun::parse_response(answer->second);
      if (!parsed) return "answer does not parse";
      if (probed(parsed->txid)) b = std::move(parsed);
    }
    if (!b) return "no answer to the STUN task's probe";
    std::lock_guard lk(client->m);
    if (client->sent.size() != 1 || client->sent[0].second != v4_server) return "probe not sent";
    if (b->mapped != client->socket->local()) {
      return "IPv4 mapped " + b->mapped.to_string() + " != " + client->socket->local().to_string();
    }
  }

  // IPv6: the task resolves IPv4 servers only, so the request and the answer's
  // reading are exercised on their own.
  const Udp v6(*SocketAddr::parse("[::1]:0"));
  if (!v6.ok()) return "skip: no IPv6 loopback in this namespace";
  const auto b6 = binding(v6, v6_server, 0x66);
  if (!b6) return "coturn did not answer on ::1";
  if (b6->mapped != v6.local()) {
    return "IPv6 mapped " + b6->mapped.to_string() + " != " + v6.local().to_string();
  }
  return "";
}

TEST(StunInterop, CoturnSeesOurSocketsAddressOverIpv4AndIpv6) { WXR_IN_NETNS(stun_against_coturn); }

}  // namespace
}  // namespace wxr::interop
