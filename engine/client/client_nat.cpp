// The NAT keep-alive step of the timer pass: how long the current network's NAT
// keeps a mapping through silence, learnt from the connections' answered gaps,
// caps the keep-alive intervals of every live connection.
#include <algorithm>

#include "client/client.h"

namespace wxr {

namespace {

constexpr std::uint64_t kMinGap = 10'000'000;  // shorter gaps say nothing new

}  // namespace

void Client::natka_tick(std::uint64_t now) {
  std::vector<Conn*> live;
  std::uint64_t gap = 0, interval = 0;
  for (const auto& [peer, id] : t_.connection_index) {
    ConnEntry* e = node_.conn_ref(id);
    if (!e) continue;
    gap = std::max(gap, e->conn.longest_quiet_gap());
    e->conn.clear_quiet_gap();
    interval = std::max(interval, e->conn.keepalive_interval());
    live.push_back(&e->conn);
  }
  if (gap >= kMinGap) {
    Est& est = natka_.est_mut();
    if (gap > est.good && (!est.failed || gap < *est.failed)) {
      est.good = std::min(gap, natka::kCeiling);
    }
  }
  natka_.observe_public(public_addr(), interval, now);
  const std::uint64_t safe = natka_.interval(now);
  for (Conn* c : live) {
    const std::uint64_t ceiling = std::max(c->settings().keepalive_min, safe);
    c->set_keepalive_ceiling(ceiling);
    c->set_keepalive_interval(std::min(c->keepalive_interval(), ceiling));
  }
}

}  // namespace wxr
