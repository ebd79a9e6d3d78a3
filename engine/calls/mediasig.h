#pragma once
// Optional Ed25519 signatures over whole meeting-media packets, and the card set that
// binds each origin to its sender index and signing key. Packet layout as seen
// here: bytes 0-7 the origin id, bit 7 of byte 12 the signed flag, the SFrame header
// from byte 14, and a signed packet's last 64 bytes its signature.
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "base/bytes.h"
#include "calls/util.h"

namespace wxr::calls::mediasig {

inline constexpr std::string_view kContext = "njtssw-rf|";
inline constexpr std::size_t kMinPacket = 14;  // the SFrame header's offset
inline constexpr std::size_t kSigLen = 64;
inline constexpr std::size_t kMinSigned = kMinPacket + kSigLen;
inline constexpr std::size_t kFlagByte = 12;
inline constexpr std::uint8_t kSignedFlag = 0x80;

using OriginId = ByteArray<8>;

// Sets the signed flag and appends the identity's signature over kContext || the
// packet as it then stands. A packet shorter than 14 bytes is left as it is.
void sign_packet(const util::Identity& identity, Bytes& packet);

// The packet without its signature and with the flag cleared, when it is at least
// 78 bytes long and flagged; otherwise a copy of it as it stands.
[[nodiscard]] Bytes unsigned_view(ByteView packet);

enum class CardCheck { Valid, NoCard, Unsigned, BadCardSignature, WrongKid, Malformed };

struct Card {
  std::uint64_t sender_index = 0;  // every KID of the origin carries it above its low 8 bits
  ByteArray<32> public_key{};
};

// A meeting's card set: one card per origin id. Replaced whole by its owner; check
// only reads it.
class MediaCard {
 public:
  // Adds or replaces the card of origin.
  void put(const OriginId& origin, const Card& card);
  [[nodiscard]] std::size_t size() const { return cards_.size(); }

  // Cheapest first, in this order: shorter than 14 bytes Malformed; no card for the
  // origin NoCard (before any signature work); shorter than 78 bytes or flag clear
  // Unsigned; a signature that fails under the card's key BadCardSignature; an
  // SFrame header that does not decode (bytes 14 up to the signature) Malformed;
  // KID >> 8 other than the card's sender index WrongKid; otherwise Valid.
  [[nodiscard]] CardCheck check(ByteView packet) const;

 private:
  std::unordered_map<std::uint64_t, Card> cards_;  // keyed by the origin id read big-endian
};

namespace mediasig_testing {
// Signature verifications check has run in this process (a test seam).
[[nodiscard]] std::uint64_t verifications();
}  // namespace mediasig_testing

}  // namespace wxr::calls::mediasig
