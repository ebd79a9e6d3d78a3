// Session set-up with a peer, the contact check, the dialing pass and the own
// candidate addresses.
#include <algorithm>

#include "base/time_units.h"
#include "client/client.h"
#include "client/derive.h"
#include "client/session_choice.h"
#include "client/store_keys.h"
#include "client/verify.h"
#include "keys/invite.h"

namespace wxr {

namespace k = client::keys;
using client::Id16;
using client::Id32;

namespace {

// A contact's older connection heard from within this span competes with a new session in
// settle_duplicate; one quiet for longer is simply replaced in bring_into_service.
constexpr std::uint64_t kLiveReceive = 3 * kSecond;
// The least time a doubted connection gets to be heard before it counts as silent.
constexpr std::uint64_t kAnswerFloor = 500 * kMillisecond;
// Two sessions of one peer on the same PSK id count as the same redemption while the first is
// younger than this.
constexpr std::uint64_t kRecentWindow = 60 * kSecond;
constexpr std::uint64_t kRetireAfter = 10 * kSecond;
// These codes go out when a connection is closed: kCloseRefused for an address without consent or
// a lost duplicate, kCloseBlocked for a blocked, revoked or deleted contact.
constexpr std::uint64_t kCloseRefused = 0;
constexpr std::uint64_t kCloseBlocked = 2;

// The limits on bookkeeping sets are checked around an insert: conn_initiator is pruned of
// connections without state, while dialed_conns and check_handled are emptied whole.
constexpr std::size_t kMaxInitiators = 1024;
constexpr std::size_t kMaxDialed = 4096;
constexpr std::size_t kMaxCheckHandled = 4096;
constexpr std::size_t kDialPerContact = 6;
constexpr std::size_t kMaxCandidates = 8;

// Has to hold before std::get<Path::Direct> is used on the path, since std::get throws on any
// other alternative.
bool is_direct(const Path& p) { return std::holds_alternative<Path::Direct>(p.v); }

// A connection doubted at `doubted` that has heard nothing since, for longer than an
// answer takes on it.
bool stayed_silent(const Conn& c, std::uint64_t doubted, std::uint64_t now) {
  // Zero means the connection was not doubted, and anything heard at or after the doubt settles
  // it.
  if (doubted == 0 || c.last_receive() >= doubted) return false;
  // With srtt 100 ms and variance 25 ms the sum gives 400 ms, so the 500 ms floor applies; with
  // 200 ms and 50 ms it gives 800 ms, which is used as is.
  const std::uint64_t wait = std::max(kAnswerFloor, 2 * (c.srtt() + 4 * c.rtt_var()));
  return now >= doubted + wait;
}

// A dial of the peer lost to this connection: the peer may have lost it (a restart
// on the old address looks the same as a crossing until the old one falls silent).
// No ping is sent: a live peer is heard soon anyway, and a ping into the restarted
// port made loaded loopback runs stall.
void doubt(const Conn& c, client::ConnState& st, std::uint64_t now) {
  // While nothing has been heard, the first doubt keeps its time. Restarting it on each lost dial
  // would push the deadline in stayed_silent ahead forever for a peer that redials quickly.
  if (st.doubted_since != 0 && c.last_receive() < st.doubted_since) return;
  st.doubted_since = now;
}

bool lt(const Secret<32>& a, const Secret<32>& b) {
  return std::lexicographical_compare(a.data(), a.data() + 32, b.data(), b.data() + 32);
}

void put_byte(Store& s, std::string_view key, std::uint8_t b) {
  const std::uint8_t v[] = {b};
  (void)s.put(key, v);
}

}  // namespace

// ---- Session set-up ----

void Client::on_connected(std::uint64_t now, const NodeEvent::Connected& c) {
  const bool direct = is_direct(c.path);
  // The address gate comes first, so a refused address leaves no progress stage and reaches none
  // of the contact handling below.
  if (direct && !admit_address(now, c)) return;
  note_connected(now, direct);

  // Classification and refusal.
  const Id32& p = c.peer;
  // 0xff stands for a PSK the node reports no kind for; then only psk_index decides whether the
  // peer is new.
  const std::optional<PskKind> kind = node_.psk_kind(c.psk_id);
  const std::uint8_t kind_byte = kind ? kind->kind : 0xff;
  // One-time and multi-use PSKs count as new even when the peer is already a contact. Any other
  // PSK counts as known once its id is in the index.
  const bool is_new = kind_byte == PskKind::OneTime || kind_byte == PskKind::MultiUse ||
                      !t_.psk_index.contains(c.psk_id);
  const auto contact = t_.contacts.find(p);
  // Checked before duplicates are settled, so a blocked or revoked peer cannot take over an
  // existing connection.
  if ((contact != t_.contacts.end() && contact->second.revoked) || is_blocked(p)) {
    if (ConnEntry* e = node_.conn_ref(c.id)) e->conn.close(kCloseBlocked);
    return;
  }
  // True means the session is fully dealt with, whether it was closed or took over the older one's
  // place. Going on would admit the peer a second time.
  if (settle_duplicate(now, c)) return;
  if (!multi_gate(now, c) || guest_session(now, c)) return;
  if (is_new) {
    admit_new_peer(now, c, kind_byte);
  } else if (!admit_known_peer(now, c)) {
    return;
  }
  bring_into_service(now, c, is_new, kind_byte);
}

// Call it for direct paths only. On false the connection has been closed and its dial record
// dropped, and the caller must stop.
bool Client::admit_address(std::uint64_t now, const NodeEvent::Connected& c) {
  const SocketAddr& a = std::get<Path::Direct>(c.path.v).addr;
  // A local address counts as near only if the session came from an invite stored here or from a
  // dial in dial_index. The mark is in place before consent is asked below.
  if (config_.ip_protect && client::is_local_ip(a) &&
      (has_stored(k::key(k::kInvite, c.psk_id)) || t_.dial_index.contains(c.id))) {
    // Through protect_put, so a cached "absent" for this key is dropped with it.
    const std::uint8_t one[] = {0x01};
    protect_put(k::key(k::kIpNear, c.peer), one);
  }
  if (!consent_for_addr(c.peer, a) && !own_rdv_psk(c.psk_id)) {
    if (ConnEntry* e = node_.conn_ref(c.id)) e->conn.close(kCloseRefused);
    t_.dial_index.erase(c.id);
    return false;
  }
  ping(now, a);
  return true;
}

void Client::note_connected(std::uint64_t now, bool direct) {
  const auto noted = [&](std::string_view w) {
    return std::any_of(t_.progress_stages.begin(), t_.progress_stages.end(),
                       [&](const auto& s) { return s.first == w; });
  };
  // Zero means no progress is being timed. Only a direct "connected" ends the record, so a
  // "connected_relay" stage can still be followed by a direct one.
  if (progress_start_ == 0 || noted("connected")) return;
  const std::string_view w = direct ? "connected" : "connected_relay";
  // Times are in microseconds: a start of 2,000,000 and a now of 2,350,000 give 350 ms. A clock
  // behind the start gives 0 instead of wrapping the unsigned difference.
  const std::uint64_t ms = now >= progress_start_ ? (now - progress_start_) / 1000 : 0;
  t_.progress_stages.emplace_back(w, ms);
  queue(ClientEvent::ConnectProgress{Id32{}, w, ms});
}

// Looks for an older connection y that competes with the new one and lets keep_new_session choose.
// False means there is no rival and set-up goes on as usual; true means the choice has been
// carried out here, including the part of bring_into_service that still applies.
bool Client::settle_duplicate(std::uint64_t now, const NodeEvent::Connected& c) {
  const std::uint64_t x = c.id;
  const Id32& p = c.peer;
  const Id16& q = c.psk_id;
  const auto psk_owner = t_.psk_index.find(q);
  const bool contact_psk = psk_owner != t_.psk_index.end() && psk_owner->second == p;
  std::optional<std::uint64_t> y;
  std::optional<Secret<32>> e_old;
  std::uint64_t t_old = 0;
  bool candidate_b = false;
  const auto idx = t_.connection_index.find(p);
  // First case: the same PSK was redeemed moments ago. The remembered connection must still be the
  // indexed one, otherwise it has already been replaced and is no rival.
  if (const auto r = t_.recent_sessions.find(p);
      r != t_.recent_sessions.end() && r->second.psk_id == q &&
      now < r->second.time + kRecentWindow && r->second.conn != x &&
      idx != t_.connection_index.end() && idx->second == r->second.conn) {
    y = r->second.conn;
    e_old = r->second.exporter.clone();
    t_old = r->second.time;
    candidate_b = true;
  } else if (contact_psk && idx != t_.connection_index.end() && idx->second != x) {
    // Second case: the peer used its own contact PSK while another connection is indexed. Last
    // heard at 10 s, that connection still competes at 12.9 s but not at 13 s.
    ConnEntry* ye = node_.conn_ref(idx->second);
    const auto st = t_.conn_states.find(idx->second);
    if (ye && now < ye->conn.last_receive() + kLiveReceive && st != t_.conn_states.end()) {
      y = idx->second;
      e_old = st->second.exporter.clone();
    }
  }
  if (!y) return false;

  // Whether this device dialed the new session. It is worked out now because remove_attempts_of
  // and the dial_index erase below remove the evidence.
  const bool mine =
      active_attempt_has(q) || t_.dial_index.contains(x) || t_.dialed_conns.contains(x);
  const std::optional<Path> old_path = node_.conn_path(*y);
  const auto init = t_.conn_initiator.find(*y);
  ConnEntry* old_entry = node_.conn_ref(*y);
  const auto old_state = t_.conn_states.find(*y);
  const bool old_known = old_entry && old_state != t_.conn_states.end();
  // A crossing means the two sessions were dialed from opposite ends. If the older one has no
  // initiator record it is taken as dialed by the peer, so the sessions cross exactly when the new
  // one is ours.
  const client::DuplicateSession d{
      .new_direct = is_direct(c.path),
      .old_relayed = old_path && !is_direct(*old_path),
      .crossing = init != t_.conn_initiator.end() ? init->second != mine : mine,
      .mine = mine,
      .same_redemption = candidate_b,
      .new_exporter_lower = lt(c.exporter, *e_old),
      .own_id_higher = id() >= p,
      .old_unanswered =
          old_known && stayed_silent(old_entry->conn, old_state->second.doubted_since, now),
  };
  if (!client::keep_new_session(d)) {
    if (ConnEntry* e = node_.conn_ref(x)) e->conn.close(kCloseRefused);
    // Only a dial by the peer raises doubt, as it may mean the peer no longer has the old
    // connection. If that one then stays silent, the next dial finds old_unanswered set.
    if (!mine && old_known) doubt(old_entry->conn, old_state->second, now);
    return true;
  }
  retire_conn(now, *y);
  rehold_unheard(*y);
  // The contact secret came from the losing session's exporter, so it is derived again from the
  // survivor. t_old is kept so the window runs from the first session: begun at 0 s and replaced
  // at 50 s, it still ends at 60 s.
  if (candidate_b) {
    t_.recent_sessions[p] = client::RecentSession{c.exporter.clone(), q, x, t_old};
    Secret<32> secret = client::session_secret(c.exporter);
    (void)store_->put(k::key(k::kContact, p), secret.view());
    install_contact(p, secret);
  }
  // The fast accept: the replaced connection already brought the peer into service.
  remove_attempts_of(q);
  t_.dial_index.erase(x);
  t_.conn_states[x] = client::ConnState{p, c.exporter.clone(), {}, {}, 0, now};
  // Kept so that a later duplicate can be compared with this session for a crossing.
  t_.conn_initiator[x] = mine;
  t_.connection_index[p] = x;
  send_contact_check(p);
  send_prekey_request(p);
  announce_ad();
  // When the replaced connection lost a crossing, the peer dropped what went out
  // on it: send what still waits for an answer, and the receipts, once more.
  outbox_.reset_backoff(p);
  flush_outbox(now, p);
  return true;
}

void Client::admit_new_peer(std::uint64_t now, const NodeEvent::Connected& c,
                            std::uint8_t kind_byte) {
  const std::uint64_t x = c.id;
  const Id32& p = c.peer;
  const Id16& q = c.psk_id;
  t_.recent_sessions[p] = client::RecentSession{c.exporter.clone(), q, x, now};
  // Read before install_contact runs below, so it tells whether the peer was a contact before this
  // session.
  const bool was_contact = t_.contacts.contains(p);
  if (was_contact) queue(ClientEvent::ContactAgain{p});
  if (!active_attempt_has(q)) {
    // Whoever holds a contact invite this device made was chosen by handing it over:
    // no request to decide. Link invites bring devices, which the account approves.
    const bool own_invite = kind_byte == PskKind::OneTime && !invites().is_link_invite(q) &&
                            store_->get(k::key(k::kInvite, q)).has_value();
    // A request is stored only for a stranger who came in by neither an own contact invite nor a
    // dial from here. own_invite has to be read before the invite record is deleted below.
    if (!was_contact && !own_invite && !t_.dial_index.contains(x)) {
      put_byte(*store_, k::key(k::kRequest, p), 1);
    }
    // An invite that was redeemed here is used up, except a multi-use one, which has to serve
    // further peers.
    if (kind_byte != PskKind::MultiUse && !t_.dial_index.contains(x)) {
      (void)store_->del(k::key(k::kInvite, q));
    }
  }
  // The secret comes from this session's exporter, not from the invite PSK, so later sessions use
  // keys the invite alone does not give.
  Secret<32> secret = client::session_secret(c.exporter);
  (void)store_->put(k::key(k::kContact, p), secret.view());
  // admit_known_peer looks for this mark; without it the next connection would give the contact
  // yet another secret.
  put_byte(*store_, k::key(k::kContactVersion, p), 0x02);
  if (config_.relay) {
    relay_->relay_bind(node_, now, *config_.relay, client::contact_relay_token(secret));
  }
  install_contact(p, secret);
  queue(ClientEvent::Contact{p, safety_code(p)});
  if (addr_observed_) publish_rendezvous(now);
}

bool Client::admit_known_peer(std::uint64_t now, const NodeEvent::Connected& c) {
  const Id32& p = c.peer;
  const auto psk_owner = t_.psk_index.find(c.psk_id);
  // A contact's PSK admits only the contact it is indexed for.
  if (psk_owner != t_.psk_index.end() && psk_owner->second != p) return false;
  if (!t_.contacts.contains(p)) {
    // The contact was deleted while its PSK was still indexed: never re-admit it.
    if (ConnEntry* e = node_.conn_ref(c.id)) e->conn.close(kCloseBlocked);
    return false;
  }
  if (!has_stored(k::key(k::kContactVersion, p))) {
    remake_contact(now, p, c.exporter);
    // The old PSK id has left the index, so a session the peer dialled with it at
    // the same moment would look new; remembering this one lets the duplicate
    // rules pick the same survivor on both sides.
    t_.recent_sessions[p] = client::RecentSession{c.exporter.clone(), c.psk_id, c.id, now};
  }
  return true;
}

// A contact without a session-bound secret gets one from this session.
void Client::remake_contact(std::uint64_t now, const Id32& p, const Secret<32>& exporter) {
  Secret<32> secret = client::session_secret(exporter);
  (void)store_->put(k::key(k::kContact, p), secret.view());
  put_byte(*store_, k::key(k::kContactVersion, p), 0x02);
  // The old PSK id is derived from the old secret, so it must leave the index before
  // install_contact puts the new secret in place.
  if (const auto old = t_.contacts.find(p); old != t_.contacts.end()) {
    t_.psk_index.erase(client::contact_key<16>(old->second.secret, "psk-id").array());
  }
  if (config_.relay) {
    relay_->relay_bind(node_, now, *config_.relay, client::contact_relay_token(secret));
  }
  install_contact(p, secret);
  contact_record_moved(now, p);
}

// The tail of set-up for a new peer or a known contact.
void Client::bring_into_service(std::uint64_t now, const NodeEvent::Connected& c, bool is_new,
                                std::uint8_t kind) {
  const std::uint64_t x = c.id;
  const Id32& p = c.peer;
  const Id16& q = c.psk_id;
  const bool direct = is_direct(c.path);
  // Slots and attempts of a multi-use PSK stay, because other peers may still come in on it.
  if (kind != PskKind::MultiUse) drop_invite_slots(q);
  if (dht_started_ != 0) rendezvous_keys(now, p);
  // The attempts are asked before remove_attempts_of deletes them below. The other two records are
  // consumed by the lookup, and each is tried only if the one before did not match.
  bool initiated = active_attempt_has(q);
  if (!initiated) initiated = t_.dial_index.erase(x) > 0;
  if (!initiated) initiated = t_.dialed_conns.erase(x) > 0;
  // Only entries whose connection has no state are dropped, so the map can stay above the limit
  // while that many connections are in use.
  if (t_.conn_initiator.size() > kMaxInitiators) {
    std::erase_if(t_.conn_initiator,
                  [&](const auto& kv) { return !t_.conn_states.contains(kv.first); });
  }
  t_.conn_initiator[x] = initiated;
  if (kind != PskKind::MultiUse) remove_attempts_of(q);
  // Reached with another connection indexed when settle_duplicate found no rival, for example
  // because the old one had been quiet for three seconds or more.
  if (const auto idx = t_.connection_index.find(p);
      idx != t_.connection_index.end() && idx->second != x) {
    retire_conn(now, idx->second);
    rehold_unheard(idx->second);
  }
  // State and index are set before anything is sent below; ratchet_secret needs both to find this
  // session's exporter.
  t_.conn_states[x] = client::ConnState{p, c.exporter.clone(), {}, {}, 0, now};
  t_.connection_index[p] = x;

  ConversationLog& log = t_.logs[client::direct_conv(id(), p)];
  std::vector<Id32> members{id(), p};
  // Sorting gives the same member order whichever of the two devices builds the list.
  std::sort(members.begin(), members.end());
  log.set_members(std::move(members));

  if (direct && t_.contacts.contains(p)) {
    const SocketAddr& a = std::get<Path::Direct>(c.path.v).addr;
    const auto last = t_.last_direct.find(p);
    // The store is written only when the address differs from the last one; dial_contacts tries
    // this address first.
    if (last == t_.last_direct.end() || last->second != a) {
      wire::Writer w;
      addr::write_addr(w, a);
      (void)store_->put(k::key(k::kPeerLast, p), std::move(w).finish());
      t_.last_direct[p] = a;
    }
  }
  queue(ClientEvent::Connected{p, !direct});
  send_contact_check(p);
  send_prekey_request(p);
  announce_ad();
  invites().invite_to_group(now, p, q);
  welcome_own_device(now, p);
  own_rdv_connected(now, p, q);
  link_invite_used(now, q, p);

  // Only the end that dialed a relayed session plans the move to a direct path, and under
  // ip_protect only with the peer's consent on record.
  if (!direct && initiated && config_.direct_upgrade &&
      (!config_.ip_protect || has_consent(p, false))) {
    t_.upgrades[p] = client::Upgrade{0, now + kSecond, x};
  }
  // Backoff is reset before the flush, so that waits built up earlier do not hold back what is due
  // to this peer.
  outbox_.reset_backoff(p);
  flush_outbox(now, p);
  flush_verify_attest(p);
  (void)is_new;
}

void Client::retire_conn(std::uint64_t now, std::uint64_t conn) {
  const bool listed = std::any_of(t_.pending_closes.begin(), t_.pending_closes.end(),
                                  [&](const client::PendingClose& c) { return c.conn == conn; });
  // A connection retired twice keeps its first deadline: retired at 5 s and again at 8 s, it stays
  // due at 15 s.
  if (!listed) t_.pending_closes.push_back({now + kRetireAfter, conn});
}

void Client::send_prekey_request(const Id32& peer) {
  (void)send_envelope(peer, Envelope{envelope::PrekeyRequest{ratchets_.sid(peer)}});
}

bool Client::active_attempt_has(const Id16& psk_id) const {
  // An attempt that is present but inactive does not count as dialing.
  return std::any_of(t_.attempts.begin(), t_.attempts.end(), [&](const auto& kv) {
    return kv.second.active && kv.second.psk_id == psk_id;
  });
}

void Client::remove_attempts_of(const Id16& psk_id) {
  std::erase_if(t_.attempts, [&](const auto& kv) { return kv.second.psk_id == psk_id; });
  node_.stop_dialing(psk_id);
}

// Mixes the current session's exporter with the contact secret, so the result changes when either
// does. It is empty when the peer has no indexed connection with state or is not a contact.
std::optional<Secret<32>> Client::ratchet_secret(const Id32& peer) const {
  const auto idx = t_.connection_index.find(peer);
  if (idx == t_.connection_index.end()) return std::nullopt;
  const auto st = t_.conn_states.find(idx->second);
  const auto contact = t_.contacts.find(peer);
  if (st == t_.conn_states.end() || contact == t_.contacts.end()) return std::nullopt;
  Secret<64> material;
  // The exporter fills the first 32 bytes and the contact secret the last 32. The order and the
  // label are part of the derivation, so both ends must agree on them.
  std::copy_n(st->second.exporter.data(), 32, material.data());
  std::copy_n(contact->second.secret.data(), 32, material.data() + 32);
  Secret<32> out = blake3::derive_key("wxr/v3/ratchet-ss", material.view());
  material.wipe();
  return out;
}

// ---- Contact checks and hellos ----

void Client::send_contact_check(const Id32& identity) {
  // The check is derived from the contact secret, so the peer can notice in contact_keys that the
  // two ends hold different secrets without the secret being sent.
  if (const auto c = t_.contacts.find(identity); c != t_.contacts.end()) {
    (void)send_envelope(identity,
                        Envelope{envelope::ContactCheck{client::contact_check(c->second.secret)}});
  }
  envelope::Hello h;
  h.name = profile_name_;
  h.relay = config_.relay;
  if (own_list_) h.device_list = own_list_->encode();
  // Own addresses are left out under ip_protect unless this peer has consent; the rest of the
  // hello still goes out.
  if (!config_.ip_protect || has_consent(identity, false)) h.addrs = candidate_addrs();
  (void)send_envelope(identity, Envelope{std::move(h)});
}

// Answers a peer's contact check. On a mismatch the contact secret is replaced by one derived from
// the current session, and the new check is sent back for the peer to compare.
void Client::contact_keys(const Id32& identity, const Id16& check) {
  const auto c = t_.contacts.find(identity);
  if (c == t_.contacts.end() || c->second.revoked) return;
  if (client::contact_check(c->second.secret) == check) return;
  const auto idx = t_.connection_index.find(identity);
  if (idx == t_.connection_index.end()) return;
  // One repair per connection, or two ends that keep disagreeing could answer each other without
  // end.
  if (!t_.check_handled.insert(idx->second).second) return;
  if (t_.check_handled.size() > kMaxCheckHandled) t_.check_handled.clear();
  const auto st = t_.conn_states.find(idx->second);
  if (st == t_.conn_states.end()) return;
  Secret<32> secret = client::session_secret(st->second.exporter);
  const Id16 new_check = client::contact_check(secret);
  // The secret already comes from this session, so changing it again would gain nothing.
  if (new_check == client::contact_check(c->second.secret)) return;
  // Has to use the old secret, which install_contact replaces below.
  t_.psk_index.erase(client::contact_key<16>(c->second.secret, "psk-id").array());
  (void)store_->put(k::key(k::kContact, identity), secret.view());
  put_byte(*store_, k::key(k::kContactVersion, identity), 0x02);
  install_contact(identity, secret);
  contact_record_moved(now_, identity);
  (void)send_envelope(identity, Envelope{envelope::ContactCheck{new_check}});
}

// ---- Dialing ----

void Client::dial_contacts(std::uint64_t now) {
  for (const auto& [peer, contact] : t_.contacts) {
    if (contact.revoked || t_.connection_index.contains(peer)) continue;
    std::vector<SocketAddr> addrs;
    // Drops repeats and addresses without consent before they can take up one of the dial places.
    const auto add = [&](const SocketAddr& a) {
      if (std::find(addrs.begin(), addrs.end(), a) == addrs.end() && consent_for_addr(peer, a)) {
        addrs.push_back(a);
      }
    };
    // The last working address goes in first so that it survives the cap: with it and eight other
    // announced addresses, it and the first five announced are dialed.
    if (const auto last = t_.last_direct.find(peer); last != t_.last_direct.end())
      add(last->second);
    if (const auto ann = t_.announced_addrs.find(peer); ann != t_.announced_addrs.end()) {
      for (const SocketAddr& a : ann->second) add(a);
    }
    if (addrs.empty()) continue;
    const Id16 psk_id = client::contact_key<16>(contact.secret, "psk-id").array();
    const Secret<32> psk = client::contact_key<32>(contact.secret, "psk");
    for (std::size_t i = 0; i < std::min(addrs.size(), kDialPerContact); ++i) {
      const Path path = Path::direct(addrs[i]);
      // An address already being dialed is skipped but still uses up one of the six places.
      if (node_.dialing(path, psk_id)) continue;
      const std::uint64_t conn = node_.connect(now, path, psk_id, psk, peer);
      // Emptied before the insert, so the new dial stays on record; settle_duplicate and
      // bring_into_service read it to tell who dialed.
      if (t_.dialed_conns.size() > kMaxDialed) t_.dialed_conns.clear();
      t_.dialed_conns.insert(conn);
    }
  }
}

// ---- Own candidates ----

std::vector<SocketAddr> Client::candidate_addrs() const {
  std::vector<SocketAddr> out;
  const auto add = [&](const SocketAddr& a) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  // The order is the priority, as the cut at the end drops from the tail: local IPv6, local IPv4,
  // mapped, public, then STUN observations from the latest entry back.
  for (const SocketAddr& a : net_.local_candidates) {
    if (a.is_v6()) add(a);
  }
  for (const SocketAddr& a : net_.local_candidates) {
    if (a.is_v4()) add(a);
  }
  if (mapped_addr_) add(*mapped_addr_);
  if (const auto pub = public_addr()) add(*pub);
  for (auto it = t_.stun_observations.rbegin(); it != t_.stun_observations.rend(); ++it) {
    add(it->observed);
  }
  if (out.size() > kMaxCandidates) out.resize(kMaxCandidates);
  return out;
}

// Gives either a list of usable addresses or, behind a symmetric NAT, one predicted address with a
// port step for the peer to guess from. A mapped address takes precedence over the NatView
// verdict.
client::Cands Client::own_cands() const {
  client::Cands c;
  c.relay = relays().pool_relay();
  const natview::NatView v =
      natview::NatView::from_observations(t_.stun_observations, dht().inbound());
  std::vector<SocketAddr>& l = c.addrs;
  if (mapped_addr_) {
    l.push_back(*mapped_addr_);
  } else if (v.symmetric) {
    std::uint16_t port = 0;
    if (!v.ports.empty()) {
      // With ports 40000, 40004, 40002 a delta of 0 picks the last seen, 40002; a nonzero delta
      // picks the highest, 40004, as the base to step from.
      port = v.delta == 0 ? v.ports.back() : *std::max_element(v.ports.begin(), v.ports.end());
    }
    if (v.ip) {
      SocketAddr a;
      a.family = v.ip->family;
      a.ip = v.ip->octets;
      a.port = port;
      l.push_back(a);
    }
    c.symmetric = true;
    c.port_step = v.delta;
    return c;
  }
  for (const natview::Observation& o : t_.stun_observations) {
    if (std::find(l.begin(), l.end(), o.observed) == l.end()) l.push_back(o.observed);
  }
  // One IP seen with several ports is treated as symmetric too. With ports 5000 and 5003 only 5003
  // is kept, with a step of 1.
  if (l.size() >= 2 && std::all_of(l.begin(), l.end(), [&](const SocketAddr& a) {
        return a.family == l[0].family && a.ip == l[0].ip;
      })) {
    SocketAddr best = l[0];
    for (const SocketAddr& a : l) {
      if (a.port >= best.port) best = a;
    }
    l = {best};
    c.symmetric = true;
    c.port_step = 1;
    return c;
  }
  for (const SocketAddr& a : net_.local_candidates) {
    // Local addresses go in front, so the cut below drops observed ones first. Locals A and B with
    // an observed O end up as B, A, O.
    if (std::find(l.begin(), l.end(), a) == l.end()) l.insert(l.begin(), a);
  }
  if (l.size() > client::Cands::kMaxAddrs) l.resize(client::Cands::kMaxAddrs);
  return c;
}

client::Cands Client::cands_for(const std::optional<Id32>& peer) const {
  // Under ip_protect an unknown peer, or one without consent, learns only a relay: the pool's if
  // there is one, else the configured one.
  if (!config_.ip_protect || (peer && has_consent(*peer, false))) return own_cands();
  client::Cands c;
  c.relay = relays().pool_relay() ? relays().pool_relay() : config_.relay;
  return c;
}

// ---- Verification and own devices ----

std::string Client::safety_code(const Id32& identity) const {
  return invite::safety_code_v2(id(), pq_slot(id()), identity, pq_slot(identity));
}

ByteArray<32> Client::verify_hash(const Id32& identity) const {
  return verify::attest_hash(safety_code(identity));
}

bool Client::key_changed(const Id32& identity) const {
  return has_stored(k::key(k::kKeyChanged, identity));
}

// The stored hash covers the safety code, so a verification lapses by itself once the code
// changes.
bool Client::is_verified(const Id32& identity) const {
  if (!t_.contacts.contains(identity) || key_changed(identity)) return false;
  const auto v = store_->get(k::key(k::kVerified, identity));
  const ByteArray<32> h = verify_hash(identity);
  // The size is tested first because this form of std::equal reads 32 bytes from v without
  // checking its end.
  return v && v->size() == 32 && std::equal(h.begin(), h.end(), v->begin());
}

std::vector<Id32> Client::own_devices() const {
  std::vector<Id32> out;
  if (!own_list_) return out;
  for (const Id32& d : own_list_->active) {
    // A device on the list that is not yet a contact is left out here, though is_own_device
    // accepts it.
    if (d != id() && own_list_->is_active(d) && t_.contacts.contains(d)) out.push_back(d);
  }
  return out;
}

bool Client::is_own_device(const Id32& identity) const {
  return identity != id() && own_list_ && own_list_->is_active(identity);
}

std::optional<Secret<32>> Client::root_seed() const {
  std::optional<Bytes> v = store_->get(k::kRoot);
  if (!v || v->size() != 32) {
    // A record of the wrong length may still hold seed bytes, so it is wiped before being given
    // up.
    if (v) secure_wipe(v->data(), v->size());
    return std::nullopt;
  }
  Secret<32> seed = Secret<32>::from(*v);
  // The seed has been taken into a Secret by now; the plain buffer would otherwise be freed with
  // the bytes still in it.
  secure_wipe(v->data(), v->size());
  return seed;
}

}  // namespace wxr
