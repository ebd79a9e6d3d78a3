#pragma once
// Keccak-f[1600] and the FIPS 202 functions built on it: SHA3-256, SHA3-512,
// SHAKE128 and SHAKE256 with incremental absorb and squeeze.
#include <array>
#include <cstdint>
#include <span>

#include "base/bytes.h"

namespace wxr::keccak {

using State = std::array<std::uint64_t, 25>;

// The 24 round constants of Keccak-f[1600].
extern const std::array<std::uint64_t, 24> kRoundConstants;

// The 24-round permutation, in place.
void f1600(State& s);

// A sponge with rate `rate` bytes and domain byte `domain` (0x06 SHA3, 0x1f SHAKE).
// absorb may be called any number of times before the first squeeze; squeezing
// pads once and then yields one continuous stream, whatever the piece sizes.
// Absorbing after squeezing is a programming error and stops the engine. The
// state is wiped on destruction.
class Sponge {
 public:
  Sponge(std::size_t rate, std::uint8_t domain) : rate_(rate), domain_(domain) { s_.fill(0); }
  ~Sponge();
  Sponge(const Sponge&) = default;
  Sponge& operator=(const Sponge&) = default;

  Sponge& absorb(ByteView data);
  void squeeze(std::span<std::uint8_t> out);

 private:
  void xor_bytes(const std::uint8_t* in, std::size_t n);
  void copy_bytes(std::uint8_t* out, std::size_t n);

  State s_;
  std::size_t rate_;
  std::size_t pos_ = 0;  // byte position inside the current block
  std::uint8_t domain_;
  bool squeezing_ = false;
};

inline Sponge shake128() { return Sponge(168, 0x1f); }
inline Sponge shake256() { return Sponge(136, 0x1f); }
inline Sponge sha3_256_sponge() { return Sponge(136, 0x06); }
inline Sponge sha3_512_sponge() { return Sponge(72, 0x06); }

[[nodiscard]] ByteArray<32> sha3_256(ByteView data);
[[nodiscard]] ByteArray<64> sha3_512(ByteView data);
void shake128(ByteView data, std::span<std::uint8_t> out);
void shake256(ByteView data, std::span<std::uint8_t> out);

}  // namespace wxr::keccak
