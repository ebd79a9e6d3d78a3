#pragma once
// Base32: five bits a character, high bits first, no padding. The alphabet is the
// format's: 32 distinct characters, the digit value of each its position.
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace wxr::base32 {

// RFC 4648's alphabet in lowercase (invite links).
inline constexpr std::string_view kRfc4648Lower = "abcdefghijklmnopqrstuvwxyz234567";
// Crockford's alphabet, upper case (short codes).
inline constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// ceil(8n / 5) characters; a final partial group is filled with zero bits.
[[nodiscard]] std::string encode(ByteView bytes, std::string_view alphabet);
// floor(5n / 8) bytes; bits left over at the end are ignored. Nothing when a
// character is not in the alphabet (compared exactly: case matters).
[[nodiscard]] std::optional<Bytes> decode(std::string_view text, std::string_view alphabet);

}  // namespace wxr::base32
