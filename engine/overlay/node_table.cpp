// The connection table and the node's timers: retransmission of handshake messages,
// expiry of handshakes in flight, connection timers and removal, and the order in
// which datagrams leave the node.
#include <algorithm>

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
  for (auto& [id, e] : conns_) {
    std::optional<Path> path = e.conn.poll_transmit_into(now, datagram);
    if (!path) continue;
    drain_conn_events(id);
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
  retransmit_msg3(now);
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

void Node::retransmit_msg3(std::uint64_t now) {
  for (auto& [id, e] : conns_) {
    if (!e.pending_msg3 || e.pending_deadline > now) continue;
    if (now - e.created >= node::kConfirmTimeout) {
      // The responder has forgotten this handshake: the connection cannot work.
      e.pending_msg3.reset();
      e.conn.close(0);
      push_event(NodeEvent{NodeEvent::Conn{id, ConnEvent::Closed{CloseReason::Idle, 0}}});
      continue;
    }
    send_on_path(e.conn.path(), *e.pending_msg3);
    e.pending_deadline = now + config_.hs_retransmit;
  }
}

void Node::expire_handshakes(std::uint64_t now) {
  std::erase_if(resp_hs_,
                [&](const auto& kv) { return kv.second.created + node::kRespHsLifetime <= now; });
  std::erase_if(hs_replies_, [&](const auto& kv) { return !reply_live(kv.second); });
  if (hs_replies_.size() > node::kMaxReplyCache) hs_replies_.clear();
}

void Node::run_conn_timers(std::uint64_t now) {
  for (auto& [id, e] : conns_) {
    if (auto t = e.conn.next_timeout(); t && *t <= now) e.conn.on_timeout(now);
    drain_conn_events(id);
  }
  std::erase_if(conns_, [](const auto& kv) {
    const Conn& c = kv.second.conn;
    return c.is_closed() && !c.next_timeout();
  });
}

std::optional<std::uint64_t> Node::next_timeout() const {
  std::optional<std::uint64_t> t;
  for (const auto& [id, hs] : init_hs_) lower(t, hs.next_retransmit);
  for (const auto& [id, e] : conns_) {
    const std::optional<std::uint64_t> c = e.conn.next_timeout();
    // A closed connection with nothing left to send has no deadline of its own, but
    // leaves the table only on a timer pass: make that pass due.
    lower(t, c ? c : e.conn.is_closed() ? std::optional<std::uint64_t>(0) : std::nullopt);
    if (e.pending_msg3) lower(t, e.pending_deadline);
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
  return it == conns_.end() ? nullptr : &it->second;
}

std::optional<Path> Node::conn_path(std::uint64_t id) const {
  const auto it = conns_.find(id);
  if (it == conns_.end()) return std::nullopt;
  return it->second.conn.path();
}

std::uint16_t Node::aux_wanted() const { return punch_ ? punch_->aux_wanted() : 0; }

}  // namespace wxr
