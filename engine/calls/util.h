#pragma once
// Small encoders, hashes and the signing identity shared by every call module. All
// pure functions of their arguments; what they write reaches peers (signed texts,
// plan hashes, base64 blobs), so their output rules are fixed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/secret.h"
#include "keys/crypto.h"

namespace wxr::calls::util {

// The Ed25519 key pair whose 32-byte secret seed is SHA-256(seed || 0x01); the digest
// is wiped before this returns. A call seed gives the call's signing key this way.
[[nodiscard]] crypto::Identity signing_key_from_seed(ByteView seed);

// The call library's signing identity, distinct from the device identity made from
// the same seed. Owned by the object that signs with it; not copyable.
class Identity {
 public:
  // Deterministic: the same seed (any length, callers pass 32 bytes) always gives
  // the same key and id.
  [[nodiscard]] static Identity from_seed(ByteView seed);

  // 16 lowercase hexadecimal digits: the first 8 bytes of SHA-256(public key).
  [[nodiscard]] const std::string& id() const { return id_; }
  [[nodiscard]] const ByteArray<32>& public_key() const { return key_.public_key(); }
  // Pure Ed25519 (RFC 8032), deterministic.
  [[nodiscard]] ByteArray<64> sign(ByteView message) const { return key_.sign(message); }

 private:
  explicit Identity(ByteView seed);
  crypto::Identity key_;
  std::string id_;
};

// The JSON string literal of text, quotes included. Quote and backslash are escaped,
// \b \t \n \f \r by name, every other byte below 0x20 as \u00xx (lowercase hex);
// everything else ("/", 0x7F, every byte of a non-ASCII character) is copied as it
// stands. Written by hand because peers hash and sign these texts: the output must
// not change with a JSON library's version or its view of invalid UTF-8.
[[nodiscard]] std::string js(std::string_view text);

// Standard base64 (RFC 4648) with "=" padding; empty input gives empty text.
[[nodiscard]] std::string b64(ByteView bytes);
// Lenient base64: both alphabets ("+" or "-" for 62, "/" or "_" for 63), mixed if
// need be; the first "=" ends the input and whatever follows is ignored; padding is
// optional and leftover bits are dropped unchecked. Nothing for any other character,
// white space included.
[[nodiscard]] std::optional<Bytes> unb64(std::string_view text);

// Lowercase hexadecimal, two digits a byte.
[[nodiscard]] std::string hex(ByteView bytes);

// 32-bit FNV-1a over the UTF-16 code units of text (a character above U+FFFF gives
// its two surrogates, high first), each 16-bit unit XORed in one step. A byte that is
// not part of well-formed UTF-8 counts as U+FFFD.
[[nodiscard]] std::uint32_t hash32(std::string_view text);

[[nodiscard]] ByteArray<32> sha256(ByteView bytes);

// Strict Ed25519: false at once unless the key is 32 bytes and the signature 64;
// false for an invalid or small-order key, a small-order R, a non-canonical S.
[[nodiscard]] bool verify(ByteView public_key, ByteView message, ByteView signature);

// The small seeded generator the relay tree and the swarm draw from: peers that seed
// it alike must draw alike, so every step wraps at 2^32 exactly.
class Mulberry32 {
 public:
  explicit Mulberry32(std::uint32_t state) : state_(state) {}
  // The next 32-bit output.
  [[nodiscard]] std::uint32_t next_u32() {
    state_ += 0x6D2B79F5u;
    std::uint32_t t = state_;
    t = (t ^ (t >> 15)) * (t | 1u);
    t ^= t + (t ^ (t >> 7)) * (t | 61u);
    return t ^ (t >> 14);
  }
  // A uniform number in [0, 1): the output over 2^32.
  [[nodiscard]] double next() { return static_cast<double>(next_u32()) / 4294967296.0; }
  [[nodiscard]] std::uint32_t state() const { return state_; }

 private:
  std::uint32_t state_;
};

}  // namespace wxr::calls::util
