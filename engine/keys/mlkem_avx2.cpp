// The AVX2 build of the ML-KEM polynomial arithmetic (see keys/mlkem_poly.h). The
// NTTs keep the whole polynomial in sixteen registers: the layers with runs of 16 or
// more pair whole registers; for the three inside each run of 16 the polynomial is
// seen as a 16 x 16 matrix (row i = run i) and transposed, so that register j holds
// coefficient j of every run, the butterflies work on whole registers, and the
// transpose is undone. Results equal the portable code bit for bit.
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "keys/mlkem_poly.h"

namespace wxr::mlkem::poly::avx2 {
namespace {

// The twiddles of the three small layers, lane i for run i: forward [0] Len 8,
// [1] [2] Len 4 (first and second half of the run), [3..6] Len 2 (quarters 0..3);
// inverse [0..3] Len 2, [4] [5] Len 4, [6] Len 8.
// Each twiddle also comes multiplied by q^-1 mod 2^16 (fwd_q, inv_q), which saves a
// multiplication in every product.
struct SmallTwiddles {
  std::int16_t fwd[7][16];
  std::int16_t inv[7][16];
  std::int16_t fwd_q[7][16];
  std::int16_t inv_q[7][16];
};

constexpr std::int16_t times_qinv(std::int16_t z) {
  return static_cast<std::int16_t>(z * kQinv);
}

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
  for (int l = 0; l < 7; ++l) {
    for (int i = 0; i < 16; ++i) {
      t.fwd_q[l][i] = times_qinv(t.fwd[l][i]);
      t.inv_q[l][i] = times_qinv(t.inv[l][i]);
    }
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

// fqmul(z, b) lane by lane with zq = z q^-1 mod 2^16 given: the low half of b zq is
// that of (b z) q^-1.
inline __m256i fqmul_by(__m256i b, __m256i z, __m256i zq) {
  const __m256i t = _mm256_mullo_epi16(b, zq);
  return _mm256_sub_epi16(_mm256_mulhi_epi16(b, z), _mm256_mulhi_epi16(t, _mm256_set1_epi16(kQ)));
}

// barrett_reduce lane by lane.
inline __m256i barrett16(__m256i a) {
  constexpr std::int16_t v = ((1 << 26) + kQ / 2) / kQ;
  const __m256i hi = _mm256_mulhi_epi16(a, _mm256_set1_epi16(v));
  const __m256i t = _mm256_srai_epi16(_mm256_add_epi16(hi, _mm256_set1_epi16(1 << 9)), 10);
  return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, _mm256_set1_epi16(kQ)));
}

// Transposes the 8 x 8 blocks held in the two 128-bit halves of a[0..7].
[[gnu::always_inline]] inline void transpose_halves(__m256i a[8]) {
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
[[gnu::always_inline]] inline void transpose16(__m256i r[16]) {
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

inline void forward(__m256i& a, __m256i& b, __m256i z, __m256i zq) {
  const __m256i t = fqmul_by(b, z, zq);
  b = _mm256_sub_epi16(a, t);
  a = _mm256_add_epi16(a, t);
}

inline void inverse(__m256i& a, __m256i& b, __m256i z, __m256i zq) {
  const __m256i t = a;
  a = barrett16(_mm256_add_epi16(t, b));
  b = fqmul_by(_mm256_sub_epi16(b, t), z, zq);
}

// The whole polynomial lives in the sixteen registers r (register i = coefficients
// 16i .. 16i + 15) from load to store. The layers with runs of 16 or more pair whole
// registers, Len / 16 apart, with one twiddle each; the three inside each run of 16
// work on the transposed registers, with one twiddle per lane.
void ntt_small_avx2(__m256i r[16]) {
  const auto& z = kSmall.fwd;
  const auto& zq = kSmall.fwd_q;
  const auto fwd = [&](__m256i& a, __m256i& b, int l) { forward(a, b, load(z[l]), load(zq[l])); };
  for (int j = 0; j < 8; ++j) fwd(r[j], r[j + 8], 0);
  for (int h = 0; h < 2; ++h) {
    for (int j = 0; j < 4; ++j) fwd(r[8 * h + j], r[8 * h + j + 4], 1 + h);
  }
  for (int q = 0; q < 4; ++q) {
    for (int j = 0; j < 2; ++j) fwd(r[4 * q + j], r[4 * q + j + 2], 3 + q);
  }
}

void inv_ntt_small_avx2(__m256i r[16]) {
  const auto& z = kSmall.inv;
  const auto& zq = kSmall.inv_q;
  const auto inv = [&](__m256i& a, __m256i& b, int l) { inverse(a, b, load(z[l]), load(zq[l])); };
  for (int q = 0; q < 4; ++q) {
    for (int j = 0; j < 2; ++j) inv(r[4 * q + j], r[4 * q + j + 2], q);
  }
  for (int h = 0; h < 2; ++h) {
    for (int j = 0; j < 4; ++j) inv(r[8 * h + j], r[8 * h + j + 4], 4 + h);
  }
  for (int j = 0; j < 8; ++j) inv(r[j], r[j + 8], 6);
}

inline __m256i broadcast(std::int16_t v) { return _mm256_set1_epi16(v); }

void ntt_avx2(Poly& f) {
  __m256i r[16];
  for (int i = 0; i < 16; ++i) r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&f.c[16 * i]));
  int k = 1;
  for (int d = 8; d >= 1; d /= 2) {  // Len = 16 d
    for (int start = 0; start < 16; start += 2 * d) {
      const std::int16_t zeta = kNtt.zetas[k++];
      const __m256i z = broadcast(zeta), zq = broadcast(times_qinv(zeta));
      for (int j = start; j < start + d; ++j) forward(r[j], r[j + d], z, zq);
    }
  }
  transpose16(r);
  ntt_small_avx2(r);
  transpose16(r);
  for (int i = 0; i < 16; ++i) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(&f.c[16 * i]), barrett16(r[i]));
  }
}

void inv_ntt_avx2(Poly& f) {
  __m256i r[16];
  for (int i = 0; i < 16; ++i) r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&f.c[16 * i]));
  transpose16(r);
  inv_ntt_small_avx2(r);
  transpose16(r);
  int k = 15;
  for (int d = 1; d <= 8; d *= 2) {  // Len = 16 d
    for (int start = 0; start < 16; start += 2 * d) {
      const std::int16_t zeta = kNtt.zetas[k--];
      const __m256i z = broadcast(zeta), zq = broadcast(times_qinv(zeta));
      for (int j = start; j < start + d; ++j) inverse(r[j], r[j + d], z, zq);
    }
  }
  const __m256i s = broadcast(kInvNttScale), sq = broadcast(times_qinv(kInvNttScale));
  for (int i = 0; i < 16; ++i) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(&f.c[16 * i]), fqmul_by(r[i], s, sq));
  }
}

// ---------------------------------------------------------------------------
// Base multiplication. Lanes hold coefficient pairs (a0, a1); madd on
// (a0, fqmul(a1, b1)) . (b0, gamma) and on (a0, a1) . (b1, b0) gives the two 32-bit
// sums of the portable code exactly, so the final Montgomery reduction matches too.

// gamma_i in the odd lane of each pair, for the blend into b.
struct GammaLanes {
  std::int16_t g[kN];
};
constexpr GammaLanes make_gamma_lanes() {
  GammaLanes t{};
  for (int i = 0; i < kN / 2; ++i) t.g[2 * i + 1] = kNtt.gammas[i];
  return t;
}
alignas(32) constexpr GammaLanes kGammaLanes = make_gamma_lanes();

// montgomery_reduce of the 32-bit lanes of even (-> even int16 lanes) and odd
// (-> odd int16 lanes): the low halves of a and t*q are equal, so the result is the
// difference of the high halves.
inline __m256i mont_reduce_pairs(__m256i even, __m256i odd) {
  const __m256i lo = _mm256_blend_epi16(even, _mm256_slli_epi32(odd, 16), 0xaa);
  const __m256i hi = _mm256_blend_epi16(_mm256_srli_epi32(even, 16), odd, 0xaa);
  const __m256i t = _mm256_mullo_epi16(lo, _mm256_set1_epi16(kQinv));
  return _mm256_sub_epi16(hi, _mm256_mulhi_epi16(t, _mm256_set1_epi16(kQ)));
}

void multiply_accumulate_avx2(Poly& r, const Poly* const a[kK], const PolyVec& b) {
  for (int i = 0; i < kN; i += 16) {
    const __m256i g = load(&kGammaLanes.g[i]);
    __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
    for (int j = 0; j < kK; ++j) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&a[j]->c[i]));
      const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&b.p[j].c[i]));
      const __m256i x2 = _mm256_blend_epi16(x, fqmul16(x, y), 0xaa);  // (a0, a1 b1 R^-1)
      const __m256i y2 = _mm256_blend_epi16(y, g, 0xaa);              // (b0, gamma)
      acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(x2, y2));
      const __m256i ys = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(y, 0xb1), 0xb1);
      acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(x, ys));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(&r.c[i]), mont_reduce_pairs(acc0, acc1));
  }
}

// ---------------------------------------------------------------------------
// CBD with eta = 2: coefficient n is the nibble n of the stream, (b0 + b1) - (b2 + b3).
void cbd2_avx2(Poly& out, const std::uint8_t* buf) {
  const __m128i m55 = _mm_set1_epi8(0x55), m33 = _mm_set1_epi8(0x33), m0f = _mm_set1_epi8(0x0f);
  for (int w = 0; w < 8; ++w) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 16 * w));
    const __m128i pairs = _mm_add_epi8(_mm_and_si128(v, m55), _mm_and_si128(_mm_srli_epi16(v, 1), m55));
    const __m128i x = _mm_and_si128(pairs, m33);                      // b0+b1 per nibble
    const __m128i y = _mm_and_si128(_mm_srli_epi16(pairs, 2), m33);   // b2+b3 per nibble
    // Nibble differences biased by 3 so that they stay unsigned, then split.
    const __m128i d = _mm_sub_epi8(_mm_add_epi8(x, m33), y);
    const __m128i three = _mm_set1_epi8(3);
    const __m128i lo = _mm_sub_epi8(_mm_and_si128(d, m0f), three);
    const __m128i hi = _mm_sub_epi8(_mm_and_si128(_mm_srli_epi16(d, 4), m0f), three);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(&out.c[32 * w]),
                        _mm256_cvtepi8_epi16(_mm_unpacklo_epi8(lo, hi)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(&out.c[32 * w + 16]),
                        _mm256_cvtepi8_epi16(_mm_unpackhi_epi8(lo, hi)));
  }
}

// ---------------------------------------------------------------------------
// Rejection sampling: 24 bytes give 16 candidates of 12 bits; each 128-bit half
// compares its 8 with q and a table shuffle moves the accepted ones, in order, to
// the front.

// For each 8-bit acceptance mask, the byte shuffle that packs the accepted 16-bit
// lanes to the front.
struct CompactTable {
  std::uint8_t idx[256][16];
};
constexpr CompactTable make_compact_table() {
  CompactTable t{};
  for (int m = 0; m < 256; ++m) {
    int n = 0;
    for (int i = 0; i < 8; ++i) {
      if ((m >> i) & 1) {
        t.idx[m][2 * n] = static_cast<std::uint8_t>(2 * i);
        t.idx[m][2 * n + 1] = static_cast<std::uint8_t>(2 * i + 1);
        ++n;
      }
    }
    for (int k = 2 * n; k < 16; ++k) t.idx[m][k] = 0x80;
  }
  return t;
}
alignas(16) constexpr CompactTable kCompact = make_compact_table();

// Bytes 0..15 of p in the low half and 8..23 in the high, reading only those 24.
inline __m256i load24(const std::uint8_t* p) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)), 1);
}

int parse_ntt_avx2(Poly& out, int n, const std::uint8_t* buf, std::size_t len) {
  // Bytes 3k, 3k+1 and 3k+1, 3k+2 of each half's 12 bytes into 16-bit lanes.
  const __m256i spread = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11,  //
                                          4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11, 12, 13, 14, 14, 15);
  const __m256i low12 = _mm256_set1_epi16(0x0fff);
  const __m256i q = _mm256_set1_epi16(kQ);
  std::size_t p = 0;
  for (; p + 24 <= len && n < kN; p += 24) {
    // The shuffle skips the high half's first 4 bytes.
    const __m256i raw = load24(buf + p);
    const __m256i v = _mm256_shuffle_epi8(raw, spread);
    const __m256i d = _mm256_blend_epi16(_mm256_and_si256(v, low12), _mm256_srli_epi16(v, 4), 0xaa);
    const __m256i ok = _mm256_cmpgt_epi16(q, d);
    // One bit per lane: bits 0..7 for the low half, 16..23 for the high.
    const auto bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_packs_epi16(ok, ok)));
    const std::uint32_t m0 = bits & 0xff, m1 = (bits >> 16) & 0xff;
    const __m128i lo = _mm_shuffle_epi8(_mm256_castsi256_si128(d),
                                        _mm_load_si128(reinterpret_cast<const __m128i*>(kCompact.idx[m0])));
    const __m128i hi = _mm_shuffle_epi8(_mm256_extracti128_si256(d, 1),
                                        _mm_load_si128(reinterpret_cast<const __m128i*>(kCompact.idx[m1])));
    const int n0 = std::popcount(m0), taken = n0 + std::popcount(m1);
    if (n <= kN - 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(&out.c[n]), lo);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(&out.c[n + n0]), hi);
      n += taken;
      continue;
    }
    // Near the end: only the values that still fit.
    std::int16_t tmp[24];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(tmp), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(tmp + n0), hi);
    const int keep = std::min(taken, kN - n);
    std::memcpy(&out.c[n], tmp, sizeof(std::int16_t) * static_cast<std::size_t>(keep));
    n += keep;
  }
  return poly::parse_ntt(out, n, buf + p, len - p);
}

// ---------------------------------------------------------------------------
// Compression and the bit packings of the ciphertext. Inputs in [0, q). Each
// vector form was checked against the portable formula for every input.

// Compress10: t = floor(2^10 x / q) or one less, from a 16-bit multiply-high;
// the remainder of 2^10 x + (q-1)/2 (exact mod 2^16, and in [0, 2q)) corrects it.
inline __m256i compress10(__m256i x) {
  __m256i t = _mm256_mulhi_epu16(_mm256_slli_epi16(x, 4), _mm256_set1_epi16(1260));
  const __m256i n = _mm256_add_epi16(_mm256_slli_epi16(x, 10), _mm256_set1_epi16((kQ - 1) / 2));
  const __m256i r = _mm256_sub_epi16(n, _mm256_mullo_epi16(t, _mm256_set1_epi16(kQ)));
  t = _mm256_sub_epi16(t, _mm256_cmpgt_epi16(r, _mm256_set1_epi16(kQ - 1)));
  return _mm256_and_si256(t, _mm256_set1_epi16(0x3ff));
}
inline __m256i compress4(__m256i x) {
  const __m256i t = _mm256_mulhi_epu16(x, _mm256_set1_epi16(630));
  return _mm256_and_si256(_mm256_srli_epi16(_mm256_add_epi16(t, _mm256_set1_epi16(1)), 1),
                          _mm256_set1_epi16(15));
}
inline __m256i compress1(__m256i x) {
  const __m256i t = _mm256_mulhi_epu16(x, _mm256_set1_epi16(315));
  return _mm256_and_si256(_mm256_srli_epi16(_mm256_add_epi16(t, _mm256_set1_epi16(4)), 3),
                          _mm256_set1_epi16(1));
}
// (q y + 2^(D-1)) >> D as a rounding multiply-high of y * 2^(15-D) by q.
template <int D>
inline __m256i decompress(__m256i y) {
  return _mm256_mulhrs_epi16(_mm256_slli_epi16(y, 15 - D), _mm256_set1_epi16(kQ));
}

// Scalar models of the forms above, for the exhaustive checks.
constexpr std::uint16_t mulhi_u16(std::uint16_t a, std::uint16_t b) {
  return static_cast<std::uint16_t>((std::uint32_t{a} * b) >> 16);
}
constexpr int model_compress10(int x) {
  int t = mulhi_u16(static_cast<std::uint16_t>(x << 4), 1260);
  const auto n = static_cast<std::uint16_t>((x << 10) + (kQ - 1) / 2);
  const auto r = static_cast<std::int16_t>(static_cast<std::uint16_t>(n - t * kQ));
  if (r > kQ - 1) ++t;
  return t & 0x3ff;
}
constexpr int model_compress4(int x) { return ((mulhi_u16(static_cast<std::uint16_t>(x), 630) + 1) >> 1) & 15; }
constexpr int model_compress1(int x) { return ((mulhi_u16(static_cast<std::uint16_t>(x), 315) + 4) >> 3) & 1; }
template <int D>
constexpr int model_decompress(int y) {
  return ((y << (15 - D)) * kQ + (1 << 14)) >> 15;
}
constexpr bool compression_models_exact() {
  for (int x = 0; x < kQ; ++x) {
    if (model_compress10(x) != (((x << 10) + (kQ - 1) / 2) / kQ) % 1024) return false;
    if (model_compress4(x) != (((x << 4) + (kQ - 1) / 2) / kQ) % 16) return false;
    if (model_compress1(x) != (((x << 1) + (kQ - 1) / 2) / kQ) % 2) return false;
  }
  for (int y = 0; y < 1024; ++y) {
    if (model_decompress<10>(y) != (kQ * y + 512) >> 10) return false;
    if (y < 16 && model_decompress<4>(y) != (kQ * y + 8) >> 4) return false;
  }
  return true;
}
static_assert(compression_models_exact());

inline __m256i loadu16(const std::int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The first `half` bytes of each 128-bit half of packed to p[0, 2 half). Each half is
// stored whole, running up to 16 - half bytes past the chunk into the next one (which
// overwrites them), except for a polynomial's last chunk, which goes through a copy.
inline void store_chunk(std::uint8_t* p, __m256i packed, std::size_t half, bool last) {
  alignas(32) std::uint8_t tmp[32];
  std::uint8_t* dst = last ? tmp : p;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(packed));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + half), _mm256_extracti128_si256(packed, 1));
  if (last) std::memcpy(p, tmp, 2 * half);
}

// Compress10 then ByteEncode10: 16 values to 20 bytes at a time.
void encode_u_avx2(const Poly& f, std::uint8_t* out) {
  const __m256i join = _mm256_set1_epi32(1 | (1 << 26));  // (1, 2^10) per pair
  const __m256i low20 = _mm256_set1_epi64x(0xfffff);
  const __m256i bytes = _mm256_setr_epi8(0, 1, 2, 3, 4, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1,
                                         0, 1, 2, 3, 4, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1);
  for (int i = 0; i < kN / 16; ++i) {
    const __m256i v = compress10(loadu16(&f.c[16 * i]));
    const __m256i w = _mm256_madd_epi16(v, join);  // 20 bits per 32-bit lane
    const __m256i d = _mm256_or_si256(_mm256_and_si256(w, low20),
                                      _mm256_andnot_si256(low20, _mm256_srli_epi64(w, 12)));
    store_chunk(out + 20 * i, _mm256_shuffle_epi8(d, bytes), 10, i == kN / 16 - 1);
  }
}

// 32 bytes from p for a chunk of `used` bytes: read in place, except for a
// polynomial's last chunk, whose 32 bytes would run past its encoding.
inline __m256i load_chunk(const std::uint8_t* p, std::size_t used, bool last) {
  if (!last) return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  alignas(32) std::uint8_t tmp[32] = {};
  std::memcpy(tmp, p, used);
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(tmp));
}

// ByteDecode10 then Decompress10.
void decode_u_avx2(Poly& f, const std::uint8_t* in) {
  const __m256i spread = _mm256_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 6, 7, 7, 8, 8, 9,  //
                                          2, 3, 3, 4, 4, 5, 5, 6, 7, 8, 8, 9, 9, 10, 10, 11);
  const __m256i shift = _mm256_setr_epi16(64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1);
  for (int i = 0; i < kN / 16; ++i) {
    // 20 i + 32 <= 320 for every chunk but the last.
    const __m256i raw = _mm256_permute4x64_epi64(load_chunk(in + 20 * i, 20, i == kN / 16 - 1), 0x94);
    // Each lane's 10 bits moved to the top, then down to bits 5..14 (value * 2^5).
    const __m256i top = _mm256_mullo_epi16(_mm256_shuffle_epi8(raw, spread), shift);
    const __m256i y32 = _mm256_and_si256(_mm256_srli_epi16(top, 1), _mm256_set1_epi16(0x7fe0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(&f.c[16 * i]),
                        _mm256_mulhrs_epi16(y32, _mm256_set1_epi16(kQ)));
  }
}

// Compress4 then ByteEncode4: 64 values to 32 bytes at a time.
void encode_v_avx2(const Poly& f, std::uint8_t* out) {
  const __m256i nib = _mm256_set1_epi16(1 | (16 << 8));
  for (int i = 0; i < kN / 64; ++i) {
    const std::int16_t* c = &f.c[64 * i];
    const __m256i a = _mm256_packus_epi16(compress4(loadu16(c)), compress4(loadu16(c + 16)));
    const __m256i b = _mm256_packus_epi16(compress4(loadu16(c + 32)), compress4(loadu16(c + 48)));
    const __m256i m = _mm256_packus_epi16(_mm256_maddubs_epi16(a, nib), _mm256_maddubs_epi16(b, nib));
    const __m256i o = _mm256_permutevar8x32_epi32(m, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * i), o);
  }
}

// ByteDecode4 then Decompress4.
void decode_v_avx2(Poly& f, const std::uint8_t* in) {
  const __m128i m0f = _mm_set1_epi8(0x0f);
  for (int i = 0; i < kN / 32; ++i) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i));
    const __m128i lo = _mm_and_si128(b, m0f), hi = _mm_and_si128(_mm_srli_epi16(b, 4), m0f);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(&f.c[32 * i]),
                        decompress<4>(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(lo, hi))));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(&f.c[32 * i + 16]),
                        decompress<4>(_mm256_cvtepu8_epi16(_mm_unpackhi_epi8(lo, hi))));
  }
}

// Compress1 of every coefficient, bit i of the message for coefficient i.
void poly_to_message_avx2(const Poly& f, std::uint8_t* m) {
  for (int i = 0; i < kN / 32; ++i) {
    const __m256i a = compress1(loadu16(&f.c[32 * i]));
    const __m256i b = compress1(loadu16(&f.c[32 * i + 16]));
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packs_epi16(a, b), 0xd8);
    const auto bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(bytes, 7)));
    std::memcpy(m + 4 * i, &bits, 4);
  }
}

// ByteEncode12 and ByteDecode12 (the latter reducing every value mod q without a
// branch), 16 coefficients to 24 bytes at a time.
void encode12_avx2(const Poly& f, std::uint8_t* out) {
  const __m256i join = _mm256_set1_epi32(1 | (1 << 28));  // (1, 2^12) per pair
  const __m256i bytes = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                                         0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  for (int i = 0; i < kN / 16; ++i) {
    const __m256i w = _mm256_madd_epi16(loadu16(&f.c[16 * i]), join);  // 24 bits per lane
    store_chunk(out + 24 * i, _mm256_shuffle_epi8(w, bytes), 12, i == kN / 16 - 1);
  }
}

void decode12_avx2(Poly& f, const std::uint8_t* in) {
  const __m256i spread = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11,  //
                                          4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11, 12, 13, 14, 14, 15);
  const __m256i q = _mm256_set1_epi16(kQ);
  for (int i = 0; i < kN / 16; ++i) {
    // 24 i + 32 <= 384 for every chunk but the last.
    const __m256i raw = _mm256_permute4x64_epi64(load_chunk(in + 24 * i, 24, i == kN / 16 - 1), 0x94);
    const __m256i v = _mm256_shuffle_epi8(raw, spread);
    const __m256i d = _mm256_blend_epi16(_mm256_and_si256(v, _mm256_set1_epi16(0x0fff)),
                                         _mm256_srli_epi16(v, 4), 0xaa);
    // to_canonical(d - q): add q back where d - q went negative.
    const __m256i r = _mm256_sub_epi16(d, q);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(&f.c[16 * i]),
                        _mm256_add_epi16(r, _mm256_and_si256(_mm256_srai_epi16(r, 15), q)));
  }
}

}  // namespace

void ntt(Poly& f) { ntt_avx2(f); }
void inv_ntt(Poly& f) { inv_ntt_avx2(f); }
void multiply_accumulate(Poly& r, const Poly* const a[kK], const PolyVec& b) {
  multiply_accumulate_avx2(r, a, b);
}
void cbd2(Poly& out, const std::uint8_t* buf) { cbd2_avx2(out, buf); }

// (-q, q) to [0, q) lane by lane.
inline __m256i canonical16(__m256i a) {
  return _mm256_add_epi16(a, _mm256_and_si256(_mm256_srai_epi16(a, 15), _mm256_set1_epi16(kQ)));
}
template <typename Step>
inline void each16(Poly& r, Step step) {
  for (int i = 0; i < kN; i += 16) {
    __m256i* p = reinterpret_cast<__m256i*>(&r.c[i]);
    _mm256_storeu_si256(p, step(_mm256_loadu_si256(p), i));
  }
}
void from_mont_add(Poly& r, const Poly& e) {
  const __m256i m = _mm256_set1_epi16(kMont2), mq = _mm256_set1_epi16(times_qinv(kMont2));
  each16(r, [&](__m256i x, int i) {
    return canonical16(barrett16(_mm256_add_epi16(fqmul_by(x, m, mq), loadu16(&e.c[i]))));
  });
}
void add_reduce(Poly& r, const Poly& a) {
  each16(r, [&](__m256i x, int i) {
    return canonical16(barrett16(_mm256_add_epi16(x, loadu16(&a.c[i]))));
  });
}
void add_reduce(Poly& r, const Poly& a, const Poly& b) {
  each16(r, [&](__m256i x, int i) {
    const __m256i sum = _mm256_add_epi16(_mm256_add_epi16(x, loadu16(&a.c[i])), loadu16(&b.c[i]));
    return canonical16(barrett16(sum));
  });
}
void sub_from_reduce(Poly& w, const Poly& v) {
  each16(w, [&](__m256i x, int i) {
    return canonical16(barrett16(_mm256_sub_epi16(loadu16(&v.c[i]), x)));
  });
}
void canonical(Poly& f) {
  each16(f, [](__m256i x, int) { return canonical16(x); });
}
int parse_ntt(Poly& out, int n, const std::uint8_t* buf, std::size_t len) {
  return parse_ntt_avx2(out, n, buf, len);
}
void encode_u(const Poly& f, std::uint8_t* out) { encode_u_avx2(f, out); }
void decode_u(Poly& f, const std::uint8_t* in) { decode_u_avx2(f, in); }
void encode_v(const Poly& f, std::uint8_t* out) { encode_v_avx2(f, out); }
void decode_v(Poly& f, const std::uint8_t* in) { decode_v_avx2(f, in); }
void poly_to_message(const Poly& f, std::uint8_t* m) { poly_to_message_avx2(f, m); }
void encode12(const Poly& f, std::uint8_t* out) { encode12_avx2(f, out); }
void decode12(Poly& f, const std::uint8_t* in) { decode12_avx2(f, in); }

}  // namespace wxr::mlkem::poly::avx2
