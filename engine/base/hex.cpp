#include "base/hex.h"

namespace wxr {

std::string hex_lower(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hex_decode_into(std::string_view text, std::span<std::uint8_t> out, HexCase letters) {
  if (text.size() != 2 * out.size()) return false;
  const auto digit = [letters](char c) {
    return letters == HexCase::Lower && c >= 'A' && c <= 'F' ? -1 : hex_digit(c);
  };
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = digit(text[2 * i]);
    const int lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::optional<Bytes> hex_decode(std::string_view text, HexCase letters) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  if (!hex_decode_into(text, out, letters)) return std::nullopt;
  return out;
}

}  // namespace wxr
