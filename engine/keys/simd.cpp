#include "keys/simd.h"

#include <atomic>
#include <cstdlib>

namespace wxr::simd {
namespace {
std::atomic<bool> g_force_portable{false};
}  // namespace

bool avx2() {
  static const bool on = [] {
#if defined(__x86_64__) && defined(WXR_HAVE_AVX2)
    return __builtin_cpu_supports("avx2") && std::getenv("WXR_NO_AVX2") == nullptr;
#else
    return false;
#endif
  }();
  return on && !g_force_portable.load(std::memory_order_relaxed);
}

void testing::force_portable(bool on) { g_force_portable.store(on, std::memory_order_relaxed); }

}  // namespace wxr::simd
