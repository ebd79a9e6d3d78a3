#include <benchmark/benchmark.h>

#include <vector>

#include "keys/crypto.h"
#include "base/secret.h"
#include "base/wire.h"
#include "overlay/dht_msg.h"
#include "overlay/dht_record.h"
#include "overlay/dht_store.h"

namespace {

using namespace wxr;

constexpr std::uint64_t kNow = 1'800'000'000;

crypto::Identity key(std::uint8_t fill) {
  ByteArray<32> seed;
  seed.fill(fill);
  return crypto::Identity::from_seed(Secret<32>(seed));
}

dht::Record make(const crypto::Identity& k, std::uint64_t n, std::size_t value_len) {
  ByteArray<32> name{};
  for (int i = 0; i < 8; ++i) name[i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  const Bytes value(value_len, 0x5a);
  return *dht::Record::sign(k, name, 1, kNow + 3600 + n, value);
}

// Records for a full store, signed once.
const std::vector<dht::Record>& pool() {
  static const std::vector<dht::Record> records = [] {
    const auto k = key(3);
    std::vector<dht::Record> out;
    for (std::size_t i = 0; i < dht::STORE_CAPACITY + 1; ++i) out.push_back(make(k, i, 100));
    return out;
  }();
  return records;
}

dht::IpAddr owner(std::size_t i) {
  return dht::IpAddr::of(
      SocketAddr::v4({10, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}, 1));
}

void BM_RecordVerify(benchmark::State& state) {
  const dht::Record r = make(key(1), 1, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(r.verify(kNow));
}
BENCHMARK(BM_RecordVerify)->Arg(0)->Arg(100)->Arg(1024);

void BM_RecordReadBody(benchmark::State& state) {
  wire::Writer w;
  dht::Record::write_body(make(key(1), 1, 1024), w);
  const Bytes body = std::move(w).finish();
  for (auto _ : state) {
    wire::Reader r(body);
    benchmark::DoNotOptimize(dht::Record::read_body(r));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<long>(body.size()));
}
BENCHMARK(BM_RecordReadBody);

// Fills an empty store to capacity from 100 owners; each insert verifies.
void BM_StoreFill(benchmark::State& state) {
  const auto& records = pool();
  for (auto _ : state) {
    dht::RecordStore s;
    for (std::size_t i = 0; i < dht::STORE_CAPACITY; ++i) {
      benchmark::DoNotOptimize(s.store(records[i], kNow, std::nullopt, owner(i % 100)));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(dht::STORE_CAPACITY));
}
BENCHMARK(BM_StoreFill)->Unit(benchmark::kMillisecond);

dht::RecordStore full_store() {
  dht::RecordStore s;
  for (std::size_t i = 0; i < dht::STORE_CAPACITY; ++i) {
    (void)s.store(pool()[i], kNow, std::nullopt, owner(i % 100));
  }
  return s;
}

void BM_StoreFindInFullStore(benchmark::State& state) {
  const dht::RecordStore s = full_store();
  std::vector<dht::Key> keys;
  for (std::size_t i = 0; i < dht::STORE_CAPACITY; i += 7) keys.push_back(pool()[i].key());
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(s.find(keys[i++ % keys.size()]));
}
BENCHMARK(BM_StoreFindInFullStore);

// A FindValue answer: lookup plus the verification done before serving.
void BM_StoreServeInFullStore(benchmark::State& state) {
  const dht::RecordStore s = full_store();
  const dht::Key k = pool()[1234].key();
  for (auto _ : state) benchmark::DoNotOptimize(s.serve(k, kNow));
}
BENCHMARK(BM_StoreServeInFullStore);

// The worst case a peer can cause: a new record offered to a full store of fair
// owners, which sweeps, finds nobody to evict and refuses.
void BM_StoreRefusedWhenFull(benchmark::State& state) {
  dht::RecordStore s = full_store();
  const dht::Record& extra = pool()[dht::STORE_CAPACITY];
  for (auto _ : state) benchmark::DoNotOptimize(s.store(extra, kNow, std::nullopt, owner(500)));
}
BENCHMARK(BM_StoreRefusedWhenFull);

void BM_DecodeNodesAnswer(benchmark::State& state) {
  dht::NodeId peer;
  peer.fill(1);
  dht::NodeId self;
  self.fill(2);
  dht::DhtMsg::Nodes n{*SocketAddr::parse("[2001:db8::1]:9"), {}, make(key(1), 1, 512), true};
  for (std::uint8_t i = 0; i < 8; ++i) {
    dht::NodeId id;
    id.fill(i + 10);
    n.nodes.push_back({id, *SocketAddr::parse("[2001:db8::2]:9")});
  }
  const Bytes d = dht::DhtMsg::encode(1, peer, {n}, std::nullopt);
  for (auto _ : state) benchmark::DoNotOptimize(dht::decode(ByteView(d).subspan(2), self));
  state.SetBytesProcessed(state.iterations() * static_cast<long>(d.size()));
}
BENCHMARK(BM_DecodeNodesAnswer);

}  // namespace
