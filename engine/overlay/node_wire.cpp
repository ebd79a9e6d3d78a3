#include "overlay/node_wire.h"

#include <algorithm>
#include <string_view>

#include "keys/crypto.h"
#include "base/wire.h"

namespace wxr::node {

std::optional<std::size_t> min_body(std::uint8_t k) {
  switch (k) {
    case kind::kMsg1:
      return kMsg1Header;
    case kind::kMsg2:
      return kMsg2Header;
    case kind::kMsg3:
      return kIdLen;
    case kind::kCookie:
      return kIdLen + kCookieLen;
    case kind::kMsg1Cookie:
      return kMsg1CookieHeader;
    case kind::kRefusal:
      return kIdLen + 1;
    case kind::kSession:
      return 17;
    case kind::kDht:
      return 0;
    case kind::kRelay:
      return kRelayHeader;
    case kind::kPunch:
      return 17;
    default:
      return std::nullopt;
  }
}

bool well_formed(ByteView d) {
  if (d.size() < kPrefixLen || d[0] != wire::kVersion) return false;
  const std::optional<std::size_t> min = min_body(d[1]);
  if (!min || d.size() - kPrefixLen < *min) return false;
  if (d[1] == kind::kSession && d[kPrefixLen + kIdLen] > 1) return false;
  return true;
}

std::uint64_t read_id(ByteView b, std::size_t offset) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < kIdLen; ++i) v = (v << 8) | b[offset + i];
  return v;
}

ByteArray<kTagLen> psk_tag(const Secret<32>& psk, ByteView nonce) {
  ByteArray<kTagLen> tag{};
  crypto::hkdf_into("wxr/v2/psk-tag", psk.view(), nonce, tag);
  return tag;
}

std::uint32_t psk_hint(const Secret<32>& psk, std::uint64_t hour) {
  ByteArray<8> info{};
  for (std::size_t i = 0; i < info.size(); ++i) {
    info[i] = static_cast<std::uint8_t>(hour >> (56 - 8 * i));
  }
  ByteArray<4> out{};
  crypto::hkdf_into("wxr/v2/psk-hint", psk.view(), info, out);
  return (std::uint32_t{out[0]} << 24) | (std::uint32_t{out[1]} << 16) |
         (std::uint32_t{out[2]} << 8) | out[3];
}

Bytes handshake_prologue(const PskId& psk_id) {
  constexpr std::string_view kLabel = "wxr/v1/prologue";
  Bytes p(kLabel.size() + psk_id.size());
  std::copy(kLabel.begin(), kLabel.end(), p.begin());
  std::copy(psk_id.begin(), psk_id.end(), p.begin() + static_cast<std::ptrdiff_t>(kLabel.size()));
  return p;
}

Bytes refusal(std::uint64_t initiator_id, RefuseReason reason) {
  wire::Writer w = wire::prefix(kind::kRefusal);
  w.put_u64(initiator_id).put_u8(static_cast<std::uint8_t>(reason));
  return std::move(w).finish();
}

Bytes cookie_challenge(std::uint64_t initiator_id, ByteView cookie) {
  wire::Writer w = wire::prefix(kind::kCookie);
  w.put_u64(initiator_id).put(cookie);
  return std::move(w).finish();
}

std::optional<Bytes> with_cookie(ByteView stored, ByteView cookie) {
  if (stored.size() < kPrefixLen + kMsg1Header) return std::nullopt;
  const ByteView body = stored.subspan(kPrefixLen);
  const std::size_t header = stored[1] == kind::kMsg1Cookie && body.size() >= kMsg1CookieHeader
                                 ? kMsg1CookieHeader
                                 : kMsg1Header;
  wire::Writer w = wire::prefix(kind::kMsg1Cookie);
  w.put(body.first(kMsg1Header)).put(cookie).put(body.subspan(header));
  return std::move(w).finish();
}

std::optional<std::string_view> peer_refusal_word(std::uint8_t reason) {
  switch (reason) {
    case 1:
      return "used_up";
    case 2:
      return "expired";
    case 3:
      return "busy";
    default:
      return std::nullopt;
  }
}

}  // namespace wxr::node
