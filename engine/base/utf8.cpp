#include "base/utf8.h"

namespace wxr::utf8 {
namespace {

// A lead byte's sequence length and the allowed range of the first continuation byte
// (the later ones are always 80..BF); len 0 for a byte that starts no sequence.
struct Lead {
  std::uint8_t lo, hi, len;
};
Lead lead_of(std::uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return {0x80, 0xBF, 2};
  if (b == 0xE0) return {0xA0, 0xBF, 3};  // below: overlong
  if (b == 0xED) return {0x80, 0x9F, 3};  // above: surrogates
  if (b >= 0xE1 && b <= 0xEF) return {0x80, 0xBF, 3};
  if (b == 0xF0) return {0x90, 0xBF, 4};  // below: overlong
  if (b >= 0xF1 && b <= 0xF3) return {0x80, 0xBF, 4};
  if (b == 0xF4) return {0x80, 0x8F, 4};  // above: beyond U+10FFFF
  return {0, 0, 0};
}

}  // namespace

Step decode(ByteView b) {
  if (b[0] < 0x80) return {b[0], 1, true};
  const Lead l = lead_of(b[0]);
  if (l.len == 0) return {};
  char32_t cp = b[0] & (0x7F >> l.len);
  for (std::size_t k = 1; k < l.len; ++k) {
    const std::uint8_t lo = k == 1 ? l.lo : 0x80;
    const std::uint8_t hi = k == 1 ? l.hi : 0xBF;
    if (k >= b.size() || b[k] < lo || b[k] > hi) return {0, k, false};
    cp = cp << 6 | (b[k] & 0x3F);
  }
  return {cp, l.len, true};
}

bool valid(ByteView bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    const Step s = decode(bytes.subspan(i));
    if (!s.ok) return false;
    i += s.len;
  }
  return true;
}

std::string replace_invalid(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const char*>(bytes.data());
  std::size_t run = 0;  // start of the valid bytes not yet copied
  for (std::size_t i = 0; i < bytes.size();) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    const Step s = decode(bytes.subspan(i));
    if (!s.ok) {
      out.append(p + run, i - run);
      out += "\xEF\xBF\xBD";
      run = i + s.len;
    }
    i += s.len;
  }
  out.append(p + run, bytes.size() - run);
  return out;
}

}  // namespace wxr::utf8
