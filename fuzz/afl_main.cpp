// Entry point of the fuzz targets in an AFL++ build (-DWXR_AFL=ON).
//
// With file or folder arguments it runs each file once and exits, which is how a
// finding is reproduced. Otherwise, when the compiler offers persistent mode
// (WXR_AFL_PERSISTENT, found by the build), it makes one warm-up call so that every
// target builds its fixed objects before the fork server starts, then runs input after
// input from AFL's shared memory in one process. Under the classic afl-g++, which
// has no persistent mode, it reads one input from standard input.
//
// Every input is copied into a heap buffer of exactly its size, so that a read past
// its end is reported.
//
// WXR_FUZZ_COVERAGE=1 with file arguments prints, for each run, a signature of the
// blocks it reached (in a build with -fsanitize-coverage=trace-pc, see
// fuzz/stability.sh): a stable target gives one file the same signature whatever ran
// before it in the process.
#include <unistd.h>  // __AFL_FUZZ_TESTCASE_LEN calls read() under the GCC plugin

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "driver.h"
#include "keys/crypto.h"

#if defined(WXR_AFL_PERSISTENT)
__AFL_FUZZ_INIT();
#endif

namespace {

// Block hit counts of the current run, indexed by a hash of the block's address.
constexpr std::size_t kCoverageSlots = std::size_t{1} << 20;
std::uint8_t coverage[kCoverageSlots];
bool recording = false;  // only the target's own blocks count, not the driver's
bool coverage_seen = false;

// Hit counts in AFL's classes (1, 2, 3, 4-7, 8-15, 16-31, 32-127, 128+), so that a
// loop that runs 9 or 10 times counts as the same behaviour.
std::uint8_t count_class(std::uint8_t n) {
  if (n < 4) return n;
  if (n < 8) return 4;
  if (n < 16) return 5;
  if (n < 32) return 6;
  return n < 128 ? 7 : 8;
}

std::uint64_t coverage_signature() {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::size_t i = 0; i < kCoverageSlots; ++i) {
    if (coverage[i] == 0) continue;
    for (std::uint64_t v : {std::uint64_t{i}, std::uint64_t{count_class(coverage[i])}}) {
      h = (h ^ v) * 0x100000001b3ULL;
    }
  }
  return h;
}

// The crypto layer readies libsodium and fetches its OpenSSL algorithms on first use;
// done here, before the fork server, that work is in no input's run.
void warm_up() {
  using namespace wxr;
  const ByteArray<32> zero{};
  (void)crypto::sha256({});
  (void)crypto::sha1({});
  (void)crypto::hmac_sha256(zero, {});
  (void)crypto::aes_gcm_seal(ByteView(zero).first(16), {}, {}, {});
  (void)crypto::aes_gcm_seal(zero, {}, {}, {});
  (void)crypto::verify(zero, {}, ByteArray<64>{});
  wxr::fuzzing::run_exact(nullptr, 0);  // and the target builds its fixed objects
}

int run_files(const std::vector<std::string>& paths) {
  const bool report = std::getenv("WXR_FUZZ_COVERAGE") != nullptr;
  warm_up();  // as before the fork server, so that a file runs as it did under AFL
  for (const auto& in : wxr::fuzzing::read_inputs(paths)) {
    std::memset(coverage, 0, sizeof coverage);
    recording = true;
    wxr::fuzzing::run_exact(in.bytes.data(), in.bytes.size());
    recording = false;
    if (report)
      std::printf("%016llx %s\n", static_cast<unsigned long long>(coverage_signature()),
                  in.name.c_str());
  }
  if (report && !coverage_seen) {
    std::fprintf(stderr, "no coverage recorded: build with -fsanitize-coverage=trace-pc\n");
    return 1;
  }
  return 0;
}

}  // namespace

extern "C" const char __executable_start[];  // the load address, from the linker

// Called on every block of code built with -fsanitize-coverage=trace-pc; never
// called otherwise. Addresses are taken from the load address so that they are the
// same in every process.
#if defined(__clang__)
#define WXR_NOT_COVERED __attribute__((no_sanitize("coverage", "address", "undefined")))
#else
#define WXR_NOT_COVERED __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined")))
#endif
extern "C" WXR_NOT_COVERED void __sanitizer_cov_trace_pc() {
  if (!recording) return;
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)) -
                  reinterpret_cast<std::uintptr_t>(__executable_start);
  std::uint8_t& slot = coverage[(pc * 0x9e3779b97f4a7c15ULL) >> 44];
  if (slot != 0xff) ++slot;
  coverage_seen = true;
}

int main(int argc, char** argv) {
  if (argc > 1) return run_files(std::vector<std::string>(argv + 1, argv + argc));
#if defined(WXR_AFL_PERSISTENT)
  warm_up();
  __AFL_INIT();
  const unsigned char* buf = __AFL_FUZZ_TESTCASE_BUF;
  while (__AFL_LOOP(10000)) wxr::fuzzing::run_exact(buf, __AFL_FUZZ_TESTCASE_LEN);
  // This child of the fork server has none of the threads that targets' static
  // objects started before the fork, so their destructors would wait on them forever.
  std::_Exit(0);
#else
  const std::vector<std::uint8_t> in{std::istreambuf_iterator<char>(std::cin.rdbuf()),
                                     std::istreambuf_iterator<char>()};
  wxr::fuzzing::run_exact(in.data(), in.size());
#endif
  return 0;
}
