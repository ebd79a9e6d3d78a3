// The AVX2 build of the ML-DSA polynomial arithmetic (see keys/mldsa_poly.h). The
// compiler vectorises the layers with long runs; the three layers inside each run of
// 8 coefficients are written here: eight runs are transposed so that register j
// holds coefficient j of each run, the butterflies then work on whole registers,
// and the transpose is undone. Results equal the portable code bit for bit.
#include <immintrin.h>

#include "keys/mldsa_poly.h"

namespace wxr::mldsa::poly::avx2 {
namespace {

// Per group of eight runs (c = 0..3, lane i = run 8c + i), the twiddles of the three
// small layers: forward [0] Len 4, [1] [2] Len 2 (first and second half of the run),
// [3..6] Len 1 (pairs 0-1 .. 6-7); inverse [0..3] Len 1, [4] [5] Len 2, [6] Len 4.
struct SmallTwiddles {
  std::int32_t fwd[4][7][8];
  std::int32_t inv[4][7][8];
};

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
    }
  }
  return t;
}
alignas(32) constexpr SmallTwiddles kSmall = make_small_twiddles();

// The high 32 bits of each lane's signed 64-bit product.
inline __m256i mul_hi(__m256i a, __m256i b) {
  const __m256i even = _mm256_mul_epi32(a, b);
  const __m256i odd = _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
  return _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xaa);
}

// mont_mul lane by lane: the low halves of a*b and t*q are equal, so the reduction
// is the difference of the high halves, the same value as the scalar form.
inline __m256i mont_mul8(__m256i a, __m256i b) {
  const __m256i t =
      _mm256_mullo_epi32(_mm256_mullo_epi32(a, b), _mm256_set1_epi32(static_cast<int>(kQInv)));
  return _mm256_sub_epi32(mul_hi(a, b), mul_hi(t, _mm256_set1_epi32(kQ)));
}

inline __m256i load(const std::int32_t* p) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}

void transpose8(__m256i r[8]) {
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

inline void forward(__m256i& a, __m256i& b, const std::int32_t* zeta) {
  const __m256i t = mont_mul8(load(zeta), b);
  b = _mm256_sub_epi32(a, t);
  a = _mm256_add_epi32(a, t);
}

inline void inverse(__m256i& a, __m256i& b, const std::int32_t* zeta) {
  const __m256i t = a;
  a = _mm256_add_epi32(t, b);
  b = mont_mul8(load(zeta), _mm256_sub_epi32(t, b));
}

// Applies body to the transposed registers of each group of eight runs.
template <typename Body>
void each_group(Poly& w, Body body) {
  for (int c = 0; c < 4; ++c) {
    __m256i r[8];
    for (int i = 0; i < 8; ++i) {
      r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&w[64 * c + 8 * i]));
    }
    transpose8(r);
    body(r, c);
    transpose8(r);
    for (int i = 0; i < 8; ++i) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(&w[64 * c + 8 * i]), r[i]);
    }
  }
}

void ntt_small_avx2(Poly& w) {
  each_group(w, [](__m256i r[8], int c) {
    const auto& z = kSmall.fwd[c];
    for (int j = 0; j < 4; ++j) forward(r[j], r[j + 4], z[0]);
    forward(r[0], r[2], z[1]);
    forward(r[1], r[3], z[1]);
    forward(r[4], r[6], z[2]);
    forward(r[5], r[7], z[2]);
    for (int q = 0; q < 4; ++q) forward(r[2 * q], r[2 * q + 1], z[3 + q]);
  });
}

void intt_small_avx2(Poly& w) {
  each_group(w, [](__m256i r[8], int c) {
    const auto& z = kSmall.inv[c];
    for (int q = 0; q < 4; ++q) inverse(r[2 * q], r[2 * q + 1], z[q]);
    inverse(r[0], r[2], z[4]);
    inverse(r[1], r[3], z[4]);
    inverse(r[4], r[6], z[5]);
    inverse(r[5], r[7], z[5]);
    for (int j = 0; j < 4; ++j) inverse(r[j], r[j + 4], z[6]);
  });
}

}  // namespace

void ntt(Poly& w) {
  ntt_large(w);
  ntt_small_avx2(w);
}
void intt(Poly& w) {
  intt_small_avx2(w);
  intt_large(w);
}
void dot(Poly& acc, const PolyVec<kL>& a, const PolyVec<kL>& b) { poly::dot(acc, a, b); }
void dot(Poly& acc, const PolyVec<kK>& a, const PolyVec<kK>& b) { poly::dot(acc, a, b); }
void mul(Poly& out, const Poly& a, const Poly& b) { poly::mul(out, a, b); }

}  // namespace wxr::mldsa::poly::avx2
