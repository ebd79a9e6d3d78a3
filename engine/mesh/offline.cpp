#include "mesh/offline.h"

#include "mesh/lib.h"

namespace wxr::mesh {

namespace {

bool seen_recently(const Offline& offline, const SocketAddr& ip, std::uint64_t now) {
  std::lock_guard lk(offline.seen_peers.m);
  for (const auto& [id, entry] : offline.seen_peers.value) {
    const auto& [text, seen] = entry;
    const std::uint64_t age = now > seen ? now - seen : 0;
    if (age >= kSeenWindowMs) continue;
    const auto parsed = SocketAddr::parse(text);
    if (parsed && same_ip(*parsed, ip)) return true;
  }
  return false;
}

bool take_bridge(Offline& offline, std::uint64_t now) {
  std::lock_guard lk(offline.bridge_expect.m);
  BridgeExpect& b = offline.bridge_expect.value;
  if (!b.armed) return true;
  if (b.remaining == 0 || now > b.until) return false;
  --b.remaining;
  return true;
}

}  // namespace

bool admit_inbound(Offline& offline, const SocketAddr& ip, std::uint64_t now) {
  const SocketAddr a = ip.unmapped();
  if (!offline.restrict_inbound.load()) return true;
  if (is_loopback(a)) return take_bridge(offline, now);
  return seen_recently(offline, a, now);
}

AcceptFilter offline_accept_filter(std::shared_ptr<Offline> offline) {
  return [offline = std::move(offline)](const SocketAddr& ip) {
    return admit_inbound(*offline, ip, now_ms());
  };
}

}  // namespace wxr::mesh
