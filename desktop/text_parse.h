#pragma once
// Reading what the page sends beside a command: percent-encoded header values,
// UTF-8 checks, and the argument error's wording.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/platform/platform.h"

namespace wxr::desktop {

// Percent-decoding of header values: "%XX" (two hexadecimal digits, or "+" and one)
// gives that byte, everything else stays; the bytes are then read as UTF-8 with
// each ill-formed sequence replaced by U+FFFD. "+" stays "+".
[[nodiscard]] std::string urlencoding_decode(std::string_view text);

// True when the bytes are well-formed UTF-8.
[[nodiscard]] bool is_utf8_text(std::string_view bytes);
// Bytes as UTF-8, each maximal ill-formed subsequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy_text(std::string_view bytes);

// Header readers. `name` is compared without regard to case; the first header of
// that name counts. A value counts only when every byte is 0x20-0x7E or a tab.
[[nodiscard]] std::optional<std::string> visible_header(const Headers& headers,
                                                        std::string_view name);
// A visible, non-empty decimal number with an optional leading "+", no overflow.
[[nodiscard]] std::optional<std::uint64_t> header_u64(const Headers& headers,
                                                      std::string_view name);
[[nodiscard]] std::optional<std::uint32_t> header_u32(const Headers& headers,
                                                      std::string_view name);

// The argument error for `key` of `command`: "invalid argument `key` of command
// `command`: " followed by the reason.
[[nodiscard]] std::string argument_error(std::string_view command, std::string_view key,
                                         std::string_view reason);

}  // namespace wxr::desktop
