// Offline mailboxes and onion glue at the client: one fetch pass over many offline
// contacts, the mailbox steps of the timer pass over a large outbox, a received
// onion cell next to the router's own receive, and putting a cell on one of many
// connections.
#include <benchmark/benchmark.h>

#include <memory>

#include "client/client.h"
#include "client/store_keys.h"
#include "client/testing/relay_pool.h"
#include "client/testing/simnet.h"
#include "store/store.h"
#include "overlay/onion_crypto.h"

namespace {

using namespace wxr;
using client::Id32;

constexpr std::uint64_t kNow = client::testing::kSimStart;
const SocketAddr kSelf = SocketAddr::v4({10, 0, 0, 2}, 4000);

Id32 peer_id(std::size_t i) {
  Id32 id{};
  id[0] = 0xa0;
  id[1] = static_cast<std::uint8_t>(i >> 8);
  id[2] = static_cast<std::uint8_t>(i);
  return id;
}

// A client with contacts and, optionally, four known relays; its datagrams are
// counted and dropped.
struct Bench {
  client::testing::RelayPool pool{kSelf};
  std::optional<Client> c;
  std::uint64_t sent = 0;

  Bench(std::size_t contacts, bool relays) {
    auto opened = Client::open(std::make_unique<MemStore>(), ClientConfig::defaults(),
                               client::testing::seeded_random(1));
    if (!opened) std::abort();
    c.emplace(std::move(*opened));
    c->start(kNow);
    for (std::size_t i = 0; i < contacts; ++i) {
      Secret<32> s(ByteArray<32>{static_cast<std::uint8_t>(i), 0x33});
      c->install_contact(peer_id(i), s);
    }
    if (relays) {
      for (std::uint8_t i = 1; i <= 4; ++i) pool.add(SocketAddr::v4({10, 0, 1, i}, 5000), i);
      pool.learn(*c, kNow);
    }
    drain();
  }
  void drain() {
    while (auto out = c->poll_transmit(kNow)) {
      if (!pool.route(*c, kNow, out->first, out->second)) ++sent;
    }
  }
};

// One fetch pass: 3 weeks' boxes of every offline contact at up to 4 holders.
void BM_FetchPass(benchmark::State& state) {
  Bench b(static_cast<std::size_t>(state.range(0)), true);
  std::uint64_t passes = 0;
  for (auto _ : state) {
    b.c->offline().tables_for_test().mb_next_fetch = 0;
    b.c->offline().tables_for_test().mb_fetches.clear();
    b.c->fetch_mail(kNow);
    b.drain();
    ++passes;
  }
  state.counters["datagrams/pass"] = static_cast<double>(b.sent) / static_cast<double>(passes);
}
BENCHMARK(BM_FetchPass)->Arg(200)->Unit(benchmark::kMillisecond);

// The mailbox steps of a timer pass (retransmission, fetch, deposits) with 200
// contacts and 50,000 queued items: every item already deposited (relays known),
// or none can be (no holder known, so every pass tries each again).
void BM_MailboxSteps(benchmark::State& state) {
  const bool relays = state.range(0) == 1;
  constexpr std::size_t kContacts = 200;
  constexpr std::size_t kPerContact = 250;
  Bench b(kContacts, relays);
  for (std::size_t i = 0; i < kContacts; ++i) {
    const ConvId conv = client::direct_conv(b.c->id(), peer_id(i));
    b.c->tables().logs[conv].set_members({b.c->id(), peer_id(i)});
    for (std::size_t m = 0; m < kPerContact; ++m) {
      (void)b.c->send_message(kNow, conv, as_bytes(std::string_view("queued while away")));
      b.drain();
    }
  }
  // The holders answered: nothing is in flight any more.
  b.c->offline().tables_for_test().mb_inflight.clear();
  std::uint64_t now = kNow + 1'000'000;
  // The first pass also sweeps the seal records and fetches: not the steady state.
  b.c->fetch_mail(now);
  b.c->deposit_connected(now);
  b.drain();
  for (auto _ : state) {
    now += 1;
    b.c->retransmit_deposits(now);
    b.c->fetch_mail(now);
    b.c->deposit_connected(now);
    b.drain();
  }
  state.counters["items"] = static_cast<double>(b.c->outbox().size());
  state.counters["deposited"] = static_cast<double>(b.c->offline().tables().deposited.size());
}
BENCHMARK(BM_MailboxSteps)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A cell the mix refuses, through the client (which first rebuilds the accepted
// sender keys from the contacts' Ads) and through the router alone.
Bytes refused_cell() {
  Bytes cell(1200);
  for (std::size_t i = 0; i < cell.size(); ++i) cell[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return cell;
}

void add_ads(Bench& b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    onion::Ad ad;
    Secret<32> key(
        ByteArray<32>{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 9});
    ad.onion_key = onion::crypto::x25519_base(key);
    if (!b.c->onion().accept_ad(peer_id(i), ad.encode())) std::abort();
  }
}

void BM_OnOnionCell(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Bench b(n, false);
  add_ads(b, n);
  const Bytes cell = refused_cell();
  for (auto _ : state) b.c->on_onion_cell(kNow, cell);
}
BENCHMARK(BM_OnOnionCell)->Arg(8)->Arg(4096);

void BM_OnionReceive(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Bench b(n, false);
  add_ads(b, n);
  const Bytes cell = refused_cell();
  for (auto _ : state) benchmark::DoNotOptimize(b.c->onion().receive(cell, kNow / 1000));
}
BENCHMARK(BM_OnionReceive)->Arg(8)->Arg(4096);

// send_cell to the last of 1,000 indexed connections (none live: the walk and the
// node-id comparisons are what is measured).
void BM_SendCell(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Bench b(0, false);
  for (std::size_t i = 0; i < n; ++i) b.c->tables().connection_index[peer_id(i)] = 1'000'000 + i;
  const onion::NodeId hop = onion::node_id_of(peer_id(n - 1));
  const Bytes cell = refused_cell();
  for (auto _ : state) benchmark::DoNotOptimize(b.c->send_cell(hop, cell));
}
BENCHMARK(BM_SendCell)->Arg(1000);

}  // namespace
