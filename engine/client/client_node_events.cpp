// Node-event processing: sessions coming up, bytes on connections, relay and
// hole-punch progress of connection attempts, DHT reports and refusals.
#include <algorithm>

#include "base/time_units.h"
#include "client/client.h"
#include "client/derive.h"
#include "client/store_keys.h"
#include "keys/invite.h"

namespace wxr {

namespace k = client::keys;
using client::Id32;

namespace {

constexpr std::uint64_t kAttemptLife = 20 * kSecond;
constexpr std::uint64_t kStreamMeet = 6;
constexpr std::uint64_t kStreamAttest = 12;
constexpr std::size_t kAttestPerBatch = 4;
constexpr std::size_t kAttestLen = 33;
constexpr std::uint64_t kChannelMedia = 7;
constexpr std::uint64_t kChannelTyping = 8;
constexpr std::uint64_t kChannelMeet = 9;
constexpr std::uint64_t kChannelMeetMedia = 10;
constexpr std::size_t kTypingLen = 17;
constexpr std::uint64_t kCloseLocal = 0;
constexpr std::uint64_t kCloseFraming = 1;

}  // namespace

void Client::process_node_events(std::uint64_t now) {
  for (;;) {
    if (std::optional<NodeEvent> e = node_.poll_event()) {
      std::visit(
          [&](const auto& ev) {
            using T = std::decay_t<decltype(ev)>;
            if constexpr (std::is_same_v<T, NodeEvent::Connected>) {
              on_connected(now, ev);
            } else if constexpr (std::is_same_v<T, NodeEvent::Conn>) {
              on_conn_event(now, ev.id, ev.event);
            } else if constexpr (std::is_same_v<T, NodeEvent::RelayBound>) {
              on_relay_bound(now, ev);
            } else if constexpr (std::is_same_v<T, NodeEvent::RelaySignal>) {
              on_relay_signal(now, ev);
            } else if constexpr (std::is_same_v<T, NodeEvent::PunchSucceeded>) {
              on_punch_reply(now, ev);
            } else if constexpr (std::is_same_v<T, NodeEvent::PunchFailed>) {
              on_punch_expired(now, ev);
            } else if constexpr (std::is_same_v<T, NodeEvent::Refused>) {
              // "unknown" is the node's own word for a PSK it does not hold.
              if (ev.word != "unknown" && !invites().withdrawn(ev.psk_id)) {
                queue(ClientEvent::InviteRefused{ev.word});
              }
            } else if constexpr (std::is_same_v<T, NodeEvent::PeerRefused>) {
              // Another handshake of a redemption that already made its session
              // (retransmitted, or on a second path) finds the invite spent: no news.
              if (ev.expected) {
                const auto r = t_.recent_sessions.find(*ev.expected);
                if (r != t_.recent_sessions.end() && r->second.psk_id == ev.psk_id &&
                    t_.connection_index.contains(*ev.expected)) {
                  return;
                }
                // A spent invite of someone already a contact takes nothing away: its
                // late refusals (a retransmitted copy, a redemption resumed after a
                // restart) are no news either.
                if (ev.word == "used_up" && t_.contacts.contains(*ev.expected)) return;
              }
              std::optional<client::Id16> group;
              if (ev.expected) group = invites().expected_group(*ev.expected);
              // A final refusal ends the redemption: its other dials would only hear
              // the same again.
              if (ev.word == "used_up" || ev.word == "expired") {
                if (!invites().note_refused(ev.psk_id)) return;
                remove_attempts_of(ev.psk_id);
              }
              queue(ClientEvent::InviteStatus{ev.expected.value_or(Id32{}), ev.word, group});
            } else if constexpr (std::is_same_v<T, NodeEvent::Mailbox>) {
              offline().on_mailbox_reply(now, ev.from, ev.msg, ev.box);
            }
            // HandshakeFailed: nothing yet.
          },
          e->v);
      continue;
    }
    if (std::optional<dht::DhtEvent> d = dht_->poll_event()) {
      on_dht_event(now, *d);
      continue;
    }
    break;
  }
}

// ---- Connection events ----

void Client::on_conn_event(std::uint64_t now, std::uint64_t conn, const ConnEvent& e) {
  const auto st = t_.conn_states.find(conn);
  if (st == t_.conn_states.end()) return;
  const Id32 peer = st->second.peer;
  if (const auto* r = std::get_if<ConnEvent::StreamReadable>(&e.v)) {
    on_stream(now, conn, r->id);
  } else if (const auto* d = std::get_if<ConnEvent::Datagram>(&e.v)) {
    on_datagram(conn, d->label, d->data);
  } else if (std::holds_alternative<ConnEvent::PathValidated>(e.v)) {
    queue(ClientEvent::PathValidated{peer});
  } else if (std::holds_alternative<ConnEvent::Closed>(e.v)) {
    conn_gone(conn);
  }
}

void Client::on_stream(std::uint64_t now, std::uint64_t conn, std::uint64_t stream) {
  ConnEntry* entry = node_.conn_ref(conn);
  if (!entry) return;
  const Bytes bytes = entry->conn.stream_read(stream);
  const auto st = t_.conn_states.find(conn);
  if (st == t_.conn_states.end()) return;
  const Id32 peer = st->second.peer;
  if (stream != kStreamMeet && t_.guests.contains(peer) && !t_.contacts.contains(peer)) return;
  auto frames = st->second.framers[stream].push(bytes);
  if (!frames) {
    close_conn(conn, kCloseFraming);
    return;
  }
  if (stream == kStreamMeet) {
    for (Bytes& f : *frames) queue(ClientEvent::Meet{peer, std::move(f), true});
    return;
  }
  if (stream == kStreamAttest) {
    const std::size_t n = std::min(frames->size(), kAttestPerBatch);
    for (std::size_t i = 0; i < n; ++i) {
      const Bytes& f = (*frames)[i];
      if (!t_.contacts.contains(peer) || is_blocked(peer) || f.size() != kAttestLen ||
          key_changed(peer) || f[0] != 0x02) {
        continue;
      }
      const ByteArray<32> h = verify_hash(peer);
      if (!std::equal(h.begin(), h.end(), f.begin() + 1) || is_verified(peer)) continue;
      (void)store_->put(k::key(k::kVerifyAttest, peer), h);
      queue(ClientEvent::VerifyAttested{peer});
    }
    return;
  }
  // The envelopes of one batch land as one write group: one flush for all of them.
  WriteGroup group(*store_);
  if (!frames->empty()) unheard_confirmed(conn);
  for (const Bytes& f : *frames) {
    auto env = Envelope::decode(f);
    if (env) on_envelope(now, peer, *env);
  }
}

void Client::on_datagram(std::uint64_t conn, std::uint64_t channel, const Bytes& data) {
  const Id32 peer = t_.conn_states.at(conn).peer;
  switch (channel) {
    case kChannelMedia:
      queue(ClientEvent::Datagram{peer, data});
      return;
    case kChannelTyping: {
      if (data.size() != kTypingLen || is_blocked(peer) || is_quarantined(peer)) return;
      ConvId conv{};
      std::copy_n(data.begin(), conv.size(), conv.begin());
      const auto log = t_.logs.find(conv);
      const bool member = log != t_.logs.end() &&
                          std::find(log->second.members().begin(), log->second.members().end(),
                                    peer) != log->second.members().end();
      if (!member) return;  // group members come with the groups issue
      const std::uint8_t state = data[16];
      queue(ClientEvent::Typing{peer, conv, state != 0, std::min<std::uint8_t>(state, 2)});
      return;
    }
    case kChannelMeet:
      queue(ClientEvent::Meet{peer, data, false});
      return;
    case kChannelMeetMedia:
      queue(ClientEvent::MeetMedia{peer, data});
      return;
    default:
      return;
  }
}

void Client::conn_gone(std::uint64_t conn) {
  const auto st = t_.conn_states.find(conn);
  if (st == t_.conn_states.end()) return;
  const Id32 peer = st->second.peer;
  rehold_unheard(conn);
  t_.conn_states.erase(st);
  const auto idx = t_.connection_index.find(peer);
  if (idx == t_.connection_index.end() || idx->second != conn) return;
  t_.connection_index.erase(idx);
  t_.guests.erase(peer);
  queue(ClientEvent::Disconnected{peer});
}

void Client::close_all(std::uint64_t now) {
  (void)now;
  std::vector<std::uint64_t> conns;
  conns.reserve(t_.conn_states.size());
  for (const auto& [conn, st] : t_.conn_states) conns.push_back(conn);
  for (const std::uint64_t conn : conns) close_conn(conn, kCloseLocal);
}

void Client::close_conn(std::uint64_t conn, std::uint64_t code) {
  if (ConnEntry* e = node_.conn_ref(conn)) e->conn.close(code);
  conn_gone(conn);
}

// ---- Relay and hole-punch progress ----

void Client::on_relay_bound(std::uint64_t now, const NodeEvent::RelayBound& e) {
  client::add_observation(t_.stun_observations, e.relay, e.addr);
  const auto it = t_.attempts.find(e.name);
  if (it == t_.attempts.end() || !it->second.active || it->second.signalled) return;
  const client::Attempt& a = it->second;
  const bool may_reveal =
      !config_.ip_protect || (a.expected_peer && has_consent(*a.expected_peer, false));
  if ((!config_.relay_first && may_reveal) || a.kind == 1) {
    signal_candidates(now, e.name);
  } else {
    connect_via_relay(now, e.name);
  }
}

void Client::on_relay_signal(std::uint64_t now, const NodeEvent::RelaySignal& e) {
  if (!t_.attempts.contains(e.name)) {
    const auto who = t_.relay_token_index.find(e.name);
    if (who != t_.relay_token_index.end()) {
      const auto c = t_.contacts.find(who->second);
      if (c != t_.contacts.end()) {
        client::Attempt a;
        a.relay = e.relay;
        a.signal_key = client::contact_key<32>(c->second.secret, "signal-key");
        a.psk_id = client::contact_key<16>(c->second.secret, "psk-id").array();
        a.psk = client::contact_key<32>(c->second.secret, "psk");
        a.deadline = now + kAttemptLife;
        a.expected_peer = who->second;
        t_.attempts.insert_or_assign(e.name, std::move(a));
      }
    }
  }
  const auto it = t_.attempts.find(e.name);
  if (it == t_.attempts.end()) return;
  const std::optional<Bytes> plain = invite::open_blob(it->second.signal_key, e.name, e.data);
  if (!plain) return;
  const auto offer = client::Cands::decode(*plain);
  if (!offer) return;
  if (!it->second.active) signal_candidates(now, e.name);
  const auto again = t_.attempts.find(e.name);
  if (again == t_.attempts.end()) return;
  client::Attempt& a = again->second;
  const bool consent =
      !config_.ip_protect || (a.expected_peer && has_consent(*a.expected_peer, false));
  a.step_time = UINT64_MAX;
  if (consent && !a.punching) {
    a.punching = true;
    punch_->start_punch_plan(node_, now, e.name, client::punch_candidates(*offer), {});
  }
}

void Client::on_punch_reply(std::uint64_t now, const NodeEvent::PunchSucceeded& e) {
  const auto it = t_.attempts.find(e.secret);
  if (it == t_.attempts.end()) return;
  client::Attempt& a = it->second;
  if (a.kind == 1) {
    const std::uint64_t conn = a.upgrade_conn;
    t_.attempts.erase(it);
    if (ConnEntry* c = node_.conn_ref(conn)) c->conn.probe_path(Path::direct(e.peer));
    return;
  }
  if (!a.active && a.expected_peer && t_.connection_index.contains(*a.expected_peer)) {
    t_.attempts.erase(it);
    return;
  }
  if (a.active && !a.dialed) {
    a.dialed = true;
    (void)node_.connect(now, Path::direct(e.peer), a.psk_id, a.psk, a.expected_peer);
  }
}

void Client::on_punch_expired(std::uint64_t now, const NodeEvent::PunchFailed& e) {
  const auto it = t_.attempts.find(e.secret);
  if (it != t_.attempts.end() && it->second.kind != 0) {
    t_.attempts.erase(it);
    return;
  }
  if (on_slot_punch_expired(now, e.secret)) return;
  connect_via_relay(now, e.secret);
}

void Client::start_relay_attempt(std::uint64_t now, const SocketAddr& relay, const Id32& key,
                                 const Secret<32>& signal_key, const client::Id16& psk_id,
                                 const Secret<32>& psk, std::optional<Id32> expected) {
  client::Attempt a;
  a.relay = relay;
  a.signal_key = signal_key.clone();
  a.psk_id = psk_id;
  a.psk = psk.clone();
  a.deadline = now + kAttemptLife;
  a.expected_peer = expected;
  a.active = true;
  t_.attempts.insert_or_assign(key, std::move(a));
  relay_->relay_bind(node_, now, relay, key);
}

void Client::connect_via_relay(std::uint64_t now, const Id32& key) {
  const auto it = t_.attempts.find(key);
  if (it == t_.attempts.end() || !it->second.active || it->second.dialed || !it->second.relay) {
    return;
  }
  client::Attempt& a = it->second;
  a.dialed = true;
  (void)node_.connect(now, Path::relayed(*a.relay, key), a.psk_id, a.psk, a.expected_peer);
}

void Client::signal_candidates(std::uint64_t now, const Id32& key) {
  const auto it = t_.attempts.find(key);
  if (it == t_.attempts.end()) return;
  client::Attempt& a = it->second;
  const Bytes cands = cands_for(a.expected_peer).encode();
  a.signalled = true;
  a.step_time = a.active ? now + kSecond : UINT64_MAX;
  if (!a.relay) return;
  relay_->relay_signal(node_, *a.relay, key, invite::seal_blob(a.signal_key, key, cands));
}

// ---- DHT reports ----

void Client::on_dht_event(std::uint64_t now, const dht::DhtEvent& e) {
  if (const auto* o = std::get_if<dht::DhtEvent::Observed>(&e.body)) {
    client::add_observation(t_.stun_observations, o->from, o->addr);
    if (!addr_observed_) {
      addr_observed_ = true;
      (void)dht().start_lookup(now, dht().id(), dht::LookupKind{dht::LookupKind::FindNode{}});
    }
  }
  if (const auto* d = std::get_if<dht::DhtEvent::LookupDone>(&e.body)) on_invite_lookup(now, *d);
}

}  // namespace wxr
