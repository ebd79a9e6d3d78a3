/*
 * Converts a Cands to bytes and back, and widens a peer's offer into the addresses to punch
 * toward. No field is labelled in the bytes, so encode and decode must keep the same order.
 */
#include "client/cands.h"

#include <algorithm>

namespace wxr::client {

Bytes Cands::encode() const {
  wire::Writer w;
  // The cap matches decode, which refuses a larger count.
  const std::size_t n = std::min(addrs.size(), kMaxAddrs);
  w.put_u8(kVersion).put_u8(symmetric ? 1 : 0).put_u32(static_cast<std::uint32_t>(port_step));
  w.put_u8(static_cast<std::uint8_t>(n));
  for (std::size_t i = 0; i < n; ++i) addr::write_addr(w, addrs[i]);
  w.put_u8(relay ? 1 : 0);
  if (relay) addr::write_addr(w, *relay);
  return std::move(w).finish();
}

wire::Result<Cands> Cands::decode(ByteView bytes) {
  // Version, flag, step and count take 1 + 1 + 4 + 1 = 7 bytes, so the unchecked reads below
  // cannot run out.
  if (bytes.size() < 7) return std::unexpected(WireError::Truncated);
  wire::Reader r(bytes);
  const std::uint8_t version = *r.u8();
  if (version != 1 && version != 2) return std::unexpected(WireError::Malformed);
  Cands c;
  c.symmetric = *r.u8() == 1;
  // The cast restores the sign: -2 travels as 0xFFFFFFFE.
  const auto step = static_cast<std::int32_t>(*r.u32());
  if (step < -kMaxStep || step > kMaxStep) return std::unexpected(WireError::Malformed);
  c.port_step = step;
  const std::uint8_t n = *r.u8();
  if (n > kMaxAddrs) return std::unexpected(WireError::Malformed);
  for (std::uint8_t i = 0; i < n; ++i) {
    auto a = addr::read_addr(r);
    if (!a) return std::unexpected(a.error());
    c.addrs.push_back(*a);
  }
  if (version == 2) {
    const auto present = r.u8();
    if (!present) return std::unexpected(WireError::Truncated);
    if (*present == 1) {
      auto a = addr::read_addr(r);
      if (!a) return std::unexpected(a.error());
      c.relay = *a;
    }
  }
  return c;
}

std::vector<SocketAddr> punch_candidates(const Cands& offer) {
  std::vector<SocketAddr> out = offer.addrs;
  if (!offer.symmetric) return out;
  for (const SocketAddr& a : offer.addrs) {
    for (int k = -24; k <= 24; ++k) {
      if (k == 0) continue;
      // Computed in 64 bits so an out-of-range port is skipped instead of wrapping: 65530 with
      // step 2 gives 65534 at k = 2, but 65536 at k = 3.
      const std::int64_t p = std::int64_t{a.port} + std::int64_t{offer.port_step} * k;
      if (p < 1 || p > 65535) continue;
      SocketAddr b = a;
      b.port = static_cast<std::uint16_t>(p);
      out.push_back(b);
    }
  }
  return out;
}

}  // namespace wxr::client
