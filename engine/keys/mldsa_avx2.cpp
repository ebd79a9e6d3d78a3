// The AVX2 build of the ML-DSA polynomial arithmetic (see keys/mldsa_poly.h).
#include "keys/mldsa_poly.h"

namespace wxr::mldsa::poly::avx2 {

void ntt(Poly& w) { poly::ntt(w); }
void intt(Poly& w) { poly::intt(w); }
void dot(Poly& acc, const PolyVec<kL>& a, const PolyVec<kL>& b) { poly::dot(acc, a, b); }
void dot(Poly& acc, const PolyVec<kK>& a, const PolyVec<kK>& b) { poly::dot(acc, a, b); }
void mul(Poly& out, const Poly& a, const Poly& b) { poly::mul(out, a, b); }

}  // namespace wxr::mldsa::poly::avx2
