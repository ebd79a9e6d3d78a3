#pragma once
// Randomness of the onion library. Every operation that needs randomness takes an
// Rng&, so tests can script it; the engine passes OsRng.
#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/secret.h"

namespace wxr::onion {

class Rng {
 public:
  virtual ~Rng() = default;
  // Fills out with random bytes. The only operation an implementation must give.
  virtual void fill(std::span<std::uint8_t> out) = 0;

  // Eight bytes from fill, little-endian.
  virtual std::uint64_t u64();
  // 32 bytes from fill, held as a secret since they are mostly used as one.
  virtual Secret<32> bytes32();
  // A double in [0, 1): the top 53 bits of u64.
  virtual double unit();
  // Uniform in [0, n) without modulo bias; 0 when n is 0.
  virtual std::uint64_t below(std::uint64_t n);
  // Exponentially distributed with the given mean.
  virtual double exp(double mean);
  // Poisson with mean lambda (Knuth), in 0 to 64; 0 when lambda <= 0.
  virtual std::uint32_t poisson(double lambda);
};

// The operating system's random source, read in pieces of at most 256 bytes.
// Stops the program with "OS RNG unavailable" if the source fails. Stateless.
class OsRng final : public Rng {
 public:
  void fill(std::span<std::uint8_t> out) override;
};

}  // namespace wxr::onion
