#pragma once
// Hexadecimal text: the engine's one encoder and one decoder.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace wxr {

// Two lowercase hex digits per byte, high nibble first.
[[nodiscard]] std::string hex_lower(ByteView bytes);
// The value of one hexadecimal digit of either case; -1 for any other character.
[[nodiscard]] int hex_digit(char c);

// Which letters a format's hexadecimal accepts: the store's record names and ids
// inside keys are written by hex_lower and read back lowercase only; texts from
// people and the page may use either case.
enum class HexCase : std::uint8_t { Either, Lower };

// Exactly 2 * out.size() digits into out. False for any other length or a character
// that is not a digit under `letters`; out is then partly written.
[[nodiscard]] bool hex_decode_into(std::string_view text, std::span<std::uint8_t> out,
                                   HexCase letters);
// Digits in pairs into bytes; nothing for an odd length or a bad digit. "" is no bytes.
[[nodiscard]] std::optional<Bytes> hex_decode(std::string_view text, HexCase letters);
// Exactly N bytes from 2N digits, else nothing.
template <std::size_t N>
[[nodiscard]] std::optional<ByteArray<N>> hex_array(std::string_view text, HexCase letters) {
  ByteArray<N> out{};
  if (!hex_decode_into(text, out, letters)) return std::nullopt;
  return out;
}

}  // namespace wxr
