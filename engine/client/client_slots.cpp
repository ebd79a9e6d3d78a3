// Found rendezvous-slot payloads and what they lead to: freshness and clock skew,
// re-punching a live connection, the reveal rule, port prediction, the relay
// binding (plain or through a chain), the direct and relayed dials, and the
// own-device rendezvous through which the devices of one account find each other.
#include <algorithm>

#include "base/time_units.h"
#include "client/client.h"
#include "client/derive.h"
#include "client/store_keys.h"

namespace wxr {

namespace k = client::keys;
using client::Id16;
using client::Id32;
using client::MlSlot;

namespace {

// This limit and the two freshness windows are in whole seconds because they are compared with the
// time inside a payload; the constants built on kSecond are compared with the client's own clock.
constexpr std::uint64_t kSkewAhead = 600;  // s
constexpr std::uint64_t kSkewRepeat = 3'600 * kSecond;
constexpr std::uint64_t kFreshWithPeer = 1'020;  // s
constexpr std::uint64_t kFreshWithout = 300;     // s
constexpr std::uint64_t kAnswerWithin = 5 * kSecond;
constexpr std::uint64_t kRelayRetry = kSecond;
constexpr std::uint64_t kAttemptLife = 20 * kSecond;
// Head start of 1.5 s that a started punch gets before the same attempt is also dialed through the
// relay.
constexpr std::uint64_t kRelayFallback = 1'500'000;
constexpr std::uint64_t kFastKeepalive = 300'000;
constexpr std::uint64_t kFastHold = 5 * kSecond;
constexpr std::uint64_t kRedeemFor = 1'800 * kSecond;
constexpr std::uint32_t kSpray = 2'048;
constexpr std::uint16_t kAux = 256;
constexpr std::size_t kMaxDirectDials = 8;
// The own-device invite never lapses in practice.
constexpr std::uint64_t kOwnRdvExpiry = 9'223'372'036'854;

// "easy", "sym-random" or "sym-seq".
std::string_view nat_word(const client::Cands& c) {
  if (!c.symmetric) return "easy";
  return c.port_step == 0 ? "sym-random" : "sym-seq";
}

// Strict byte order: with two different keys exactly one side gets true, so both sides can take
// opposite roles without exchanging a message.
bool key_first(const Id32& a, const Id32& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

std::optional<SocketAddr> first_public(const std::vector<SocketAddr>& addrs) {
  for (const SocketAddr& a : addrs) {
    if (!client::is_local_ip(a)) return a;
  }
  return std::nullopt;
}

bool holds(const std::vector<SocketAddr>& list, const SocketAddr& a) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

// A symmetric NAT whose ports do not step predictably.
bool sequential_symmetric(const client::Cands& c) { return c.symmetric && c.port_step == 0; }

// Port prediction: spray toward a peer behind such a NAT when this side is not
// symmetric, or open extra sockets when only this side is. Nothing in power saving.
NatDescription port_plan(const client::Cands& peer, const client::Cands& own, bool saver) {
  NatDescription plan;
  if (saver) return plan;
  // When both sides have unpredictable ports neither branch applies and the plan stays empty;
  // on_slot_plain handles that pair through a relay.
  if (sequential_symmetric(peer) && !own.symmetric) {
    plan.spray_budget = kSpray;
    // Stays empty when the peer listed only local addresses, even though the budget is set, and
    // punch_summary then reports spray=false.
    plan.peer_ip = first_public(peer.addrs);
  } else if (!peer.symmetric && sequential_symmetric(own)) {
    plan.aux_sockets = kAux;
  }
  return plan;
}

// The relay both sides agree on: our own relay when it is one we hold, else the one
// of the side whose key sorts first, else whichever exists.
std::optional<SocketAddr> slot_relay(const std::optional<SocketAddr>& own,
                                     const std::optional<SocketAddr>& peer, bool own_held,
                                     bool own_key_first) {
  const std::optional<SocketAddr>& first = own_held ? own : (own_key_first ? own : peer);
  if (first) return first;
  return own ? own : peer;
}

// The diagnostics line of the last punch decision.
std::string punch_summary(const client::Cands& own, const client::Cands& peer,
                          const NatDescription& plan, const std::optional<SocketAddr>& relay) {
  std::string text = "me=";
  text += nat_word(own);
  text += " peer=";
  text += nat_word(peer);
  text += plan.peer_ip ? " spray=true" : " spray=false";
  text += " aux=" + std::to_string(plan.aux_sockets);
  text += relay ? " relay=Some(" + relay->to_string() + ")" : " relay=None";
  return text;
}

// Derived from the root seed alone, so devices holding the same seed compute the same secret, and
// from it the same token and PSK, without exchanging anything.
invite::Invite own_rdv_invite(const Secret<32>& root) {
  invite::Invite inv;
  inv.expiry = kOwnRdvExpiry;
  inv.secret = crypto::hkdf<32>("wxr/v1/own-rdv", root.view(), "secret");
  return inv;
}

// The own-device invite's single-use PSK, (re)installed fresh.
void install_own_rdv_psk(Node& node, const invite::Invite& inv) {
  node.install_psk(client::invite_key<16>(inv.secret, "psk-id").array(),
                   client::invite_key<32>(inv.secret, "psk"),
                   PskKind{.kind = PskKind::OneTime, .stamp = inv.expiry});
}

}  // namespace

// ---- Slot payloads ----

void Client::on_slot_plain(std::uint64_t now, std::size_t slot, ByteView payload) {
  if (slot >= t_.ml.slots.size() || payload.size() < 8) return;
  // A snapshot is used from here on because the live slot is changed below; writes must go to
  // t_.ml.slots[slot], since changes to s would be lost.
  const MlSlot s = t_.ml.slots[slot].clone();
  wire::Reader r(payload);
  // Dereferencing is fine here because the length check above ensures the eight time bytes are
  // present.
  const std::uint64_t v = *r.u64();
  const auto decoded = client::Cands::decode(payload.subspan(8));
  if (!decoded) return;
  const client::Cands& o = *decoded;
  const std::uint64_t now_s = now / kSecond;
  const Id32& key = s.relay_token;

  // The event repeats at most once an hour and carries how many seconds the payload's clock is
  // ahead of ours.
  if (v > now_s + kSkewAhead && now > skew_noted_ + kSkewRepeat) {
    skew_noted_ = now;
    queue(ClientEvent::ClockSkew{static_cast<std::int64_t>(v - now_s)});
  }
  const std::uint64_t window = s.expected_peer ? kFreshWithPeer : kFreshWithout;
  // A payload must be inside the window and strictly newer than the last accepted one, so a slot
  // value read twice is handled once. With now_s = 10000 and a known peer, 8980 still passes (8980
  // + 1020 = 10000) and 8979 is stale.
  if (v + window < now_s || v <= s.peer_time) {
    ++counters_.stale;
    return;
  }
  ++counters_.found;
  t_.ml.slots[slot].peer_time = v;

  // A peer that is already connected needs no new attempt; at most its existing connection is
  // re-punched.
  if (s.expected_peer) {
    if (const auto live = t_.connection_index.find(*s.expected_peer);
        live != t_.connection_index.end()) {
      repunch_live(now, slot, live->second, o);
      return;
    }
  }
  {
    // Publishes our own candidates at once and at least every 5 s from now on, so the other side
    // can find us while it is still trying. The block ends the reference before later calls can
    // touch the slot list.
    MlSlot& live = t_.ml.slots[slot];
    live.next_publish = now;
    live.base_interval = std::min(live.base_interval, kAnswerWithin);
  }
  queue(ClientEvent::Rendezvous{key, o.addrs, static_cast<std::uint32_t>(o.addrs.size()),
                                o.symmetric});
  note_progress(now, key, "found");

  // Reveal decision and own offer.
  bool reveal = true;
  client::Cands m;
  // Between devices of one account the addresses are revealed even under IP protection.
  if (is_own_rdv_token(key)) {
    m = own_cands();
  } else {
    // Under IP protection an unknown peer can never qualify, since consent is looked up by
    // identity.
    reveal = !config_.ip_protect || (s.expected_peer && has_consent(*s.expected_peer, false));
    m = cands_for(s.expected_peer);
    if (!reveal) {
      if (!relays().pool_relay()) slot_refresh_pool(now);
      // Without reveal only a relay can connect the two, so wait while either side lacks one,
      // provided the pool has relays to choose from. With an empty pool waiting would gain nothing
      // and the code goes on.
      if ((!relays().pool_relay() || !o.relay) && !relays().pool().empty()) {
        MlSlot& wait = t_.ml.slots[slot];
        // Forgets the payload's time; otherwise the lookup one second later would find the same
        // payload and drop it as stale.
        wait.peer_time = 0;
        wait.next_lookup = now + kRelayRetry;
        wait.next_publish = now;
        return;
      }
    }
  }

  std::vector<SocketAddr> punch;
  if (reveal) {
    // Without reveal this list stays empty, as sending punch packets would itself show our address
    // to the peer.
    for (const SocketAddr& a : client::punch_candidates(o)) {
      if (lan_addr_allowed(s.expected_peer, a)) punch.push_back(a);
    }
  }

  const NatDescription plan = port_plan(o, m, power_.saver);

  // Relay choice and binding.
  const std::optional<SocketAddr>& ro = m.relay;
  const std::optional<SocketAddr>& rp = o.relay;
  // May be replaced by bind_slot_relay, which takes it by reference; the summary and the dial
  // below must therefore come after that call.
  std::optional<SocketAddr> relay =
      slot_relay(ro, rp, ro && holds(slot_own_relays(), *ro), key_first(s.own_key, s.peer_key));
  bind_slot_relay(now, s, reveal, ro, rp, relay);

  last_punch_ = punch_summary(m, o, plan, relay);

  // Plan and progress notes.
  const bool both = sequential_symmetric(m) && sequential_symmetric(o);
  bool punched = false;
  if (reveal) {
    // Two unpredictable NATs with a relay skip the punch, and punched stays false so that
    // dial_slot uses the relay immediately. Without a relay the punch is tried anyway, but
    // progress says blocked and a relay is requested.
    if (!(both && relay)) {
      punch_->start_punch_plan(node_, now, key, punch, plan);
      note_progress(now, key, plan.peer_ip || plan.aux_sockets != 0 ? "ports" : "direct");
      punched = true;
      if (both) {
        note_progress(now, key, "blocked");
        slot_want_relay(now);
        punched = false;
      }
    }
  } else if (!relay) {
    note_progress(now, key, "waiting");
    if (s.expected_peer) queue(ClientEvent::DirectConsentNeeded{*s.expected_peer, false});
    slot_want_relay(now);
    if (both) note_progress(now, key, "blocked");
  }
  // Only side 1 dials, so the two ends do not both open connections; side 0 has published, punched
  // and bound its relay and waits.
  if (s.side == 1) dial_slot(now, s, o, reveal, punched, relay);
}

void Client::bind_slot_relay(std::uint64_t now, const MlSlot& s, bool reveal,
                             const std::optional<SocketAddr>& ro,
                             const std::optional<SocketAddr>& rp, std::optional<SocketAddr>& r) {
  const Id32& key = s.relay_token;
  // A chain is used only when this side hides its address and both relays are known. The side
  // whose key sorts second binds at its own relay with an empty chain, and the other side builds
  // the path towards it.
  if (ro && rp && !reveal) {
    std::vector<SocketAddr> middle;
    for (const SocketAddr& a : relays().pool()) {
      if (a != *ro && a != *rp) middle.push_back(a);
    }
    std::optional<SocketAddr> b;
    std::vector<SocketAddr> chain;
    if (!key_first(s.own_key, s.peer_key)) {
      b = ro;
    } else if (*ro != *rp) {
      // Example for the first key: own relay A, peer relay B and pool {A, B, C} give a bind at A
      // with chain [B, C].
      b = ro;
      chain.push_back(*rp);
      if (!middle.empty()) chain.push_back(middle[0]);
    } else if (!middle.empty()) {
      // Both sides named the same relay, so a different one goes in front: with A on both sides
      // and pool {A, C, D} the bind is at C with chain [A, D]. If the pool has no other relay, b
      // stays empty and the plain binding below is used.
      b = middle[0];
      chain.push_back(*rp);
      if (middle.size() > 1) chain.push_back(middle[1]);
    }
    if (b) {
      // The chained session runs under its own token, derived from the slot token. It is
      // remembered here because dial_via_relay must dial with it instead of the slot token.
      const Id32 t = blake3::derive_key("wxr/v3/chain-token", key).array();
      t_.ml.chain_tokens[key] = t;
      relay_->relay_bind_chain(node_, now, *b, t, chain);
      // An attempt that already exists must be moved explicitly, since dial_slot only fills in a
      // relay that is missing.
      if (const auto a = t_.attempts.find(key); a != t_.attempts.end()) a->second.relay = b;
      r = b;
      return;
    }
  }
  if (!r) return;
  relay_->relay_bind(node_, now, *r, key);
  // Also binds at the relay that was not chosen, in case the peer settled on that one.
  for (const auto& other : {ro, rp}) {
    if (other && *other != *r) {
      relay_->relay_bind_also(node_, now, *other, key);
      break;
    }
  }
}

void Client::dial_slot(std::uint64_t now, const MlSlot& s, const client::Cands& o, bool reveal,
                       bool punched, const std::optional<SocketAddr>& r) {
  const Id32& key = s.relay_token;
  // A later payload for the same token keeps the running attempt with its deadline and flags, and
  // only adds a relay if none was known.
  if (const auto a = t_.attempts.find(key); a != t_.attempts.end()) {
    if (!a->second.relay && r) a->second.relay = r;
  } else {
    client::Attempt n;
    n.relay = r;
    n.signal_key = s.seal_key.clone();
    n.psk_id = s.psk_id;
    n.psk = s.psk.clone();
    n.deadline = now + kAttemptLife;
    n.expected_peer = s.expected_peer;
    // active has to be set, or dial_via_relay would refuse to dial this attempt.
    n.active = n.signalled = n.punching = n.dialed = true;
    t_.attempts.insert_or_assign(key, std::move(n));
  }
  if (punched) {
    // The relay dial is queued behind the punch; run_relay_dial_retries drops it if the peer has
    // connected by then.
    if (r) t_.ml.relay_dial_retries.emplace_back(key, now + kRelayFallback);
  } else {
    (void)dial_via_relay(now, key);
  }
  if (!reveal) return;
  std::size_t dials = 0;
  for (const SocketAddr& a : o.addrs) {
    if (dials == kMaxDirectDials) break;
    // Addresses that are not allowed are skipped before counting, so they do not use up the eight
    // dials.
    if (!lan_addr_allowed(s.expected_peer, a)) continue;
    ++dials;
    const std::uint64_t x = node_.connect(now, Path::direct(a), s.psk_id, s.psk, s.expected_peer);
    if (!s.expected_peer) t_.dial_index.insert(x);
  }
}

void Client::repunch_live(std::uint64_t now, std::size_t slot, std::uint64_t conn,
                          const client::Cands& o) {
  const Id32 peer = *t_.ml.slots[slot].expected_peer;
  const bool within = now < rdv_hurry_until_;
  const bool stalled = t_.stalled.contains(peer);
  // Without IP protection a healthy connection is left alone outside the hurry window. With it, a
  // relayed connection is also worth re-punching when the peer offers addresses, but never without
  // consent.
  if (!config_.ip_protect) {
    if (!within && !stalled) return;
  } else {
    const std::optional<Path> path = node_.conn_path(conn);
    const bool relayed = path && !std::holds_alternative<Path::Direct>(path->v);
    if (!within && !stalled && !(relayed && !o.addrs.empty())) return;
    if (!has_consent(peer, false)) return;
  }
  std::vector<SocketAddr> punch;
  for (const SocketAddr& a : client::punch_candidates(o)) {
    if (lan_addr_allowed(peer, a)) punch.push_back(a);
  }
  // The empty plan means no port spraying and no extra sockets, only the listed candidates.
  punch_->start_punch_plan(node_, now, t_.ml.slots[slot].relay_token, punch, {});
  std::optional<SocketAddr> target = first_public(o.addrs);
  // A peer with only local addresses may be on the same network, so its first address is probed.
  if (!target && !o.addrs.empty()) target = o.addrs.front();
  if (target) {
    if (ConnEntry* e = node_.conn_ref(conn)) {
      e->conn.probe_path(Path::direct(*target));
      // Keep-alives every 0.3 s for 5 s, long enough to cover the probe.
      e->conn.set_keepalive_interval(kFastKeepalive);
      e->conn.set_keepalive_hold_until(now + kFastHold);
      e->conn.ping_now();
    }
  }
  t_.ml.slots[slot].next_publish = now;
}

// ---- Relayed dials ----

bool Client::dial_via_relay(std::uint64_t now, const Id32& key) {
  // True means a relay dial has been made, now or earlier. False means there is no attempt, no
  // relay, or an attempt that must not use one.
  const auto it = t_.attempts.find(key);
  if (it == t_.attempts.end()) return false;
  client::Attempt& a = it->second;
  if (!a.active) return a.relay_dialed;
  if (a.relay_dialed) return true;
  // Kind 1 comes from run_upgrades, whose peer is already connected through a relay, so another
  // relayed dial would not help.
  if (!a.relay || a.kind == 1) return false;
  a.relay_dialed = true;
  // Gives the relay dial a full life of its own: an attempt begun at 0 s and relayed at 1.5 s ends
  // at 21.5 s, not 20 s.
  a.deadline = std::max(a.deadline, now + kAttemptLife);
  const auto chain = t_.ml.chain_tokens.find(key);
  const Id32 session = chain != t_.ml.chain_tokens.end() ? chain->second : key;
  const std::uint64_t x =
      node_.connect(now, Path::relayed(*a.relay, session), a.psk_id, a.psk, a.expected_peer);
  if (a.expected_peer && !t_.contacts.contains(*a.expected_peer)) t_.dial_index.insert(x);
  last_punch_ = last_punch_.value_or("") + " -> relay " + a.relay->to_string();
  note_progress(now, key, "relay");
  return true;
}

void Client::run_relay_dial_retries(std::uint64_t now) {
  std::vector<Id32> due;
  // Due entries leave the list before anything is dialed, so each queued retry runs once whatever
  // its outcome.
  std::erase_if(t_.ml.relay_dial_retries, [&](const auto& e) {
    if (e.second > now) return false;
    due.push_back(e.first);
    return true;
  });
  for (const Id32& token : due) {
    const auto a = t_.attempts.find(token);
    std::optional<Id32> peer;
    if (const auto i = slot_of_token(token)) {
      const MlSlot& s = t_.ml.slots[*i];
      peer = s.contact ? s.contact : s.expected_peer;
    }
    // A slot may be gone or not know its peer; the attempt is the second source. If neither names
    // one, the dial goes ahead as long as the attempt still exists.
    if (!peer && a != t_.attempts.end()) peer = a->second.expected_peer;
    if (peer && t_.connection_index.contains(*peer)) continue;
    if (a == t_.attempts.end() || a->second.relay_dialed) continue;
    (void)dial_via_relay(now, token);
  }
}

std::optional<std::uint64_t> Client::slot_deadline() const {
  std::optional<std::uint64_t> t;
  // Before the DHT starts the tick leaves the slots alone.
  if (!t_.ml.slots.empty() && dht_started_ != 0) t = next_tick_;
  for (const auto& [token, due] : t_.ml.relay_dial_retries) t = std::min(t.value_or(due), due);
  return t;
}

bool Client::on_slot_punch_expired(std::uint64_t now, const Id32& key) {
  if (!slot_of_token(key)) return false;
  if (dial_via_relay(now, key)) return true;
  // With no relay to fall back on, a failed punch leaves this attempt nothing to try, so it is
  // dropped without waiting for its deadline.
  if (const auto a = t_.attempts.find(key); a != t_.attempts.end() && !a->second.relay) {
    t_.attempts.erase(a);
  }
  note_progress(now, key, "blocked");
  if (!relays().pool_relay()) slot_want_relay(now);
  return true;
}

// ---- What the relay upkeep gives ----

std::vector<SocketAddr> Client::slot_own_relays() const { return relays().own_relays(now_); }

void Client::slot_refresh_pool(std::uint64_t now) { relays().refresh_pool(now); }

void Client::slot_want_relay(std::uint64_t now) {
  slot_need_relay_ = true;
  relays().want_relay(now);
}

// ---- The own-device rendezvous ----

std::optional<Id32> Client::own_rdv_token() const {
  const std::optional<Secret<32>> root = root_seed();
  if (!root) return std::nullopt;
  return client::invite_key<32>(own_rdv_invite(*root).secret, "relay-token").array();
}

bool Client::is_own_rdv_token(const Id32& token) const {
  const std::optional<Id32> own = own_rdv_token();
  return own && *own == token;
}

void Client::own_rdv_start_redeem(std::uint64_t now) {
  // Zero means the clock has not been set yet, and a window counted from it would be wrong; tick
  // starts the redeem once it has a real time.
  if (now == 0) {
    own_rdv_deferred_ = true;
    return;
  }
  own_rdv_until_ = now + kRedeemFor;
  own_rdv_published_ = false;
  if (const std::optional<Id32> own = own_rdv_token()) {
    // Any slot under this token has to go first, as own_rdv_refresh returns early when it finds
    // one and the role would not change.
    remove_slots([&](const MlSlot& s) { return s.relay_token == *own; });
  }
  want_history(now);
  own_rdv_refresh(now);
}

void Client::start_own_rendezvous() { own_rdv_start_redeem(now_); }

bool Client::own_rdv_psk(const Id16& psk_id) const {
  const std::optional<Secret<32>> root = root_seed();
  return root && client::invite_key<16>(own_rdv_invite(*root).secret, "psk-id").array() == psk_id;
}

void Client::own_rdv_refresh(std::uint64_t now) {
  const std::optional<Secret<32>> root = root_seed();
  if (!root) return;
  const invite::Invite inv = own_rdv_invite(*root);
  const Id32 token = client::invite_key<32>(inv.secret, "relay-token").array();
  // Inside the redeem window this device takes side 0 and waits to be dialed; outside it takes
  // side 1 and does the dialing. Both roles share one token, so only one such slot may exist at a
  // time.
  if (now < own_rdv_until_) {
    if (slot_of_token(token)) return;
    add_invite_slot(now, inv, 1);
    // Relies on add_invite_slot having appended the new slot at the end.
    MlSlot& s = t_.ml.slots.back();
    // The other device's identity is not known beforehand, so the slot is left open and
    // on_slot_plain applies the shorter 300 s window to it.
    s.expected_peer.reset();
    s.deadline = own_rdv_until_;
    s.side = 0;
    install_own_rdv_psk(node_, inv);
    return;
  }
  // Both conditions matter: if the slot has been removed since, it and the PSK are set up again.
  if (own_rdv_published_ && slot_of_token(token)) return;
  own_rdv_published_ = true;
  install_own_rdv_psk(node_, inv);
  add_invite_slot(now, inv, 0);
  t_.ml.slots.back().side = 1;
}

void Client::own_rdv_connected(std::uint64_t now, const Id32& peer, const Id16& psk_id) {
  const std::optional<Secret<32>> root = root_seed();
  if (!root || peer == id()) return;
  const invite::Invite inv = own_rdv_invite(*root);
  // Only a connection made with the own-device PSK may go further, because the last step below
  // adds the peer to the account.
  if (client::invite_key<16>(inv.secret, "psk-id").array() != psk_id) return;
  (void)store_->del(k::key(k::kRequest, peer));
  if (now < own_rdv_until_) {
    // The redeeming device is done: closing the window before the refresh makes it switch to the
    // side 1 role, ready for the next device.
    own_rdv_until_ = 0;
    const Id32 token = client::invite_key<32>(inv.secret, "relay-token").array();
    remove_slots([&](const MlSlot& s) { return s.relay_token == token; });
    own_rdv_refresh(now);
    return;
  }
  // The PSK was single-use and is now spent, so it is installed again for the next device.
  install_own_rdv_psk(node_, inv);
  own_account().add_own_device(now, peer);
}

}  // namespace wxr
