#include "mesh/event.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/hex.h"
#include "base/wire.h"
#include "keys/blake3.h"
#include "mesh/lib.h"
#include "messaging/text.h"

namespace wxr::mesh {

namespace {

struct Range {
  char32_t lo, hi;
};
// Controls, and the bidirectional controls that could make a name or file name
// read differently from what it is.
constexpr std::array<Range, 4> kDropped = {{
    {0x0000, 0x001F},
    {0x007F, 0x009F},
    {0x202A, 0x202E},
    {0x2066, 0x2069},
}};

bool dropped(char32_t c) {
  return std::any_of(kDropped.begin(), kDropped.end(),
                     [c](const Range& r) { return c >= r.lo && c <= r.hi; });
}

constexpr std::string_view kQrPrefix = "wexmor-event";
constexpr std::string_view kQrVersion = "1";
constexpr std::string_view kRoomLabel = "wxr-mesh/v1/event-room";
constexpr std::string_view kPresenceLabel = "wxr-mesh/v1/presence";
constexpr std::string_view kSasLabel = "wxr-mesh/v1/drop-sas";
constexpr std::string_view kSosMagic = "SOS1";
constexpr std::uint64_t kHourS = 3'600;

// At most `n` fields split at ':'; the last holds the rest, ':' included.
std::vector<std::string_view> split_fields(std::string_view s, std::size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    const std::size_t at = s.find(':');
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  out.push_back(s);
  return out;
}

std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

std::int32_t fixed_degrees(double deg, double limit) {
  if (std::isnan(deg)) return 0;
  return static_cast<std::int32_t>(std::clamp(deg, -limit, limit) * 10'000'000.0);
}

}  // namespace

std::string clean(std::string_view text, std::size_t max) {
  std::string out;
  std::size_t taken = 0;
  while (!text.empty() && taken < max) {
    const text::Decoded d = text::decode(text);
    if (d.ok && !dropped(d.cp)) {
      out.append(text.substr(0, d.len));
      ++taken;
    }
    text.remove_prefix(d.len);
  }
  return out;
}

EventRoom EventRoom::create(std::string_view name, std::uint64_t now_s, std::uint64_t hours) {
  EventRoom room;
  fill_random(room.secret.span());
  room.name = clean(name, kMaxName);
  const std::uint64_t lifetime = hours == 0 ? 1 : std::min(hours, kMaxHours);
  room.expires = now_s + lifetime * kHourS;
  return room;
}

std::string EventRoom::qr() const {
  std::string out;
  out.append(kQrPrefix).append(":").append(kQrVersion).append(":");
  out.append(hex_lower(secret.view())).append(":");
  out.append(std::to_string(expires)).append(":");
  std::string shown = name;
  std::replace(shown.begin(), shown.end(), ':', ' ');
  return out.append(shown);
}

std::optional<EventRoom> EventRoom::parse(std::string_view text, std::uint64_t now_s) {
  const auto f = split_fields(text::trim(text), 5);
  if (f.size() < 4 || f[0] != kQrPrefix || f[1] != kQrVersion) return std::nullopt;
  EventRoom room;
  if (!hex_decode_into(f[2], room.secret.span(), HexCase::Either)) return std::nullopt;
  const auto expires = parse_decimal(f[3]);
  if (!expires || *expires <= now_s || *expires - now_s > kMaxAheadS) return std::nullopt;
  room.expires = *expires;
  if (f.size() == 5) room.name = clean(f[4], kMaxName);
  return room;
}

ScopeEntry EventRoom::scope() const {
  Secret<32> key(blake3::keyed_hash(secret, as_bytes(kRoomLabel)));
  const ByteArray<32> h = blake3::keyed_hash(key, as_bytes("id"));
  Scope::Conversation id;
  std::copy(h.begin(), h.begin() + 16, id.id.begin());
  return {id, ScopeKey{2, std::move(key)}};
}

ByteArray<6> presence_tag(const Secret<32>& key, std::uint64_t now_ms) {
  ByteArray<kPresenceLabel.size() + 8> in;
  std::copy(kPresenceLabel.begin(), kPresenceLabel.end(), in.begin());
  const std::uint64_t w = now_ms / kPresenceWindowMs;
  for (std::size_t i = 0; i < 8; ++i) {
    in[kPresenceLabel.size() + i] = static_cast<std::uint8_t>(w >> (8 * (7 - i)));
  }
  const ByteArray<32> h = blake3::keyed_hash(key, in);
  ByteArray<6> tag;
  std::copy(h.begin(), h.begin() + 6, tag.begin());
  return tag;
}

std::optional<std::size_t> recognise_presence(const ByteArray<6>& tag,
                                              std::span<const Secret<32>> keys,
                                              std::uint64_t now_ms) {
  const std::uint64_t before = now_ms >= kPresenceWindowMs ? now_ms - kPresenceWindowMs : 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (presence_tag(keys[i], now_ms) == tag || presence_tag(keys[i], before) == tag) return i;
  }
  return std::nullopt;
}

Bytes sos_body(std::uint64_t now_ms, std::uint16_t accuracy, std::string_view text, double latitude,
               double longitude) {
  const std::string note = clean(text, kMaxSosText);
  wire::Writer w;
  w.buffer().reserve(kSosHeader + note.size());
  w.put(as_bytes(kSosMagic)).put_u64(now_ms);
  w.put_u32(static_cast<std::uint32_t>(fixed_degrees(latitude, 90.0)));
  w.put_u32(static_cast<std::uint32_t>(fixed_degrees(longitude, 180.0)));
  w.put_u16(accuracy).put(as_bytes(note));
  return std::move(w).finish();
}

std::string match_code(const Secret<32>& key) {
  const ByteArray<32> h = blake3::keyed_hash(key, as_bytes(kSasLabel));
  const unsigned v = (unsigned{h[0]} << 8 | h[1]) % 10'000;
  std::string code(4, '0');
  for (unsigned i = 0, x = v; i < 4; ++i, x /= 10) code[3 - i] = static_cast<char>('0' + x % 10);
  return code;
}

}  // namespace wxr::mesh
