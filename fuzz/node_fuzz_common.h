#pragma once
// What the fuzz targets that drive whole nodes share: a repeatable random source per
// node, fixed identities, and their fixed set-up built once.
#include <array>
#include <cstdint>
#include <span>

#include "overlay/node.h"

namespace wxr::fuzzing {

// A linear congruential stream from seed: the same seed gives the same node.
inline Node::RandomSource counter_random(std::uint64_t seed) {
  return [state = seed](std::span<std::uint8_t> out) mutable {
    for (auto& b : out) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<std::uint8_t>(state >> 56);
    }
  };
}

// The identity whose seed is 32 bytes of n.
inline crypto::Identity identity(std::uint8_t n) {
  ByteArray<32> seed{};
  seed.fill(n);
  return crypto::Identity::from_seed(Secret<32>(seed));
}

// The one read-only T of the process, built on the first call.
template <class T>
const T& built_once() {
  static const T t;
  return t;
}

}  // namespace wxr::fuzzing
