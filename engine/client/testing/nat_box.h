#pragma once
// NAT boxes and a STUN responder for SimNet. A NatBox gives the hosts behind it
// one public IPv4 address: outgoing datagrams leave from a mapped public port, and
// an incoming one reaches the inside host only as the box's filtering allows.
//
//   PortRestrictedCone     one public port per inside host; in from (IP, port)s it sent to
//   AddressRestrictedCone  one public port per inside host; in from IPs it sent to
//   SymmetricSequential    a fresh port per (inside host, destination), step apart
//   SymmetricRandom        a fresh random port per (inside host, destination)
//
// Every box answers only what its mappings allow: hairpinning is not modelled.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <utility>

#include "base/addr.h"
#include "base/bytes.h"
#include "transport/stun.h"

namespace wxr::client::testing {

enum class NatKind : std::uint8_t {
  PortRestrictedCone,
  AddressRestrictedCone,
  SymmetricSequential,
  SymmetricRandom,
};

class NatBox {
 public:
  // first_port: the first public port handed out; step: the gap between the ports
  // of a sequential box and of successive inside hosts of a cone box; seed: the
  // random box's ports.
  NatBox(NatKind kind, ByteArray<4> public_ip, std::uint16_t first_port = 40'000,
         std::uint16_t step = 1, std::uint64_t seed = 1)
      : kind_(kind), ip_(public_ip), next_port_(first_port), step_(step), rng_(seed) {}

  [[nodiscard]] NatKind kind() const { return kind_; }
  [[nodiscard]] const ByteArray<4>& public_ip() const { return ip_; }
  // Whether a datagram to this address goes to the box.
  [[nodiscard]] bool owns(const SocketAddr& to) const {
    const SocketAddr u = to.unmapped();
    return u.is_v4() && std::equal(ip_.begin(), ip_.end(), u.ip.begin());
  }

  // The public source of a datagram from inside to dest; makes the mapping and
  // opens the filter for dest.
  SocketAddr out(const SocketAddr& inside, const SocketAddr& dest) {
    const SocketAddr key_dest = symmetric() ? dest : SocketAddr{};
    auto [it, fresh] = mappings_.try_emplace({inside, key_dest}, 0);
    if (fresh) it->second = allocate();
    sent_[it->second].insert(dest);
    inside_of_[it->second] = inside;
    return SocketAddr::v4(ip_, it->second);
  }

  // The inside host a datagram from `from` to the public port reaches; none when
  // the filter drops it.
  [[nodiscard]] std::optional<SocketAddr> in(const SocketAddr& from, std::uint16_t port) const {
    const auto host = inside_of_.find(port);
    const auto sent = sent_.find(port);
    if (host == inside_of_.end() || sent == sent_.end()) return std::nullopt;
    const bool allowed = kind_ == NatKind::AddressRestrictedCone
                             ? std::any_of(sent->second.begin(), sent->second.end(),
                                           [&](const SocketAddr& a) {
                                             return a.family == from.family && a.ip == from.ip;
                                           })
                             : sent->second.contains(from);
    if (!allowed) return std::nullopt;
    return host->second;
  }

 private:
  [[nodiscard]] bool symmetric() const {
    return kind_ == NatKind::SymmetricSequential || kind_ == NatKind::SymmetricRandom;
  }
  std::uint16_t allocate() {
    if (kind_ == NatKind::SymmetricRandom) {
      std::uniform_int_distribution<int> d(1024, 65535);
      for (;;) {
        const auto p = static_cast<std::uint16_t>(d(rng_));
        if (!inside_of_.contains(p)) return p;
      }
    }
    const std::uint16_t p = next_port_;
    next_port_ = static_cast<std::uint16_t>(next_port_ + step_);
    return p;
  }

  NatKind kind_;
  ByteArray<4> ip_;
  std::uint16_t next_port_;
  std::uint16_t step_;
  std::mt19937_64 rng_;
  std::map<std::pair<SocketAddr, SocketAddr>, std::uint16_t> mappings_;  // (inside, dest) → port
  std::map<std::uint16_t, std::set<SocketAddr>> sent_;  // public port → destinations
  std::map<std::uint16_t, SocketAddr> inside_of_;       // public port → inside host
};

// A STUN Binding success answering request with the source the server saw
// (XOR-MAPPED-ADDRESS); none when request is not a Binding request.
inline std::optional<Bytes> stun_answer(ByteView request, const SocketAddr& seen) {
  if (request.size() < stun::kHeaderSize || request[0] != 0x00 || request[1] != 0x01 ||
      !std::equal(stun::kMagicCookie.begin(), stun::kMagicCookie.end(), request.begin() + 4)) {
    return std::nullopt;
  }
  const SocketAddr s = seen.unmapped();
  const bool v6 = s.is_v6();
  const std::size_t ip_len = v6 ? 16 : 4;
  Bytes out{0x01, 0x01, 0x00, static_cast<std::uint8_t>(4 + 4 + ip_len)};
  out.insert(out.end(), request.begin() + 4, request.begin() + 20);  // cookie and id
  out.insert(out.end(), {0x00, 0x20, 0x00, static_cast<std::uint8_t>(4 + ip_len)});
  out.push_back(0x00);
  out.push_back(v6 ? 0x02 : 0x01);
  out.push_back(static_cast<std::uint8_t>((s.port >> 8) ^ 0x21));
  out.push_back(static_cast<std::uint8_t>((s.port & 0xff) ^ 0x12));
  const auto octets = s.octets();
  for (std::size_t i = 0; i < ip_len; ++i) out.push_back(octets[i] ^ request[4 + i]);
  return out;
}

}  // namespace wxr::client::testing
