#pragma once
// Records that nearby devices share without a contact relationship: event rooms (a
// time-limited delivery scope that whoever holds the room's QR text can use),
// presence tags that change every two minutes, SOS bodies, the cleaning rule for
// texts that travel between devices, and the four-digit code of a file drop. Pure:
// the caller passes the time, Unix seconds for rooms and Unix milliseconds otherwise.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/secret.h"
#include "mesh/router.h"

namespace wxr::mesh {

// The characters of `text` that are not C0 or C1 controls, DEL or bidirectional
// embedding, override or isolate controls, up to `max` of them. Ill-formed UTF-8
// is dropped like a control, so the result is always well-formed.
[[nodiscard]] std::string clean(std::string_view text, std::size_t max);

struct EventRoom {
  static constexpr std::size_t kMaxName = 60;
  static constexpr std::uint64_t kMaxHours = 72;
  static constexpr std::uint64_t kMaxAheadS = 262'800;  // what a joining clock accepts

  std::string name;  // cleaned
  Secret<32> secret;
  std::uint64_t expires = 0;  // Unix seconds

  // A fresh secret; the name cleaned to 60 characters; a lifetime of `hours`, 0
  // counting as 1 and anything above 72 as 72.
  [[nodiscard]] static EventRoom create(std::string_view name, std::uint64_t now_s,
                                        std::uint64_t hours);
  // "wexmor-event:1:{secret hex}:{expires}:{name with ':' as ' '}".
  [[nodiscard]] std::string qr() const;
  // Nothing for another prefix or version, a secret field that is not 64 hex digits
  // (either case), a missing or non-decimal expiry, or one outside (now, now +
  // 262,800]. White space around the text is ignored; a missing name is empty.
  [[nodiscard]] static std::optional<EventRoom> parse(std::string_view text, std::uint64_t now_s);
  // The room's conversation id and its kind-2 key; the same for every room of one
  // secret, whatever its name and expiry.
  [[nodiscard]] ScopeEntry scope() const;

  [[nodiscard]] EventRoom clone() const { return {name, secret.clone(), expires}; }
};

inline constexpr std::uint64_t kPresenceWindowMs = 120'000;

// The 6-byte tag of `key` in the presence window of `now_ms`.
[[nodiscard]] ByteArray<6> presence_tag(const Secret<32>& key, std::uint64_t now_ms);
// The first key whose tag of this window or the one before (window 0 at most)
// equals `tag`; nothing when none does.
[[nodiscard]] std::optional<std::size_t> recognise_presence(const ByteArray<6>& tag,
                                                            std::span<const Secret<32>> keys,
                                                            std::uint64_t now_ms);

inline constexpr std::size_t kSosHeader = 22;
inline constexpr std::size_t kMaxSosText = 140;

// "SOS1", the time, latitude and longitude in 10^-7 degrees (clamped to the
// globe, truncated, NaN as 0), the accuracy as given, then the cleaned text.
[[nodiscard]] Bytes sos_body(std::uint64_t now_ms, std::uint16_t accuracy, std::string_view text,
                             double latitude, double longitude);

// Four decimal digits that both sides of a drop derive from its key.
[[nodiscard]] std::string match_code(const Secret<32>& key);

}  // namespace wxr::mesh
