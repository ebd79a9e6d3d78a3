#pragma once
// ML-DSA-65 (FIPS 204): key generation from the 32-byte seed xi, signing and
// verification, both in the pure form (M' = 0x00 || len(ctx) || ctx || M) and
// from a precomputed message representative mu.
//
// Secret-dependent work runs without secret-dependent branches or table
// indexes; the signing loop reveals only how many attempts it took. Every
// temporary holding secret material is wiped before a call returns. All
// functions are pure; a SigningKey may be shared by threads for signing.
#include <cstdint>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/secret.h"

namespace wxr::mldsa {

inline constexpr std::size_t kPublicKeyLen = 1952;
inline constexpr std::size_t kSignatureLen = 3309;
inline constexpr std::size_t kMaxContextLen = 255;

using PublicKey = ByteArray<kPublicKeyLen>;
using Signature = ByteArray<kSignatureLen>;
using Mu = ByteArray<64>;

// mu = H(tr || 0x00 || len(ctx) || ctx || message) with tr = H(public key).
// Nothing when the context is longer than 255 bytes.
[[nodiscard]] std::optional<Mu> message_representative(const ByteArray<64>& tr, ByteView message,
                                                       ByteView context);

// The expanded signing key of one seed (matrix, secret vectors in NTT form, K,
// tr and the public key), kept on the heap and wiped when dropped. Move-only.
class SigningKey {
 public:
  // KeyGen_internal(xi).
  explicit SigningKey(const Secret<32>& xi);
  ~SigningKey();
  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  [[nodiscard]] const PublicKey& public_key() const;
  [[nodiscard]] const ByteArray<64>& tr() const;

  // Sign_internal from mu with the 32 bytes rnd (all zero for the deterministic variant).
  [[nodiscard]] Signature sign_mu(const Mu& mu, const ByteArray<32>& rnd) const;
  // Pure ML-DSA signing; nothing when the context is longer than 255 bytes.
  [[nodiscard]] std::optional<Signature> sign(ByteView message, ByteView context,
                                              const ByteArray<32>& rnd) const;

  struct Expanded;

 private:
  std::unique_ptr<Expanded> k_;
};

// The public key of seed xi (KeyGen_internal without keeping the signing key).
[[nodiscard]] PublicKey public_key(const Secret<32>& xi);

// Verify_internal from mu. False unless the key is 1,952 bytes, the signature
// 3,309 bytes with well-formed hints and z in range, and the check passes.
[[nodiscard]] bool verify_mu(ByteView public_key, const Mu& mu, ByteView signature);
// Pure ML-DSA verification; false as above and for a context longer than 255 bytes.
[[nodiscard]] bool verify(ByteView public_key, ByteView message, ByteView context,
                          ByteView signature);

// The coefficient helpers, exposed for exhaustive tests. Inputs in [0, q).
namespace field {
inline constexpr std::int32_t kQ = 8380417;
struct Split {
  std::int32_t high;
  std::int32_t low;
};
[[nodiscard]] Split power2round(std::int32_t r);
[[nodiscard]] Split decompose(std::int32_t r);
[[nodiscard]] std::int32_t use_hint(bool hint, std::int32_t r);
}  // namespace field

}  // namespace wxr::mldsa
