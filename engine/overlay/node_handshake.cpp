// The handshakes in flight on both sides: message 1 with its cookie and PSK checks,
// messages 2 and 3, cookie challenges, refusals, and session packets to connections.
#include <algorithm>
#include <array>

#include "base/time_units.h"
#include "base/wire.h"
#include "overlay/node.h"
#include "transport/session.h"
#include "transport/upnp.h"

namespace wxr {

namespace {

// Applies a PSK's use rules for a message 1 at now; the word and reason of a refusal.
std::optional<std::pair<std::string_view, node::RefuseReason>> apply_rules(PskKind& k,
                                                                           std::uint64_t now) {
  const std::uint64_t secs = now / kSecond;
  if (k.kind == PskKind::OneTime) {
    if (k.used) return std::pair{"used", node::RefuseReason::UsedUp};
    if (k.stamp + node::kOneTimeLifetime <= secs)
      return std::pair{"expired", node::RefuseReason::Expired};
  } else if (k.kind == PskKind::MultiUse) {
    if (k.stamp + node::kMultiUseLifetime <= secs)
      return std::pair{"expired", node::RefuseReason::Expired};
    const std::uint64_t minute = now / kMinute;
    if (k.minute == minute && k.count >= node::kMultiUsePerMinute)
      return std::pair{"rate", node::RefuseReason::Busy};
    if (k.minute != minute) {
      k.minute = minute;
      k.count = 0;
    }
    k.count += 1;
  }
  return std::nullopt;
}

ByteView body_of(ByteView datagram) { return datagram.subspan(node::kPrefixLen); }

bool may_answer(const DirectAnswer& rule, const Path& path) {
  const auto* d = std::get_if<Path::Direct>(&path.v);
  if (!d) return true;
  return portmap::is_local_ip(d->addr) ? rule.lan : rule.wan;
}

}  // namespace

std::uint64_t Node::connect(std::uint64_t now, const Path& path, const node::PskId& psk_id,
                            const Secret<32>& psk, std::optional<ByteArray<32>> expected) {
  const std::uint64_t id = fresh_id(false, node::psk_hint(psk, now / node::kHintEpoch));
  const Bytes prologue = node::handshake_prologue(psk_id);
  Secret<32> ephemeral;
  random_(ephemeral.span());
  Secret<64> kem_seed;
  random_(kem_seed.span());
  Initiator initiator = Initiator::with_keys(identity_, config_.suites, prologue, &psk,
                                             std::move(ephemeral), std::move(kem_seed));
  const Bytes msg1 = initiator.write_msg1();
  const ByteArray<node::kNonceLen> nonce = random_array<node::kNonceLen>();
  const ByteArray<node::kTagLen> tag = node::psk_tag(psk, nonce);

  wire::Writer w = wire::prefix(node::kind::kMsg1);
  w.put_u64(id).put(nonce).put(tag).put(msg1);
  Bytes datagram = std::move(w).finish();
  send_on_path(path, datagram);
  init_hs_.insert_or_assign(id, InitHs{std::move(datagram), std::move(initiator), path, psk_id,
                                       now + config_.hs_retransmit, 1, expected});
  return id;
}

bool Node::dialing(const Path& path, const node::PskId& psk_id) const {
  for (const auto& [id, hs] : init_hs_) {
    if (hs.path == path && hs.psk_id == psk_id) return true;
  }
  return false;
}

void Node::stop_dialing(const node::PskId& psk_id) {
  std::erase_if(init_hs_, [&](const auto& kv) { return kv.second.psk_id == psk_id; });
}

bool Node::reply_live(const Reply& r) const {
  return resp_hs_.contains(r.responder_id) || conns_.contains(r.responder_id);
}

bool Node::at_capacity() const {
  return resp_hs_.size() >= config_.max_resp_hs ||
         conns_.size() + resp_hs_.size() >= config_.max_conns;
}

Node::PskIter Node::find_psk(std::uint64_t now, std::uint64_t initiator_id, ByteView nonce,
                             ByteView tag) {
  // A bucket holds more than one PSK only by chance (or for entries sharing one
  // key, like revoked ones): a few tries cover every genuine case.
  constexpr std::size_t kMaxHinted = 8;
  std::array<node::PskId, kMaxHinted> tried{};
  std::size_t n_tried = 0;
  const auto matches = [&](const PskEntry& e) {
    ++counters_.psk_tags;
    return crypto::ct_eq(node::psk_tag(e.psk, nonce), tag);
  };
  const auto was_tried = [&](const node::PskId& id) {
    return std::find(tried.begin(), tried.begin() + n_tried, id) != tried.begin() + n_tried;
  };

  set_hint_hour(now / node::kHintEpoch);
  if (const auto b = hints_.find(static_cast<std::uint32_t>(initiator_id >> 32));
      b != hints_.end()) {
    for (const node::PskId& id : b->second) {
      if (n_tried == kMaxHinted) break;
      if (was_tried(id)) continue;
      tried[n_tried++] = id;
      const auto it = psks_.find(id);
      if (it != psks_.end() && matches(it->second)) return it;
    }
  }
  for (const node::PskId& id : open_invites_) {
    if (was_tried(id)) continue;
    const auto it = psks_.find(id);
    if (it != psks_.end() && matches(it->second)) return it;
  }
  if (now / kSecond != full_scan_second_) {
    full_scan_second_ = now / kSecond;
    full_scans_ = 0;
  }
  if (full_scans_ >= config_.psk_full_scans) return psks_.end();
  ++full_scans_;
  for (auto it = psks_.begin(); it != psks_.end(); ++it) {
    if (open_invites_.contains(it->first) || was_tried(it->first)) continue;
    if (matches(it->second)) return it;
  }
  return psks_.end();
}

void Node::on_msg1(std::uint64_t now, const Path& path, ByteView datagram) {
  const bool with_cookie = datagram[1] == node::kind::kMsg1Cookie;
  const ByteView body = body_of(datagram);
  const std::uint64_t initiator_id = node::read_id(body, 0);
  const ByteView nonce = body.subspan(node::kIdLen, node::kNonceLen);
  const ByteView tag = body.subspan(node::kIdLen + node::kNonceLen, node::kTagLen);
  const std::optional<ByteView> cookie =
      with_cookie ? std::optional(body.subspan(node::kMsg1Header, node::kCookieLen)) : std::nullopt;
  const ByteView msg1 = body.subspan(with_cookie ? node::kMsg1CookieHeader : node::kMsg1Header);

  ReplyKey key{node::path_key(path), initiator_id};
  if (auto it = hs_replies_.find(key); it != hs_replies_.end()) {
    if (reply_live(it->second)) {
      send_on_path(path, it->second.datagram);
      return;
    }
    reply_keys_.erase(it->second.responder_id);
    hs_replies_.erase(it);
  }
  if (at_capacity()) {
    ++counters_.refused_capacity;
    return;
  }

  // Every message 1 that passes the cookie costs PSK tag computations, a full scan
  // for one whose PSK is not found at once: a burst of them in one second arms the
  // jar too.
  if (now / kSecond != scan_second_) {
    scan_second_ = now / kSecond;
    scans_this_second_ = 0;
  }
  cookies_.set_armed(resp_hs_.size() >= config_.cookie_threshold ||
                     scans_this_second_ >= config_.cookie_threshold);
  const ByteView cookie_msg = msg1.size() >= 32 ? msg1.first(32) : ByteView{};
  const Admission adm = cookies_.admit(now / kSecond, node::path_addr(path), cookie_msg, cookie);
  if (!adm.admitted()) {
    ++counters_.cookie_challenges;
    send_on_path(path, node::cookie_challenge(initiator_id, adm.cookie));
    return;
  }
  if (with_cookie) ++counters_.cookie_admitted;
  ++scans_this_second_;

  const auto psk = find_psk(now, initiator_id, nonce, tag);
  if (psk == psks_.end()) {
    push_event(NodeEvent{NodeEvent::Refused{"unknown", {}}});
    return;
  }
  // Before the use rules: a source that may not be answered uses up nothing.
  if (!may_answer(psk->second.direct, path)) {
    ++counters_.refused_direct;
    return;
  }
  const node::PskId psk_id = psk->first;
  if (const auto refused = apply_rules(psk->second.kind, now)) {
    push_event(NodeEvent{NodeEvent::Refused{refused->first, psk_id}});
    send_on_path(path, node::refusal(initiator_id, refused->second));
    return;
  }

  Secret<32> ephemeral;
  random_(ephemeral.span());
  Secret<32> encaps;
  random_(encaps.span());
  const Bytes prologue = node::handshake_prologue(psk_id);
  auto result =
      Responder::read_msg1_write_msg2_with(identity_, config_.suites, prologue, &psk->second.psk,
                                           msg1, {}, std::move(ephemeral), std::move(encaps));
  if (!result) return;

  const std::uint64_t responder_id = fresh_id(true);
  wire::Writer w = wire::prefix(node::kind::kMsg2);
  w.put_u64(initiator_id).put_u64(responder_id).put(result->second);
  Bytes reply = std::move(w).finish();
  reply_keys_.insert_or_assign(responder_id, key);
  hs_replies_.insert_or_assign(std::move(key), Reply{responder_id, reply});
  resp_hs_.insert_or_assign(responder_id,
                            RespHs{std::move(result->first), path, initiator_id, psk_id, now});
  send_on_path(path, std::move(reply));
}

void Node::on_msg2(std::uint64_t now, const Path& path, ByteView datagram) {
  const ByteView body = body_of(datagram);
  const std::uint64_t id = node::read_id(body, 0);
  const std::uint64_t responder_id = node::read_id(body, node::kIdLen);
  const auto it = init_hs_.find(id);
  if (it == init_hs_.end()) return;

  // On a copy: a forged or broken message 2 leaves the handshake in flight.
  HandshakeResult out =
      it->second.initiator.clone().read_msg2_write_msg3(body.subspan(node::kMsg2Header), {});
  if (!out) return;
  InitHs hs = std::move(it->second);
  init_hs_.erase(it);
  if (hs.expected && !crypto::ct_eq(*hs.expected, out->peer_identity)) {
    push_event(NodeEvent{NodeEvent::HandshakeFailed{id}});
    return;
  }
  if (!conns_.contains(id) && conns_.size() >= config_.max_conns) {
    push_event(NodeEvent{NodeEvent::HandshakeFailed{id}});
    return;
  }

  wire::Writer w = wire::prefix(node::kind::kMsg3);
  w.put_u64(responder_id).put(out->message3);
  Bytes msg3 = std::move(w).finish();
  Session session(out->suite, out->key1, out->key2, responder_id);
  send_on_path(hs.path, msg3);
  conns_.insert_or_assign(
      id, ConnEntry{Conn(std::move(session), hs.path, now, config_.conn), std::move(msg3),
                    out->peer_identity, now + config_.hs_retransmit, hs.psk_id, hs.expected, now});
  reschedule(id);
  push_event(NodeEvent{NodeEvent::Connected{id, hs.path, out->peer_identity, out->handshake_hash,
                                            std::move(out->exporter), std::move(out->payload),
                                            hs.psk_id, true}});
}

void Node::on_msg3(std::uint64_t now, const Path& path, ByteView datagram) {
  const ByteView body = body_of(datagram);
  const std::uint64_t responder_id = node::read_id(body, 0);
  const auto it = resp_hs_.find(responder_id);
  if (it == resp_hs_.end()) return;

  // On a copy: a broken message 3 leaves the handshake for a genuine repeat.
  HandshakeResult out = it->second.responder.clone().read_msg3(body.subspan(node::kIdLen));
  if (!out) return;
  RespHs hs = std::move(it->second);
  resp_hs_.erase(it);

  if (auto psk = psks_.find(hs.psk_id);
      psk != psks_.end() && psk->second.kind.kind == PskKind::OneTime) {
    if (psk->second.kind.used) {
      push_event(NodeEvent{NodeEvent::Refused{"used", hs.psk_id}});
      send_on_path(path, node::refusal(hs.initiator_id, node::RefuseReason::UsedUp));
      forget_reply(responder_id);
      return;
    }
    psk->second.kind.used = true;
    open_invites_.erase(psk->first);
  }

  Session session(out->suite, out->key2, out->key1, hs.initiator_id);
  auto [entry, inserted] = conns_.insert_or_assign(
      responder_id, ConnEntry{Conn(std::move(session), hs.path, now, config_.conn), std::nullopt,
                              out->peer_identity, 0, hs.psk_id, std::nullopt, now});
  // Its arrival tells the initiator that message 3 came through.
  entry->second.conn.send_datagram(0, {});
  reschedule(responder_id);
  push_event(NodeEvent{NodeEvent::Connected{responder_id, hs.path, out->peer_identity,
                                            out->handshake_hash, std::move(out->exporter),
                                            std::move(out->payload), hs.psk_id, false}});
}

void Node::on_cookie(std::uint64_t now, const Path& path, ByteView datagram) {
  const ByteView body = body_of(datagram);
  const auto it = init_hs_.find(node::read_id(body, 0));
  // Only the path the handshake went out on may ask for a cookie.
  if (it == init_hs_.end() || !(it->second.path == path)) return;
  std::optional<Bytes> replacement =
      node::with_cookie(it->second.datagram, body.subspan(node::kIdLen, node::kCookieLen));
  if (!replacement) return;
  it->second.datagram = std::move(*replacement);
  it->second.next_retransmit = now + config_.hs_retransmit;
  send_on_path(it->second.path, it->second.datagram);
}

void Node::on_refusal(const Path& path, ByteView datagram) {
  const ByteView body = body_of(datagram);
  const std::uint64_t id = node::read_id(body, 0);
  const std::optional<std::string_view> word = node::peer_refusal_word(body[node::kIdLen]);
  if (!word) return;
  if (const auto it = init_hs_.find(id); it != init_hs_.end()) {
    if (!(it->second.path == path)) return;
    push_event(
        NodeEvent{NodeEvent::PeerRefused{id, *word, it->second.psk_id, it->second.expected}});
    return;
  }
  // A one-time PSK that lost a race is refused at message 3, after this side made
  // its connection: that connection was never confirmed and never will be.
  const auto c = conns_.find(id);
  if (c == conns_.end() || !c->second.pending_msg3 || !(c->second.conn.path() == path)) return;
  push_event(NodeEvent{NodeEvent::PeerRefused{id, *word, c->second.psk_id, c->second.expected}});
  // The owner was told of this connection at Connected, so it is told it is gone.
  push_event(NodeEvent{NodeEvent::Conn{id, ConnEvent::Closed{CloseReason::Peer, 0}}});
  erase_conn(c);
}

void Node::on_session(std::uint64_t now, const Path& path, ByteView datagram) {
  const std::uint64_t id = node::read_id(body_of(datagram), 0);
  const auto it = conns_.find(id);
  if (it == conns_.end()) return;
  if (it->second.conn.recv(now, path, datagram)) it->second.pending_msg3.reset();
  drain_conn_events(id);
  reschedule(id);
}

}  // namespace wxr
