#pragma once
// The bytes of one ratchet message: the outer frame (readable without keys), the
// header under it, and the Padmé padding of bodies.
#include <cstdint>
#include <expected>
#include <optional>

#include "base/bytes.h"
#include "base/secret.h"
#include "keys/suite.h"

namespace wxr::ratchet {

enum class RatchetError : std::uint8_t {
  Invalid = 0,         // malformed or oversized input, bad padding, zero X25519 result
  Version = 1,         // outer version byte other than 1
  Suite = 2,           // unknown suite, or not the session's
  Decrypt = 3,         // no header key opens the header, or the body fails authentication
  Old = 4,             // already received (or skipped and forgotten) in the current chain
  TooManySkipped = 5,  // more than 1,000 keys to skip in a chain or 2,000 in one message
  UnknownKemKey = 6,   // the header's KEM ciphertext names an own key that is not held
  NotReady = 7,        // no sending chain yet, or no peer ratchet key
  Exhausted = 8,       // a message number would pass 2^32 - 1
};

inline constexpr std::size_t kMaxPlaintext = 1048576;
inline constexpr std::size_t kKemPubLen = 1184;
inline constexpr std::size_t kKemCtLen = 1088;
inline constexpr std::size_t kHeaderMin = 41;
inline constexpr std::size_t kHeaderMax = kHeaderMin + 4 + kKemPubLen + 4 + kKemCtLen;  // 2,321
inline constexpr std::size_t kPrefixLen = 17;  // version, suite, H, nonce
inline constexpr std::size_t kMinBody = 80;    // 64 padded bytes and the tag

// A KEM key or ciphertext with the id of the key it belongs to.
struct KemBlob {
  std::uint32_t id = 0;
  Bytes bytes;
  friend bool operator==(const KemBlob&, const KemBlob&) = default;
};

struct Header {
  ByteArray<32> dh{};  // sender's current ratchet public key
  std::uint32_t pn = 0;
  std::uint32_t n = 0;
  std::optional<KemBlob> kem_pub;  // sender's own KEM key (1,184 bytes)
  std::optional<KemBlob> kem_ct;   // ciphertext to one of the receiver's keys (1,088 bytes)

  // dh, BE32 pn, BE32 n, flags (bit 0 kem_pub, bit 1 kem_ct), then the parts present.
  // The blobs must have their fixed sizes.
  [[nodiscard]] Bytes encode() const;
  // Invalid when shorter than 41 bytes, flags >= 4, a flagged part is cut short, or
  // bytes are left over.
  [[nodiscard]] static std::expected<Header, RatchetError> decode(ByteView bytes);
  friend bool operator==(const Header&, const Header&) = default;
};

// Views into one message; valid while the message bytes live.
struct Outer {
  ByteView prefix;        // bytes 0-4: version, suite, H
  ByteArray<12> nonce{};  // of the header
  ByteView header;        // header ciphertext with its tag (H bytes)
  ByteView before_body;   // everything before the body, for its associated data
  ByteView body;          // body ciphertext with its tag (at least 80 bytes)
  Suite suite;
};

// Checks, in this order: 16 bytes or less → Invalid; version not 1 → Version; suite
// not 1 or 2 → Suite; H <= 56 or fewer than H + 97 bytes → Invalid.
[[nodiscard]] std::expected<Outer, RatchetError> parse_outer(ByteView message);

// The Padmé size for a plaintext of len bytes (at least 64, room for the 0x80 byte).
[[nodiscard]] std::size_t padded_size(std::size_t len);
// plaintext || 0x80 || zeros up to padded_size.
[[nodiscard]] SecretBytes pad(ByteView plaintext);
// Drops trailing zeros and the 0x80 before them; Invalid when there is no 0x80 there.
[[nodiscard]] std::expected<Bytes, RatchetError> unpad(ByteView padded);

}  // namespace wxr::ratchet
