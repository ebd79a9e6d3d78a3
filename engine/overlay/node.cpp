/*
 * Routes each received datagram by its kind byte to the handshake code or to a service, and holds
 * the bounded queues through which datagrams and events leave. It also keeps the PSK table
 * together with two lookup indexes: buckets keyed by hourly hints, and the set of open invites.
 * Any change to a PSK's secret or kind must take the entry out of both indexes first and put it
 * back afterwards. The remaining functions wrap datagrams for a relay, draw unused ids and answer
 * questions about the connection table.
 */
#include "overlay/node.h"

#include <algorithm>

#include "base/wire.h"
#include "overlay/mailbox_service.h"

namespace wxr {

namespace node {

// The leading 0 or 1 keeps a direct path's key different from that of a relayed path through the
// same address.
Bytes path_key(const Path& path) {
  wire::Writer w;
  const auto put_addr = [&w](const SocketAddr& a) {
    w.put_u8(static_cast<std::uint8_t>(a.family)).put(a.ip).put_u16(a.port);
    w.put_u32(a.flowinfo).put_u32(a.scope_id);
  };
  if (const auto* d = std::get_if<Path::Direct>(&path.v)) {
    w.put_u8(0);
    put_addr(d->addr);
  } else {
    const auto& r = std::get<Path::Relayed>(path.v);
    w.put_u8(1);
    put_addr(r.relay);
    w.put(r.name);
  }
  return std::move(w).finish();
}

// The reference points into path, so it is valid only while path lives and keeps its value.
const SocketAddr& path_addr(const Path& path) {
  if (const auto* d = std::get_if<Path::Direct>(&path.v)) return d->addr;
  return std::get<Path::Relayed>(path.v).relay;
}

}  // namespace node

namespace {
// Calling an empty std::function throws, so the OS source is put in its place before anything
// draws from it.
Node::RandomSource or_os(Node::RandomSource random) {
  if (random) return random;
  return [](std::span<std::uint8_t> out) { crypto::fill_random(out); };
}
}  // namespace

// random_ is declared before cookies_ and so is ready when cookies_ takes it; the parameter has
// been moved from by then.
Node::Node(NodeConfig config, crypto::Identity identity, RandomSource random)
    : config_(std::move(config)),
      identity_(std::move(identity)),
      random_(or_os(std::move(random))),
      cookies_(random_) {
  random_(dht_id_);
}

Node::~Node() = default;
Node::Node(Node&&) noexcept = default;
Node& Node::operator=(Node&&) noexcept = default;

void Node::handle(std::uint64_t now, const SocketAddr& from, ByteView datagram) {
  if (!node::well_formed(datagram)) {
    ++counters_.dropped;
    return;
  }
  const std::uint8_t k = datagram[1];
  // A kind in this range that has no case in handle_handshake is counted as dropped there.
  if (k <= node::kind::kRefusal || k == node::kind::kSession) {
    handle_handshake(now, Path::direct(from), k, datagram);
    return;
  }
  NodeService* s = service(k);
  if (!s) {
    ++counters_.dropped;
    return;
  }
  s->handle(*this, now, from, datagram);
}

void Node::handle_handshake(std::uint64_t now, const Path& path, std::uint8_t k,
                            ByteView datagram) {
  // k comes from the caller, so it must equal the datagram's own kind byte; otherwise a handler
  // would read another kind's layout.
  if (!node::well_formed(datagram) || datagram[1] != k) {
    ++counters_.dropped;
    return;
  }
  switch (k) {
    case node::kind::kMsg1:
    case node::kind::kMsg1Cookie:
      on_msg1(now, path, datagram);
      return;
    case node::kind::kMsg2:
      on_msg2(now, path, datagram);
      return;
    case node::kind::kMsg3:
      on_msg3(now, path, datagram);
      return;
    case node::kind::kCookie:
      on_cookie(now, path, datagram);
      return;
    case node::kind::kRefusal:
      on_refusal(path, datagram);
      return;
    case node::kind::kSession:
      on_session(now, path, datagram);
      return;
    default:
      ++counters_.dropped;
      return;
  }
}

void Node::install_psk(const node::PskId& psk_id, Secret<32> psk, PskKind kind) {
  auto it = psks_.find(psk_id);
  DirectAnswer direct{};
  if (it != psks_.end()) {
    direct = it->second.direct;
    // Must run before the entry is overwritten, because the old hints are what lead to its
    // buckets.
    unindex_psk(it);
  }
  it = psks_.insert_or_assign(psk_id, PskEntry{std::move(psk), kind, direct}).first;
  index_psk(it);
}

// The entry must not be indexed already, or its id would stand twice in each hint bucket.
void Node::index_psk(PskIter it) {
  PskEntry& e = it->second;
  const bool open =
      (e.kind.kind == PskKind::OneTime && !e.kind.used) || e.kind.kind == PskKind::MultiUse;
  if (open) open_invites_.insert(it->first);
  // Before the first set_hint_hour there is nothing to file under; that call computes the hints of
  // every PSK installed by then.
  if (!hint_hour_) return;
  for (std::size_t i = 0; i < e.hints.size(); ++i) {
    // With hint_hour_ 100 the three hints are for hours 99, 100 and 101.
    e.hints[i] = node::psk_hint(e.psk, *hint_hour_ - 1 + i);
    hints_[e.hints[i]].push_back(it->first);
  }
}

void Node::unindex_psk(PskIter it) {
  open_invites_.erase(it->first);
  if (!hint_hour_) return;
  for (const std::uint32_t h : it->second.hints) {
    const auto b = hints_.find(h);
    // When two hints of one PSK are equal, the first pass removes both copies of the id and
    // perhaps the bucket, so a missing bucket is normal here.
    if (b == hints_.end()) continue;
    std::erase(b->second, it->first);
    if (b->second.empty()) hints_.erase(b);
  }
}

// Rebuilds every bucket for the new hour. open_invites_ stays as it is, since it depends on a
// PSK's kind and not on the hour.
void Node::set_hint_hour(std::uint64_t hour) {
  if (hint_hour_ == hour) return;
  // One hour on, each PSK's hints shift by one and one new one is computed.
  const bool next = hint_hour_ && *hint_hour_ + 1 == hour;
  hints_.clear();
  hint_hour_ = hour;
  for (auto& [id, e] : psks_) {
    if (next) {
      // Going from hour 100 to 101, the hints for 99, 100, 101 become those for 100, 101, 102, and
      // only 102 is computed. Any other jump, forward or back, recomputes all three.
      e.hints = {e.hints[1], e.hints[2], node::psk_hint(e.psk, hour + 1)};
    } else {
      for (std::size_t i = 0; i < e.hints.size(); ++i) {
        e.hints[i] = node::psk_hint(e.psk, hour - 1 + i);
      }
    }
    for (const std::uint32_t h : e.hints) hints_[h].push_back(id);
  }
}

void Node::set_psk_direct(const node::PskId& psk_id, DirectAnswer rule) {
  if (const auto it = psks_.find(psk_id); it != psks_.end()) it->second.direct = rule;
}

std::optional<DirectAnswer> Node::psk_direct(const node::PskId& psk_id) const {
  const auto it = psks_.find(psk_id);
  if (it == psks_.end()) return std::nullopt;
  return it->second.direct;
}

void Node::remove_psk(const node::PskId& psk_id) {
  const auto it = psks_.find(psk_id);
  if (it == psks_.end()) return;
  // Needs the entry's hints and key, so it comes before the erase.
  unindex_psk(it);
  psks_.erase(it);
}

void Node::retire_psk(const node::PskId& psk_id) {
  const auto it = psks_.find(psk_id);
  if (it == psks_.end()) return;
  unindex_psk(it);
  // Whatever kind the entry had, it becomes a used one-time PSK with its count and times reset.
  // Indexing it again restores its hint buckets but leaves it out of open_invites_.
  it->second.kind = PskKind{.kind = PskKind::OneTime, .used = true};
  index_psk(it);
}

std::optional<PskKind> Node::psk_kind(const node::PskId& psk_id) const {
  const auto it = psks_.find(psk_id);
  if (it == psks_.end()) return std::nullopt;
  return it->second.kind;
}

std::optional<NodeEvent> Node::poll_event() {
  if (events_.empty()) return std::nullopt;
  NodeEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

// When the queue is full the new event is lost and those already waiting keep their order.
void Node::push_event(NodeEvent e) {
  if (events_.size() >= config_.max_events) {
    ++counters_.events_dropped;
    return;
  }
  events_.emplace_back(std::move(e));
}

void Node::send_on_path(const Path& path, Bytes datagram) {
  if (outq_.size() >= config_.max_outq) {
    ++counters_.outq_dropped;
    return;
  }
  if (const auto* d = std::get_if<Path::Direct>(&path.v)) {
    outq_.emplace_back(d->addr, std::move(datagram));
    return;
  }
  const auto& r = std::get<Path::Relayed>(path.v);
  wire::Writer w = wire::prefix(node::kind::kRelay);
  w.put_u8(0x03).put(r.name).put(datagram);
  outq_.emplace_back(r.relay, std::move(w).finish());
}

void Node::cancel_queued(const SocketAddr& address, const ByteArray<32>& name) {
  std::erase_if(outq_, [&](const std::pair<SocketAddr, Bytes>& q) {
    const Bytes& d = q.second;
    // The size test comes first because the name is read from bytes 3 to 34, after version, kind
    // and sub-kind.
    return q.first == address && d.size() >= node::kPrefixLen + node::kRelayHeader &&
           d[0] == wire::kVersion && d[1] == node::kind::kRelay &&
           std::equal(name.begin(), name.end(), d.begin() + 3);
  });
}

// The service held before is destroyed at once, so a service must not replace its own kind from
// inside its handle.
void Node::set_service(std::uint8_t k, std::unique_ptr<NodeService> s) {
  switch (k) {
    case node::kind::kDht:
      dht_ = std::move(s);
      return;
    case node::kind::kRelay:
      relay_ = std::move(s);
      return;
    case node::kind::kPunch:
      punch_ = std::move(s);
      return;
    default:
      return;
  }
}

NodeService* Node::service(std::uint8_t k) const {
  switch (k) {
    case node::kind::kDht:
      return dht_.get();
    case node::kind::kRelay:
      return relay_.get();
    case node::kind::kPunch:
      return punch_.get();
    default:
      return nullptr;
  }
}

void Node::set_my_relay(std::optional<SocketAddr> relay, const ByteArray<32>& token) {
  my_relay_ = relay;
  my_relay_token_ = token;
}

// Only builds the request; the caller has to queue it to the returned relay address.
std::optional<std::pair<SocketAddr, Bytes>> Node::via_relay(const SocketAddr& dest,
                                                            ByteView datagram) const {
  if (!my_relay_) return std::nullopt;
  wire::Writer w = wire::prefix(node::kind::kRelay);
  w.put_u8(0x05).put(my_relay_token_);
  addr::write_addr(w, dest);
  w.put(datagram);
  return std::pair{*my_relay_, std::move(w).finish()};
}

void Node::mailbox_send(const SocketAddr& host, const mailbox::BoxId& box,
                        const mailbox::MbMsg& msg) {
  Bytes datagram = mailbox_datagram(box, msg);
  if (my_relay_ && *my_relay_ != host) {
    auto fwd = via_relay(host, datagram);
    // my_relay_ was checked above, so fwd holds a value. The datagram is already wrapped, so it
    // goes out on a direct path; a relayed one would wrap it again.
    send_on_path(Path::direct(fwd->first), std::move(fwd->second));
    return;
  }
  send_on_path(Path::direct(host), std::move(datagram));
}

std::uint64_t Node::random_u64() {
  const ByteArray<8> b = random_array<8>();
  return node::read_id(b, 0);
}

std::uint64_t Node::fresh_id(bool for_responder, std::uint32_t hint) {
  // A repeat of a live id would replace a connection or handshake in flight.
  for (;;) {
    // A hint of 0 means none, and all 64 bits are random. Hint 0x0000abcd with low bits 0x11223344
    // gives 0x0000abcd11223344.
    const std::uint64_t id =
        hint == 0 ? random_u64() : (std::uint64_t{hint} << 32) | (random_u64() & 0xffff'ffff);
    // A handshake's id becomes its connection's id, so both tables must be free of it. The loop
    // ends only if the random source keeps giving new values.
    if (conns_.contains(id)) continue;
    if (for_responder ? resp_hs_.contains(id) : init_hs_.contains(id)) continue;
    return id;
  }
}

// A copy in ascending order, which stays usable when connections are removed while the caller
// walks it.
std::vector<std::uint64_t> Node::conn_ids() const {
  std::vector<std::uint64_t> ids;
  ids.reserve(conns_.size());
  for (const auto& [id, e] : conns_) ids.push_back(id);
  return ids;
}

bool Node::contact_at(const SocketAddr& address) const {
  // Both sides are unmapped, so an IPv4 address matches its IPv4-mapped IPv6 form.
  const SocketAddr a = address.unmapped();
  return std::any_of(conns_.begin(), conns_.end(), [&](const auto& kv) {
    const ConnEntry& e = kv.second;
    const auto* d = std::get_if<Path::Direct>(&e.conn.path().v);
    if (!d || d->addr.unmapped() != a || e.conn.is_closed()) return false;
    // Looks at the PSK table as it is now: once the PSK is removed or retired, a connection still
    // open under it no longer counts.
    const auto psk = psks_.find(e.psk_id);
    return psk != psks_.end() && psk->second.kind.kind == PskKind::Contact;
  });
}

}  // namespace wxr
