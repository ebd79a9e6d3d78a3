// The mailbox host's request rates: deposits per second (decode, serve, encode
// the reply) into the in-memory store and into the sealed file store, and signed
// fetches per second (signature check, collection, copying the items).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "store/tests/temp_dir.h"
#include "messaging/mailbox_host.h"

namespace {

using namespace wxr;
using namespace wxr::mailbox;

constexpr std::uint64_t kNow = 1'700'000'000;

using BenchDir = wxr::testing::TempDir;

const BoxKeys& keys() {
  static const BoxKeys k =
      BoxKeys::derive(Secret<32>(ByteArray<32>{1}), ByteArray<32>{2}, ByteArray<32>{3});
  return k;
}

Bytes deposit_bytes(std::uint64_t n, std::size_t len) {
  ItemId id{};
  for (int i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(n >> (8 * i));
  // 4,096 boxes so that per-box limits do not end the run
  BoxId box = keys().box_id;
  box[30] = static_cast<std::uint8_t>(n >> 8 & 15);
  box[31] = static_cast<std::uint8_t>(n);
  return MbMsg{DepositWithCookie{box, Item{id, kNow + 3600, Bytes(len, 7)}, {}}}.encode();
}

void run_deposits(benchmark::State& state, Store& store) {
  MailboxHost host(store);
  const std::size_t len = static_cast<std::size_t>(state.range(0));
  std::uint64_t n = 0, refused = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const Bytes req = deposit_bytes(n, len);
    // 251 depositors, so that no address reaches its hourly quota
    const SocketAddr src = SocketAddr::v4({10, 0, 0, static_cast<std::uint8_t>(n % 251)}, 9);
    ++n;
    state.ResumeTiming();
    auto msg = MbMsg::decode(req);
    auto reply = MbMsg::serve_from(*msg, host, kNow + n / 1000, src, nullptr);
    refused += std::get<DepositReply>(reply->body).status != DepositStatus::Stored;
    benchmark::DoNotOptimize(reply->encode());
  }
  state.counters["refused"] = static_cast<double>(refused);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(len));
}

void BM_DepositMemStore(benchmark::State& state) {
  MemStore store;
  run_deposits(state, store);
}
BENCHMARK(BM_DepositMemStore)->Arg(256)->Arg(4096)->Arg(65536);

void BM_DepositFileStore(benchmark::State& state) {
  BenchDir d;
  auto store = std::move(*FileStore::open_with_counter(d.sub("data"), Secret<32>(ByteArray<32>{9}),
                                                       d.sub("data.ctr")));
  run_deposits(state, *store);
}
BENCHMARK(BM_DepositFileStore)->Arg(256)->Arg(4096)->UseRealTime();

// A signed fetch of a box holding state.range(0) items of 1 KiB.
void BM_Fetch(benchmark::State& state) {
  MemStore store;
  MailboxHost host(store);
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    ItemId id{};
    id[0] = static_cast<std::uint8_t>(i);
    id[1] = static_cast<std::uint8_t>(i >> 8);
    (void)host.deposit_from(kNow, std::nullopt, keys().box_id,
                            Item{id, kNow + 3600, Bytes(1024, 1)}, nullptr);
  }
  const Bytes req = BoxKeys::fetch_req(keys().fetch_key, kNow, 256).encode();
  std::size_t got = 0;
  for (auto _ : state) {
    auto msg = MbMsg::decode(req);
    auto reply = MbMsg::serve_from(*msg, host, kNow, std::nullopt, nullptr);
    got = std::get<Items>(reply->body).items.size();
    benchmark::DoNotOptimize(reply->encode());
  }
  state.counters["items"] = static_cast<double>(got);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Fetch)->Arg(1)->Arg(16)->Arg(256);

}  // namespace
