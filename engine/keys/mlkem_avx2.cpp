// The AVX2 build of the ML-KEM polynomial arithmetic (see keys/mlkem_poly.h). The
// compiler vectorises the layers with long runs; the three layers inside each run of
// 16 coefficients are written here: the polynomial is seen as a 16 x 16 matrix (row i
// = run i) and transposed, so that register j holds coefficient j of every run, the
// butterflies work on whole registers, and the transpose is undone. Results equal
// the portable code bit for bit.
#include <immintrin.h>

#include "keys/mlkem_poly.h"

namespace wxr::mlkem::poly::avx2 {
namespace {

// The twiddles of the three small layers, lane i for run i: forward [0] Len 8,
// [1] [2] Len 4 (first and second half of the run), [3..6] Len 2 (quarters 0..3);
// inverse [0..3] Len 2, [4] [5] Len 4, [6] Len 8.
struct SmallTwiddles {
  std::int16_t fwd[7][16];
  std::int16_t inv[7][16];
};

constexpr SmallTwiddles make_small_twiddles() {
  SmallTwiddles t{};
  for (int i = 0; i < 16; ++i) {
    t.fwd[0][i] = kNtt.zetas[16 + i];
    for (int h = 0; h < 2; ++h) t.fwd[1 + h][i] = kNtt.zetas[32 + 2 * i + h];
    for (int q = 0; q < 4; ++q) t.fwd[3 + q][i] = kNtt.zetas[64 + 4 * i + q];
    for (int q = 0; q < 4; ++q) t.inv[q][i] = kNtt.zetas[127 - 4 * i - q];
    for (int h = 0; h < 2; ++h) t.inv[4 + h][i] = kNtt.zetas[63 - 2 * i - h];
    t.inv[6][i] = kNtt.zetas[31 - i];
  }
  return t;
}
alignas(32) constexpr SmallTwiddles kSmall = make_small_twiddles();

inline __m256i load(const std::int16_t* p) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}

// fqmul lane by lane: the high halves of a*b and t*q, as in the scalar form.
inline __m256i fqmul16(__m256i a, __m256i b) {
  const __m256i t = _mm256_mullo_epi16(_mm256_mullo_epi16(a, b), _mm256_set1_epi16(kQinv));
  return _mm256_sub_epi16(_mm256_mulhi_epi16(a, b), _mm256_mulhi_epi16(t, _mm256_set1_epi16(kQ)));
}

// barrett_reduce lane by lane.
inline __m256i barrett16(__m256i a) {
  constexpr std::int16_t v = ((1 << 26) + kQ / 2) / kQ;
  const __m256i hi = _mm256_mulhi_epi16(a, _mm256_set1_epi16(v));
  const __m256i t = _mm256_srai_epi16(_mm256_add_epi16(hi, _mm256_set1_epi16(1 << 9)), 10);
  return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, _mm256_set1_epi16(kQ)));
}

// Transposes the 8 x 8 blocks held in the two 128-bit halves of a[0..7].
void transpose_halves(__m256i a[8]) {
  __m256i b[8], c[8];
  for (int k = 0; k < 4; ++k) {
    b[2 * k] = _mm256_unpacklo_epi16(a[2 * k], a[2 * k + 1]);
    b[2 * k + 1] = _mm256_unpackhi_epi16(a[2 * k], a[2 * k + 1]);
  }
  for (int h = 0; h < 2; ++h) {
    const __m256i* bh = b + 4 * h;
    c[4 * h + 0] = _mm256_unpacklo_epi32(bh[0], bh[2]);
    c[4 * h + 1] = _mm256_unpackhi_epi32(bh[0], bh[2]);
    c[4 * h + 2] = _mm256_unpacklo_epi32(bh[1], bh[3]);
    c[4 * h + 3] = _mm256_unpackhi_epi32(bh[1], bh[3]);
  }
  for (int j = 0; j < 4; ++j) {
    a[2 * j] = _mm256_unpacklo_epi64(c[j], c[4 + j]);
    a[2 * j + 1] = _mm256_unpackhi_epi64(c[j], c[4 + j]);
  }
}

// r[i] = row i of a 16 x 16 matrix becomes column i.
void transpose16(__m256i r[16]) {
  __m256i x[8], y[8];
  for (int i = 0; i < 8; ++i) {
    x[i] = _mm256_permute2x128_si256(r[i], r[i + 8], 0x20);
    y[i] = _mm256_permute2x128_si256(r[i], r[i + 8], 0x31);
  }
  transpose_halves(x);
  transpose_halves(y);
  for (int j = 0; j < 8; ++j) {
    r[j] = x[j];
    r[j + 8] = y[j];
  }
}

inline void forward(__m256i& a, __m256i& b, const std::int16_t* zeta) {
  const __m256i t = fqmul16(load(zeta), b);
  b = _mm256_sub_epi16(a, t);
  a = _mm256_add_epi16(a, t);
}

inline void inverse(__m256i& a, __m256i& b, const std::int16_t* zeta) {
  const __m256i t = a;
  a = barrett16(_mm256_add_epi16(t, b));
  b = fqmul16(load(zeta), _mm256_sub_epi16(b, t));
}

// Applies body to the transposed polynomial.
template <typename Body>
void transposed(Poly& f, Body body) {
  __m256i r[16];
  for (int i = 0; i < 16; ++i) {
    r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&f.c[16 * i]));
  }
  transpose16(r);
  body(r);
  transpose16(r);
  for (int i = 0; i < 16; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(&f.c[16 * i]), r[i]);
}

void ntt_small_avx2(Poly& f) {
  transposed(f, [](__m256i r[16]) {
    const auto& z = kSmall.fwd;
    for (int j = 0; j < 8; ++j) forward(r[j], r[j + 8], z[0]);
    for (int h = 0; h < 2; ++h) {
      for (int j = 0; j < 4; ++j) forward(r[8 * h + j], r[8 * h + j + 4], z[1 + h]);
    }
    for (int q = 0; q < 4; ++q) {
      for (int j = 0; j < 2; ++j) forward(r[4 * q + j], r[4 * q + j + 2], z[3 + q]);
    }
  });
}

void inv_ntt_small_avx2(Poly& f) {
  transposed(f, [](__m256i r[16]) {
    const auto& z = kSmall.inv;
    for (int q = 0; q < 4; ++q) {
      for (int j = 0; j < 2; ++j) inverse(r[4 * q + j], r[4 * q + j + 2], z[q]);
    }
    for (int h = 0; h < 2; ++h) {
      for (int j = 0; j < 4; ++j) inverse(r[8 * h + j], r[8 * h + j + 4], z[4 + h]);
    }
    for (int j = 0; j < 8; ++j) inverse(r[j], r[j + 8], z[6]);
  });
}

}  // namespace

void ntt(Poly& f) {
  ntt_large(f);
  ntt_small_avx2(f);
  ntt_finish(f);
}
void inv_ntt(Poly& f) {
  inv_ntt_small_avx2(f);
  inv_ntt_large(f);
}
void multiply_accumulate(Poly& r, const Poly* const a[kK], const PolyVec& b) {
  poly::multiply_accumulate(r, a, b);
}
void cbd2(Poly& out, const std::uint8_t* buf) { poly::cbd2(out, buf); }

}  // namespace wxr::mlkem::poly::avx2
