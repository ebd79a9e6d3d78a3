#pragma once
// The self-description a device offers for hole punching: its candidate addresses,
// whether its NAT maps each destination to another port (and by what step), and
// the relay it can be met at. Sealed through a relay during punching and carried
// in rendezvous slots.
#include <cstdint>
#include <optional>
#include <vector>

#include "base/addr.h"
#include "base/bytes.h"
#include "base/wire.h"

namespace wxr::client {

struct Cands {
  static constexpr std::uint8_t kVersion = 2;
  static constexpr std::size_t kMaxAddrs = 8;
  static constexpr std::int32_t kMaxStep = 64;

  std::vector<SocketAddr> addrs;
  bool symmetric = false;
  std::int32_t port_step = 0;
  std::optional<SocketAddr> relay;

  // Version 2; at most the first 8 addresses are written.
  [[nodiscard]] Bytes encode() const;
  // Versions 1 and 2. Truncated: fewer than 7 bytes, an address cut short, or a
  // version-2 value ending before its relay byte. Malformed: another version, a
  // port step outside -64..64, more than 8 addresses, a bad address tag. Trailing
  // bytes are ignored.
  [[nodiscard]] static wire::Result<Cands> decode(ByteView bytes);
  friend bool operator==(const Cands&, const Cands&) = default;
};

// The addresses to punch toward: the offered ones, then for a symmetric NAT each
// address again at its port plus step x k for k = -24..-1, 1..24 (valid ports only).
[[nodiscard]] std::vector<SocketAddr> punch_candidates(const Cands& offer);

}  // namespace wxr::client
