#pragma once
// What the fuzz targets that drive whole nodes share: a repeatable random source per
// node, fixed identities, and their fixed set-up built once.
#include <array>
#include <cstdint>
#include <span>

#include "overlay/node.h"
#include "overlay/testing/node_client.h"

namespace wxr::fuzzing {

using testing::counter_random;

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
