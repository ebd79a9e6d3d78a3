#pragma once
// Which vector code paths this process may use.

namespace wxr::simd {

// True when the CPU has AVX2 and the environment variable WXR_NO_AVX2 is unset;
// decided once per process. Every vectorised routine has a portable twin with the
// same output, which runs when this is false.
[[nodiscard]] bool avx2();

namespace testing {
// Forces the portable twins while on, so that a test can compare both paths in one
// process. Not for use while other threads run vectorised code.
void force_portable(bool on);
}  // namespace testing

}  // namespace wxr::simd
