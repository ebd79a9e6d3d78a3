#pragma once
// Identities and channels with fixed keys for the channel tests.
#include <cstdint>
#include <string>

#include "keys/crypto.h"
#include "base/secret.h"
#include "messaging/channel.h"

namespace wxr::channel::testing {

inline crypto::Identity identity(std::uint8_t fill) {
  ByteArray<32> seed;
  seed.fill(fill);
  return crypto::Identity::from_seed(Secret<32>(seed));
}

inline Key key(std::uint8_t fill) {
  Key k;
  k.fill(fill);
  return k;
}

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace wxr::channel::testing
