#include "keys/simd.h"

#include <cstdlib>

namespace wxr::simd {

bool avx2() {
  static const bool on = [] {
#if defined(__x86_64__) && defined(WXR_HAVE_AVX2)
    return __builtin_cpu_supports("avx2") && std::getenv("WXR_NO_AVX2") == nullptr;
#else
    return false;
#endif
  }();
  return on;
}

}  // namespace wxr::simd
