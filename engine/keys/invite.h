#pragma once
// Contact invitations and their link text, sealed blobs for published records,
// and the numeric safety code two contacts compare.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/secret.h"
#include "base/wire.h"
#include "base/addr.h"

namespace wxr::invite {

// Shown by these names (invite::name). Parsing a link gives the first two; the
// client reports the other three when it accepts an invite.
enum class InviteError : std::uint8_t { Malformed, Checksum, Expired, Used, Unknown };
[[nodiscard]] std::string_view name(InviteError e);

inline constexpr std::string_view kLinkPrefix = "wexmor://i/";
inline constexpr std::size_t kMaxLinkLen = 711;
inline constexpr std::size_t kMaxRelays = 4;
inline constexpr std::size_t kMaxCands = 8;
inline constexpr std::size_t kMaxExtra = 4;
inline constexpr std::size_t kChecksumLen = 4;

struct Invite {
  std::vector<SocketAddr> relays;  // at most 4 travel
  std::vector<SocketAddr> cands;   // at most 8 travel
  std::vector<SocketAddr> extra;   // at most 4 travel
  Secret<32> secret;
  std::uint64_t expiry = 0;  // seconds
  ByteArray<32> inviter{};
  std::uint16_t kind = 1;  // 1 or 2; invites made here carry 1

  // A fresh invite: random secret, no cands or extra, kind 1.
  [[nodiscard]] static Invite create(const ByteArray<32>& inviter, std::uint64_t expiry,
                                     std::vector<SocketAddr> relays);

  // The binary form with its 4-byte checksum. The version is 3 when extra is not
  // empty, else 2 when cands is not empty, else 1; lists are cut to 4, 8 and 4.
  [[nodiscard]] Bytes to_bytes() const;
  // "wexmor://i/" then to_bytes() in lowercase unpadded base32.
  [[nodiscard]] std::string to_link() const;
  // Checks length (11..711) and prefix, the alphabet, the checksum (before any
  // structure) and then the structure. Checksum only for a well-formed prefix and
  // alphabet of at least 4 bytes; every other defect is Malformed.
  [[nodiscard]] static std::expected<Invite, InviteError> from_link(std::string_view text);

  [[nodiscard]] Invite clone() const;
};

// Reads exactly count address records; the first failing record ends the list
// with its error. The caller checks count against its format's cap first.
[[nodiscard]] wire::Result<std::vector<SocketAddr>> read_addr_list(wire::Reader& r,
                                                                   std::uint64_t count);

// N (8 random bytes) || ChaCha20-Poly1305(key, nonce 0000||N, ad, plaintext) || tag.
// Always ChaCha20-Poly1305, whatever suite a connection negotiated.
[[nodiscard]] Bytes seal_blob(const Secret<32>& key, ByteView ad, ByteView plaintext);
// Nothing for a blob shorter than 8 bytes or a tag that fails.
[[nodiscard]] std::optional<Bytes> open_blob(const Secret<32>& key, ByteView ad, ByteView blob);

// Twelve space-separated 5-digit groups (71 characters) over both parties' keys
// and their further key material (any length, possibly empty). Symmetric: the
// parties are ordered by their 32-byte keys.
[[nodiscard]] std::string safety_code_v2(const ByteArray<32>& key_a, ByteView bytes_a,
                                         const ByteArray<32>& key_b, ByteView bytes_b);

}  // namespace wxr::invite
