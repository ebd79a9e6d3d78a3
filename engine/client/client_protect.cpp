// What IP protection asks of the client's own schedules and sessions: what a
// protection change and a consent grant make due, closing the direct connections
// that lost their consent, the Mainline gate of the timer pass, and what address,
// relay and protection changes do to the rendezvous slots. The rules and records of
// protection are the reach area's (reach.h).
#include <algorithm>

#include "client/client.h"

namespace wxr {

using client::Id32;

namespace {

constexpr std::uint64_t kCloseLocal = 0;

bool is_direct(const std::optional<Path>& p) {
  return p && std::holds_alternative<Path::Direct>(p->v);
}

}  // namespace

// ---- Schedules ----

void Client::protection_changed(std::uint64_t now) {
  next_dial_ = now;
  next_stun_ = now;
  no_relay_since_ = 0;
  t_.consent_notified.clear();
  slots_all_due(now);
  kick_mainline(now);
  net_.wake_request = true;
}

void Client::consent_granted(std::uint64_t now, const Id32& identity, bool near) {
  next_dial_ = now;
  if (!near) {
    next_stun_ = now;
    t_.consent_notified.erase(identity);
    kick_mainline(now);
  }
  slots_due_now(now, identity);
  const auto idx = t_.connection_index.find(identity);
  if (idx == t_.connection_index.end() || !config_.direct_upgrade) return;
  const std::optional<Path> path = node_.conn_path(idx->second);
  if (path && !is_direct(path)) t_.upgrades[identity] = client::Upgrade{0, now, idx->second};
}

// ---- Closing ----

void Client::close_unconsented(std::uint64_t now,
                               const std::vector<std::pair<Id32, std::uint64_t>>& lost) {
  for (const auto& [peer, conn] : lost) {
    close_conn(conn, kCloseLocal);
    t_.upgrades.erase(peer);
    // A connection without client state leaves its index entry to close_conn's
    // closed step; take it out here all the same.
    if (const auto idx = t_.connection_index.find(peer);
        idx != t_.connection_index.end() && idx->second == conn) {
      t_.connection_index.erase(idx);
      queue(ClientEvent::Disconnected{peer});
    }
  }
  if (config_.ip_protect) {
    std::erase_if(t_.upgrades, [&](const auto& kv) { return !has_consent(kv.first, false); });
  }
  next_dial_ = now;
}

// ---- The Mainline gate ----

void Client::step_mainline(std::uint64_t now) {
  if (config_.ip_protect && !node_.my_relay() && ip_mode() != 1 && !reach().mainline_allowed()) {
    mainline_direct_ = false;
    return;
  }
  tick_mainline(now);
}

// ---- What address, relay and protection changes do to the rendezvous slots ----

void Client::slots_publish_now(std::uint64_t now) {
  for (client::MlSlot& s : t_.ml.slots) s.next_publish = now;
}
void Client::slots_relay_changed(std::uint64_t now) {
  for (client::MlSlot& s : t_.ml.slots) {
    s.next_publish = s.next_lookup = now;
    s.base_interval = std::min<std::uint64_t>(s.base_interval, 5'000'000);
    s.peer_time = 0;
  }
}
void Client::slots_all_due(std::uint64_t now) {
  for (client::MlSlot& s : t_.ml.slots) {
    s.next_publish = s.next_lookup = now;
    s.peer_time = 0;
  }
}
// A chained binding's path carries the chain token as its forwarding name on both
// sides (the side with an empty chain binds the same token).
bool Client::is_chain_path(const Path& path) const {
  const auto* relayed = std::get_if<Path::Relayed>(&path.v);
  if (!relayed) return false;
  return std::ranges::any_of(t_.ml.chain_tokens,
                             [&](const auto& kv) { return kv.second == relayed->name; });
}

}  // namespace wxr
