// Which addresses are local, route words, and the NAT view derived from what
// others report of this device: public address, NAT type and reachability.
#include <algorithm>
#include <chrono>

#include "client/client.h"

namespace wxr {

namespace client {

namespace {

bool local_v4(const std::uint8_t* b) {
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
         (b[0] == 169 && b[1] == 254) || b[0] == 127;
}

bool same_ip(const SocketAddr& a, const SocketAddr& b) {
  return dht::IpAddr::of(a).canonical() == dht::IpAddr::of(b).canonical();
}

}  // namespace

bool is_local_ip(const SocketAddr& a) {
  const std::uint8_t* b = a.ip.data();
  if (a.is_v4()) return local_v4(b);
  static constexpr ByteArray<16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (a.ip == kLoopback) return true;
  if ((b[0] & 0xfe) == 0xfc) return true;                  // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  const SocketAddr u = a.unmapped();
  return u.is_v4() && local_v4(u.ip.data());
}

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string_view route_word(const Path& path) {
  if (std::holds_alternative<Path::Relayed>(path.v)) return "relay";
  return is_local_ip(std::get<Path::Direct>(path.v).addr) ? "lan" : "direct";
}

}  // namespace client

std::optional<SocketAddr> Client::public_addr() const {
  return natview::NatView::from_observations(t_.stun_observations, dht().inbound()).public_addr;
}

std::string_view Client::nat_type() const {
  if (mapped_addr_) return "mapped";
  const natview::NatView v =
      natview::NatView::from_observations(t_.stun_observations, dht().inbound());
  if (v.symmetric) return v.delta == 0 ? "symmetric-random" : "symmetric-seq";
  if (!v.public_addr) return "unknown";
  const auto& locals = net_.local_candidates;
  if (std::any_of(locals.begin(), locals.end(),
                  [&](const SocketAddr& l) { return client::same_ip(l, *v.public_addr); })) {
    return "open";
  }
  return v.inbound ? "full-cone" : "cone";
}

std::string_view Client::reachability() const {
  const auto& locals = net_.local_candidates;
  if (locals.empty() || config_.offline) return "offline";
  if (std::any_of(locals.begin(), locals.end(), [](const SocketAddr& l) {
        return l.unmapped().is_v6() && !client::is_local_ip(l);
      })) {
    return "ipv6";
  }
  if (dht_started_ != 0 && dht().table().size() == 0 && last_pass_ > dht_started_ + 15'000'000) {
    return "dht_unreachable";
  }
  const auto& obs = t_.stun_observations;
  if (std::any_of(obs.begin(), obs.end(),
                  [](const natview::Observation& o) { return !client::is_local_ip(o.observed); })) {
    return "public";
  }
  return "lan_only";
}

}  // namespace wxr
