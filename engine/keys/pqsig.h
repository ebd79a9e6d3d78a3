#pragma once
// ML-DSA-65 (FIPS 204) account-root keys: deterministic signing with a context.
#include <string_view>

#include "base/bytes.h"
#include "base/secret.h"
#include "keys/mldsa.h"

namespace wxr::crypto {

inline constexpr std::size_t kPqPublicLen = 1952;
inline constexpr std::size_t kPqSignatureLen = 3309;

// Holds the expanded signing key (matrix, secret vectors in NTT form), built once
// and wiped when the RootPq is dropped, so each signature skips key generation.
// Move-only.
class RootPq {
 public:
  // xi = hkdf("wxr/v2/root-ml-dsa", root seed, "ml-dsa-65"), then key generation.
  static RootPq from_root_seed(const Secret<32>& root_seed);
  // Key generation straight from the FIPS 204 seed xi.
  static RootPq from_xi(const Secret<32>& xi);

  [[nodiscard]] const Bytes& public_key() const { return public_; }
  // Deterministic (rnd = 32 zero bytes) pure ML-DSA. A context of 255 bytes or
  // more is a programming error: stops with "ctx < 255 B".
  [[nodiscard]] Bytes sign(ByteView message, std::string_view context) const;

 private:
  explicit RootPq(mldsa::SigningKey key);
  mldsa::SigningKey key_;
  Bytes public_;  // 1,952 bytes
};

// False unless the key is 1,952 bytes, the signature 3,309 bytes, both decode
// (hints well formed, z in range) and FIPS 204 verification with the context passes.
[[nodiscard]] bool pq_verify(ByteView public_key, ByteView message, ByteView signature,
                             std::string_view context);

}  // namespace wxr::crypto
