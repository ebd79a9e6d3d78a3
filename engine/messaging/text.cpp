#include "messaging/text.h"

#include <unicode/uchar.h>

#include "base/bytes.h"

namespace wxr::text {

namespace {

bool cont(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

Decoded decode(std::string_view s) {
  if (s.empty()) return {};
  const Decoded d = utf8::decode(as_bytes(s));
  return d.ok ? d : Decoded{};
}

std::size_t length(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(decode(s).len);
    ++n;
  }
  return n;
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    const Decoded d = decode(s);
    if (!d.ok || !is_space(d.cp)) break;
    s.remove_prefix(d.len);
  }
  // Walk back to the start of the last code point: continuation bytes first.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && cont(static_cast<unsigned char>(s[start]))) --start;
    const Decoded d = decode(s.substr(start));
    if (!d.ok || start + d.len != s.size() || !is_space(d.cp)) break;
    s.remove_suffix(d.len);
  }
  return s;
}

bool is_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

bool is_alnum(char32_t c) {
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace wxr::text
