#include "overlay/mainline.h"

#include <algorithm>
#include <utility>

#include "keys/crypto.h"

namespace wxr::mainline {
namespace {

NodeId xor_distance(const NodeId& a, const NodeId& b) {
  NodeId d;
  for (std::size_t i = 0; i < kIdLen; ++i) d[i] = a[i] ^ b[i];
  return d;
}

// The first 8 bytes of an id as a big-endian number.
std::uint64_t leading_word(const NodeId& id) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | id[i];
  return v;
}

void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

// Takes the last node off "nodes", or else the last entry off "values"; false when
// neither has anything left to give.
bool shorten(B::Dict& values) {
  if (const B* nodes = values.find("nodes"); nodes && nodes->as_bytes()) {
    const Bytes& packed = *nodes->as_bytes();
    if (packed.size() >= kNode4Len) {
      values.insert_or_assign("nodes", B(Bytes(packed.begin(), packed.end() - kNode4Len)));
      return true;
    }
  }
  if (const B* peers = values.find("values"); peers && peers->as_list() && !peers->as_list()->empty()) {
    B::List rest(peers->as_list()->begin(), peers->as_list()->end() - 1);
    values.insert_or_assign("values", B(std::move(rest)));
    return true;
  }
  return false;
}

}  // namespace

Mainline::Mainline() : Mainline([](std::span<std::uint8_t> out) { crypto::fill_random(out); }) {}

Mainline::Mainline(RandomSource random) : random_(std::move(random)) {
  random_(node_id_);
  random_(secret_.span());
  ByteArray<2> tid;
  random_(tid);
  next_tid_ = static_cast<std::uint16_t>((tid[0] << 8) | tid[1]);
}

void Mainline::add_bootstrap(std::span<const SocketAddr> addresses) {
  for (const SocketAddr& a : addresses) {
    if (std::find(boot_.begin(), boot_.end(), a) == boot_.end()) boot_.push_back(a);
  }
}

// ---- Routing table ----

void Mainline::learn(const NodeId& id, const SocketAddr& address, std::uint64_t seen,
                     bool answered) {
  if (address.port == 0 || id == node_id_) return;
  for (TableEntry& e : table_) {
    if (same_id(e.id, id)) {
      e.answered = answered || (e.answered && e.addr == address);
      e.addr = address;
      e.seen = seen;
      return;
    }
  }
  if (table_.size() >= kMaxTable) {
    auto oldest = std::min_element(table_.begin(), table_.end(),
                                   [](const auto& a, const auto& b) { return a.seen < b.seen; });
    *oldest = table_.back();
    table_.pop_back();
  }
  table_.push_back({id, address, seen, answered});
}

std::vector<NodeEntry> Mainline::closest_known(const NodeId& target, std::size_t n) const {
  // Ids in the table are unique, so distances never tie and a partial sort gives
  // the same order as a stable one. The leading 8 bytes of the distance decide
  // almost every comparison; the rest is looked at only when they are equal.
  struct Dist {
    std::uint64_t head;
    const TableEntry* entry;
  };
  const std::uint64_t t_head = leading_word(target);
  std::vector<Dist> by_distance;
  by_distance.reserve(table_.size());
  for (const TableEntry& e : table_) by_distance.push_back({leading_word(e.id) ^ t_head, &e});
  n = std::min(n, by_distance.size());
  std::partial_sort(by_distance.begin(), by_distance.begin() + static_cast<std::ptrdiff_t>(n),
                    by_distance.end(), [&](const Dist& a, const Dist& b) {
                      if (a.head != b.head) return a.head < b.head;
                      return xor_distance(a.entry->id, target) < xor_distance(b.entry->id, target);
                    });
  std::vector<NodeEntry> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back({by_distance[i].entry->id, by_distance[i].entry->addr});
  }
  return out;
}

Bytes Mainline::compact_nodes(const NodeId& target) const {
  Bytes out;
  for (const NodeEntry& n : closest_known(target, 8)) {
    if (!n.addr.unmapped().is_v4()) continue;
    append(out, compact_node(n.id, n.addr));
  }
  return out;
}

void Mainline::forget(const SocketAddr& address) {
  std::erase_if(table_, [&](const TableEntry& e) { return e.addr == address; });
  std::erase_if(recent_, [&](const Recent& r) { return r.addr == address; });
}

// ---- Sending ----

void Mainline::send_query(OpId op, const SocketAddr& address, std::string_view method, B::Dict args,
                          std::uint64_t now, bool put) {
  next_tid_ = static_cast<std::uint16_t>(next_tid_ + 1);
  pending_[next_tid_] = Pending{op, address, now + kQueryTimeout, put};
  // Verification pings are not a sign of interest in the querier, so they do not
  // earn it the larger answer budget.
  if (op != 0) record_asked(address, now);
  outbox_.push_back({address, mainline::query(node_id_, next_tid_, method, std::move(args))});
  sent_ += 1;
}

void Mainline::record_asked(const SocketAddr& address, std::uint64_t now) {
  if (asked_at_.size() >= kMaxAskedAt) {
    std::erase_if(asked_at_, [&](const auto& kv) { return now >= kv.second + kAskedPrune; });
  }
  if (asked_at_.size() < kMaxAskedAt || asked_at_.contains(address)) asked_at_[address] = now;
}

void Mainline::respond(const SocketAddr& address, ByteView tid, B::Dict values,
                       std::optional<std::size_t> limit) {
  Bytes out = response(node_id_, tid, address, values);
  while (limit && out.size() > *limit) {
    if (!shorten(values)) return;
    out = response(node_id_, tid, address, values);
  }
  outbox_.push_back({address, std::move(out)});
}

void Mainline::send_error(const SocketAddr& address, ByteView tid, KrpcError code) {
  outbox_.push_back({address, error(tid, code)});
}

std::optional<Outgoing> Mainline::poll_transmit() {
  if (outbox_.empty()) return std::nullopt;
  Outgoing o = std::move(outbox_.front());
  outbox_.pop_front();
  return o;
}

std::optional<Event> Mainline::poll_event() {
  std::optional<Event> out;
  if (events_.empty()) return out;
  out.emplace(std::move(events_.front()));
  events_.pop_front();
  return out;
}

// ---- Receiving ----

void Mainline::handle(std::uint64_t now, const SocketAddr& from, ByteView datagram) {
  auto msg = Krpc::parse(datagram);
  if (!msg) {
    if (decode(datagram, 0)) received_ += 1;
    return;
  }
  received_ += 1;
  if (msg->kind() == Kind::Query) {
    on_query(now, from, *msg);
  } else {
    on_response(now, from, *msg);
  }
}

void Mainline::on_response(std::uint64_t now, const SocketAddr& from, const Krpc& msg) {
  auto tid = msg.reply_tid();
  if (!tid) return;
  auto it = pending_.find(*tid);
  // A reply from anywhere but the queried address is left to time out, so that a
  // third party cannot complete or fail another node's transaction.
  if (it == pending_.end() || it->second.addr != from) return;
  const Pending tx = it->second;
  pending_.erase(it);

  if (auto ip = msg.ip()) vote(*ip);
  auto responder = msg.responder_id();
  if (responder) {
    // The answer to a verification ping was caused by the querier's datagram, which
    // anyone can forge: it enters the table but does not make the address trusted.
    learn(*responder, from, now, msg.kind() == Kind::Response && tx.op != 0);
    if (msg.kind() == Kind::Response) note_recent(*responder, from, now);
  }
  const std::vector<NodeEntry> nodes = msg.nodes();
  for (const NodeEntry& n : nodes) learn(n.id, n.addr, now);
  if (tx.op != 0 && ops_.contains(tx.op)) op_response(tx.op, tx, now, from, msg, responder, nodes);
}

void Mainline::vote(const SocketAddr& address) {
  if (!votes_.contains(address) && votes_.size() >= kMaxVoteAddrs) {
    // Room for a newcomer at the cost of the weakest address, so that addresses
    // voted twice by hostile responders cannot fill the map for good.
    auto weakest = std::min_element(votes_.begin(), votes_.end(), [](const auto& a, const auto& b) {
      return a.second < b.second;
    });
    votes_.erase(weakest);
  }
  votes_[address] += 1;
  if (votes_.size() >= kVotePruneAt) {
    std::erase_if(votes_, [](const auto& kv) { return kv.second < 2; });
  }
}

void Mainline::note_recent(const NodeId& id, const SocketAddr& address, std::uint64_t now) {
  std::erase_if(recent_, [&](const Recent& r) { return r.id == id || r.addr == address; });
  if (recent_.size() >= kMaxRecent) recent_.pop_front();
  recent_.push_back({id, address, now});
}

std::optional<SocketAddr> Mainline::public_addr() const {
  std::optional<SocketAddr> best;
  std::uint32_t best_votes = 1;
  for (const auto& [address, count] : votes_) {
    if (count > best_votes) {
      best = address;
      best_votes = count;
    }
  }
  return best;
}

// ---- Persistence ----

Bytes Mainline::export_nodes() const {
  std::vector<std::pair<NodeId, SocketAddr>> list;
  for (auto it = recent_.rbegin(); it != recent_.rend() && list.size() < kMaxExport; ++it) {
    list.emplace_back(it->id, it->addr);
  }
  if (list.size() < kMaxExport) {
    std::vector<const TableEntry*> rest;
    for (const TableEntry& e : table_) {
      const bool listed =
          std::any_of(list.begin(), list.end(), [&](const auto& l) { return l.second == e.addr; });
      if (!listed) rest.push_back(&e);
    }
    std::stable_sort(rest.begin(), rest.end(),
                     [](const TableEntry* a, const TableEntry* b) { return a->seen > b->seen; });
    for (const TableEntry* e : rest) {
      if (list.size() >= kMaxExport) break;
      list.emplace_back(e->id, e->addr);
    }
  }
  Bytes out;
  for (const auto& [id, address] : list) {
    const Bytes c = compact_addr(address);
    out.push_back(static_cast<std::uint8_t>(c.size()));
    append(out, id);
    append(out, c);
  }
  return out;
}

std::size_t Mainline::import_nodes(ByteView data, std::uint64_t now) {
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < data.size()) {
    const std::size_t len = data[pos];
    if (len != 6 && len != 18) break;
    if (data.size() - pos < 1 + kIdLen + len) break;
    auto entry = parse_nodes(data.subspan(pos + 1, kIdLen + len));
    if (!entry) break;
    learn(entry->id, entry->addr, now == 0 ? 0 : now - 1);
    count += 1;
    pos += 1 + kIdLen + len;
  }
  return count;
}

// ---- Inspection ----

const Item* Mainline::item(const NodeId& target) const {
  auto it = items_.find(target);
  return it == items_.end() ? nullptr : &it->second;
}

std::vector<SocketAddr> Mainline::peers(const NodeId& info_hash) const {
  std::vector<SocketAddr> out;
  auto it = peers_.find(info_hash);
  if (it == peers_.end()) return out;
  for (const Peer& p : it->second) out.push_back(p.addr);
  return out;
}

const Op* Mainline::op(OpId id) const {
  auto it = ops_.find(id);
  return it == ops_.end() ? nullptr : &it->second;
}

std::size_t Mainline::random_below(std::size_t n) {
  ByteArray<8> b;
  random_(b);
  std::uint64_t v = 0;
  for (std::uint8_t x : b) v = (v << 8) | x;
  return static_cast<std::size_t>(v % n);
}

}  // namespace wxr::mainline
