#pragma once
// ML-KEM-768 as FIPS 203 defines it, with the randomness passed in: the internal
// key generation from (d, z), encapsulation from (ek, m) and decapsulation from
// (dk, c), plus the encapsulation-key check. Everything that touches secrets runs
// in constant time and wipes its temporaries before returning. keys/kem.h wraps
// this for the rest of the engine.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/secret.h"

namespace wxr::mlkem {

inline constexpr std::size_t kEncapsKeyLen = 1184;
inline constexpr std::size_t kDecapsKeyLen = 2400;
inline constexpr std::size_t kCiphertextLen = 1088;
inline constexpr std::size_t kSharedLen = 32;

using Seed32 = std::span<const std::uint8_t, 32>;
using EncapsKeyView = std::span<const std::uint8_t, kEncapsKeyLen>;
using DecapsKeyView = std::span<const std::uint8_t, kDecapsKeyLen>;
using CiphertextView = std::span<const std::uint8_t, kCiphertextLen>;
using SharedOut = std::span<std::uint8_t, kSharedLen>;

// The modulus check: true when every 12-bit coefficient of ek's vector is below q.
[[nodiscard]] bool encaps_key_ok(EncapsKeyView ek);

// The hash check on an expanded decapsulation key: its embedded H(ek) matches ek.
[[nodiscard]] bool decaps_key_ok(DecapsKeyView dk);

// KeyGen_internal(d, z): writes ek (1,184 bytes) and dk = dkPKE || ek || H(ek) || z.
void keygen_internal(Seed32 d, Seed32 z, std::span<std::uint8_t, kEncapsKeyLen> ek,
                     std::span<std::uint8_t, kDecapsKeyLen> dk);

// The ek half of keygen_internal, for callers that need only the public key.
void encaps_key_internal(Seed32 d, std::span<std::uint8_t, kEncapsKeyLen> ek);

// Encaps_internal(ek, m): writes the shared secret K and the ciphertext c. The
// caller has run encaps_key_ok on ek (unchecked coefficients are reduced mod q).
void encaps_internal(EncapsKeyView ek, Seed32 m, SharedOut key,
                     std::span<std::uint8_t, kCiphertextLen> c);

// Decaps_internal(dk, c): writes K, or the implicit-rejection secret J(z || c) when
// the re-encryption of the decrypted message differs from c.
void decaps_internal(DecapsKeyView dk, CiphertextView c, SharedOut key);

// Key generation followed by decapsulation, sharing the expanded key between the
// two steps instead of serialising dk: what a holder of only the 64-byte seed runs.
void decaps_from_seed(Seed32 d, Seed32 z, CiphertextView c, SharedOut key);

namespace testing {
// Key generation of the FIPS 203 draft, (rho, sigma) = G(d) without k. The published
// CCTV intermediate, unlucky-sampling and accumulated vectors predate the final text
// and use it; checking them this way covers every other step against them. Never
// used by the engine.
void keygen_internal_draft(Seed32 d, Seed32 z, std::span<std::uint8_t, kEncapsKeyLen> ek,
                           std::span<std::uint8_t, kDecapsKeyLen> dk);
}  // namespace testing

}  // namespace wxr::mlkem
