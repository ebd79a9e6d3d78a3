// Opening a client over a file store full of conversation records, next to a bare
// get loop over the same records, and the cost of one idle poll_transmit.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "client/client.h"
#include "client/testing/simnet.h"
#include "messaging/log.h"
#include "messaging/store.h"
#include "messaging/tests/temp_dir.h"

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

}  // namespace
