/*
 * Times the wire helpers: varint encoding, varint decoding and lower-case hex. Both varint cases
 * use the same 4,096 values from a fixed seed, so their items-per-second figures can be compared
 * with each other and between runs.
 */
#include <benchmark/benchmark.h>

#include <random>

#include "base/wire.h"

namespace {

std::vector<std::uint64_t> sample_values() {
  std::mt19937_64 rng(1);
  std::vector<std::uint64_t> v(4096);
  // The shift is 2 to 63, so a value keeps at most 62 bits; a shift of 63 leaves just 0 or 1.
  for (auto& x : v) x = rng() >> (2 + rng() % 62);  // all four lengths
  return v;
}

void BM_VarintEncode(benchmark::State& state) {
  const auto values = sample_values();
  for (auto _ : state) {
    wxr::wire::Writer w;
    // Eight bytes per value are reserved up front to keep buffer growth out of the encoding time.
    w.buffer().reserve(values.size() * 8);
    for (auto v : values) w.varint(v);
    benchmark::DoNotOptimize(w.bytes().data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(values.size()));
}
BENCHMARK(BM_VarintEncode);

void BM_VarintDecode(benchmark::State& state) {
  const auto values = sample_values();
  wxr::wire::Writer w;
  for (auto v : values) w.varint(v);
  const auto bytes = std::move(w).finish();
  for (auto _ : state) {
    wxr::wire::Reader r(bytes);
    // The sum uses every decoded value, so the decoding cannot be optimised away.
    std::uint64_t sum = 0;
    while (!r.at_end()) sum += *r.varint();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(values.size()));
}
BENCHMARK(BM_VarintDecode);

void BM_HexLower(benchmark::State& state) {
  wxr::Bytes b(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(wxr::hex_lower(b));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HexLower)->Arg(32)->Arg(4096);

}  // namespace
