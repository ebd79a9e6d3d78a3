#pragma once
// ML-KEM-768 (FIPS 203) keys as the engine holds them: only the 64-byte seed d || z
// is kept; every operation regenerates the key pair from it.
#include <optional>

#include "base/bytes.h"
#include "base/secret.h"

namespace wxr::crypto {

inline constexpr std::size_t kKemPublicLen = 1184;
inline constexpr std::size_t kKemCiphertextLen = 1088;

struct KemEncapsulation {
  Bytes ciphertext;      // 1,088 bytes
  Secret<32> shared;     // the 32-byte shared secret
};

class KemSecret {
 public:
  explicit KemSecret(Secret<64> seed) : seed_(std::move(seed)) {}
  static KemSecret generate();

  // The 1,184-byte encapsulation key, regenerated from the seed.
  [[nodiscard]] Bytes public_key() const;
  // Nothing unless the ciphertext is exactly 1,088 bytes; a forged one gives the
  // implicit-rejection secret.
  [[nodiscard]] std::optional<Secret<32>> decapsulate(ByteView ciphertext) const;
  [[nodiscard]] const Secret<64>& seed() const { return seed_; }

 private:
  Secret<64> seed_;
};

// Deterministic encapsulation with the caller's 32 random bytes m. Nothing unless the
// key is exactly 1,184 bytes and passes the FIPS 203 modulus check.
[[nodiscard]] std::optional<KemEncapsulation> kem_encapsulate_with(ByteView encapsulation_key,
                                                                   const Secret<32>& m);

}  // namespace wxr::crypto
