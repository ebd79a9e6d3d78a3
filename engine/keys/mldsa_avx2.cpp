// The AVX2 build of the ML-DSA polynomial arithmetic (see keys/mldsa_poly.h), eight
// coefficients per register. Layers with runs of 8 or more work on consecutive
// coefficients; for the three inside each run of 8, eight runs are transposed so that
// register j holds coefficient j of each run, the butterflies work on whole
// registers, and the transpose is undone. Results equal the portable code bit for bit.
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "keys/mldsa_poly.h"

namespace wxr::mldsa::poly::avx2 {
namespace {

// Per group of eight runs (c = 0..3, lane i = run 8c + i), the twiddles of the three
// small layers: forward [0] Len 4, [1] [2] Len 2 (first and second half of the run),
// [3..6] Len 1 (pairs 0-1 .. 6-7); inverse [0..3] Len 1, [4] [5] Len 2, [6] Len 4.
// fwd_q and inv_q hold the same twiddles times q^-1 mod 2^32, which saves a
// multiplication in every product.
struct SmallTwiddles {
  std::int32_t fwd[4][7][8];
  std::int32_t inv[4][7][8];
  std::int32_t fwd_q[4][7][8];
  std::int32_t inv_q[4][7][8];
};

constexpr std::int32_t times_qinv(std::int32_t z) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(z) * kQInv);
}

constexpr SmallTwiddles make_small_twiddles() {
  SmallTwiddles t{};
  for (int c = 0; c < 4; ++c) {
    for (int i = 0; i < 8; ++i) {
      const int g = 8 * c + i;
      t.fwd[c][0][i] = kZetas[32 + g];
      t.fwd[c][1][i] = kZetas[64 + 2 * g];
      t.fwd[c][2][i] = kZetas[64 + 2 * g + 1];
      for (int q = 0; q < 4; ++q) t.fwd[c][3 + q][i] = kZetas[128 + 4 * g + q];
      for (int q = 0; q < 4; ++q) t.inv[c][q][i] = -kZetas[255 - 4 * g - q];
      t.inv[c][4][i] = -kZetas[127 - 2 * g];
      t.inv[c][5][i] = -kZetas[127 - 2 * g - 1];
      t.inv[c][6][i] = -kZetas[63 - g];
      for (int l = 0; l < 7; ++l) {
        t.fwd_q[c][l][i] = times_qinv(t.fwd[c][l][i]);
        t.inv_q[c][l][i] = times_qinv(t.inv[c][l][i]);
      }
    }
  }
  return t;
}
alignas(32) constexpr SmallTwiddles kSmall = make_small_twiddles();

// The Montgomery product of the 32-bit lanes of a and b, given t = a b q^-1 mod 2^32:
// the low halves of a*b and t*q are equal, so each 64-bit difference a*b - t*q holds
// the result exactly in its high half (the same value as the scalar form). Even and
// odd lanes go through the 32 x 32 -> 64 multiplier separately.
inline __m256i mont_finish(__m256i a, __m256i b, __m256i t) {
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i even = _mm256_sub_epi64(_mm256_mul_epi32(a, b), _mm256_mul_epi32(t, q));
  const __m256i odd =
      _mm256_sub_epi64(_mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32)),
                       _mm256_mul_epi32(_mm256_srli_epi64(t, 32), q));
  return _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xaa);
}

// mont_mul lane by lane.
inline __m256i mont_mul8(__m256i a, __m256i b) {
  const __m256i t =
      _mm256_mullo_epi32(_mm256_mullo_epi32(a, b), _mm256_set1_epi32(static_cast<int>(kQInv)));
  return mont_finish(a, b, t);
}

// A twiddle in every lane with its product by q^-1, which saves a multiplication.
struct Twiddle {
  __m256i z, zq;
};
inline Twiddle twiddle(std::int32_t z) {
  return {_mm256_set1_epi32(z),
          _mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(z) * kQInv))};
}
inline __m256i mont_mul8(const Twiddle& w, __m256i b) {
  return mont_finish(w.z, b, _mm256_mullo_epi32(b, w.zq));
}

inline __m256i load(const std::int32_t* p) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}

// Inlined so that the registers need not go through memory.
[[gnu::always_inline]] inline void transpose8(__m256i r[8]) {
  __m256i t[8], u[8];
  for (int k = 0; k < 4; ++k) {
    t[2 * k] = _mm256_unpacklo_epi32(r[2 * k], r[2 * k + 1]);
    t[2 * k + 1] = _mm256_unpackhi_epi32(r[2 * k], r[2 * k + 1]);
  }
  for (int h = 0; h < 2; ++h) {
    const __m256i* th = t + 4 * h;
    u[4 * h + 0] = _mm256_unpacklo_epi64(th[0], th[2]);
    u[4 * h + 1] = _mm256_unpackhi_epi64(th[0], th[2]);
    u[4 * h + 2] = _mm256_unpacklo_epi64(th[1], th[3]);
    u[4 * h + 3] = _mm256_unpackhi_epi64(th[1], th[3]);
  }
  for (int j = 0; j < 4; ++j) {
    r[j] = _mm256_permute2x128_si256(u[j], u[4 + j], 0x20);
    r[4 + j] = _mm256_permute2x128_si256(u[j], u[4 + j], 0x31);
  }
}

inline __m256i loadu(const std::int32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline void storeu(std::int32_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

template <typename Zeta>
inline void forward(__m256i& a, __m256i& b, const Zeta& zeta) {
  const __m256i t = mont_mul8(zeta, b);
  b = _mm256_sub_epi32(a, t);
  a = _mm256_add_epi32(a, t);
}
inline void forward(__m256i& a, __m256i& b, const std::int32_t* zeta) {
  forward(a, b, load(zeta));
}

template <typename Zeta>
inline void inverse(__m256i& a, __m256i& b, const Zeta& zeta) {
  const __m256i t = a;
  a = _mm256_add_epi32(t, b);
  b = mont_mul8(zeta, _mm256_sub_epi32(t, b));
}
inline void inverse(__m256i& a, __m256i& b, const std::int32_t* zeta) {
  inverse(a, b, load(zeta));
}

// reduce32 lane by lane.
inline __m256i reduce8(__m256i a) {
  const __m256i t = _mm256_srai_epi32(_mm256_add_epi32(a, _mm256_set1_epi32(1 << 22)), 23);
  return _mm256_sub_epi32(a, _mm256_mullo_epi32(t, _mm256_set1_epi32(kQ)));
}

template <std::size_t M>
void dot_avx2(Poly& acc, const PolyVec<M>& a, const PolyVec<M>& b) {
  for (std::size_t i = 0; i < kN; i += 8) {
    __m256i sum = mont_mul8(loadu(&a[0][i]), loadu(&b[0][i]));
    for (std::size_t j = 1; j < M; ++j) {
      sum = _mm256_add_epi32(sum, mont_mul8(loadu(&a[j][i]), loadu(&b[j][i])));
    }
    storeu(&acc[i], reduce8(sum));
  }
}

// The transforms in two passes over the polynomial, eight registers (64
// coefficients) at a time. Forward: first the three layers with runs of 32 or more,
// on the registers 32 coefficients apart; then, on each run of 64, the two layers
// with runs of 16 and 8 and, transposed, the three inside each run of 8. The inverse
// takes the same steps backwards, with the last two layers and the final scale on
// four registers 64 apart.

inline Twiddle lanes(const std::int32_t* z, const std::int32_t* zq) { return {load(z), load(zq)}; }

void ntt_avx2(Poly& w) {
  for (std::size_t c = 0; c < 4; ++c) {
    __m256i r[8];  // r[t] = coefficients 8c + 32t ..
    for (std::size_t t = 0; t < 8; ++t) r[t] = loadu(&w[8 * c + 32 * t]);
    const Twiddle z1 = twiddle(kZetas[1]);
    for (std::size_t t = 0; t < 4; ++t) forward(r[t], r[t + 4], z1);
    for (std::size_t h = 0; h < 2; ++h) {
      const Twiddle z = twiddle(kZetas[2 + h]);
      forward(r[4 * h], r[4 * h + 2], z);
      forward(r[4 * h + 1], r[4 * h + 3], z);
    }
    for (std::size_t t = 0; t < 8; t += 2) forward(r[t], r[t + 1], twiddle(kZetas[4 + t / 2]));
    for (std::size_t t = 0; t < 8; ++t) storeu(&w[8 * c + 32 * t], r[t]);
  }
  for (std::size_t g = 0; g < 4; ++g) {
    __m256i r[8];  // r[i] = coefficients 64g + 8i ..
    for (std::size_t i = 0; i < 8; ++i) r[i] = loadu(&w[64 * g + 8 * i]);
    for (std::size_t p = 0; p < 2; ++p) {
      const Twiddle z = twiddle(kZetas[8 + 2 * g + p]);
      forward(r[4 * p], r[4 * p + 2], z);
      forward(r[4 * p + 1], r[4 * p + 3], z);
    }
    for (std::size_t p = 0; p < 4; ++p) {
      forward(r[2 * p], r[2 * p + 1], twiddle(kZetas[16 + 4 * g + p]));
    }
    transpose8(r);
    const auto& z = kSmall.fwd[g];
    const auto& zq = kSmall.fwd_q[g];
    const auto fwd = [&](__m256i& a, __m256i& b, int l) { forward(a, b, lanes(z[l], zq[l])); };
    for (int j = 0; j < 4; ++j) fwd(r[j], r[j + 4], 0);
    fwd(r[0], r[2], 1);
    fwd(r[1], r[3], 1);
    fwd(r[4], r[6], 2);
    fwd(r[5], r[7], 2);
    for (int q = 0; q < 4; ++q) fwd(r[2 * q], r[2 * q + 1], 3 + q);
    transpose8(r);
    for (std::size_t i = 0; i < 8; ++i) storeu(&w[64 * g + 8 * i], r[i]);
  }
}

void intt_avx2(Poly& w) {
  for (std::size_t g = 0; g < 4; ++g) {
    __m256i r[8];  // r[i] = coefficients 64g + 8i ..
    for (std::size_t i = 0; i < 8; ++i) r[i] = loadu(&w[64 * g + 8 * i]);
    transpose8(r);
    const auto& z = kSmall.inv[g];
    const auto& zq = kSmall.inv_q[g];
    const auto inv = [&](__m256i& a, __m256i& b, int l) { inverse(a, b, lanes(z[l], zq[l])); };
    for (int q = 0; q < 4; ++q) inv(r[2 * q], r[2 * q + 1], q);
    inv(r[0], r[2], 4);
    inv(r[1], r[3], 4);
    inv(r[4], r[6], 5);
    inv(r[5], r[7], 5);
    for (int j = 0; j < 4; ++j) inv(r[j], r[j + 4], 6);
    transpose8(r);
    for (std::size_t p = 0; p < 4; ++p) {
      inverse(r[2 * p], r[2 * p + 1], twiddle(-kZetas[31 - (4 * g + p)]));
    }
    for (std::size_t p = 0; p < 2; ++p) {
      const Twiddle zz = twiddle(-kZetas[15 - (2 * g + p)]);
      inverse(r[4 * p], r[4 * p + 2], zz);
      inverse(r[4 * p + 1], r[4 * p + 3], zz);
    }
    const Twiddle z32 = twiddle(-kZetas[7 - g]);
    for (std::size_t j = 0; j < 4; ++j) inverse(r[j], r[j + 4], z32);
    for (std::size_t i = 0; i < 8; ++i) storeu(&w[64 * g + 8 * i], r[i]);
  }
  const Twiddle z64[2] = {twiddle(-kZetas[3]), twiddle(-kZetas[2])};
  const Twiddle scale = twiddle(kInvNttFactor);
  const Twiddle last = twiddle(kLastTwiddle);
  for (std::size_t c = 0; c < 8; ++c) {
    __m256i r[4];  // r[t] = coefficients 8c + 64t ..
    for (std::size_t t = 0; t < 4; ++t) r[t] = loadu(&w[8 * c + 64 * t]);
    inverse(r[0], r[1], z64[0]);
    inverse(r[2], r[3], z64[1]);
    for (std::size_t t = 0; t < 2; ++t) {
      const __m256i a = r[t], b = r[t + 2];
      r[t] = mont_mul8(scale, _mm256_add_epi32(a, b));
      r[t + 2] = mont_mul8(last, _mm256_sub_epi32(a, b));
    }
    for (std::size_t t = 0; t < 4; ++t) storeu(&w[8 * c + 64 * t], r[t]);
  }
}

// p[0, 16) in the low half and p[half, half + 16) in the high, of which only the first
// 2 * half bytes (left bytes remain readable from p) matter: read in place where 16
// bytes are there, else through a copy.
inline __m256i load_halves(const std::uint8_t* p, std::size_t half, std::size_t left) {
  alignas(32) std::uint8_t tmp[16 + 16] = {};
  const std::uint8_t* src = p;
  if (left < half + 16) {
    std::memcpy(tmp, p, 2 * half);
    src = tmp;
  }
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + half)), 1);
}

// RejNTTPoly's parsing, eight candidates of 23 bits from 24 bytes at a time: each
// is compared with q and a table permutation moves the accepted ones, in order, to
// the front.
struct CompactTable {
  std::uint32_t idx[256];  // eight 4-bit lane indexes per acceptance mask
};
constexpr CompactTable make_compact_table() {
  CompactTable t{};
  for (int m = 0; m < 256; ++m) {
    int n = 0;
    for (int i = 0; i < 8; ++i) {
      if ((m >> i) & 1) t.idx[m] |= static_cast<std::uint32_t>(i) << (4 * n++);
    }
  }
  return t;
}
constexpr CompactTable kCompact = make_compact_table();

// Bytes 0..15 of p in the low half and 8..23 in the high, reading only those 24.
inline __m256i load24(const std::uint8_t* p) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)), 1);
}

std::size_t parse_rej_ntt_avx2(Poly& a, std::size_t j, const std::uint8_t* buf, std::size_t len) {
  const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                          4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
  const __m256i low23 = _mm256_set1_epi32(0x7fffff);
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i nibbles = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
  std::size_t pos = 0;
  for (; pos + 24 <= len && j < kN; pos += 24) {
    // The shuffle skips the high half's first 4 bytes.
    const __m256i raw = load24(buf + pos);
    const __m256i v = _mm256_and_si256(_mm256_shuffle_epi8(raw, spread), low23);
    const auto mask =
        static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(q, v))));
    const __m256i perm = _mm256_srlv_epi32(
        _mm256_set1_epi32(static_cast<int>(kCompact.idx[mask])), nibbles);
    const __m256i packed = _mm256_permutevar8x32_epi32(v, perm);
    const auto taken = static_cast<std::size_t>(std::popcount(mask));
    if (j + 8 <= kN) {
      storeu(&a[j], packed);
      j += taken;
      continue;
    }
    // Near the end: only the values that still fit.
    alignas(32) std::int32_t tmp[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(tmp), packed);
    const std::size_t keep = std::min(taken, kN - j);
    std::memcpy(&a[j], tmp, sizeof(std::int32_t) * keep);
    j += keep;
  }
  return poly::parse_rej_ntt(a, j, buf + pos, len - pos);
}

}  // namespace

void ntt(Poly& w) { ntt_avx2(w); }
void intt(Poly& w) { intt_avx2(w); }
void dot(Poly& acc, const PolyVec<kL>& a, const PolyVec<kL>& b) { dot_avx2(acc, a, b); }
void dot(Poly& acc, const PolyVec<kK>& a, const PolyVec<kK>& b) { dot_avx2(acc, a, b); }
void mul(Poly& out, const Poly& a, const Poly& b) {
  for (std::size_t i = 0; i < kN; i += 8) storeu(&out[i], mont_mul8(loadu(&a[i]), loadu(&b[i])));
}

void sub_product(Poly& acc, const Poly& c, const Poly& t) {
  for (std::size_t i = 0; i < kN; i += 8) {
    storeu(&acc[i], reduce8(_mm256_sub_epi32(loadu(&acc[i]), mont_mul8(loadu(&c[i]), loadu(&t[i])))));
  }
}
void add_centred(Poly& z, const Poly& y, const Poly& cs1) {
  const __m256i q = _mm256_set1_epi32(kQ), half = _mm256_set1_epi32((kQ - 1) / 2);
  for (std::size_t n = 0; n < kN; n += 8) {
    __m256i a = loadu(&cs1[n]);
    a = _mm256_add_epi32(a, _mm256_and_si256(_mm256_srai_epi32(a, 31), q));  // caddq
    a = _mm256_sub_epi32(a, _mm256_and_si256(_mm256_srai_epi32(_mm256_sub_epi32(half, a), 31), q));
    storeu(&z[n], _mm256_add_epi32(loadu(&y[n]), a));
  }
}
void pack_w1(const Poly& w1, std::uint8_t* out) {
  // Eight registers of values to bytes in order, then pairs of bytes to one.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i nib = _mm256_set1_epi16(1 | (16 << 8));
  for (std::size_t i = 0; i < kN; i += 64) {
    __m256i bytes[2];
    for (std::size_t h = 0; h < 2; ++h) {
      const std::int32_t* c = &w1[i + 32 * h];
      const __m256i a = _mm256_packus_epi32(loadu(c), loadu(c + 8));
      const __m256i b = _mm256_packus_epi32(loadu(c + 16), loadu(c + 24));
      bytes[h] = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, b), order);
    }
    const __m256i m = _mm256_packus_epi16(_mm256_maddubs_epi16(bytes[0], nib),
                                          _mm256_maddubs_epi16(bytes[1], nib));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i / 2), _mm256_permute4x64_epi64(m, 0xd8));
  }
}
std::uint32_t exceeds(const Poly& p, std::int32_t bound) {
  const __m256i limit = _mm256_set1_epi32(bound - 1);
  __m256i bad = _mm256_setzero_si256();
  for (std::size_t i = 0; i < kN; i += 8) {
    bad = _mm256_or_si256(bad, _mm256_cmpgt_epi32(_mm256_abs_epi32(loadu(&p[i])), limit));
  }
  const auto m = static_cast<std::uint32_t>(_mm256_movemask_epi8(bad));
  return (m | (0u - m)) >> 31;  // 1 when m != 0, without a branch
}
std::size_t parse_rej_ntt(Poly& a, std::size_t j, const std::uint8_t* buf, std::size_t len) {
  return parse_rej_ntt_avx2(a, j, buf, len);
}
void unpack_t1_shifted(const std::uint8_t* in, Poly& t1) {
  // Four 10-bit values from each half's 5 bytes: bytes 0-1, 1-2, 2-3, 3-4 shifted
  // right by 0, 2, 4, 6.
  const __m256i spread = _mm256_setr_epi8(0, 1, -1, -1, 1, 2, -1, -1, 2, 3, -1, -1, 3, 4, -1, -1,
                                          0, 1, -1, -1, 1, 2, -1, -1, 2, 3, -1, -1, 3, 4, -1, -1);
  const __m256i shifts = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  for (std::size_t i = 0; i < kN / 8; ++i) {
    const __m256i raw = load_halves(in + 10 * i, 5, 10 * (kN / 8 - i));
    const __m256i v = _mm256_srlv_epi32(_mm256_shuffle_epi8(raw, spread), shifts);
    storeu(&t1[8 * i], _mm256_slli_epi32(_mm256_and_si256(v, _mm256_set1_epi32(0x3ff)), 13));
  }
}
void unpack_z(const std::uint8_t* in, Poly& z) {
  // Four 20-bit values from each half's 10 bytes: bytes 0-2, 2-4, 5-7, 7-9 shifted
  // right by 0, 4, 0, 4.
  const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 2, 3, 4, -1, 5, 6, 7, -1, 7, 8, 9, -1,
                                          0, 1, 2, -1, 2, 3, 4, -1, 5, 6, 7, -1, 7, 8, 9, -1);
  const __m256i shifts = _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4);
  const __m256i gamma1 = _mm256_set1_epi32(1 << 19);
  for (std::size_t i = 0; i < kN / 8; ++i) {
    const __m256i raw = load_halves(in + 20 * i, 10, 20 * (kN / 8 - i));
    const __m256i v = _mm256_srlv_epi32(_mm256_shuffle_epi8(raw, spread), shifts);
    storeu(&z[8 * i], _mm256_sub_epi32(gamma1, _mm256_and_si256(v, _mm256_set1_epi32(0xfffff))));
  }
}
void use_hints_encode(const Poly& w, const Poly& h, std::uint8_t* out) {
  poly::use_hints_encode(w, h, out);
}
void pack_t1(const Poly& t1, std::uint8_t* out) { poly::pack_t1(t1, out); }
void pack_z(const Poly& z, std::uint8_t* out) { poly::pack_z(z, out); }
void ball_swap_hidden(std::array<std::uint8_t, kN>& cb, std::size_t i, std::uint8_t j,
                      std::uint8_t sign) {
  poly::ball_swap_hidden(cb, i, j, sign);
}
void high_bits(Poly& w, Poly& w1) { poly::high_bits(w, w1); }
namespace {

inline __m256i caddq8(__m256i a) {
  return _mm256_add_epi32(a, _mm256_and_si256(_mm256_srai_epi32(a, 31), _mm256_set1_epi32(kQ)));
}

// decompose_ct lane by lane: r1, and r0 into *low when asked.
inline __m256i high_part(__m256i r, __m256i* low) {
  const __m256i x = _mm256_srli_epi32(_mm256_add_epi32(r, _mm256_set1_epi32(kGamma2 - 1)), 9);
  __m256i r1 = _mm256_srli_epi32(_mm256_mullo_epi32(x, _mm256_set1_epi32(16401)), 24);
  const __m256i top = _mm256_srai_epi32(_mm256_sub_epi32(_mm256_set1_epi32(15), r1), 31);
  if (low) {
    const __m256i r0 = _mm256_sub_epi32(r, _mm256_mullo_epi32(r1, _mm256_set1_epi32(2 * kGamma2)));
    *low = _mm256_add_epi32(r0, top);
  }
  return _mm256_andnot_si256(top, r1);
}

}  // namespace

std::uint32_t hints(const Poly& w, const Poly& cs2, Poly& ct0, Poly& h, std::uint32_t& count) {
  constexpr std::int32_t kBeta = 49 * 4;
  const __m256i q = _mm256_set1_epi32(kQ), half = _mm256_set1_epi32((kQ - 1) / 2);
  const __m256i limit = _mm256_set1_epi32(kGamma2 - kBeta - 1);
  __m256i bad = _mm256_setzero_si256(), n_hints = _mm256_setzero_si256();
  for (std::size_t n = 0; n < kN; n += 8) {
    __m256i c = caddq8(loadu(&ct0[n]));
    c = _mm256_sub_epi32(c, _mm256_and_si256(_mm256_srai_epi32(_mm256_sub_epi32(half, c), 31), q));
    storeu(&ct0[n], c);
    const __m256i r = caddq8(_mm256_sub_epi32(loadu(&w[n]), caddq8(loadu(&cs2[n]))));
    __m256i r0;
    const __m256i r1 = high_part(r, &r0);
    bad = _mm256_or_si256(bad, _mm256_cmpgt_epi32(_mm256_abs_epi32(r0), limit));
    // Do the high bits move when ct0 is added?
    const __m256i v1 = high_part(caddq8(reduce8(_mm256_add_epi32(r, c))), nullptr);
    const __m256i hint = _mm256_add_epi32(_mm256_set1_epi32(1), _mm256_cmpeq_epi32(r1, v1));
    storeu(&h[n], hint);
    n_hints = _mm256_add_epi32(n_hints, hint);
  }
  alignas(32) std::int32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), n_hints);
  for (const std::int32_t v : lanes) count += static_cast<std::uint32_t>(v);
  const auto m = static_cast<std::uint32_t>(_mm256_movemask_epi8(bad));
  return (m | (0u - m)) >> 31;  // 1 when m != 0, without a branch
}
}  // namespace wxr::mldsa::poly::avx2
