// The connection table and the node's timers: retransmission of handshake messages,
// expiry of handshakes in flight, connection timers and removal, and the order in
// which datagrams leave the node.
#include <algorithm>
#include <climits>
#include <cstdint>

#include "base/wire.h"
#include "overlay/node.h"

namespace wxr {

namespace {
void lower(std::optional<std::uint64_t>& t, std::optional<std::uint64_t> d) {
  if (d && (!t || *d < *t)) t = d;
}
}  // namespace

std::optional<std::pair<SocketAddr, Bytes>> Node::poll_transmit(std::uint64_t now) {
  Bytes datagram;
  auto to = poll_transmit_into(now, datagram);
  if (!to) return std::nullopt;
  return std::pair{*to, std::move(datagram)};
}

std::optional<SocketAddr> Node::poll_transmit_into(std::uint64_t now, Bytes& datagram) {
  if (auto q = take_queued(datagram)) return q;
  if (auto d = poll_dht()) {
    datagram.assign(d->second.begin(), d->second.end());
    return d->first;
  }
  return poll_conns(now, datagram);
}

std::optional<SocketAddr> Node::take_queued(Bytes& datagram) {
  if (outq_.empty()) return std::nullopt;
  auto& [to, queued] = outq_.front();
  const SocketAddr dest = to;
  datagram.assign(queued.begin(), queued.end());
  outq_.pop_front();
  return dest;
}

std::optional<std::pair<SocketAddr, Bytes>> Node::poll_dht() {
  if (!dht_) return std::nullopt;
  auto d = dht_->poll_dht();
  if (!d || !my_relay_ || d->first == *my_relay_) return d;
  // While an own relay is set, DHT traffic does not reveal this device's address.
  return via_relay(d->first, d->second);
}

std::optional<SocketAddr> Node::poll_conns(std::uint64_t now, Bytes& datagram) {
  sync_touched();
  // A deadline that passed without a timer pass (a paced datagram) may send now.
  for (auto d = conn_due_.begin(); d != conn_due_.end() && d->first <= now; ++d) {
    conn_ready_.insert(d->second);
  }
  for (auto it = conn_ready_.begin(); it != conn_ready_.end();) {
    const std::uint64_t id = *it;
    const auto c = conns_.find(id);
    std::optional<Path> path =
        c == conns_.end() ? std::nullopt : c->second.conn.poll_transmit_into(now, datagram);
    if (!path) {
      it = conn_ready_.erase(it);
      continue;
    }
    drain_conn_events(id);
    reschedule(id);
    // The queue is empty here, so a direct datagram would leave it next anyway.
    const auto* direct = std::get_if<Path::Direct>(&path->v);
    if (direct && outq_.empty() && config_.max_outq > 0) return direct->addr;
    send_on_path(*path, datagram);
    return take_queued(datagram);  // nothing: the queue was full
  }
  return std::nullopt;
}

void Node::on_timeout(std::uint64_t now) {
  retransmit_handshakes(now);
  expire_handshakes(now);
  run_conn_timers(now);
  for (NodeService* s : {dht_.get(), relay_.get(), punch_.get()}) {
    if (s) s->on_timeout(*this, now);
  }
}

void Node::retransmit_handshakes(std::uint64_t now) {
  for (auto it = init_hs_.begin(); it != init_hs_.end();) {
    InitHs& hs = it->second;
    if (hs.next_retransmit > now) {
      ++it;
      continue;
    }
    if (hs.sends >= node::kMaxSends) {
      push_event(NodeEvent{NodeEvent::HandshakeFailed{it->first}});
      it = init_hs_.erase(it);
      continue;
    }
    hs.sends += 1;
    hs.next_retransmit = now + (config_.hs_retransmit << std::min<std::uint32_t>(hs.sends, 5));
    send_on_path(hs.path, hs.datagram);
    ++it;
  }
}

void Node::expire_handshakes(std::uint64_t now) {
  for (auto it = resp_hs_.begin(); it != resp_hs_.end();) {
    if (it->second.created + node::kRespHsLifetime > now) {
      ++it;
      continue;
    }
    const std::uint64_t id = it->first;
    it = resp_hs_.erase(it);
    if (!conns_.contains(id)) forget_reply(id);
  }
  if (hs_replies_.size() > node::kMaxReplyCache) {
    hs_replies_.clear();
    reply_keys_.clear();
  }
}

void Node::run_conn_timers(std::uint64_t now) {
  sync_touched();
  // Taken first: a connection can be due again at once (a paced datagram), and
  // is then sent by poll_transmit, not by another round here.
  due_ids_.clear();
  for (auto d = conn_due_.begin(); d != conn_due_.end() && d->first <= now; ++d) {
    due_ids_.push_back(d->second);
  }
  for (const std::uint64_t id : due_ids_) run_conn_timer(now, id);
}

void Node::run_conn_timer(std::uint64_t now, std::uint64_t id) {
  const auto it = conns_.find(id);
  if (it == conns_.end()) return;
  ConnEntry& e = it->second;
  if (e.pending_msg3 && e.pending_deadline <= now) {
    if (now - e.created >= node::kConfirmTimeout) {
      // The responder has forgotten this handshake: the connection cannot work.
      e.pending_msg3.reset();
      e.conn.close(0);
      push_event(NodeEvent{NodeEvent::Conn{id, ConnEvent::Closed{CloseReason::Idle, 0}}});
    } else {
      send_on_path(e.conn.path(), *e.pending_msg3);
      e.pending_deadline = now + config_.hs_retransmit;
    }
  }
  if (auto t = e.conn.next_timeout(); t && *t <= now) e.conn.on_timeout(now);
  drain_conn_events(id);
  if (e.conn.is_closed() && !e.conn.next_timeout()) {
    erase_conn(it);
    return;
  }
  reschedule(id);
}

std::uint64_t Node::entry_deadline(const ConnEntry& e) {
  const std::optional<std::uint64_t> c = e.conn.next_timeout();
  // A closed connection with nothing left to send has no deadline of its own, but
  // leaves the table only on a timer pass: make that pass due.
  std::uint64_t t = c ? *c : e.conn.is_closed() ? 0 : UINT64_MAX;
  if (e.pending_msg3) t = std::min(t, e.pending_deadline);
  return t;
}

void Node::reschedule(std::uint64_t id) {
  const auto c = conns_.find(id);
  if (c == conns_.end()) {
    if (const auto d = conn_deadline_.find(id); d != conn_deadline_.end()) {
      conn_due_.erase({d->second, id});
      conn_deadline_.erase(d);
    }
    conn_ready_.erase(id);
    return;
  }
  const std::uint64_t t = entry_deadline(c->second);
  std::uint64_t& scheduled = conn_deadline_.try_emplace(id, UINT64_MAX).first->second;
  if (scheduled != t) {
    if (scheduled != UINT64_MAX) conn_due_.erase({scheduled, id});
    if (t != UINT64_MAX) conn_due_.insert({t, id});
    scheduled = t;
  }
  conn_ready_.insert(id);
}

void Node::sync_touched() {
  // One at a time off the front: draining events cannot touch again, and the ids
  // go in ascending order as before.
  while (!touched_.empty()) {
    const std::uint64_t id = *touched_.begin();
    touched_.erase(touched_.begin());
    drain_conn_events(id);
    reschedule(id);
  }
}

void Node::erase_conn(std::map<std::uint64_t, ConnEntry>::iterator it) {
  const std::uint64_t id = it->first;
  conns_.erase(it);
  reschedule(id);  // takes it out of the schedule
  touched_.erase(id);
  if (!resp_hs_.contains(id)) forget_reply(id);
}

void Node::forget_reply(std::uint64_t responder_id) {
  const auto k = reply_keys_.find(responder_id);
  if (k == reply_keys_.end()) return;
  if (const auto r = hs_replies_.find(k->second);
      r != hs_replies_.end() && r->second.responder_id == responder_id) {
    hs_replies_.erase(r);
  }
  reply_keys_.erase(k);
}

std::optional<std::uint64_t> Node::next_timeout() const {
  std::optional<std::uint64_t> t;
  for (const auto& [id, hs] : init_hs_) lower(t, hs.next_retransmit);
  // An entry of a connection reached through conn_ref may be stale: then it wakes
  // the owner early, which is harmless, and its true deadline is read here.
  if (!conn_due_.empty()) lower(t, conn_due_.begin()->first);
  for (const std::uint64_t id : touched_) {
    const auto c = conns_.find(id);
    if (c == conns_.end()) continue;
    const std::uint64_t d = entry_deadline(c->second);
    if (d != UINT64_MAX) lower(t, d);
  }
  for (const auto& [id, hs] : resp_hs_) lower(t, hs.created + node::kRespHsLifetime);
  for (const NodeService* s : {dht_.get(), relay_.get(), punch_.get()}) {
    if (s) lower(t, s->next_timeout());
  }
  return t;
}

void Node::drain_conn_events(std::uint64_t id) {
  const auto it = conns_.find(id);
  if (it == conns_.end()) return;
  while (std::optional<ConnEvent> e = it->second.conn.poll_event()) {
    const auto* d = std::get_if<ConnEvent::Datagram>(&e->v);
    if (d && d->label == 0 && d->data.empty()) continue;  // the confirmation of message 3
    push_event(NodeEvent{NodeEvent::Conn{id, std::move(*e)}});
  }
}

ConnEntry* Node::conn_ref(std::uint64_t id) {
  const auto it = conns_.find(id);
  if (it == conns_.end()) return nullptr;
  touched_.insert(id);
  return &it->second;
}

std::optional<Path> Node::conn_path(std::uint64_t id) const {
  const auto it = conns_.find(id);
  if (it == conns_.end()) return std::nullopt;
  return it->second.conn.path();
}

std::uint16_t Node::aux_wanted() const { return punch_ ? punch_->aux_wanted() : 0; }

}  // namespace wxr
