#include "desktop/text_parse.h"

#include "base/hex.h"
#include "base/utf8.h"

namespace wxr::desktop {

namespace {

// Two characters read as a one-byte hexadecimal number; a leading "+" is a sign.
int hex_byte(char a, char b) {
  if (a == '+') return hex_digit(b);
  const int hi = hex_digit(a);
  const int lo = hex_digit(b);
  return hi < 0 || lo < 0 ? -1 : hi << 4 | lo;
}

bool visible(std::string_view v) {
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool is_utf8_text(std::string_view bytes) { return utf8::valid(as_bytes(bytes)); }

std::string utf8_lossy_text(std::string_view bytes) {
  return utf8::replace_invalid(as_bytes(bytes));
}

std::string urlencoding_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int b = hex_byte(text[i + 1], text[i + 2]);
      if (b >= 0) {
        bytes += static_cast<char>(b);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  return utf8_lossy_text(bytes);
}

std::optional<std::string> visible_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (!same_name(n, name)) continue;
    if (!visible(v)) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> header_u64(const Headers& headers, std::string_view name) {
  const auto v = visible_header(headers, name);
  if (!v) return std::nullopt;
  std::string_view s = *v;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<std::uint32_t> header_u32(const Headers& headers, std::string_view name) {
  const auto n = header_u64(headers, name);
  if (!n || *n > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::string argument_error(std::string_view command, std::string_view key,
                           std::string_view reason) {
  std::string e = "invalid argument `";
  e += key;
  e += "` of command `";
  e += command;
  e += "`: ";
  e += reason;
  return e;
}

}  // namespace wxr::desktop
