#include "overlay/dht_service.h"

#include "overlay/node_wire.h"

namespace wxr {

void DhtService::handle(Node& node, std::uint64_t now, const SocketAddr& from, ByteView datagram) {
  if (forward_ && forward_->dht_fwd_back(node, from, datagram)) return;
  dht_.handle(now, from, datagram.subspan(node::kPrefixLen));
  collect(true);
}

void DhtService::on_timeout(Node& node, std::uint64_t now) {
  dht_.on_timeout(now);
  collect(true);
}

std::optional<std::pair<SocketAddr, Bytes>> DhtService::poll_dht() {
  std::optional<dht::Outgoing> out = dht_.poll_transmit();
  if (!out) return std::nullopt;
  return std::pair{out->to, std::move(out->datagram)};
}

void DhtService::drain_forwarded(std::uint64_t now) {
  if (!forward_) return;
  collect(true);  // what the owner's own calls queued keeps its reports
  while (auto reply = forward_->poll_dht_inbox()) {
    dht_.handle(now, reply->first, reply->second);
    collect(false);
  }
}

std::optional<dht::DhtEvent> DhtService::poll_event() {
  collect(true);
  if (events_.empty()) return std::nullopt;
  dht::DhtEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

void DhtService::collect(bool keep_observed) {
  while (std::optional<dht::DhtEvent> e = dht_.poll_event()) {
    if (!keep_observed && std::holds_alternative<dht::DhtEvent::Observed>(e->body)) continue;
    if (events_.size() >= dht::EVENTS_MAX) continue;
    events_.push_back(std::move(*e));
  }
}

}  // namespace wxr
