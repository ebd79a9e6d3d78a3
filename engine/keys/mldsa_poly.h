#pragma once
// The polynomial arithmetic of ML-DSA-65, written once and compiled twice: into
// mldsa.cpp for baseline x86-64 and into mldsa_avx2.cpp with AVX2 enabled, where the
// compiler vectorises the fixed-length loops. The functions have internal linkage so
// that the two copies never meet at link time; include this only from those files.
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "keys/mldsa.h"

namespace wxr::mldsa::poly {

using field::kQ;
constexpr std::size_t kN = 256;
constexpr std::size_t kK = 6;
constexpr std::size_t kL = 5;

using Poly = std::array<std::int32_t, kN>;
template <std::size_t M>
using PolyVec = std::array<Poly, M>;

namespace {

// ---- Arithmetic mod q -------------------------------------------------------

constexpr std::uint32_t inverse_mod_2_32(std::uint32_t a) {
  std::uint32_t x = a;  // correct to 3 bits for odd a; each step doubles that
  for (int i = 0; i < 5; ++i) x *= 2 - a * x;
  return x;
}
constexpr std::uint32_t kQInv = inverse_mod_2_32(kQ);
static_assert(kQInv * static_cast<std::uint32_t>(kQ) == 1);

constexpr std::int64_t pow_mod(std::int64_t b, std::int64_t e) {
  std::int64_t r = 1;
  b %= kQ;
  while (e > 0) {
    if (e & 1) r = r * b % kQ;
    b = b * b % kQ;
    e >>= 1;
  }
  return r;
}
constexpr std::int64_t kR = (std::int64_t{1} << 32) % kQ;  // Montgomery factor 2^32 mod q

// a * 2^-32 mod q, in (-q, q) for |a| < 2^31 q.
inline std::int32_t mont_reduce(std::int64_t a) {
  const auto t = static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * kQInv);
  return static_cast<std::int32_t>((a - static_cast<std::int64_t>(t) * kQ) >> 32);
}
inline std::int32_t mont_mul(std::int32_t a, std::int32_t b) {
  return mont_reduce(static_cast<std::int64_t>(a) * b);
}
// A representative of a mod q in about (-6.3e6, 6.3e6), for |a| < 2^31 - 2^22.
inline std::int32_t reduce32(std::int32_t a) {
  const std::int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}
// Adds q to a negative value: (-q, q) to [0, q).
inline std::int32_t caddq(std::int32_t a) { return a + ((a >> 31) & kQ); }
inline std::int32_t freeze(std::int32_t a) { return caddq(reduce32(a)); }
// [0, q) to the centred representative in [-(q-1)/2, (q-1)/2].
inline std::int32_t centre(std::int32_t a) { return a - ((((kQ - 1) / 2) - a) >> 31 & kQ); }

constexpr std::uint8_t bitrev8(std::uint8_t x) {
  std::uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r |= ((x >> i) & 1) << (7 - i);
  return r;
}
// zeta^bitrev8(m) * 2^32 mod q with zeta = 1753, the 512th root of unity.
constexpr std::array<std::int32_t, 256> make_zetas() {
  std::array<std::int32_t, 256> z{};
  for (int m = 0; m < 256; ++m)
    z[m] =
        static_cast<std::int32_t>(pow_mod(1753, bitrev8(static_cast<std::uint8_t>(m))) * kR % kQ);
  return z;
}
constexpr std::array<std::int32_t, 256> kZetas = make_zetas();
// 256^-1 * 2^64 mod q: undoes the 2^-32 of a pointwise product and scales the inverse.
constexpr std::int32_t kInvNttFactor =
    static_cast<std::int32_t>(pow_mod(256, kQ - 2) * kR % kQ * kR % kQ);

// One forward layer; the fixed length lets the compiler unroll the short ones.
template <std::size_t Len>
inline void ntt_layer(Poly& w, std::size_t& m) {
  for (std::size_t start = 0; start < kN; start += 2 * Len) {
    const std::int32_t z = kZetas[++m];
    for (std::size_t j = start; j < start + Len; ++j) {
      const std::int32_t t = mont_mul(z, w[j + Len]);
      w[j + Len] = w[j] - t;
      w[j] = w[j] + t;
    }
  }
}

// The five layers with runs of 8 or more coefficients, then the three within each
// run of 8 (those the AVX2 build replaces).
void ntt_large(Poly& w) {
  std::size_t m = 0;
  [&]<std::size_t... L>(std::index_sequence<L...>) { (ntt_layer<(128 >> L)>(w, m), ...); }
  (std::make_index_sequence<5>{});
}
void ntt_small(Poly& w) {
  std::size_t m = 31;
  ntt_layer<4>(w, m);
  ntt_layer<2>(w, m);
  ntt_layer<1>(w, m);
}

// Input |w| < q; output |w| < 9q.
[[maybe_unused]] void ntt(Poly& w) {
  ntt_large(w);
  ntt_small(w);
}

template <std::size_t Len>
inline void intt_layer(Poly& w, std::size_t& m) {
  for (std::size_t start = 0; start < kN; start += 2 * Len) {
    const std::int32_t z = -kZetas[--m];
    for (std::size_t j = start; j < start + Len; ++j) {
      const std::int32_t t = w[j];
      const std::int32_t u = w[j + Len];
      w[j] = t + u;
      w[j + Len] = mont_mul(z, t - u);
    }
  }
}

// The last layer's twiddle -zeta_1 with the final factor folded in (one 2^-32 more).
constexpr std::int32_t kLastTwiddle = static_cast<std::int32_t>(
    (kQ - kZetas[1]) * std::int64_t{kInvNttFactor} % kQ * pow_mod(kR, kQ - 2) % kQ);

// The three layers within each run of 8 coefficients (those the AVX2 build
// replaces), then the rest with the final scale folded into the last.
void intt_small(Poly& w) {
  std::size_t m = kN;
  intt_layer<1>(w, m);
  intt_layer<2>(w, m);
  intt_layer<4>(w, m);
}
void intt_large(Poly& w) {
  std::size_t m = 32;
  [&]<std::size_t... L>(std::index_sequence<L...>) { (intt_layer<(8 << L)>(w, m), ...); }
  (std::make_index_sequence<4>{});
  for (std::size_t j = 0; j < kN / 2; ++j) {
    const std::int32_t t = w[j];
    const std::int32_t u = w[j + kN / 2];
    w[j] = mont_mul(kInvNttFactor, t + u);
    w[j + kN / 2] = mont_mul(kLastTwiddle, t - u);
  }
}

// Input |w| < q holding pointwise products; output |w| < q, exact. Sums double
// per layer and stay below 256q < 2^31, so no reduction is needed on the way.
[[maybe_unused]] void intt(Poly& w) {
  intt_small(w);
  intt_large(w);
}

// Reduced to |acc| < q, ready for intt.
template <std::size_t M>
void dot(Poly& acc, const PolyVec<M>& a, const PolyVec<M>& b) {
  for (std::size_t i = 0; i < kN; ++i) acc[i] = mont_mul(a[0][i], b[0][i]);
  for (std::size_t j = 1; j < M; ++j)
    for (std::size_t i = 0; i < kN; ++i) acc[i] += mont_mul(a[j][i], b[j][i]);
  for (auto& x : acc) x = reduce32(x);
}
[[maybe_unused]] void mul(Poly& out, const Poly& a, const Poly& b) {
  for (std::size_t i = 0; i < kN; ++i) out[i] = mont_mul(a[i], b[i]);
}

}  // namespace

// The same functions compiled for AVX2; call only when simd::avx2() holds.
namespace avx2 {
void ntt(Poly& w);
void intt(Poly& w);
void dot(Poly& acc, const PolyVec<kL>& a, const PolyVec<kL>& b);
void dot(Poly& acc, const PolyVec<kK>& a, const PolyVec<kK>& b);
void mul(Poly& out, const Poly& a, const Poly& b);
}  // namespace avx2

}  // namespace wxr::mldsa::poly
