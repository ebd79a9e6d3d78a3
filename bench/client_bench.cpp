// Opening a client over a file store full of conversation records, next to a bare
// get loop over the same records, and the cost of one idle poll_transmit.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>

#include "client/client.h"
#include "client/store_keys.h"
#include "client/testing/simnet.h"
#include "messaging/log.h"
#include "store/store.h"
#include "store/tests/temp_dir.h"
#include "transport/net_task.h"
#include "transport/testing/net_engine.h"

namespace {

using namespace wxr;

Secret<32> bench_key() { return Secret<32>(ByteArray<32>{7, 7, 7}); }

std::unique_ptr<FileStore> open_file_store(const wxr::testing::TempDir& d) {
  return std::move(*FileStore::open_with_counter(d.sub("data"), bench_key(), d.sub("data.ctr")));
}

// A store with a device already set up and n chat records in 64 conversations,
// made once per size.
const wxr::testing::TempDir& store_with_logs(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<wxr::testing::TempDir>> dirs;
  auto& d = dirs[n];
  if (d) return *d;
  d = std::make_unique<wxr::testing::TempDir>();
  {
    auto c = Client::open(open_file_store(*d), ClientConfig::defaults(),
                          client::testing::seeded_random(1));
    if (!c) std::abort();
  }
  auto s = open_file_store(*d);
  const ByteArray<32> sender{0x42};
  for (std::size_t i = 0; i < n; ++i) {
    ConvId conv{};
    conv[0] = static_cast<std::uint8_t>(i % 64);
    Entry e;
    e.body = Bytes(120, 0x61);
    e.sender = sender;
    for (std::size_t b = 0; b < 8; ++b) e.message_id[b] = static_cast<std::uint8_t>(i >> (8 * b));
    e.counter = i + 1;
    e.time_ms = 1'700'000'000'000 + i;
    const std::vector<Identity32> members{sender};
    if (!s->put(log_key(conv, sender, e.message_id), log_record(conv, members, e))) std::abort();
  }
  (void)s->sync();
  return *d;
}

void BM_OpenWithLogs(benchmark::State& state) {
  const auto& d = store_with_logs(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto c = Client::open(open_file_store(d), ClientConfig::defaults(),
                          client::testing::seeded_random(2));
    benchmark::DoNotOptimize(c->tables().logs.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenWithLogs)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor under opening: the same store opened and every "log/" record read.
void BM_GetLoopOverLogs(benchmark::State& state) {
  const auto& d = store_with_logs(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto s = open_file_store(d);
    std::size_t bytes = 0;
    for (const std::string& k : s->keys("log/")) bytes += s->get(k)->size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GetLoopOverLogs)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// What the network task pays after every input when the client has nothing to send.
void BM_PollTransmitIdle(benchmark::State& state) {
  auto c = Client::open(std::make_unique<MemStore>(), ClientConfig::defaults(),
                        client::testing::seeded_random(3));
  c->start(client::testing::kSimStart);
  c->dht_warm(client::testing::kSimStart);
  for (auto _ : state) benchmark::DoNotOptimize(c->poll_transmit(client::testing::kSimStart));
}
BENCHMARK(BM_PollTransmitIdle);

// ---- Sessions and one-to-one messages ----

constexpr std::uint64_t kSec = 1'000'000;
const ByteArray<32> kShared{0x42, 0x17};

Bytes addr_record(const SocketAddr& a) {
  wire::Writer w;
  w.put_u8(1);
  addr::write_addr(w, a);
  return std::move(w).finish();
}

template <class T>
std::size_t count_of(const std::vector<ClientEvent>& events) {
  return static_cast<std::size_t>(std::count_if(
      events.begin(), events.end(), [](const auto& e) { return std::holds_alternative<T>(e.v); }));
}

// Two connected contacts in SimNet; each iteration sends one message from A and
// runs the network until A holds its delivered receipt (wall time per message).
void BM_SimNetSendToDelivered(benchmark::State& state) {
  using client::testing::SimNet;
  const SocketAddr ka = SocketAddr::v4({10, 0, 0, 2}, 4000);
  const SocketAddr kb = SocketAddr::v4({10, 0, 0, 3}, 4000);
  SimNet net(5);
  const std::size_t a = net.add_client(ka);
  const std::size_t b = net.add_client(kb);
  const client::Id32 ida = net.client(a).id();
  const client::Id32 idb = net.client(b).id();
  for (const auto& [i, peer, at] : {std::tuple{a, idb, kb}, std::tuple{b, ida, ka}}) {
    (void)net.store(i)->put(client::keys::key(client::keys::kContact, peer), kShared);
    (void)net.store(i)->put(client::keys::key(client::keys::kPeerAddrs, peer), addr_record(at));
  }
  net.restart(a);
  net.restart(b);
  net.run_for(15 * kSec);
  const ConvId conv = client::direct_conv(ida, idb);
  const Bytes body(64, 0x61);
  for (auto _ : state) {
    const std::size_t before = count_of<ClientEvent::Status>(net.client_events(a));
    net.post(a, [&](Client& c, std::uint64_t now) { (void)c.send_message(now, conv, body); });
    while (count_of<ClientEvent::Status>(net.client_events(a)) == before) net.run_for(5'000);
  }
}
BENCHMARK(BM_SimNetSendToDelivered)->Unit(benchmark::kMicrosecond);

// ---- Cost against what was sent before ----

// Two connected contacts in SimNet (as above) after A sent B `sent` messages, all
// delivered; client index 0 is A.
std::unique_ptr<client::testing::SimNet> pair_after(std::size_t sent, ConvId& conv) {
  using client::testing::SimNet;
  const SocketAddr ka = SocketAddr::v4({10, 0, 0, 2}, 4000);
  const SocketAddr kb = SocketAddr::v4({10, 0, 0, 3}, 4000);
  auto net = std::make_unique<SimNet>(5);
  const std::size_t a = net->add_client(ka);
  const std::size_t b = net->add_client(kb);
  const client::Id32 ida = net->client(a).id();
  const client::Id32 idb = net->client(b).id();
  for (const auto& [i, peer, at] : {std::tuple{a, idb, kb}, std::tuple{b, ida, ka}}) {
    (void)net->store(i)->put(client::keys::key(client::keys::kContact, peer), kShared);
    (void)net->store(i)->put(client::keys::key(client::keys::kPeerAddrs, peer), addr_record(at));
  }
  net->restart(a);
  net->restart(b);
  net->run_for(15 * kSec);
  conv = client::direct_conv(ida, idb);
  const Bytes body(64, 0x61);
  const std::size_t base = count_of<ClientEvent::Status>(net->client_events(a));
  for (std::size_t done = 0; done < sent; done += 100) {
    const std::size_t n = std::min<std::size_t>(100, sent - done);
    net->post(a, [&, n](Client& c, std::uint64_t now) {
      for (std::size_t m = 0; m < n; ++m) (void)c.send_message(now, conv, body);
    });
    for (int step = 0;
         step < 400 && count_of<ClientEvent::Status>(net->client_events(a)) < base + done + n;
         ++step) {
      net->run_for(5'000);
    }
  }
  return net;
}

// One timer pass of A after 0, 1,000 and 10,000 messages sent and delivered.
void BM_TimerPassAfterSent(benchmark::State& state) {
  ConvId conv;
  auto net = pair_after(static_cast<std::size_t>(state.range(0)), conv);
  Client& c = net->client(0);
  state.counters["queued"] = static_cast<double>(c.outbox().size());
  const std::uint64_t now = net->now();
  for (auto _ : state) c.on_timeout(now);
}
BENCHMARK(BM_TimerPassAfterSent)
    ->Arg(0)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Iterations(2'000)
    ->Unit(benchmark::kMicrosecond);

// One more message, send to delivered receipt (CPU of both clients), after 0,
// 1,000 and 10,000 sent before. Only the events of this message are looked at.
void BM_SendAfterSent(benchmark::State& state) {
  ConvId conv;
  auto net = pair_after(static_cast<std::size_t>(state.range(0)), conv);
  const Bytes body(64, 0x61);
  const auto& events = net->client_events(0);
  for (auto _ : state) {
    std::size_t seen = events.size();
    net->post(0, [&](Client& c, std::uint64_t now) { (void)c.send_message(now, conv, body); });
    for (bool done = false; !done;) {
      net->run_for(5'000);
      for (; seen < events.size() && !done; ++seen) {
        done = std::holds_alternative<ClientEvent::Status>(events[seen].v);
      }
    }
  }
}
BENCHMARK(BM_SendAfterSent)
    ->Arg(0)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

// Two network tasks on 127.0.0.1: send to delivered over real sockets.
void BM_LoopbackSendToDelivered(benchmark::State& state) {
  using Engine = wxr::testing::NetEngine<Client>;
  struct Side {
    std::unique_ptr<Engine> e;
    client::Id32 id{};
    SocketAddr at;
  };
  const auto make = [] {
    ClientConfig config = ClientConfig::defaults();
    config.lan_after_internet = true;  // no port mapping
    auto c = Client::open(std::make_unique<MemStore>(), config);
    Side s{std::make_unique<Engine>(std::make_unique<Client>(std::move(*c)))};
    s.at = s.e->local4();
    // Announce only the loopback address, so nothing is ever dialled elsewhere.
    s.id = s.e->call([at = s.at](Client& c, std::uint64_t) {
      c.net().local_candidates = {at};
      return c.id();
    });
    return s;
  };
  Side a = make();
  Side b = make();
  for (auto [x, y] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    x->e->call([peer = y->id, at = y->at](Client& c, std::uint64_t) {
      Secret<32> s(kShared);
      c.tables().announced_addrs[peer] = {at};
      c.install_contact(peer, s);
    });
  }
  const auto is_connected = [](const ClientEvent& e) {
    return std::holds_alternative<ClientEvent::Connected>(e.v);
  };
  if (!a.e->next_event(is_connected) || !b.e->next_event(is_connected)) {
    state.SkipWithError("no connection");
    return;
  }
  const ConvId conv = client::direct_conv(a.id, b.id);
  const Bytes body(64, 0x61);
  for (auto _ : state) {
    const auto mid =
        a.e->call([&](Client& c, std::uint64_t now) { return c.send_message(now, conv, body); });
    const auto got = a.e->next_event([&](const ClientEvent& e) {
      const auto* s = std::get_if<ClientEvent::Status>(&e.v);
      return s && mid && s->id == *mid && s->state == 2;
    });
    if (!got) {
      state.SkipWithError("not delivered");
      return;
    }
  }
}
BENCHMARK(BM_LoopbackSendToDelivered)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(200);

// The floor under the loopback figure: one UDP datagram there and back on 127.0.0.1.
void BM_UdpRoundTripLoopback(benchmark::State& state) {
  const auto bound = [] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return std::pair{fd, sa};
  };
  const auto [fa, sa] = bound();
  const auto [fb, sb] = bound();
  std::uint8_t buf[64] = {};
  for (auto _ : state) {
    (void)::sendto(fa, buf, sizeof buf, 0, reinterpret_cast<const sockaddr*>(&sb), sizeof sb);
    (void)::recv(fb, buf, sizeof buf, 0);
    (void)::sendto(fb, buf, sizeof buf, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    (void)::recv(fa, buf, sizeof buf, 0);
  }
  ::close(fa);
  ::close(fb);
}
BENCHMARK(BM_UdpRoundTripLoopback)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The deadline and one timer pass with 1,000 contacts and 1,000 attempts (nothing due).
void BM_TimerPassWithContactsAndAttempts(benchmark::State& state) {
  auto c = Client::open(std::make_unique<MemStore>(), ClientConfig::defaults(),
                        client::testing::seeded_random(4));
  std::uint64_t now = client::testing::kSimStart;
  c->start(now);
  for (std::uint32_t i = 0; i < 1000; ++i) {
    client::Id32 peer{};
    std::memcpy(peer.data(), &i, sizeof i);
    Secret<32> s(peer);
    c->install_contact(peer, s);
    client::Attempt a;
    a.deadline = UINT64_MAX;
    peer[31] = 1;
    c->tables().attempts.insert_or_assign(peer, std::move(a));
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(c->next_timeout());
    now += 1000;
    c->on_timeout(now);
  }
}
BENCHMARK(BM_TimerPassWithContactsAndAttempts)->Unit(benchmark::kMicrosecond);

// One timer pass with 200 connected contacts (bare nodes that never acknowledge)
// and 50,000 outbox items, none due: the pump still walks every peer's items.
void BM_TimerPassWith200PeersAnd50kItems(benchmark::State& state) {
  using client::testing::SimNet;
  SimNet net(6);
  const std::size_t a = net.add_client(SocketAddr::v4({10, 1, 0, 1}, 4000));
  std::vector<client::Id32> peers;
  for (std::uint16_t i = 0; i < 200; ++i) {
    const SocketAddr at = SocketAddr::v4(
        {10, 2, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}, 5000);
    const std::size_t n = net.add_node(at, NodeConfig{});
    ByteArray<32> raw{0x77};
    raw[1] = static_cast<std::uint8_t>(i);
    const Secret<32> s(raw);
    net.node(n).install_psk(crypto::hkdf<16>("wxr/v1/contact", s.view(), "psk-id").array(),
                            crypto::hkdf<32>("wxr/v1/contact", s.view(), "psk"), PskKind{});
    const client::Id32 peer = net.node(n).identity().public_key();
    Secret<32> mine(raw);
    Client& c = net.client(a);  // hosts move as the network grows
    c.install_contact(peer, mine);
    c.tables().announced_addrs[peer] = {at};
    peers.push_back(peer);
  }
  net.post(a, [](Client&, std::uint64_t) {});  // the next wake-up sees the contacts
  net.run_for(10 * kSec);
  Client& c = net.client(a);
  if (c.tables().connection_index.size() != peers.size()) {
    state.SkipWithError(
        ("peers not connected: " + std::to_string(c.tables().connection_index.size()) + " conns " +
         std::to_string(c.node().conn_count()) + " hs " + std::to_string(c.node().init_hs_count()))
            .c_str());
    return;
  }
  net.post(a, [&](Client& cl, std::uint64_t now) {
    const Bytes body(64, 0x62);
    for (const client::Id32& p : peers) {
      const ConvId conv = client::direct_conv(cl.id(), p);
      for (int m = 0; m < 250; ++m) (void)cl.send_message(now, conv, body);
    }
  });
  net.run_for(kSec);
  if (c.outbox().size() != 50'000) {
    state.SkipWithError("outbox not filled");
    return;
  }
  const std::uint64_t now = net.now();
  for (auto _ : state) c.on_timeout(now);
}
BENCHMARK(BM_TimerPassWith200PeersAnd50kItems)->Unit(benchmark::kMillisecond);

// Consent lookups over 1,000 contacts (a quarter with a stored "ipok/") on a file
// store: the client's key cache, then the same keys asked of the store each time.
client::Id32 bench_peer(std::uint32_t i) {
  client::Id32 peer{0x5c};
  std::memcpy(peer.data() + 1, &i, sizeof i);
  return peer;
}

std::unique_ptr<FileStore> consent_store(const wxr::testing::TempDir& d) {
  {
    auto c = Client::open(open_file_store(d), ClientConfig::defaults(),
                          client::testing::seeded_random(1));
    if (!c) std::abort();
  }
  auto s = open_file_store(d);
  const std::uint8_t one[] = {1};
  for (std::uint32_t i = 0; i < 1000; i += 4) {
    if (!s->put(client::keys::key(client::keys::kIpOk, bench_peer(i)), one)) std::abort();
  }
  (void)s->sync();
  return s;
}

void BM_HasConsentCached(benchmark::State& state) {
  wxr::testing::TempDir d;
  ClientConfig cfg = ClientConfig::defaults();
  cfg.ip_protect = true;
  auto c = Client::open(consent_store(d), cfg, client::testing::seeded_random(2));
  std::uint32_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(c->has_consent(bench_peer(i++ % 1000), false));
}
BENCHMARK(BM_HasConsentCached);

void BM_HasConsentUncachedStoreGet(benchmark::State& state) {
  wxr::testing::TempDir d;
  auto s = consent_store(d);
  std::uint32_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        s->get(client::keys::key(client::keys::kIpOk, bench_peer(i++ % 1000))).has_value());
  }
}
BENCHMARK(BM_HasConsentUncachedStoreGet);

// One dialing pass over 1,000 unconnected contacts under IP protection, each with a
// public and a LAN address; one in ten has near consent (its LAN address is being
// dialled already, so later passes only check).
void BM_DialPassProtected1000(benchmark::State& state) {
  ClientConfig cfg = ClientConfig::defaults();
  cfg.ip_protect = true;
  auto c = Client::open(std::make_unique<MemStore>(), cfg, client::testing::seeded_random(3));
  std::uint64_t now = client::testing::kSimStart;
  c->start(now);
  const std::uint8_t one[] = {1};
  for (std::uint32_t i = 0; i < 1000; ++i) {
    const client::Id32 peer = bench_peer(i);
    Secret<32> s(peer);
    c->install_contact(peer, s);
    const auto lo = static_cast<std::uint8_t>(i), hi = static_cast<std::uint8_t>(i >> 8);
    c->tables().announced_addrs[peer] = {SocketAddr::v4({198, 51, hi, lo}, 4000),
                                         SocketAddr::v4({192, 168, hi, lo}, 4000)};
    if (i % 10 == 0) c->protect_put(client::keys::key(client::keys::kIpNear, peer), one);
  }
  for (auto _ : state) {
    c->dial_contacts(now);
    while (c->poll_transmit(now)) {
    }
  }
}
BENCHMARK(BM_DialPassProtected1000)->Unit(benchmark::kMicrosecond);

}  // namespace
