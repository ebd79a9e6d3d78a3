// Finished lookups of short codes, slots and contact records, the local-address
// rule and the reaction to a network change.
#include <algorithm>

#include "base/time_units.h"
#include "client/client.h"

namespace wxr {

using client::Id32;

namespace {

constexpr std::uint64_t kHurry = 30 * kSecond;
constexpr std::uint64_t kUpgradeSoon = 3 * kSecond;
constexpr std::uint64_t kFastKeepalive = 300'000;
constexpr std::uint64_t kFastHold = 5 * kSecond;

bool is_loopback(const SocketAddr& addr) {
  const SocketAddr a = addr.unmapped();
  if (a.is_v4()) return a.ip[0] == 127;
  ByteArray<16> one{};
  one[15] = 1;
  return std::equal(one.begin(), one.end(), a.ip.begin());
}

}  // namespace

// ---- Finished lookups ----

bool Client::on_invite_lookup(std::uint64_t now, const dht::DhtEvent::LookupDone& d) {
  if (invites().on_lookup(now, d)) return true;
  if (on_slot_lookup(now, d)) return true;
  if (rendezvous().on_lookup(now, d)) return true;
  rendezvous().lookup_unclaimed(now);
  return false;
}

// ---- Local addresses ----

bool Client::lan_addr_allowed(const std::optional<Id32>& peer, const SocketAddr& a) const {
  if (!config_.lan_after_internet) return true;
  if (!client::is_local_ip(a) || is_loopback(a)) return true;
  const auto& bound = net_.local_candidates;
  if (std::find(bound.begin(), bound.end(), a) != bound.end()) return true;
  if (!peer) return false;
  const auto ann = t_.announced_addrs.find(*peer);
  return ann != t_.announced_addrs.end() &&
         std::find(ann->second.begin(), ann->second.end(), a) != ann->second.end();
}

// ---- Network change ----

void Client::network_changed(std::uint64_t now) {
  t_.stun_observations.clear();
  mapped_addr_.reset();
  next_stun_ = now;
  slots_network_changed(now);
  ++counters_.net_changes;
  startup_until_ = now + kHurry;
  rdv_hurry_until_ = now + kHurry;
  moved_until_ = now + kHurry;
  next_dial_ = now;
  next_tick_ = now;
  offline().fetch_mail_now(now);
  for (auto& [peer, u] : t_.upgrades) {
    u.tries = 0;
    u.next = std::min(u.next, now + kUpgradeSoon);
  }
  std::vector<std::pair<Id32, std::uint64_t>> live(t_.connection_index.begin(),
                                                   t_.connection_index.end());
  for (const auto& [peer, conn] : live) {
    // The check goes first: sending resets a connection's keep-alive to its slow
    // start, which would undo the fast one.
    send_contact_check(peer);
    if (ConnEntry* e = node_.conn_ref(conn)) {
      e->conn.set_keepalive_interval(kFastKeepalive);
      e->conn.ping_now();
      e->conn.set_keepalive_hold_until(now + kFastHold);
    }
  }
  (void)dht().start_lookup(now, dht().id(), dht::LookupKind{dht::LookupKind::FindNode{}});
  net_.wake_request = true;
}

}  // namespace wxr
