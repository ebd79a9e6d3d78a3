#pragma once
// The polynomial arithmetic of ML-KEM-768, written once and compiled twice: into
// mlkem.cpp for baseline x86-64 and into mlkem_avx2.cpp with AVX2 enabled, where the
// compiler vectorises the fixed-length loops. The functions have internal linkage so
// that the two copies never meet at link time; include this only from those files.
#include <cstddef>
#include <cstdint>

#include "base/secret.h"

namespace wxr::mlkem::poly {

constexpr int kN = 256;
constexpr int kK = 3;
constexpr std::int16_t kQ = 3329;

struct Poly {
  std::int16_t c[kN];
};
struct PolyVec {
  Poly p[kK];
};
namespace {

// ---------------------------------------------------------------------------
// Arithmetic mod q. Coefficients are int16; products are reduced with Montgomery
// reduction (R = 2^16) and sums with a rounding Barrett reduction.

constexpr std::int16_t kQinv = -3327;  // q^-1 mod 2^16, as a signed 16-bit value
static_assert(static_cast<std::uint16_t>(kQ * kQinv) == 1);

// a * 2^-16 mod q in (-q, q), for |a| < q * 2^15.
constexpr std::int16_t montgomery_reduce(std::int32_t a) {
  const std::int16_t t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQinv);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}

// a * b * 2^-16 mod q in (-q, q). The same reduction split into high and low 16-bit
// products (the low halves of a*b and t*q are equal), a form compilers map onto
// 16-bit multiply-high instructions.
constexpr std::int16_t fqmul(std::int16_t a, std::int16_t b) {
  const std::int32_t p = static_cast<std::int32_t>(a) * b;
  const std::int16_t t = static_cast<std::int16_t>(static_cast<std::int16_t>(p) * kQinv);
  return static_cast<std::int16_t>((p >> 16) - ((static_cast<std::int32_t>(t) * kQ) >> 16));
}

// The representative of a mod q in [-(q-1)/2, (q-1)/2], for any int16 a.
// t = round(a * v / 2^26) taken as (high half of a*v + 2^9) >> 10, which is the same
// value and stays in 16-bit arithmetic.
constexpr std::int16_t barrett_reduce(std::int16_t a) {
  constexpr std::int32_t v = ((1 << 26) + kQ / 2) / kQ;
  const std::int16_t hi = static_cast<std::int16_t>((static_cast<std::int32_t>(a) * v) >> 16);
  const std::int16_t t = static_cast<std::int16_t>((hi + (1 << 9)) >> 10);
  return static_cast<std::int16_t>(a - t * kQ);
}

// (-q, q) -> [0, q), without a branch.
constexpr std::int16_t to_canonical(std::int16_t a) {
  return static_cast<std::int16_t>(a + ((a >> 15) & kQ));
}

constexpr bool barrett_holds_for_all_int16() {
  for (int a = -32768; a <= 32767; ++a) {
    const int r = barrett_reduce(static_cast<std::int16_t>(a));
    if (r < -(kQ - 1) / 2 || r > (kQ - 1) / 2 || (a - r) % kQ != 0) return false;
  }
  return true;
}
static_assert(barrett_holds_for_all_int16());

constexpr int pow_mod(int base, int e) {
  int r = 1;
  for (int i = 0; i < e; ++i) r = r * base % kQ;
  return r;
}

constexpr int bitrev7(int i) {
  int r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// x * 2^16 mod q, centred.
constexpr std::int16_t to_mont(int x) {
  int r = static_cast<int>((static_cast<long long>(x) << 16) % kQ);
  if (r > kQ / 2) r -= kQ;
  return static_cast<std::int16_t>(r);
}

// zeta = 17 is the primitive 256th root of unity; the NTT walks its powers in
// bit-reversed order, and the base multiplications use the odd powers.
struct NttTables {
  std::int16_t zetas[128];
  std::int16_t gammas[128];
};
constexpr NttTables make_ntt_tables() {
  NttTables t{};
  for (int i = 0; i < 128; ++i) {
    t.zetas[i] = to_mont(pow_mod(17, bitrev7(i)));
    t.gammas[i] = to_mont(pow_mod(17, 2 * bitrev7(i) + 1));
  }
  return t;
}
constexpr NttTables kNtt = make_ntt_tables();

// Turns a basemul result (carrying 2^-16) back to the plain domain.
constexpr std::int16_t kMont2 = static_cast<std::int16_t>((1LL << 32) % kQ);  // R^2 mod q
// 128^-1 * R^2 mod q: the inverse NTT's final scale, which also removes basemul's 2^-16.
constexpr std::int16_t kInvNttScale =
    static_cast<std::int16_t>(static_cast<long long>(pow_mod(128, kQ - 2)) * kMont2 % kQ);
static_assert(pow_mod(128, kQ - 2) == 3303);

// One layer of butterflies on blocks of 2 * Len coefficients; Len is a constant so
// that the inner loops have fixed trip counts.
template <int Len>
void ntt_layer(Poly& f, int& k) {
  for (int start = 0; start < kN; start += 2 * Len) {
    const std::int16_t zeta = kNtt.zetas[k++];
    for (int j = start; j < start + Len; ++j) {
      const std::int16_t t = fqmul(zeta, f.c[j + Len]);
      f.c[j + Len] = static_cast<std::int16_t>(f.c[j] - t);
      f.c[j] = static_cast<std::int16_t>(f.c[j] + t);
    }
  }
}

template <int Len>
void inv_ntt_layer(Poly& f, int& k) {
  for (int start = 0; start < kN; start += 2 * Len) {
    const std::int16_t zeta = kNtt.zetas[k--];
    for (int j = start; j < start + Len; ++j) {
      const std::int16_t t = f.c[j];
      f.c[j] = barrett_reduce(static_cast<std::int16_t>(t + f.c[j + Len]));
      f.c[j + Len] = fqmul(zeta, static_cast<std::int16_t>(f.c[j + Len] - t));
    }
  }
}

// The four layers with runs of 16 or more coefficients, then the three within each
// run of 16.
[[maybe_unused]] void ntt_large(Poly& f) {
  int k = 1;
  ntt_layer<128>(f, k);
  ntt_layer<64>(f, k);
  ntt_layer<32>(f, k);
  ntt_layer<16>(f, k);
}
[[maybe_unused]] void ntt_small(Poly& f) {
  int k = 16;
  ntt_layer<8>(f, k);
  ntt_layer<4>(f, k);
  ntt_layer<2>(f, k);
}
[[maybe_unused]] void ntt_finish(Poly& f) {
  for (auto& x : f.c) x = barrett_reduce(x);
}

// Input |x| < q; each layer grows the bound by q, so the output before the final
// reduction stays below 8q.
[[maybe_unused]] void ntt(Poly& f) {
  ntt_large(f);
  ntt_small(f);
  ntt_finish(f);
}

// The three layers within each run of 16, then the rest and the final scale.
[[maybe_unused]] void inv_ntt_small(Poly& f) {
  int k = 127;
  inv_ntt_layer<2>(f, k);
  inv_ntt_layer<4>(f, k);
  inv_ntt_layer<8>(f, k);
}
[[maybe_unused]] void inv_ntt_large(Poly& f) {
  int k = 15;
  inv_ntt_layer<16>(f, k);
  inv_ntt_layer<32>(f, k);
  inv_ntt_layer<64>(f, k);
  inv_ntt_layer<128>(f, k);
  for (auto& x : f.c) x = fqmul(x, kInvNttScale);
}

// Inverse NTT of a basemul result; the output is in the plain domain, in (-q, q).
[[maybe_unused]] void inv_ntt(Poly& f) {
  inv_ntt_small(f);
  inv_ntt_large(f);
}

// r = sum over j of a[j] * b[j] in the NTT domain, times 2^-16. Inputs |x| <= q.
// The products of all three terms are summed before one reduction.
[[maybe_unused]] void multiply_accumulate(Poly& r, const Poly* const a[kK], const PolyVec& b) {
  std::int32_t acc0[kN / 2] = {};
  std::int32_t acc1[kN / 2] = {};
  for (int j = 0; j < kK; ++j) {
    const std::int16_t* x = a[j]->c;
    const std::int16_t* y = b.p[j].c;
    for (int i = 0; i < kN / 2; ++i) {
      const std::int32_t a0 = x[2 * i], a1 = x[2 * i + 1];
      const std::int32_t b0 = y[2 * i], b1 = y[2 * i + 1];
      acc0[i] +=
          a0 * b0 + static_cast<std::int32_t>(fqmul(x[2 * i + 1], y[2 * i + 1])) * kNtt.gammas[i];
      acc1[i] += a0 * b1 + a1 * b0;
    }
  }
  for (int i = 0; i < kN / 2; ++i) {
    r.c[2 * i] = montgomery_reduce(acc0[i]);
    r.c[2 * i + 1] = montgomery_reduce(acc1[i]);
  }
  secure_wipe(acc0, sizeof(acc0));
  secure_wipe(acc1, sizeof(acc1));
}

// The coefficient-wise steps between the transforms, each ending in [0, q).

// r = r * 2^16 + e mod q, for r from multiply_accumulate (carrying 2^-16): t_hat + e.
[[maybe_unused]] void from_mont_add(Poly& r, const Poly& e) {
  for (int n = 0; n < kN; ++n) {
    const std::int16_t sum = static_cast<std::int16_t>(fqmul(r.c[n], kMont2) + e.c[n]);
    r.c[n] = to_canonical(barrett_reduce(sum));
  }
}

// r = r + a (+ b) mod q, the sums staying within int16.
[[maybe_unused]] void add_reduce(Poly& r, const Poly& a) {
  for (int n = 0; n < kN; ++n) {
    r.c[n] = to_canonical(barrett_reduce(static_cast<std::int16_t>(r.c[n] + a.c[n])));
  }
}
[[maybe_unused]] void add_reduce(Poly& r, const Poly& a, const Poly& b) {
  for (int n = 0; n < kN; ++n) {
    const std::int16_t sum = static_cast<std::int16_t>(r.c[n] + a.c[n] + b.c[n]);
    r.c[n] = to_canonical(barrett_reduce(sum));
  }
}

// w = v - w mod q.
[[maybe_unused]] void sub_from_reduce(Poly& w, const Poly& v) {
  for (int n = 0; n < kN; ++n) {
    const std::int16_t diff = static_cast<std::int16_t>(v.c[n] - w.c[n]);
    w.c[n] = to_canonical(barrett_reduce(diff));
  }
}

// (-q, q) to [0, q).
[[maybe_unused]] void canonical(Poly& f) {
  for (auto& x : f.c) x = to_canonical(x);
}

// SamplePolyCBD with eta = 2 on PRF(seed, nonce) = SHAKE256(seed || nonce, 128 bytes).
// Each coefficient is (b0 + b1) - (b2 + b3) over four consecutive stream bits.
[[maybe_unused]] void cbd2(Poly& out, const std::uint8_t* buf) {
  for (int w = 0; w < kN / 8; ++w) {
    const std::uint32_t bits = static_cast<std::uint32_t>(buf[4 * w]) |
                               static_cast<std::uint32_t>(buf[4 * w + 1]) << 8 |
                               static_cast<std::uint32_t>(buf[4 * w + 2]) << 16 |
                               static_cast<std::uint32_t>(buf[4 * w + 3]) << 24;
    const std::uint32_t pairs = (bits & 0x55555555u) + ((bits >> 1) & 0x55555555u);
    for (int k = 0; k < 8; ++k) {
      const int x = static_cast<int>((pairs >> (4 * k)) & 3);
      const int y = static_cast<int>((pairs >> (4 * k + 2)) & 3);
      out.c[8 * w + k] = static_cast<std::int16_t>(x - y);
    }
  }
}

// SampleNTT's parsing: takes 12-bit values below q from buf into out from position
// n on; returns the new count.
int parse_ntt(Poly& out, int n, const std::uint8_t* buf, std::size_t len) {
  for (std::size_t p = 0; p + 3 <= len && n < kN; p += 3) {
    const int d1 = buf[p] | ((buf[p + 1] & 0x0f) << 8);
    const int d2 = (buf[p + 1] >> 4) | (buf[p + 2] << 4);
    if (d1 < kQ) out.c[n++] = static_cast<std::int16_t>(d1);
    if (d2 < kQ && n < kN) out.c[n++] = static_cast<std::int16_t>(d2);
  }
  return n;
}

}  // namespace

// The same functions compiled for AVX2, and vector forms of the ciphertext
// encodings (keys/mlkem.cpp holds their portable twins); call only when
// simd::avx2() holds.
namespace avx2 {
void ntt(Poly& f);
void inv_ntt(Poly& f);
void multiply_accumulate(Poly& r, const Poly* const a[kK], const PolyVec& b);
void cbd2(Poly& out, const std::uint8_t* buf);
void from_mont_add(Poly& r, const Poly& e);
void add_reduce(Poly& r, const Poly& a);
void add_reduce(Poly& r, const Poly& a, const Poly& b);
void sub_from_reduce(Poly& w, const Poly& v);
void canonical(Poly& f);
int parse_ntt(Poly& out, int n, const std::uint8_t* buf, std::size_t len);
void encode_u(const Poly& f, std::uint8_t* out);
void decode_u(Poly& f, const std::uint8_t* in);
void encode_v(const Poly& f, std::uint8_t* out);
void decode_v(Poly& f, const std::uint8_t* in);
void poly_to_message(const Poly& f, std::uint8_t* m);
void encode12(const Poly& f, std::uint8_t* out);
void decode12(Poly& f, const std::uint8_t* in);
}  // namespace avx2

}  // namespace wxr::mlkem::poly
