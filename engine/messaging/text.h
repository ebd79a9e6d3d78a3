#pragma once
// Locale-free text primitives for the messaging text rules: strict UTF-8 decoding
// and the Unicode character properties they need.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace wxr::text {

// One step of strict UTF-8 decoding: the code point at the front of s and how many
// bytes it took. Overlong forms, surrogates, values above U+10FFFF and cut-off
// sequences give ok = false with len = 1, so a caller can skip one byte and go on.
using Decoded = utf8::Step;
[[nodiscard]] Decoded decode(std::string_view s);

// The number of code points of well-formed s.
[[nodiscard]] std::size_t length(std::string_view s);
// s without leading and trailing Unicode White_Space; s must be well-formed.
[[nodiscard]] std::string_view trim(std::string_view s);

// Unicode White_Space property.
[[nodiscard]] bool is_space(char32_t c);
// Unicode letter (general category L*) or number (N*).
[[nodiscard]] bool is_alnum(char32_t c);
// Appends c in UTF-8 to out.
void append(std::string& out, char32_t c);

}  // namespace wxr::text
