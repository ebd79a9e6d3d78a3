// ML-DSA-65 key generation, signing and verification. Signing time is the mean
// over the benchmark message set (all-zero seed, empty context), whose
// rejection counts follow the real distribution.
#include <benchmark/benchmark.h>
#include <x86intrin.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "keys/mldsa.h"
#include "keys/pqsig.h"
#include "keys/simd.h"

namespace {

using namespace wxr;

// The file is a JSON array of ASCII strings without escapes.
std::vector<Bytes> benchmark_messages() {
  std::ifstream in(std::string(WXR_VECTORS_DIR) + "/ml-dsa/benchmark-ML-DSA-65.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Bytes> out;
  for (std::size_t i = text.find('"'); i != std::string::npos; i = text.find('"', i + 1)) {
    const std::size_t end = text.find('"', i + 1);
    if (end == std::string::npos) break;
    out.emplace_back(text.begin() + static_cast<long>(i) + 1,
                     text.begin() + static_cast<long>(end));
    i = end;
  }
  return out;
}

// Time-stamp-counter ticks per unit of work (the unit the reference figures use) and
// the code path (WXR_NO_AVX2 forces the portable one).
void report_ticks(benchmark::State& state, std::uint64_t start, double units) {
  state.counters["ticks"] = benchmark::Counter(static_cast<double>(__rdtsc() - start) / units);
  state.SetLabel(simd::avx2() ? "avx2" : "portable");
}

const Secret<32> kZeroSeed{};
const ByteArray<32> kZeroRnd{};

// Key generation as RootPq does it: the public key from the seed.
void BM_MlDsaKeyGen(benchmark::State& state) {
  const std::uint64_t start = __rdtsc();
  for (auto _ : state) {
    const auto pk = mldsa::public_key(kZeroSeed);
    benchmark::DoNotOptimize(pk.data());
  }
  report_ticks(state, start, static_cast<double>(state.iterations()));
}
BENCHMARK(BM_MlDsaKeyGen)->Unit(benchmark::kMicrosecond);

// Key generation plus what signing needs (s2, t0 in NTT form, tr).
void BM_MlDsaSigningKey(benchmark::State& state) {
  for (auto _ : state) {
    const mldsa::SigningKey key(kZeroSeed);
    benchmark::DoNotOptimize(key.public_key().data());
  }
}
BENCHMARK(BM_MlDsaSigningKey)->Unit(benchmark::kMicrosecond);

// Signs the whole message set per iteration; per_sign is the mean time of one.
template <typename Sign>
void sign_message_set(benchmark::State& state, Sign sign) {
  const auto messages = benchmark_messages();
  const std::uint64_t start = __rdtsc();
  for (auto _ : state)
    for (const auto& m : messages) sign(m);
  report_ticks(state, start, static_cast<double>(state.iterations() * messages.size()));
  state.counters["per_sign"] = benchmark::Counter(
      static_cast<double>(messages.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Signing with the key already expanded.
void BM_MlDsaSign(benchmark::State& state) {
  const mldsa::SigningKey key(kZeroSeed);
  sign_message_set(state, [&](const Bytes& m) {
    auto sig = key.sign(m, {}, kZeroRnd);
    benchmark::DoNotOptimize(sig->data());
  });
}
BENCHMARK(BM_MlDsaSign)->Unit(benchmark::kMillisecond);

// Key generation from the seed and then the signature, as a one-off signer that
// holds only the seed runs it.
void BM_MlDsaSignFromSeed(benchmark::State& state) {
  sign_message_set(state, [&](const Bytes& m) {
    const mldsa::SigningKey key(kZeroSeed);
    auto sig = key.sign(m, {}, kZeroRnd);
    benchmark::DoNotOptimize(sig->data());
  });
}
BENCHMARK(BM_MlDsaSignFromSeed)->Unit(benchmark::kMillisecond);

// The account root: RootPq keeps the key expanded, so a signature costs only signing.
void BM_RootPqSign(benchmark::State& state) {
  const auto key = crypto::RootPq::from_xi(kZeroSeed);
  sign_message_set(state, [&](const Bytes& m) {
    auto sig = key.sign(m, "");
    benchmark::DoNotOptimize(sig.data());
  });
}
BENCHMARK(BM_RootPqSign)->Unit(benchmark::kMillisecond);

void BM_MlDsaVerify(benchmark::State& state) {
  const auto messages = benchmark_messages();
  const mldsa::SigningKey key(kZeroSeed);
  const auto sig = key.sign(messages.at(0), {}, kZeroRnd);
  const std::uint64_t start = __rdtsc();
  for (auto _ : state) {
    bool ok = mldsa::verify(key.public_key(), messages[0], {}, *sig);
    benchmark::DoNotOptimize(ok);
  }
  report_ticks(state, start, static_cast<double>(state.iterations()));
}
BENCHMARK(BM_MlDsaVerify)->Unit(benchmark::kMicrosecond);

}  // namespace
