#pragma once
// Sealed mesh bundles, version 2: a 100-byte header (82 of them bound to the body as
// associated data), then a ChaCha20-Poly1305 body holding the sender, an optional
// Ed25519 signature and the message. A hop chain of BLAKE3 steps counts the hops
// relays have taken it without letting them count back.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/secret.h"
#include "keys/crypto.h"
#include "mesh/lib.h"

namespace wxr::mesh {

inline constexpr std::uint64_t kDayMs = 86'400'000;

// The key of one scope: kind 1 a one-to-one conversation, 2 a group or event room.
struct ScopeKey {
  std::uint8_t kind = 0;
  Secret<32> key;

  [[nodiscard]] ScopeKey clone() const { return {kind, key.clone()}; }
  // Keyed hash of "wxr-mesh/v1/aead".
  [[nodiscard]] Secret<32> aead_key() const;
  // The scope tag of UTC day `day` (Unix ms / 86,400,000).
  [[nodiscard]] Id16 tag_for_day(std::uint64_t day) const;
  // The receipt secret of a bundle id; only holders of the key can make it.
  [[nodiscard]] Id16 ack_secret(const Id16& bundle_id) const;
};

struct OpenedBundle {
  Bytes body;
  ByteArray<32> sender{};
};

struct Bundle {
  static constexpr std::size_t kHeader = 100;
  static constexpr std::size_t kAad = 82;
  static constexpr std::size_t kMaxMessage = 49'152;
  static constexpr std::size_t kMinSealed = 32 + 1 + 16;
  static constexpr std::size_t kMaxSealed = 32 + 1 + 64 + kMaxMessage + 16;
  static constexpr std::uint8_t kMaxHopLimit = 64;

  Id16 id{};
  Id16 tag{};
  Id16 ack_hash{};
  std::uint64_t created_ms = 0;
  std::uint32_t ttl_s = 0;
  std::uint8_t hop_limit = 0;
  Id16 hop_anchor{};
  Id16 hop_cursor{};
  std::uint16_t copies = 1;
  std::uint8_t scope = 0;
  std::uint8_t priority = 0;
  std::uint8_t hops = 0;  // not on the wire: decode counts it from the hop chain
  Bytes body;             // ciphertext and tag

  // Seals `message` for the scope, drawing a fresh id and hop seed. Nothing for a
  // message over 49,152 bytes, a key kind outside 1..3, a hop limit over 64, or, for
  // kinds other than 1, a signer missing or not `sender` (kind 1 ignores it).
  // Copies 0 is written as 1.
  [[nodiscard]] static std::optional<Bundle> create(const ScopeKey& key,
                                                    const ByteArray<32>& sender,
                                                    const crypto::Identity* signer,
                                                    ByteView message, std::uint64_t created_ms,
                                                    std::uint32_t ttl_s, std::uint8_t hop_limit,
                                                    std::uint16_t copies);
  // The sender and message, or nothing for another key kind, a failed tag, a short
  // plaintext, or (kinds other than 1) a missing or invalid strict signature.
  [[nodiscard]] std::optional<OpenedBundle> open(const ScopeKey& key) const;
  // Bytes 0..81 of the encoding, rebuilt from the fields.
  [[nodiscard]] ByteArray<kAad> aad() const;
  [[nodiscard]] Bytes encode() const;
  [[nodiscard]] std::size_t encoded_size() const { return kHeader + body.size(); }
  // Nothing for a bad magic, version or scope, a short header, a hop limit over 64,
  // a broken hop chain or a body outside 49..49,265 bytes. A priority over 3 reads
  // as 3.
  [[nodiscard]] static std::optional<Bundle> decode(ByteView bytes);

  // created_ms + ttl_s * 1,000, saturating.
  [[nodiscard]] std::uint64_t expiry_ms() const;
};

// One step of the hop chain: derive-key "wxmesh/v2/hop" over the value, 16 bytes.
[[nodiscard]] Id16 hop_tag(const Id16& value);
// Hops taken: hop_limit minus the steps from cursor to anchor; nothing when the
// anchor is not reached within hop_limit steps.
[[nodiscard]] std::optional<std::uint8_t> hop_count(const Id16& anchor, const Id16& cursor,
                                                    std::uint8_t hop_limit);

}  // namespace wxr::mesh
