// ML-KEM-768 through the engine's key interface, and the Keccak permutation under it.
#include <benchmark/benchmark.h>
#include <x86intrin.h>

#include "keys/keccak.h"
#include "keys/keccak_x4.h"
#include "keys/kem.h"
#include "keys/mlkem.h"
#include "keys/simd.h"

namespace {

using wxr::Secret;
using wxr::crypto::KemSecret;

KemSecret fixed_key() {
  Secret<64> seed;
  for (std::size_t i = 0; i < 64; ++i) seed[i] = static_cast<std::uint8_t>(i);
  return KemSecret(std::move(seed));
}

// Key generation from the 64-byte seed.
void BM_KemPublicKey(benchmark::State& state) {
  const KemSecret sk = fixed_key();
  for (auto _ : state) benchmark::DoNotOptimize(sk.public_key());
}
BENCHMARK(BM_KemPublicKey);

void BM_KemEncapsulateWith(benchmark::State& state) {
  const wxr::Bytes ek = fixed_key().public_key();
  Secret<32> m;
  m[0] = 1;
  for (auto _ : state) benchmark::DoNotOptimize(wxr::crypto::kem_encapsulate_with(ek, m));
}
BENCHMARK(BM_KemEncapsulateWith);

// Regenerates the key pair from the seed, then decapsulates.
void BM_KemDecapsulate(benchmark::State& state) {
  const KemSecret sk = fixed_key();
  Secret<32> m;
  const auto enc = wxr::crypto::kem_encapsulate_with(sk.public_key(), m);
  for (auto _ : state) benchmark::DoNotOptimize(sk.decapsulate(enc->ciphertext));
}
BENCHMARK(BM_KemDecapsulate);

// Time-stamp-counter ticks per iteration, the unit the reference figures use; the
// label names the code path (WXR_NO_AVX2 forces the portable one).
template <typename Body>
void ticks(benchmark::State& state, Body body) {
  const std::uint64_t start = __rdtsc();
  for (auto _ : state) body();
  state.counters["ticks"] = benchmark::Counter(static_cast<double>(__rdtsc() - start) /
                                               static_cast<double>(state.iterations()));
  state.SetLabel(wxr::simd::avx2() ? "avx2" : "portable");
}

struct Internal {
  std::array<std::uint8_t, 32> d{}, z{}, m{};
  std::array<std::uint8_t, wxr::mlkem::kEncapsKeyLen> ek;
  std::array<std::uint8_t, wxr::mlkem::kDecapsKeyLen> dk;
  std::array<std::uint8_t, wxr::mlkem::kCiphertextLen> c;
  std::array<std::uint8_t, 32> k;
  Internal() {
    d[0] = 1;
    z[0] = 2;
    wxr::mlkem::keygen_internal(d, z, ek, dk);
    wxr::mlkem::encaps_internal(ek, m, k, c);
  }
};

void BM_MlKemKeyGen(benchmark::State& state) {
  Internal t;
  ticks(state, [&] {
    wxr::mlkem::keygen_internal(t.d, t.z, t.ek, t.dk);
    benchmark::DoNotOptimize(t.dk.data());
  });
}
BENCHMARK(BM_MlKemKeyGen);

void BM_MlKemEncaps(benchmark::State& state) {
  Internal t;
  ticks(state, [&] {
    wxr::mlkem::encaps_internal(t.ek, t.m, t.k, t.c);
    benchmark::DoNotOptimize(t.c.data());
  });
}
BENCHMARK(BM_MlKemEncaps);

// From the 2,400-byte expanded key.
void BM_MlKemDecaps(benchmark::State& state) {
  Internal t;
  ticks(state, [&] {
    wxr::mlkem::decaps_internal(t.dk, t.c, t.k);
    benchmark::DoNotOptimize(t.k.data());
  });
}
BENCHMARK(BM_MlKemDecaps);

// From the stored 64-byte seed, as the engine runs it.
void BM_MlKemDecapsFromSeed(benchmark::State& state) {
  Internal t;
  ticks(state, [&] {
    wxr::mlkem::decaps_from_seed(t.d, t.z, t.c, t.k);
    benchmark::DoNotOptimize(t.k.data());
  });
}
BENCHMARK(BM_MlKemDecapsFromSeed);

void BM_KeccakF1600x4(benchmark::State& state) {
  wxr::keccak::StateX4 s{};
  ticks(state, [&] {
    wxr::keccak::f1600_x4(s);
    benchmark::DoNotOptimize(s);
  });
}
BENCHMARK(BM_KeccakF1600x4);

void BM_KeccakF1600(benchmark::State& state) {
  wxr::keccak::State s{};
  for (auto _ : state) {
    wxr::keccak::f1600(s);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_KeccakF1600);

}  // namespace
