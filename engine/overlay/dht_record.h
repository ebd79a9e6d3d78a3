#pragma once
// Signed DHT records: a value of at most 1,024 bytes that a publisher signs with an
// Ed25519 key and that nodes keep under a key derived from the public key and a
// 32-byte slot name, so that only the key's holder can fill the slot.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "keys/crypto.h"
#include "base/wire.h"

namespace wxr::dht {

using Key = ByteArray<32>;

inline constexpr std::size_t RECORD_MAX_VALUE = 1024;
// A record stays valid while now < expiry + EXPIRY_GRACE_S.
inline constexpr std::uint64_t EXPIRY_GRACE_S = 300;
// Nodes refuse to store a record whose expiry lies further ahead than this.
inline constexpr std::uint64_t MAX_LIFETIME_S = 2'678'700;

inline constexpr std::string_view kKeyLabel = "wxr/v1/dht-key";
inline constexpr std::string_view kRecordLabel = "wxr/v1/dht-record";

// Failure of Record::sign. The decoder's failures are plain WireErrors.
enum class RecordError : std::uint8_t { ValueTooLong = 4 };

// Saturating a + b, for deadlines built from untrusted times near 2^64.
[[nodiscard]] constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// How a record offered for storing compares with the one already held under its key.
enum class Versus : std::uint8_t {
  Newer,      // higher seq: it replaces the held record
  Identical,  // same seq, every field equal: accepted, nothing changes
  Refused,    // same seq with any difference, or a lower seq
};

struct Record {
  Bytes value;  // at most RECORD_MAX_VALUE bytes in any record that verifies
  ByteArray<32> public_key{};
  ByteArray<32> name{};
  std::uint64_t seq = 0;
  std::uint64_t expiry = 0;  // Unix seconds
  ByteArray<64> signature{};

  // Signs (name, seq, expiry, value) with key and fills public_key with its public
  // half. ValueTooLong for a value over RECORD_MAX_VALUE: such a record could never
  // be read back or verified.
  [[nodiscard]] static std::expected<Record, RecordError> sign(const crypto::Identity& key,
                                                               const ByteArray<32>& name,
                                                               std::uint64_t seq,
                                                               std::uint64_t expiry,
                                                               ByteView value);

  // BLAKE3 of "wxr/v1/dht-key" || public key || name. Never transmitted.
  [[nodiscard]] static Key key_for(const ByteArray<32>& public_key, const ByteArray<32>& name);
  [[nodiscard]] Key key() const { return key_for(public_key, name); }

  // "wxr/v1/dht-record" || name || seq (BE) || expiry (BE) || varint len || value.
  // The public key is bound through the storage key and the signature check.
  [[nodiscard]] static Bytes signing_bytes(const ByteArray<32>& name, std::uint64_t seq,
                                           std::uint64_t expiry, ByteView value);

  // True when the value is at most 1,024 bytes, now_s < expiry + 300 (an expiry
  // within 300 s of 2^64 never lapses), and the signature verifies strictly.
  [[nodiscard]] bool verify(std::uint64_t now_s) const;
  // Only the strict Ed25519 check of signature over the signing bytes.
  [[nodiscard]] bool signature_ok() const;
  // The cheap part of acceptable: value size and both time limits, no signature.
  [[nodiscard]] bool within_limits(std::uint64_t now_s) const;
  // The store's entry test: verify and expiry <= now_s + MAX_LIFETIME_S.
  [[nodiscard]] bool acceptable(std::uint64_t now_s) const;
  // True once the record may be dropped: now_s >= expiry + 300 (saturating).
  [[nodiscard]] bool lapsed(std::uint64_t now_s) const;

  // Appends the wire body: public key, name, seq, expiry, varint length, value,
  // signature. No framing of its own.
  static void write_body(const Record& record, wire::Writer& out);
  // Reads one body at the reader's position and advances past it. A value longer
  // than 1,024 bytes is Invalid, a short body Truncated; nothing is allocated before
  // the length is checked. Does not verify the signature.
  [[nodiscard]] static wire::Result<Record> read_body(wire::Reader& in);

  friend bool operator==(const Record&, const Record&) = default;
};

// Compares an offered record with the one held under the same key.
[[nodiscard]] Versus compare(const Record& held, const Record& offered);

// Whether a record found by a value lookup for target should become its best: its
// key is target, it verifies at now_s, and best is empty or has a lower seq.
[[nodiscard]] bool improves(const std::optional<Record>& best, const Record& found,
                            const Key& target, std::uint64_t now_s);

}  // namespace wxr::dht
