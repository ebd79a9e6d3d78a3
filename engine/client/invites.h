#pragma once
// The value types of invites, short codes and multi-invites that the client's
// tables hold, and the readers of an invite link's extra parts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/addr.h"
#include "base/bytes.h"
#include "keys/code.h"

namespace wxr::client {

// The kind byte of a multi-invite: 1 "group", 2 "event", 3 "channel", 4 "live";
// 0 for any other word, which is treated as a group.
struct InviteKind {
  static constexpr std::uint8_t kOther = 0;
  static constexpr std::uint8_t kGroup = 1;
  static constexpr std::uint8_t kEvent = 2;
  static constexpr std::uint8_t kChannel = 3;
  static constexpr std::uint8_t kLive = 4;
  [[nodiscard]] static std::uint8_t parse(std::string_view word);
};

// The status byte an inviter sends a multi-invite joiner, and the word the joiner
// reports for it ("unknown" for any byte not listed).
namespace invite_status {
inline constexpr std::uint8_t kUsedUp = 1;
inline constexpr std::uint8_t kExpired = 2;
inline constexpr std::uint8_t kRevoked = 3;
inline constexpr std::uint8_t kPending = 4;
inline constexpr std::uint8_t kDenied = 5;
inline constexpr std::uint8_t kAdmitted = 6;
[[nodiscard]] std::string_view word(std::uint8_t status);
}  // namespace invite_status

// A short code this device publishes its invite under.
struct CodeSlot {
  code::Payload code{};
  std::string link;
  std::uint64_t expiry = 0;        // µs
  std::uint64_t next_publish = 0;  // µs
};

// A short-code lookup to start again.
struct CodeRetry {
  code::Payload code{};
  std::uint64_t due = 0;      // µs
  std::uint64_t give_up = 0;  // µs
};

// A relay binding of an accepted invite held back under IP protection.
struct DeferredBind {
  ByteArray<32> token{};
  SocketAddr relay;
  std::uint64_t due = 0;  // µs
};

// The group of a link: the first "?"- or "&"-separated piece that begins "g="
// decides; it must hold exactly 32 hexadecimal digits after "g=" (either case).
// Nothing otherwise.
[[nodiscard]] std::optional<ByteArray<16>> link_group(std::string_view link);
// The text before the first "?" (the whole text without one): the invite proper.
[[nodiscard]] std::string_view link_body(std::string_view link);

}  // namespace wxr::client
