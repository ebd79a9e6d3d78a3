#include "calls/util.h"

#include <algorithm>

#include "base/wire.h"
#include "messaging/text.h"

namespace wxr::calls::util {
namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint32_t kFnvBasis = 2166136261u;
constexpr std::uint32_t kFnvPrime = 16777619u;

// The 6-bit value of a base64 character of either alphabet, or -1.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

std::uint32_t fnv_step(std::uint32_t h, std::uint32_t unit) { return (h ^ unit) * kFnvPrime; }

}  // namespace

crypto::Identity signing_key_from_seed(ByteView seed) {
  SecretBytes input;
  input.resize(seed.size() + 1);
  std::copy(seed.begin(), seed.end(), input.data());
  input.data()[seed.size()] = 0x01;
  auto hashed = crypto::sha256(input.view());
  const Secret<32> digest(hashed);
  secure_wipe(hashed.data(), hashed.size());
  return crypto::Identity::from_seed(digest);
}

Identity::Identity(ByteView seed) : key_(signing_key_from_seed(seed)) {
  const auto digest = crypto::sha256(key_.public_key());
  id_ = wxr::hex_lower(ByteView(digest.data(), 8));
}

Identity Identity::from_seed(ByteView seed) { return Identity(seed); }

std::string js(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string b64(ByteView bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kB64[(v >> shift) & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  const std::uint32_t v = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
  out.push_back(kB64[(v >> 18) & 63]);
  out.push_back(kB64[(v >> 12) & 63]);
  out.push_back(rest == 2 ? kB64[(v >> 6) & 63] : '=');
  out.push_back('=');
  return out;
}

std::optional<Bytes> unb64(std::string_view text) {
  text = text.substr(0, std::min(text.find('='), text.size()));
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = b64_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

std::string hex(ByteView bytes) { return wxr::hex_lower(bytes); }

std::uint32_t hash32(std::string_view text) {
  std::uint32_t h = kFnvBasis;
  while (!text.empty()) {
    const text::Decoded d = text::decode(text);
    text.remove_prefix(d.len);
    const char32_t cp = d.ok ? d.cp : U'\uFFFD';
    if (cp < 0x10000) {
      h = fnv_step(h, cp);
    } else {
      const char32_t v = cp - 0x10000;
      h = fnv_step(h, 0xD800 + (v >> 10));
      h = fnv_step(h, 0xDC00 + (v & 0x3FF));
    }
  }
  return h;
}

ByteArray<32> sha256(ByteView bytes) { return crypto::sha256(bytes); }

bool verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  return crypto::verify(public_key, message, signature);
}

}  // namespace wxr::calls::util
