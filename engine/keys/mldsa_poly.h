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

// acc - c t reduced, for every coefficient: verification's A z - c t1 in the NTT
// domain, ready for intt.
[[maybe_unused]] void sub_product(Poly& acc, const Poly& c, const Poly& t) {
  for (std::size_t i = 0; i < kN; ++i) acc[i] = reduce32(acc[i] - mont_mul(c[i], t[i]));
}

// z = y + the centred form of cs1 (in (-q, q)), for every coefficient: signing's
// response y + c s1.
[[maybe_unused]] void add_centred(Poly& z, const Poly& y, const Poly& cs1) {
  for (std::size_t n = 0; n < kN; ++n) z[n] = y[n] + centre(caddq(cs1[n]));
}

// w1 (values below 16) four bits each, the low nibble first.
[[maybe_unused]] void pack_w1(const Poly& w1, std::uint8_t* out) {
  for (std::size_t i = 0; i < kN / 2; ++i)
    out[i] = static_cast<std::uint8_t>(w1[2 * i] | (w1[2 * i + 1] << 4));
}

// 1 when some |coefficient| >= bound (coefficients centred), else 0; no branches.
[[maybe_unused]] std::uint32_t exceeds(const Poly& p, std::int32_t bound) {
  std::uint32_t bad = 0;
  for (std::int32_t x : p) {
    const std::int32_t abs = x - ((x >> 31) & (2 * x));
    bad |= static_cast<std::uint32_t>((bound - 1 - abs) >> 31);
  }
  return bad & 1;
}


// ---- Parsing and rounding that verification runs over every coefficient ----

constexpr std::int32_t kGamma2 = (kQ - 1) / 32;

// RejNTTPoly's parsing: takes 23-bit values below q from buf into a from position
// j on; returns the new count.
std::size_t parse_rej_ntt(Poly& a, std::size_t j, const std::uint8_t* buf, std::size_t len) {
  for (std::size_t pos = 0; pos + 3 <= len && j < kN; pos += 3) {
    const std::uint32_t z = buf[pos] | (buf[pos + 1] << 8) | ((buf[pos + 2] & 0x7f) << 16);
    if (z < static_cast<std::uint32_t>(kQ)) a[j++] = static_cast<std::int32_t>(z);
  }
  return j;
}

// SimpleBitUnpack of t1: 10 bits per coefficient, four per five bytes, times 2^13.
[[maybe_unused]] void unpack_t1_shifted(const std::uint8_t* in, Poly& t1) {
  for (std::size_t i = 0; i < kN / 4; ++i) {
    const std::uint8_t* b = in + 5 * i;
    t1[4 * i] = ((b[0] | (b[1] << 8)) & 0x3ff) << 13;
    t1[4 * i + 1] = (((b[1] >> 2) | (b[2] << 6)) & 0x3ff) << 13;
    t1[4 * i + 2] = (((b[2] >> 4) | (b[3] << 4)) & 0x3ff) << 13;
    t1[4 * i + 3] = ((b[3] >> 6) | (b[4] << 2)) << 13;
  }
}

// BitUnpack of z: gamma1 minus the 20-bit value, two per five bytes.
[[maybe_unused]] void unpack_z(const std::uint8_t* in, Poly& z) {
  constexpr std::int32_t kGamma1 = 1 << 19;
  for (std::size_t i = 0; i < kN / 2; ++i) {
    const std::uint8_t* b = in + 5 * i;
    z[2 * i] = kGamma1 - static_cast<std::int32_t>(b[0] | (b[1] << 8) | ((b[2] & 0x0f) << 16));
    z[2 * i + 1] = kGamma1 - static_cast<std::int32_t>((b[2] >> 4) | (b[3] << 4) | (b[4] << 12));
  }
}

// UseHint on caddq(w) for every coefficient (the same steps as decompose_ct), w1
// encoded four bits each; h holds 0 or 1. Without branches, so that it vectorises.
void use_hints_encode(const Poly& w, const Poly& h, std::uint8_t* out) {
  std::int32_t w1[kN];
  for (std::size_t n = 0; n < kN; ++n) {
    const std::int32_t r = caddq(w[n]);
    const auto x = static_cast<std::uint32_t>(r + kGamma2 - 1) >> 9;
    std::int32_t r1 = static_cast<std::int32_t>((x * 16401u) >> 24);
    std::int32_t r0 = r - r1 * 2 * kGamma2;
    const std::int32_t top = (15 - r1) >> 31;
    r1 &= ~top;
    r0 += top;
    // Where the hint is set, r1 + 1 when r0 > 0 and r1 - 1 otherwise.
    const std::int32_t sign = -1 - 2 * ((-r0) >> 31);
    w1[n] = (r1 + h[n] * sign) & 15;
  }
  for (std::size_t i = 0; i < kN / 2; ++i)
    out[i] = static_cast<std::uint8_t>(w1[2 * i] | (w1[2 * i + 1] << 4));
}

// SimpleBitPack of t1 (values below 2^10), four per five bytes.
void pack_t1(const Poly& t1, std::uint8_t* out) {
  for (std::size_t i = 0; i < kN / 4; ++i) {
    const auto* c = &t1[4 * i];
    std::uint8_t* b = out + 5 * i;
    b[0] = static_cast<std::uint8_t>(c[0]);
    b[1] = static_cast<std::uint8_t>((c[0] >> 8) | (c[1] << 2));
    b[2] = static_cast<std::uint8_t>((c[1] >> 6) | (c[2] << 4));
    b[3] = static_cast<std::uint8_t>((c[2] >> 4) | (c[3] << 6));
    b[4] = static_cast<std::uint8_t>(c[3] >> 2);
  }
}

// BitPack of z as gamma1 - z (in [0, 2^20)), two per five bytes.
void pack_z(const Poly& z, std::uint8_t* out) {
  constexpr std::int32_t kGamma1 = 1 << 19;
  for (std::size_t i = 0; i < kN / 2; ++i) {
    const std::int32_t c0 = kGamma1 - z[2 * i], c1 = kGamma1 - z[2 * i + 1];
    std::uint8_t* b = out + 5 * i;
    b[0] = static_cast<std::uint8_t>(c0);
    b[1] = static_cast<std::uint8_t>(c0 >> 8);
    b[2] = static_cast<std::uint8_t>((c0 >> 16) | (c1 << 4));
    b[3] = static_cast<std::uint8_t>(c1 >> 4);
    b[4] = static_cast<std::uint8_t>(c1 >> 12);
  }
}

constexpr std::array<std::uint8_t, kN> make_positions() {
  std::array<std::uint8_t, kN> p{};
  for (std::size_t k = 0; k < kN; ++k) p[k] = static_cast<std::uint8_t>(k);
  return p;
}
constexpr std::array<std::uint8_t, kN> kPositions = make_positions();

// SampleInBall's swap (cb[i] = cb[j], cb[j] = sign) reading and writing every
// position, so that memory access does not depend on j.
void ball_swap_hidden(std::array<std::uint8_t, kN>& cb, std::size_t i, std::uint8_t j,
                      std::uint8_t sign) {
  std::uint8_t picked = 0;
  for (std::size_t k = 0; k < kN; ++k)
    picked |= cb[k] & static_cast<std::uint8_t>(-(kPositions[k] == j));
  cb[i] = picked;
  for (std::size_t k = 0; k < kN; ++k) {
    const auto hit = static_cast<std::uint8_t>(-(kPositions[k] == j));
    cb[k] = static_cast<std::uint8_t>((cb[k] & ~hit) | (sign & hit));
  }
}

field::Split decompose_ct(std::int32_t r) {
  // r1 = ceil((r - gamma2) / (2 gamma2)) = floor(((r + gamma2 - 1) / 512) / 1023), the
  // division by 1023 done as a multiply (exact for every r in [0, q)). The top value
  // 16 wraps to 0 with r0 - 1.
  const auto x = static_cast<std::uint32_t>(r + kGamma2 - 1) >> 9;
  std::int32_t r1 = static_cast<std::int32_t>((x * 16401u) >> 24);
  std::int32_t r0 = r - r1 * 2 * kGamma2;
  const std::int32_t top = (15 - r1) >> 31;  // -1 when r1 == 16
  r1 &= ~top;
  r0 += top;
  return {r1, r0};
}

// w to [0, q) and its high bits into w1.
void high_bits(Poly& w, Poly& w1) {
  for (std::size_t n = 0; n < kN; ++n) {
    w[n] = caddq(w[n]);
    w1[n] = decompose_ct(w[n]).high;
  }
}

// One row of signing's hints from w, c s2 and c t0 (after intt): ct0 centred in
// place, h = MakeHint(-ct0, w - c s2 + ct0), hints counted. 1 when a low part of
// w - c s2 reaches gamma2 - beta. No branches.
[[maybe_unused]] std::uint32_t hints(const Poly& w, const Poly& cs2, Poly& ct0, Poly& h,
                                     std::uint32_t& count) {
  constexpr std::int32_t kBeta = 49 * 4;
  std::uint32_t bad = 0, n_hints = 0;
  for (std::size_t n = 0; n < kN; ++n) {
    const std::int32_t c = centre(caddq(ct0[n]));
    ct0[n] = c;
    const std::int32_t r = caddq(w[n] - caddq(cs2[n]));  // w - c s2
    const auto [r1, r0] = decompose_ct(r);
    const std::int32_t abs0 = r0 - ((r0 >> 31) & (2 * r0));
    bad |= static_cast<std::uint32_t>((kGamma2 - kBeta - 1 - abs0) >> 31);
    // Do the high bits move when ct0 is added?
    const std::int32_t v1 = decompose_ct(freeze(r + c)).high;
    const std::uint32_t hint = (static_cast<std::uint32_t>(r1 ^ v1) + 0x7fffffffu) >> 31;
    h[n] = static_cast<std::int32_t>(hint);
    n_hints += hint;
  }
  count += n_hints;
  return bad;
}

}  // namespace

// The same functions compiled for AVX2; call only when simd::avx2() holds.
namespace avx2 {
void ntt(Poly& w);
void intt(Poly& w);
void dot(Poly& acc, const PolyVec<kL>& a, const PolyVec<kL>& b);
void dot(Poly& acc, const PolyVec<kK>& a, const PolyVec<kK>& b);
void mul(Poly& out, const Poly& a, const Poly& b);
void sub_product(Poly& acc, const Poly& c, const Poly& t);
void add_centred(Poly& z, const Poly& y, const Poly& cs1);
void pack_w1(const Poly& w1, std::uint8_t* out);
std::uint32_t exceeds(const Poly& p, std::int32_t bound);
std::size_t parse_rej_ntt(Poly& a, std::size_t j, const std::uint8_t* buf, std::size_t len);
void unpack_t1_shifted(const std::uint8_t* in, Poly& t1);
void unpack_z(const std::uint8_t* in, Poly& z);
void use_hints_encode(const Poly& w, const Poly& h, std::uint8_t* out);
void pack_t1(const Poly& t1, std::uint8_t* out);
void pack_z(const Poly& z, std::uint8_t* out);
void ball_swap_hidden(std::array<std::uint8_t, kN>& cb, std::size_t i, std::uint8_t j,
                      std::uint8_t sign);
void high_bits(Poly& w, Poly& w1);
std::uint32_t hints(const Poly& w, const Poly& cs2, Poly& ct0, Poly& h, std::uint32_t& count);
}  // namespace avx2

}  // namespace wxr::mldsa::poly
