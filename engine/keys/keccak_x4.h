#pragma once
// Four SHAKE streams computed side by side, for the samplers that draw many
// independent streams from one seed.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "keys/keccak.h"

namespace wxr::keccak {

// Four lanes of Keccak state, lane i of instance k at [i][k].
struct alignas(32) StateX4 {
  std::uint64_t s[25][4];
};

// Four independent permutations, in place; AVX2 when simd::avx2() holds.
void f1600_x4(StateX4& st);

// Four SHAKE128 (rate 168) or SHAKE256 (rate 136) instances: input k is
// prefix || suffixes[k], absorbed once, then all four streams are squeezed a whole
// block at a time. The streams equal those of Sponge on the same input. Stops with
// "keccak: x4 input" unless the suffixes have equal length and each input is
// shorter than the rate. The state is wiped on destruction.
class ShakeX4 {
 public:
  ShakeX4(std::size_t rate, ByteView prefix, const std::array<ByteView, 4>& suffixes);
  // The same with suffixes[k] as the N bytes of row k.
  template <std::size_t N>
  ShakeX4(std::size_t rate, ByteView prefix, const std::uint8_t (&suffixes)[4][N])
      : ShakeX4(rate, prefix,
                {ByteView(suffixes[0], N), ByteView(suffixes[1], N), ByteView(suffixes[2], N),
                 ByteView(suffixes[3], N)}) {}
  ~ShakeX4();
  ShakeX4(const ShakeX4&) = delete;
  ShakeX4& operator=(const ShakeX4&) = delete;

  [[nodiscard]] std::size_t rate() const { return rate_; }
  // Writes the next `blocks` blocks of stream k to out[k] (blocks * rate bytes each).
  void squeeze_blocks(const std::array<std::uint8_t*, 4>& out, std::size_t blocks);

 private:
  StateX4 st_;
  std::size_t rate_;
};

// One sponge run on a lane of run_x4: the input head || tail is absorbed at `rate`
// bytes a block with the domain bits `domain` (0x06 SHA3, 0x1f SHAKE), then every
// squeezed block (rate bytes) goes to take(ctx, block) until it returns true. The
// stream equals that of Sponge(rate, domain) on the same input.
struct LaneJob {
  ByteView head, tail;
  std::size_t rate = 0;
  std::uint8_t domain = 0;
  bool (*take)(void* ctx, const std::uint8_t* block) = nullptr;
  void* ctx = nullptr;
};

// Runs the jobs on the four lanes of one four-way state, in order: a lane takes the
// next job as soon as its own is done, so sponges of different lengths and rates
// share permutations (put the longest first). take runs on the calling thread,
// between permutations. Stops with "keccak: x4 job" for a rate that is not a whole
// number of lanes below 200 bytes. The state is wiped before returning.
void run_x4(std::span<const LaneJob> jobs);

namespace avx2 {
// The AVX2 permutation; only called when simd::avx2() holds.
void f1600_x4(StateX4& st);
// Whether the CPU has BMI1 and BMI2, decided once; and the single permutation built
// with them, only called when has_bmi() holds.
[[nodiscard]] bool has_bmi();
void f1600(State& s);
// Little-endian lanes [0, lanes) of instance k to out[k]; only when simd::avx2() holds.
void store_lanes(const StateX4& st, const std::array<std::uint8_t*, 4>& out, std::size_t lanes);
}  // namespace avx2

}  // namespace wxr::keccak
