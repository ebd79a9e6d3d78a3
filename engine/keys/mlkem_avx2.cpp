// The AVX2 build of the ML-KEM polynomial arithmetic (see keys/mlkem_poly.h).
#include "keys/mlkem_poly.h"

namespace wxr::mlkem::poly::avx2 {

void ntt(Poly& f) { poly::ntt(f); }
void inv_ntt(Poly& f) { poly::inv_ntt(f); }
void multiply_accumulate(Poly& r, const Poly* const a[kK], const PolyVec& b) {
  poly::multiply_accumulate(r, a, b);
}
void cbd2(Poly& out, const std::uint8_t* buf) { poly::cbd2(out, buf); }

}  // namespace wxr::mlkem::poly::avx2
