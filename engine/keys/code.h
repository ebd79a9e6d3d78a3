#pragma once
// Short codes: a 15-byte random value written for people to read aloud or type,
// "WX-dddd-dddd-dddd-dddd-dddd-dddd" in Crockford's base32. No check digit: a
// mistyped digit gives another payload.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace wxr::code {

inline constexpr std::size_t kPayloadLen = 15;
inline constexpr std::size_t kDigits = 24;
inline constexpr std::size_t kTextLen = 32;

using Payload = ByteArray<kPayloadLen>;

// The 32-character text form of the payload.
[[nodiscard]] std::string encode(const Payload& payload);

// Reads the first code found in text: ASCII case is ignored; the code starts
// after the first "WX-" or, when there is none, the first "WX "; spaces and
// dashes are skipped; I and L read as 1, O as 0, U as V; the 24th digit ends it
// and anything after is ignored. Nothing when there is no prefix, a character
// outside the alphabet comes before the 24th digit, or the text ends early.
// Only the first prefix is tried.
[[nodiscard]] std::optional<Payload> decode(std::string_view text);

}  // namespace wxr::code
