#include "overlay/mainline_answer.h"

#include <algorithm>
#include <utility>

#include "overlay/mainline.h"

namespace wxr::mainline {

Bytes fit_nodes(ByteView nodes, std::size_t budget, std::size_t extra) {
  if (budget < extra + kAnswerReserve) return {};
  const std::size_t room = (budget - extra - kAnswerReserve) / kNode4Len * kNode4Len;
  const std::size_t n = std::min(room, nodes.size() / kNode4Len * kNode4Len);
  return Bytes(nodes.begin(), nodes.begin() + static_cast<std::ptrdiff_t>(n));
}

void Mainline::on_query(std::uint64_t now, const SocketAddr& from, const Krpc& msg) {
  auto q = msg.query();
  if (!q) return;
  if (auto id = id_arg(*q->args, "id")) verify_node(now, from, *id);

  // Only an address that answered a query of this node is taken for real; being
  // asked by this node proves nothing about who sent this datagram, so the larger
  // budget and the longer peer lists need both.
  const bool verified = answered_from(from);
  auto asked = asked_at_.find(from);
  const bool recently =
      verified && asked != asked_at_.end() && now < asked->second + kAskedWindow;
  const std::size_t budget =
      msg.message().to_vec().size() * (recently ? kBudgetFactorAsked : kBudgetFactor);
  const std::optional<std::size_t> limit =
      verified ? std::nullopt : std::optional<std::size_t>(budget);

  const std::string_view method(reinterpret_cast<const char*>(q->method.data()), q->method.size());
  if (method == "ping") {
    respond(from, q->tid, {}, limit);
  } else if (method == "find_node") {
    auto target = id_arg(*q->args, "target");
    if (!target) return;
    respond(from, q->tid, find_node_values(fit_nodes(compact_nodes(*target), budget, 0)), limit);
  } else if (method == "get") {
    answer_get(from, *q, budget, verified);
  } else if (method == "get_peers") {
    answer_get_peers(now, from, *q, budget, recently, limit);
  } else if (method == "announce_peer") {
    answer_announce(now, from, *q);
  } else if (method == "put") {
    answer_put(from, *q);
  }
}

bool Mainline::answered_from(const SocketAddr& from) const {
  return std::any_of(table_.begin(), table_.end(),
                     [&](const TableEntry& e) { return e.answered && e.addr == from; });
}

void Mainline::verify_node(std::uint64_t now, const SocketAddr& from, const NodeId& id) {
  for (TableEntry& e : table_) {
    if (!same_id(e.id, id)) continue;
    if (e.addr == from) e.seen = now;
    // Known at another address: neither pinged nor moved, so that a forged
    // source cannot steal a known node's place.
    return;
  }
  if (from.port == 0) return;
  if (auto p = pinged_at_.find(from); p != pinged_at_.end() && now < p->second + kPingSpacing) {
    return;
  }
  if (pinged_at_.size() >= kMaxPingedAt) {
    std::erase_if(pinged_at_, [&](const auto& kv) { return now >= kv.second + kPingSpacing; });
    if (pinged_at_.size() >= kMaxPingedAt) return;
  }
  pinged_at_[from] = now;
  send_query(0, from, "ping", {}, now);
}

// An item larger than the budget still goes to a querier whose address is known
// to be real (it answered a lookup query of this node from that address); any
// other querier gets nodes and a token only, so that a forged sender gains no more
// than the budget. Being asked by this node or listed by another node proves
// nothing: any address can be planted in a list.
void Mainline::answer_get(const SocketAddr& from, const QueryParts& q, std::size_t budget,
                          bool verified) {
  auto target = id_arg(*q.args, "target");
  if (!target) return;
  const Item* stored = item(*target);
  const std::size_t extra = stored ? stored->v.size() + kItemOverhead : 0;
  const bool send_item = stored && (verified || extra + kAnswerReserve <= budget);
  Bytes nodes = fit_nodes(compact_nodes(*target), budget, send_item ? extra : 0);
  respond(from, q.tid,
          get_values(std::move(nodes), token_for(secret_, from), send_item ? stored : nullptr),
          verified ? std::nullopt : std::optional<std::size_t>(budget));
}

void Mainline::answer_get_peers(std::uint64_t now, const SocketAddr& from, const QueryParts& q,
                                std::size_t budget, bool asked,
                                std::optional<std::size_t> limit) {
  auto info_hash = id_arg(*q.args, "info_hash");
  if (!info_hash) return;
  auto list = peers_.find(*info_hash);
  const auto fresh_peer = [&](const Peer& p) { return now < p.at + kPeerLifetime; };
  std::size_t fresh = 0;
  if (list != peers_.end()) {
    fresh = static_cast<std::size_t>(
        std::count_if(list->second.begin(), list->second.end(), fresh_peer));
  }
  const std::size_t bound = budget >= kValuesBase ? (budget - kValuesBase) / 8 : 0;
  const std::size_t n = std::min({fresh, asked ? kValuesCapAsked : kValuesCap, bound});
  Bytes nodes = fit_nodes(compact_nodes(*info_hash), budget, n * 8 + 30);
  std::vector<SocketAddr> values;
  if (list != peers_.end()) {
    std::erase_if(list->second, [&](const Peer& p) { return !fresh_peer(p); });
    for (std::size_t i = 0; i < n && i < list->second.size(); ++i) {
      values.push_back(list->second[i].addr);
    }
  }
  respond(from, q.tid, get_peers_values(std::move(nodes), token_for(secret_, from), values),
          limit);
}

void Mainline::answer_announce(std::uint64_t now, const SocketAddr& from, const QueryParts& q) {
  auto announce = read_announce(*q.args, from, secret_);
  if (!announce) {
    if (auto code = error_for(announce.error())) send_error(from, q.tid, *code);
    return;
  }
  auto list = peers_.find(announce->info_hash);
  if (list == peers_.end()) {
    if (peers_.size() >= kMaxInfoHashes && !make_room_for_hash(now)) return;
    list = peers_.emplace(announce->info_hash, std::vector<Peer>{}).first;
  }
  std::vector<Peer>& peers = list->second;
  std::erase_if(peers, [&](const Peer& p) {
    return p.addr == announce->peer || now >= p.at + kPeerLifetime;
  });
  if (peers.size() >= kMaxPeersPerHash) peers.erase(peers.begin());
  peers.push_back({announce->peer, now});
  respond(from, q.tid, {});
}

// Drops the info hashes whose peers have all expired. Without this, 256 announces
// for throw-away info hashes would close the store to new ones for the life of the
// node.
bool Mainline::make_room_for_hash(std::uint64_t now) {
  for (auto it = peers_.begin(); it != peers_.end();) {
    std::erase_if(it->second, [&](const Peer& p) { return now >= p.at + kPeerLifetime; });
    it = it->second.empty() ? peers_.erase(it) : std::next(it);
  }
  return peers_.size() < kMaxInfoHashes;
}

void Mainline::answer_put(const SocketAddr& from, const QueryParts& q) {
  auto item = read_put(*q.args, from, secret_);
  if (!item) {
    send_error(from, q.tid, KrpcError::Invalid);
    return;
  }
  const NodeId t = item->target();
  if (const Item* stored = this->item(t)) {
    // A writer that names the seq it expects must not overwrite a newer item, and
    // a put older than what is stored failed: both are told so, not told "ok".
    auto cas = q.args->int_at("cas");
    if (cas && *cas != stored->seq) {
      send_error(from, q.tid, KrpcError::CasMismatch);
      return;
    }
    if (stored->seq > item->seq) {
      send_error(from, q.tid, KrpcError::SeqTooLow);
      return;
    }
  }
  store_item(t, std::move(*item));
  respond(from, q.tid, {});
}

// Keeps the store within kMaxItems: a new target evicts a random stored item, so a
// flood of puts cannot choose which items it pushes out.
void Mainline::store_item(const NodeId& target, Item item) {
  if (!items_.contains(target) && items_.size() >= kMaxItems) {
    auto victim = items_.begin();
    std::advance(victim, static_cast<std::ptrdiff_t>(random_below(items_.size())));
    items_.erase(victim);
  }
  items_.insert_or_assign(target, std::move(item));
}

}  // namespace wxr::mainline
