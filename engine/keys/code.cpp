#include "keys/code.h"

#include <algorithm>
#include <cstdint>

#include "base/base32.h"

namespace wxr::code {
namespace {

constexpr std::string_view kAlphabet = base32::kCrockford;

// Only ASCII letters change: the result must not depend on the locale.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The digit value of an upper-case character, with the look-alike letters mapped.
std::optional<std::uint8_t> digit_of(char c) {
  switch (c) {
    case 'I':
    case 'L':
      return 1;
    case 'O':
      return 0;
    case 'U':
      c = 'V';
      break;
    default:
      break;
  }
  const auto i = kAlphabet.find(c);
  if (i == std::string_view::npos) return std::nullopt;
  return static_cast<std::uint8_t>(i);
}

}  // namespace

std::string encode(const Payload& payload) {
  const std::string digits = base32::encode(payload, kAlphabet);  // 120 bits: exactly 24
  std::string out = "WX";
  out.reserve(kTextLen);
  for (std::size_t i = 0; i < digits.size(); i += 4) out.append("-").append(digits, i, 4);
  return out;
}

std::optional<Payload> decode(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = ascii_upper(c);
  auto start = upper.find("WX-");
  if (start == std::string::npos) start = upper.find("WX ");
  if (start == std::string::npos) return std::nullopt;

  std::string digits;
  for (std::size_t i = start + 3; i < upper.size() && digits.size() < kDigits; ++i) {
    const char c = upper[i];
    if (c == ' ' || c == '-') continue;
    const auto d = digit_of(c);
    if (!d) return std::nullopt;
    digits.push_back(kAlphabet[*d]);
  }
  if (digits.size() < kDigits) return std::nullopt;
  const std::optional<Bytes> bytes = base32::decode(digits, kAlphabet);
  if (!bytes || bytes->size() != kPayloadLen) return std::nullopt;
  Payload out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace wxr::code
