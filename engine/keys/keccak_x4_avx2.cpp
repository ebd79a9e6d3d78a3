// The four-way permutation on AVX2: one 256-bit register holds the same lane of
// all four states, so each scalar step becomes one vector step.
#include <cstring>

#include "base/stop.h"
#include "keys/keccak.h"
#include "keys/keccak_f1600.h"
#include "keys/keccak_x4.h"

#ifdef __AVX2__
#include <immintrin.h>

namespace wxr::keccak::avx2 {
namespace {

template <int N>
inline __m256i rotl(__m256i x) {
  if constexpr (N == 0) {
    return x;
  } else {
    return _mm256_or_si256(_mm256_slli_epi64(x, N), _mm256_srli_epi64(x, 64 - N));
  }
}

inline __m256i xor5(__m256i a, __m256i b, __m256i c, __m256i d, __m256i e) {
  return _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d)), e);
}

}  // namespace

// Two rounds per iteration between the a and e sets, laid out as in f1600.
void f1600_x4(StateX4& st) {
  __m256i a[25], e[25];
  for (int i = 0; i < 25; ++i) a[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s[i]));
  for (unsigned round = 0; round < 24; round += 2) {
    {
      const __m256i c0 = xor5(a[0], a[5], a[10], a[15], a[20]);
      const __m256i c1 = xor5(a[1], a[6], a[11], a[16], a[21]);
      const __m256i c2 = xor5(a[2], a[7], a[12], a[17], a[22]);
      const __m256i c3 = xor5(a[3], a[8], a[13], a[18], a[23]);
      const __m256i c4 = xor5(a[4], a[9], a[14], a[19], a[24]);
      const __m256i d0 = _mm256_xor_si256(c4, rotl<1>(c1));
      const __m256i d1 = _mm256_xor_si256(c0, rotl<1>(c2));
      const __m256i d2 = _mm256_xor_si256(c1, rotl<1>(c3));
      const __m256i d3 = _mm256_xor_si256(c2, rotl<1>(c4));
      const __m256i d4 = _mm256_xor_si256(c3, rotl<1>(c0));
      {
        const __m256i b0 = rotl<0>(_mm256_xor_si256(a[0], d0));
        const __m256i b1 = rotl<44>(_mm256_xor_si256(a[6], d1));
        const __m256i b2 = rotl<43>(_mm256_xor_si256(a[12], d2));
        const __m256i b3 = rotl<21>(_mm256_xor_si256(a[18], d3));
        const __m256i b4 = rotl<14>(_mm256_xor_si256(a[24], d4));
        e[0] = _mm256_xor_si256(_mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2)),
                                _mm256_set1_epi64x(static_cast<long long>(kRoundConstants[round])));
        e[1] = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
        e[2] = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
        e[3] = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
        e[4] = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
      }
      {
        const __m256i b0 = rotl<28>(_mm256_xor_si256(a[3], d3));
        const __m256i b1 = rotl<20>(_mm256_xor_si256(a[9], d4));
        const __m256i b2 = rotl<3>(_mm256_xor_si256(a[10], d0));
        const __m256i b3 = rotl<45>(_mm256_xor_si256(a[16], d1));
        const __m256i b4 = rotl<61>(_mm256_xor_si256(a[22], d2));
        e[5] = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
        e[6] = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
        e[7] = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
        e[8] = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
        e[9] = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
      }
      {
        const __m256i b0 = rotl<1>(_mm256_xor_si256(a[1], d1));
        const __m256i b1 = rotl<6>(_mm256_xor_si256(a[7], d2));
        const __m256i b2 = rotl<25>(_mm256_xor_si256(a[13], d3));
        const __m256i b3 = rotl<8>(_mm256_xor_si256(a[19], d4));
        const __m256i b4 = rotl<18>(_mm256_xor_si256(a[20], d0));
        e[10] = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
        e[11] = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
        e[12] = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
        e[13] = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
        e[14] = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
      }
      {
        const __m256i b0 = rotl<27>(_mm256_xor_si256(a[4], d4));
        const __m256i b1 = rotl<36>(_mm256_xor_si256(a[5], d0));
        const __m256i b2 = rotl<10>(_mm256_xor_si256(a[11], d1));
        const __m256i b3 = rotl<15>(_mm256_xor_si256(a[17], d2));
        const __m256i b4 = rotl<56>(_mm256_xor_si256(a[23], d3));
        e[15] = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
        e[16] = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
        e[17] = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
        e[18] = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
        e[19] = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
      }
      {
        const __m256i b0 = rotl<62>(_mm256_xor_si256(a[2], d2));
        const __m256i b1 = rotl<55>(_mm256_xor_si256(a[8], d3));
        const __m256i b2 = rotl<39>(_mm256_xor_si256(a[14], d4));
        const __m256i b3 = rotl<41>(_mm256_xor_si256(a[15], d0));
        const __m256i b4 = rotl<2>(_mm256_xor_si256(a[21], d1));
        e[20] = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
        e[21] = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
        e[22] = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
        e[23] = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
        e[24] = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
      }
    }
    {
      const __m256i c0 = xor5(e[0], e[5], e[10], e[15], e[20]);
      const __m256i c1 = xor5(e[1], e[6], e[11], e[16], e[21]);
      const __m256i c2 = xor5(e[2], e[7], e[12], e[17], e[22]);
      const __m256i c3 = xor5(e[3], e[8], e[13], e[18], e[23]);
      const __m256i c4 = xor5(e[4], e[9], e[14], e[19], e[24]);
      const __m256i d0 = _mm256_xor_si256(c4, rotl<1>(c1));
      const __m256i d1 = _mm256_xor_si256(c0, rotl<1>(c2));
      const __m256i d2 = _mm256_xor_si256(c1, rotl<1>(c3));
      const __m256i d3 = _mm256_xor_si256(c2, rotl<1>(c4));
      const __m256i d4 = _mm256_xor_si256(c3, rotl<1>(c0));
      {
        const __m256i b0 = rotl<0>(_mm256_xor_si256(e[0], d0));
        const __m256i b1 = rotl<44>(_mm256_xor_si256(e[6], d1));
        const __m256i b2 = rotl<43>(_mm256_xor_si256(e[12], d2));
        const __m256i b3 = rotl<21>(_mm256_xor_si256(e[18], d3));
        const __m256i b4 = rotl<14>(_mm256_xor_si256(e[24], d4));
        a[0] = _mm256_xor_si256(
            _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2)),
            _mm256_set1_epi64x(static_cast<long long>(kRoundConstants[round + 1])));
        a[1] = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
        a[2] = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
        a[3] = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
        a[4] = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
      }
      {
        const __m256i b0 = rotl<28>(_mm256_xor_si256(e[3], d3));
        const __m256i b1 = rotl<20>(_mm256_xor_si256(e[9], d4));
        const __m256i b2 = rotl<3>(_mm256_xor_si256(e[10], d0));
        const __m256i b3 = rotl<45>(_mm256_xor_si256(e[16], d1));
        const __m256i b4 = rotl<61>(_mm256_xor_si256(e[22], d2));
        a[5] = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
        a[6] = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
        a[7] = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
        a[8] = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
        a[9] = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
      }
      {
        const __m256i b0 = rotl<1>(_mm256_xor_si256(e[1], d1));
        const __m256i b1 = rotl<6>(_mm256_xor_si256(e[7], d2));
        const __m256i b2 = rotl<25>(_mm256_xor_si256(e[13], d3));
        const __m256i b3 = rotl<8>(_mm256_xor_si256(e[19], d4));
        const __m256i b4 = rotl<18>(_mm256_xor_si256(e[20], d0));
        a[10] = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
        a[11] = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
        a[12] = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
        a[13] = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
        a[14] = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
      }
      {
        const __m256i b0 = rotl<27>(_mm256_xor_si256(e[4], d4));
        const __m256i b1 = rotl<36>(_mm256_xor_si256(e[5], d0));
        const __m256i b2 = rotl<10>(_mm256_xor_si256(e[11], d1));
        const __m256i b3 = rotl<15>(_mm256_xor_si256(e[17], d2));
        const __m256i b4 = rotl<56>(_mm256_xor_si256(e[23], d3));
        a[15] = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
        a[16] = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
        a[17] = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
        a[18] = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
        a[19] = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
      }
      {
        const __m256i b0 = rotl<62>(_mm256_xor_si256(e[2], d2));
        const __m256i b1 = rotl<55>(_mm256_xor_si256(e[8], d3));
        const __m256i b2 = rotl<39>(_mm256_xor_si256(e[14], d4));
        const __m256i b3 = rotl<41>(_mm256_xor_si256(e[15], d0));
        const __m256i b4 = rotl<2>(_mm256_xor_si256(e[21], d1));
        a[20] = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
        a[21] = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
        a[22] = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
        a[23] = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
        a[24] = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
      }
    }
  }
  for (int i = 0; i < 25; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(st.s[i]), a[i]);
}

// Lanes [0, lanes) of each instance to out[k], four lanes at a time through a 4 x 4
// transpose of 64-bit words.
void store_lanes(const StateX4& st, const std::array<std::uint8_t*, 4>& out, std::size_t lanes) {
  std::size_t l = 0;
  for (; l + 4 <= lanes; l += 4) {
    const __m256i r0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s[l]));
    const __m256i r1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s[l + 1]));
    const __m256i r2 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s[l + 2]));
    const __m256i r3 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s[l + 3]));
    const __m256i t0 = _mm256_unpacklo_epi64(r0, r1);  // l, l+1 of instances 0 and 2
    const __m256i t1 = _mm256_unpackhi_epi64(r0, r1);  // of instances 1 and 3
    const __m256i t2 = _mm256_unpacklo_epi64(r2, r3);
    const __m256i t3 = _mm256_unpackhi_epi64(r2, r3);
    const __m256i k[4] = {_mm256_permute2x128_si256(t0, t2, 0x20),
                          _mm256_permute2x128_si256(t1, t3, 0x20),
                          _mm256_permute2x128_si256(t0, t2, 0x31),
                          _mm256_permute2x128_si256(t1, t3, 0x31)};
    for (std::size_t i = 0; i < 4; ++i) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[i] + 8 * l), k[i]);
    }
  }
  for (; l < lanes; ++l) {
    for (std::size_t i = 0; i < 4; ++i) std::memcpy(out[i] + 8 * l, &st.s[l][i], 8);
  }
}

bool has_bmi() {
  static const bool on = __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  return on;
}

__attribute__((target("bmi,bmi2"))) void f1600(State& s) { f1600_rounds(s); }

}  // namespace wxr::keccak::avx2

#else

namespace wxr::keccak::avx2 {
void f1600_x4(StateX4&) { stop("keccak: built without AVX2"); }

bool has_bmi() { return false; }
void f1600(State&) { stop("keccak: built without AVX2"); }
void store_lanes(const StateX4&, const std::array<std::uint8_t*, 4>&, std::size_t) {
  stop("keccak: built without AVX2");
}
}  // namespace wxr::keccak::avx2

#endif
