#pragma once
// Shared by the DHT tests: deterministic signing keys and records.
#include <cstdint>
#include <string_view>

#include "keys/crypto.h"
#include "base/secret.h"
#include "overlay/dht_record.h"

namespace wxr::dht::testing {

inline constexpr std::uint64_t kNow = 1'800'000'000;  // whole seconds

// The signing key made from 32 bytes of `fill`.
inline crypto::Identity key(std::uint8_t fill) {
  ByteArray<32> seed;
  seed.fill(fill);
  return crypto::Identity::from_seed(Secret<32>(seed));
}

// A name whose first 8 bytes hold n (big-endian), the rest `tag`.
inline ByteArray<32> name(std::uint64_t n, std::uint8_t tag = 0) {
  ByteArray<32> out;
  out.fill(tag);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  return out;
}

inline Record record(const crypto::Identity& k, std::uint64_t n, std::uint64_t seq = 1,
                     std::uint64_t expiry = kNow + 3600, std::string_view value = "v") {
  return *Record::sign(k, name(n), seq, expiry, as_bytes(value));
}

}  // namespace wxr::dht::testing
