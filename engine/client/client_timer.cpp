// The timer pass: every timer-driven activity of the client in a fixed order,
// ending with a store sync.
#include <algorithm>

#include "base/time_units.h"
#include "client/client.h"
#include "client/derive.h"

namespace wxr {

using client::Id32;

namespace {

// Used for upgrade attempts only; a relayed dial of a slot attempt takes its life from the slot
// code.
constexpr std::uint64_t kAttemptLife = 20 * kSecond;
constexpr std::uint64_t kCloseRetired = 3;

// The dialing interval of a power tier once the start-up window has passed.
std::uint64_t dial_interval(std::uint8_t tier) {
  // Seconds for tiers 0 to 3; higher tiers are clamped to the last entry, 600 s.
  static constexpr std::uint64_t kBySeconds[] = {5, 120, 300, 600};
  return kBySeconds[std::min<std::uint8_t>(tier, 3)] * kSecond;
}

// The wait before the next relay-to-direct try; tries is the count before this one.
std::uint64_t upgrade_delay(std::uint32_t tries, bool transfers) {
  if (transfers) return 20 * kSecond;
  if (tries > 4) return 120 * kSecond;
  // Gives 15 s, 30 s and then 60 s for tries 0, 1 and 2 to 4; from try 5 on the wait is 120 s. A
  // running file transfer overrides all of these with 20 s.
  return (15 * kSecond) << std::min<std::uint32_t>(tries, 2);
}

}  // namespace

void Client::on_timeout(std::uint64_t now) {
  // Taking the maximum keeps the recorded times from running backwards if a caller passes an older
  // time.
  last_input_ = std::max(last_input_, now);
  last_pass_ = std::max(last_pass_, now);
  node_.on_timeout(now);
  natka_tick(now);
  // Node events come before attempts expire, so what has just arrived is handled before a deadline
  // is judged.
  process_node_events(now);
  expire_attempts(now);
  step_attempts(now);
  // The peers are copied first, so a flush that changes the connection index cannot upset the
  // loop.
  const std::vector<Id32> connected = [&] {
    std::vector<Id32> ids;
    for (const auto& [peer, conn] : t_.connection_index) ids.push_back(peer);
    return ids;
  }();
  for (const Id32& peer : connected) flush_outbox(now, peer);
  offline().retransmit_deposits(now);
  groups().resync_groups(now);
  files().file_step(now);
  if (now >= next_dial_) {
    // Set before dialing, so an earlier time chosen during the call is kept. When tick below
    // closes a dead connection it sets next_dial_ to now, which takes effect on the next pass.
    next_dial_ = now + (now < startup_until_ ? kSecond : dial_interval(power_tier()));
    dial_contacts(now);
  }
  offline().fetch_mail(now);
  offline().deposit_connected(now);
  run_pending_closes(now);
  run_upgrades(now);
  run_relay_dial_retries(now);
  tick(now);
  run_invite_timers(now);
  release_mix(now);
  onion_tick(now);
  tick_account(now);
  expire_history(now);
  step_mainline(now);
  // The generation map and the counter at most once a second: open reads what
  // changed after the map's last write anyway, and writing them after every
  // message cost a fifth of its CPU (a new file for the counter each time).
  if (now >= next_store_sync_) {
    next_store_sync_ = now + kSecond;
    (void)store_->sync();
  }
}

void Client::expire_attempts(std::uint64_t now) {
  std::vector<Id32> due;
  for (const auto& [key, a] : t_.attempts) {
    if (a.deadline <= now) due.push_back(key);
  }
  // Keys are collected first and looked up again, since handling one attempt may remove another.
  for (const Id32& key : due) {
    const auto it = t_.attempts.find(key);
    if (it == t_.attempts.end()) continue;
    const client::Attempt a = std::move(it->second);
    t_.attempts.erase(it);
    // A contact's standing binding at the configured relay outlives the attempt; other bindings
    // are released here.
    const bool standing = t_.relay_token_index.contains(key) && a.relay == config_.relay;
    if (!standing) relay_->relay_unbind(key);
    // A failed upgrade (kind 1) is not reported, because its relayed connection was there before
    // it.
    if (a.kind == 0 && a.active) queue(ClientEvent::ConnectFailed{key});
  }
}

void Client::step_attempts(std::uint64_t now) {
  std::vector<Id32> due;
  for (const auto& [key, a] : t_.attempts) {
    if (a.step_time <= now) due.push_back(key);
  }
  for (const Id32& key : due) signal_candidates(now, key);
}

void Client::run_pending_closes(std::uint64_t now) {
  std::vector<std::uint64_t> due;
  std::erase_if(t_.pending_closes, [&](client::PendingClose& c) {
    // Zero marks a close not yet scheduled. It is given one second from the first pass that sees
    // it: seen at 10 s, it closes on the first pass from 11 s on.
    if (c.time == 0) c.time = now + kSecond;
    if (c.time > now) return false;
    due.push_back(c.conn);
    return true;
  });
  for (const std::uint64_t conn : due) close_conn(conn, kCloseRetired);
}

void Client::run_upgrades(std::uint64_t now) {
  std::vector<Id32> due;
  for (const auto& [peer, u] : t_.upgrades) {
    if (u.next <= now) due.push_back(peer);
  }
  for (const Id32& peer : due) {
    const auto it = t_.upgrades.find(peer);
    if (it == t_.upgrades.end()) continue;
    const client::Upgrade u = it->second;
    const auto idx = t_.connection_index.find(peer);
    // The entry belongs to one connection; if the peer has since got another, no path is found and
    // the entry is dropped below.
    const std::optional<Path> path = idx != t_.connection_index.end() && idx->second == u.conn
                                         ? node_.conn_path(u.conn)
                                         : std::nullopt;
    if (!path || std::holds_alternative<Path::Direct>(path->v) ||
        (config_.ip_protect && !has_consent(peer, false))) {
      t_.upgrades.erase(it);
      continue;
    }
    // Rescheduled before the checks that follow, so a peer that is no contact, or has an attempt
    // running, is looked at again only after the delay.
    it->second = client::Upgrade{
        u.tries + 1, now + upgrade_delay(u.tries, files().file_transfers_active(now)), u.conn};
    const auto contact = t_.contacts.find(peer);
    if (contact == t_.contacts.end()) continue;
    const Secret<32>& s = contact->second.secret;
    const Id32 token = client::contact_relay_token(s);
    // The token is shared with the contact's other attempts, and replacing a running one would
    // lose its state.
    if (t_.attempts.contains(token)) continue;
    const SocketAddr relay = std::get<Path::Relayed>(path->v).relay;
    client::Attempt a;
    // Kind 1 keeps this attempt from being dialed through the relay and from raising
    // ConnectFailed.
    a.kind = 1;
    a.upgrade_conn = u.conn;
    a.relay = relay;
    a.signal_key = client::contact_key<32>(s, "signal-key");
    a.psk_id = client::contact_key<16>(s, "psk-id").array();
    a.psk = client::contact_key<32>(s, "psk");
    a.deadline = now + kAttemptLife;
    a.expected_peer = peer;
    a.active = true;
    t_.attempts.insert_or_assign(token, std::move(a));
    // Binds the contact's token at the relay the connection already uses; expire_attempts releases
    // it unless it is the standing one.
    relay_->relay_bind(node_, now, relay, token);
  }
}

}  // namespace wxr
