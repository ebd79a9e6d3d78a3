#pragma once
// Sealed sender: the 880-byte block that fills a cell's message area. It hides the
// sender's onion key from everyone but the recipient, and its inner box opens only
// with a key that depends on both the sender's and the recipient's onion secrets.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include "base/bytes.h"
#include "base/secret.h"
#include "overlay/onion_error.h"
#include "overlay/onion_rng.h"
#include "overlay/onion_surb.h"

namespace wxr::onion {

inline constexpr std::size_t kSealedLen = kMessageLen;  // 880
inline constexpr std::size_t kSealedMaxPlain = 781;     // message without a reply block
inline constexpr std::size_t kSealedMaxWithSurb = 413;  // message with one

struct SealedMessage {
  ByteArray<32> sender{};  // the sender's onion public key
  std::optional<Surb> surb;
  Bytes message;
};

enum class AeadDirection : std::uint8_t { Seal, Open };

namespace sealed {

// The 880-byte block of message from sender_secret to recipient, with an optional
// reply block. TooLong (checked first: 413 bytes with a block, 781 without);
// BadPoint when a key agreement gives all zeros.
[[nodiscard]] std::expected<ByteArray<kSealedLen>, OnionError> seal(const Secret<32>& sender_secret,
                                                                    const ByteArray<32>& recipient,
                                                                    const Surb* surb,
                                                                    ByteView message, Rng& rng);

// Opens a block. Malformed (framing or inner plaintext), BadPoint (a key agreement
// gives all zeros, including a low-order sender key) or Decrypt (either box).
[[nodiscard]] std::expected<SealedMessage, OnionError> open(const Secret<32>& recipient_secret,
                                                            ByteView block);

// (k1, c1) from the first shared secret, the ephemeral key E and the recipient key R.
[[nodiscard]] std::pair<Secret<32>, Secret<32>> sealed_kdf1(const Secret<32>& s1, ByteView e_pub,
                                                            ByteView r_pub);
// k2 from the second shared secret, c1 and the 48-byte sender box.
[[nodiscard]] Secret<32> sealed_kdf2(const Secret<32>& s2, const Secret<32>& c1,
                                     ByteView sender_box);
// ChaCha20-Poly1305 with a zero nonce (every key is used once). Decrypt when
// opening fails; the output of a failed opening is never returned.
[[nodiscard]] std::expected<SecretBytes, OnionError> sealed_aead(const Secret<32>& key, ByteView ad,
                                                                 ByteView data,
                                                                 AeadDirection direction);

}  // namespace sealed
}  // namespace wxr::onion
