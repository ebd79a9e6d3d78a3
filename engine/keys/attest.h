#pragma once
// Key-verification attestations: an identity's signed statement that it has
// verified another identity's key at a given time (a voucher).
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "keys/crypto.h"

namespace wxr::attest {

inline constexpr std::size_t kEncodedLen = 137;
inline constexpr std::uint8_t kVersion = 1;
// An attestation may be dated at most this far ahead of the checker's clock.
inline constexpr std::uint64_t kMaxFutureS = 300;
// ...and counts for less than this long (180 days) after its date.
inline constexpr std::uint64_t kLifetimeS = 15'552'000;

struct Attestation {
  ByteArray<64> sig{};
  ByteArray<32> attester{};
  ByteArray<32> subject{};
  std::uint64_t time = 0;  // seconds

  // Signed by attester over signing_bytes(); attester is its public key.
  [[nodiscard]] static Attestation create(const crypto::Identity& attester,
                                          const ByteArray<32>& subject, std::uint64_t time);

  // "wxr/v1/vouch" || attester || subject || BE64(time). No version byte.
  [[nodiscard]] Bytes signing_bytes() const;
  // version 1 || attester || subject || BE64(time) || sig: 137 bytes.
  [[nodiscard]] ByteArray<kEncodedLen> encode() const;
  // Nothing for fewer than 137 bytes or a version other than 1; bytes after the
  // 137th are ignored. The signature is not checked here.
  [[nodiscard]] static std::optional<Attestation> decode(ByteView bytes);

  // False for a self-attestation, a date more than 300 s ahead of now, or one
  // 180 days old or older; otherwise whether sig verifies under attester.
  [[nodiscard]] bool valid(std::uint64_t now) const;
  // valid(now), made by key, and the caller has verified key itself (trusted).
  [[nodiscard]] bool counts_for_me(std::uint64_t now, const ByteArray<32>& key, bool trusted) const;

  friend bool operator==(const Attestation&, const Attestation&) = default;
};

}  // namespace wxr::attest
