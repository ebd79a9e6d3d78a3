// History export and import, a whole history transfer between two own devices in
// SimNet (parts, outbox records, store growth, opening afterwards), the memory of
// four full receives, and one device-list update next to a bare list verify.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <map>
#include <memory>

#include "client/client.h"
#include "client/store_keys.h"
#include "client/testing/simnet.h"
#include "keys/account.h"
#include "messaging/log.h"
#include "store/store.h"

namespace {

using namespace wxr;
namespace k = client::keys;
using client::Id32;
using client::testing::SimNet;

constexpr std::uint64_t kSec = 1'000'000;
constexpr std::uint64_t kNow = client::testing::kSimStart;

Secret<32> fill(std::uint8_t b) { return Secret<32>(ByteArray<32>{b, b, b}); }
Id32 id_of(std::uint8_t b) { return crypto::Identity::from_seed(fill(b)).public_key(); }

const Id32& kA() {
  static const Id32 a = id_of(0xa1);
  return a;
}
const Id32& kB() {
  static const Id32 b = id_of(0xb1);
  return b;
}
const account::DeviceList& own_list() {
  static const account::DeviceList l = account::DeviceList::make_signed(
      crypto::Identity::from_seed(fill(0x77)), 2, {kA(), kB()}, {});
  return l;
}

// The store of device `who` of the account, with n messages in 100 conversations.
std::shared_ptr<MemStore> device_store(std::uint8_t who, std::size_t n) {
  auto s = std::make_shared<MemStore>();
  (void)s->put(k::kIdentity, fill(who).view());
  if (who == 0xa1) (void)s->put(k::kRoot, fill(0x77).view());
  (void)s->put(k::kAccountList, own_list().encode());
  const Id32 me = id_of(who);
  const Id32 other = who == 0xa1 ? kB() : kA();
  ByteArray<32> secret{};
  secret.fill(0x42);
  (void)s->put(k::key(k::kContact, other), secret);
  const Bytes body(48, 'x');
  for (std::size_t i = 0; i < n; ++i) {
    const Id32 peer{static_cast<std::uint8_t>(i % 100), 0x99};
    const ConvId conv = client::direct_conv(me, peer);
    MessageId mid{};
    for (int b = 0; b < 8; ++b) mid[b] = static_cast<std::uint8_t>(i >> (8 * b));
    const std::vector<Id32> members = me < peer ? std::vector{me, peer} : std::vector{peer, me};
    (void)s->put(log_key(conv, me, mid),
                 log_record(conv, members, Entry{body, mid, me, i / 100 + 1, kNow / 1000}));
  }
  return s;
}

Client open_on(const std::shared_ptr<MemStore>& s) {
  return std::move(*Client::open(std::make_unique<client::testing::SharedStore>(s),
                                 ClientConfig::defaults(), client::testing::seeded_random(3)));
}

std::size_t store_bytes(const Store& s) {
  std::size_t n = 0;
  for (const std::string& key : s.keys("")) n += key.size() + s.get(key).value_or(Bytes{}).size();
  return n;
}

void BM_HistoryExport(benchmark::State& state) {
  const Client a = open_on(device_store(0xa1, static_cast<std::size_t>(state.range(0))));
  std::size_t size = 0;
  for (auto _ : state) {
    auto out = a.history_export(0, fill(5));
    size = out->first.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["container_bytes"] = static_cast<double>(size);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HistoryExport)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_HistoryImport(benchmark::State& state) {
  const Bytes blob = open_on(device_store(0xa1, static_cast<std::size_t>(state.range(0))))
                         .history_export(0, fill(5))
                         ->first;
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<Client> b = open_on(device_store(0xb1, 0));
    state.ResumeTiming();
    auto counts = b->history_import(kA(), blob, fill(5));
    benchmark::DoNotOptimize(counts);
    state.PauseTiming();
    b.reset();
    state.ResumeTiming();
  }
  state.counters["container_bytes"] = static_cast<double>(blob.size());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HistoryImport)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The whole transfer once: A serves, B receives, both in SimNet.
void BM_HistoryTransferSimNet(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    SimNet net(7);
    auto sa = device_store(0xa1, n);
    auto sb = device_store(0xb1, 0);
    wire::Writer w;
    w.put_u8(1);
    addr::write_addr(w, SocketAddr::v4({10, 0, 0, 3}, 4000));
    (void)sa->put(k::key(k::kPeerAddrs, kB()), std::move(w).finish());
    const std::size_t a =
        net.add_client(SocketAddr::v4({10, 0, 0, 2}, 4000), ClientConfig::defaults(), sa);
    const std::size_t b =
        net.add_client(SocketAddr::v4({10, 0, 0, 3}, 4000), ClientConfig::defaults(), sb);
    net.run_for(10 * kSec);
    const std::size_t before_a = store_bytes(*sa), before_b = store_bytes(*sb);
    const std::size_t outbox_before = sa->keys(k::kOutbox).size();
    state.ResumeTiming();
    net.post(b, [](Client& c, std::uint64_t now) { (void)c.request_history(now, true); });
    std::uint32_t parts = 0;
    bool done = false;
    for (int i = 0; i < 600 && !done; ++i) {
      net.run_for(kSec);
      for (const ClientEvent& e : net.client_events(b)) {
        if (const auto* h = std::get_if<ClientEvent::HistorySync>(&e.v); h && h->done) {
          done = !h->failed;
          parts = h->total;
        }
      }
    }
    state.PauseTiming();
    state.counters["parts"] = parts;
    state.counters["done"] = done;
    state.counters["outbox_records_a"] =
        static_cast<double>(sa->keys(k::kOutbox).size() - outbox_before);
    state.counters["store_growth_a_bytes"] = static_cast<double>(store_bytes(*sa) - before_a);
    state.counters["store_growth_b_bytes"] = static_cast<double>(store_bytes(*sb) - before_b);
    const auto t0 = std::chrono::steady_clock::now();
    { Client reopened = open_on(sa); }
    state.counters["open_a_after_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HistoryTransferSimNet)->Arg(100'000)->Iterations(1)->Unit(benchmark::kSecond);

// Four receives of 2,048 parts of 49,152 bytes, each one part short of done.
void BM_FourFullReceivesMemory(benchmark::State& state) {
  for (auto _ : state) {
    Client b = open_on(device_store(0xb1, 0));
    b.want_history(kNow);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    envelope::OwnSync part{};
    part.sync_kind = 6;
    part.sender = ByteArray<32>{9};
    part.time_ms = 2'048;
    part.body.assign(49'152, 0x5a);
    for (std::uint8_t t = 0; t < 4; ++t) {
      part.message_id = MessageId{t};
      for (std::uint64_t i = 0; i + 1 < 2'048; ++i) {
        part.counter = i;
        b.on_envelope(kNow, kA(), Envelope{part});
      }
    }
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    state.counters["receives"] = static_cast<double>(b.own_account().tables().history_rx.size());
    state.counters["peak_rss_mb"] = static_cast<double>(after.ru_maxrss) / 1024.0;
    state.counters["peak_rss_growth_mb"] =
        static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024.0;
  }
}
BENCHMARK(BM_FourFullReceivesMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// A contact's newer device list arriving in a kind-14 envelope, applied to its view.
void BM_DeviceListUpdate(benchmark::State& state) {
  const crypto::Identity root = crypto::Identity::from_seed(fill(0x88));
  const Id32 sender = id_of(0x31);
  std::vector<Envelope> updates;
  for (std::uint64_t seq = 1; seq <= 64; ++seq) {
    updates.push_back(Envelope{envelope::DeviceListUpdate{
        MessageId{static_cast<std::uint8_t>(seq)},
        account::DeviceList::make_signed(root, seq, {sender, id_of(0x32)}, {}).encode(), false}});
  }
  Client m = open_on(device_store(0xb1, 0));
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == updates.size()) {
      state.PauseTiming();
      m.tables().contact_views.clear();
      m.tables().device_accounts.clear();
      (void)m.store().del(k::key(k::kView, root.public_key()));
      next = 0;
      state.ResumeTiming();
    }
    m.on_envelope(kNow, sender, updates[next++]);
  }
}
BENCHMARK(BM_DeviceListUpdate)->Unit(benchmark::kMicrosecond);

// The same list shape verified alone (as bench/account_bench.cpp's BM_DeviceListVerify).
void BM_DeviceListVerify(benchmark::State& state) {
  const account::DeviceList l = account::DeviceList::make_signed(
      crypto::Identity::from_seed(fill(0x88)), 1, {id_of(0x31), id_of(0x32)}, {});
  for (auto _ : state) benchmark::DoNotOptimize(l.verify());
}
BENCHMARK(BM_DeviceListVerify)->Unit(benchmark::kMicrosecond);

}  // namespace
