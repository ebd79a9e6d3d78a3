// The sessions' side of invites: dialing an inviter, the multi-invite gate and
// guest sessions at session set-up, and the relay bindings held back under IP
// protection. The invite tables are the invites area's (invites.h).
#include <algorithm>

#include "base/time_units.h"
#include "client/client.h"
#include "client/derive.h"

namespace wxr {

using client::Id16;
using client::Id32;
using client::invite_key;

namespace {

constexpr std::size_t kMaxDials = 8;
constexpr std::size_t kMaxBootstrap = 4;
constexpr std::uint64_t kAttemptLife = 20 * kSecond;
constexpr std::uint64_t kDeferBind = 12 * kSecond;
// Equals the 12 s the relay bind is held back plus the 20 s of an ordinary attempt, so the
// deadline leaves a full attempt's time after the late bind.
constexpr std::uint64_t kDeferredLife = 32 * kSecond;
constexpr std::size_t kMaxGuests = 256;
constexpr std::uint64_t kCloseRefused = 0;

// Copies at most n entries from the front; a shorter or empty list comes back whole.
std::vector<SocketAddr> first(const std::vector<SocketAddr>& list, std::size_t n) {
  return {list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(n, list.size()))};
}

}  // namespace

// Tries several ways to the inviter at once: a rendezvous slot, direct dials, and then a relay
// attempt or a punch plan. Every key is derived from the invite's secret, so nothing has to be
// agreed with the inviter first. Under IP protection only local addresses are dialed and no punch
// plan is started.
void Client::dial_inviter(std::uint64_t now, const invite::Invite& inv) {
  const Id32& inviter = inv.inviter;
  set_progress_start(now);

  std::vector<SocketAddr> addrs;
  for (const SocketAddr& a : inv.cands) {
    if (lan_addr_allowed(std::nullopt, a)) addrs.push_back(a);
  }
  const bool protect = config_.ip_protect;
  std::vector<SocketAddr> boot = protect ? std::vector<SocketAddr>{} : first(addrs, kMaxDials);
  // The cap comes before the address test, so a refused address still uses up one of the four
  // places.
  for (const SocketAddr& a : first(inv.extra, kMaxBootstrap)) {
    if (lan_addr_allowed(std::nullopt, a)) boot.push_back(a);
  }
  dht_bootstrap(now, boot);
  add_invite_slot(now, inv, 1);

  const Id16 psk_id = invite_key<16>(inv.secret, "psk-id").array();
  const Secret<32> psk = invite_key<32>(inv.secret, "psk");
  const Secret<32> signal = invite_key<32>(inv.secret, "signal-key");
  const Id32 token = invite_key<32>(inv.secret, "relay-token").array();
  std::vector<SocketAddr> near;
  if (protect) {
    for (const SocketAddr& a : first(addrs, kMaxDials)) {
      if (client::is_local_ip(a)) near.push_back(a);
    }
    // Granted before the connects below, and only when there is a local address to dial.
    if (!near.empty()) reach().grant_session(inviter, true);
  }
  for (const SocketAddr& a : protect ? near : first(addrs, kMaxDials)) {
    // multi_gate later finds the connection id here and so lets our own dials past the join gate.
    t_.dial_index.insert(node_.connect(now, Path::direct(a), psk_id, psk, inviter));
  }

  if (!inv.relays.empty()) {
    const SocketAddr& relay = inv.relays.front();
    start_relay_attempt(now, relay, token, signal, psk_id, psk, inviter);
    if (protect) {
      // Under protection the bind just begun is undone and its queued packets are cancelled. The
      // local dials then have 12 s before run_invite_timers binds the relay, and the deadline is
      // raised so the attempt outlasts that wait.
      relay_->relay_unbind(token);
      node_.cancel_queued(relay, token);
      client::Attempt& a = t_.attempts.at(token);
      a.deadline = std::max(a.deadline, now + kDeferredLife);
      t_.deferred_binds.push_back({token, relay, now + kDeferBind});
    }
  } else if (!addrs.empty() && !protect) {
    // With no relay to start an attempt, the record is filled in here and entered under the token
    // before the punch plan starts under the same token.
    client::Attempt a;
    a.signal_key = signal.clone();
    a.psk_id = psk_id;
    a.psk = psk.clone();
    a.expected_peer = inviter;
    a.deadline = now + kAttemptLife;
    a.active = a.signalled = a.punching = a.dialed = true;
    t_.attempts.insert_or_assign(token, std::move(a));
    punch_->start_punch_plan(node_, now, token, addrs, {});
  }
}

// ---- Timers ----

void Client::run_invite_timers(std::uint64_t now) {
  // Due entries leave the table before any relay is bound, so each gets a single try and
  // relay_bind never runs inside the erase.
  std::vector<client::DeferredBind> binds;
  std::erase_if(t_.deferred_binds, [&](const client::DeferredBind& b) {
    if (b.due > now) return false;
    binds.push_back(b);
    return true;
  });
  for (const client::DeferredBind& b : binds) {
    const auto a = t_.attempts.find(b.token);
    // A bind is dropped if its attempt has ended or the peer has connected some other way in the
    // meantime.
    if (a == t_.attempts.end()) continue;
    const auto& peer = a->second.expected_peer;
    if (peer && t_.connection_index.contains(*peer)) continue;
    relay_->relay_bind(node_, now, b.relay, b.token);
  }
  invites().run_timers(now);
  rendezvous().run_timers(now);
}

// The earliest of the invite, deferred bind and publish times, or nothing when none is pending.
std::optional<std::uint64_t> Client::invite_deadline() const {
  std::optional<std::uint64_t> t = invites().deadline();
  const auto lower = [&](std::uint64_t d) {
    if (!t || d < *t) t = d;
  };
  for (const client::DeferredBind& b : t_.deferred_binds) lower(b.due);
  if (const auto next = rendezvous().next_publish()) lower(*next);
  return t;
}

// ---- Session set-up: the join gate and guests ----

bool Client::multi_gate(std::uint64_t now, const NodeEvent::Connected& c) {
  const std::optional<PskKind> kind = node_.psk_kind(c.psk_id);
  // True lets session set-up go on. Only sessions under a multi-use key that we did not start
  // ourselves reach gate_join; if that names a closing time, the close is queued and the answer is
  // false.
  if (!kind || kind->kind != PskKind::MultiUse) return true;
  if (active_attempt_has(c.psk_id) || t_.dial_index.contains(c.id)) return true;
  const std::optional<std::uint64_t> close = invites().gate_join(now, c.psk_id, c.peer, c.id);
  if (!close) return true;
  t_.pending_closes.push_back({*close, c.id});
  return false;
}

// Returns true when the session was dealt with here, which includes a guest refused for lack of
// room.
bool Client::guest_session(std::uint64_t now, const NodeEvent::Connected& c) {
  const std::uint64_t x = c.id;
  const Id32& p = c.peer;
  const auto guest = invites().guest_of(c.psk_id);
  if (!guest) return false;
  const auto& [target, host] = *guest;
  // A guest already in the table may reconnect even when all 256 places are taken, since it adds
  // no entry.
  if (t_.guests.size() >= kMaxGuests && !t_.guests.contains(p)) {
    if (ConnEntry* e = node_.conn_ref(x)) e->conn.close(kCloseRefused);
    return true;
  }
  remove_attempts_of(c.psk_id);
  t_.dial_index.erase(x);
  // The peer's older connection is retired while the index still names it; the assignment below
  // overwrites that id.
  if (const auto idx = t_.connection_index.find(p);
      idx != t_.connection_index.end() && idx->second != x) {
    retire_conn(now, idx->second);
  }
  t_.conn_states[x] = client::ConnState{p, c.exporter.clone(), {}, {}, 0, now};
  t_.connection_index[p] = x;
  t_.guests[p] = target;
  queue(ClientEvent::GuestSession{p, target, host});
  return true;
}

std::vector<std::pair<Id32, Id16>> Client::guests() const {
  return {t_.guests.begin(), t_.guests.end()};
}

}  // namespace wxr
