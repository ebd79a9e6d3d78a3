#include "overlay/dht.h"

#include <algorithm>
#include <utility>

#include "base/wire.h"
#include "keys/crypto.h"

namespace wxr::dht {
namespace {

constexpr std::uint64_t kMicros = 1'000'000;

ByteView store_label() { return as_bytes(STORE_COOKIE_LABEL); }

std::uint64_t random_txid() {
  const auto b = crypto::random_bytes<8>();
  std::uint64_t v = 0;
  for (const auto byte : b) v = (v << 8) | byte;
  return v;
}

// The answer type a request is matched against; anything else is not its answer.
std::uint8_t answer_type_for(const DhtMsg& request) {
  switch (request.type()) {
    case 0x01:
      return 0x81;
    case 0x04:
      return 0x84;
    default:
      return 0x82;
  }
}

}  // namespace

Dht::Dht(const NodeId& id) : id_(id), table_(id), next_txid_(random_txid()) {}

Dht::Dht(const NodeId& id, std::uint64_t first_txid, CookieJar::RandomSource random)
    : id_(id), table_(id), jar_(std::move(random)), next_txid_(first_txid) {}

void Dht::push(Outgoing out) {
  if (outgoing_.size() < OUTGOING_MAX) outgoing_.push_back(std::move(out));
}

void Dht::push(DhtEvent event) {
  // Only observations come from peers at will; lookup results always get through.
  if (std::holds_alternative<DhtEvent::Observed>(event.body) && events_.size() >= EVENTS_MAX) {
    return;
  }
  events_.push_back(std::move(event));
}

std::optional<Outgoing> Dht::poll_transmit() {
  if (outgoing_.empty()) return std::nullopt;
  Outgoing out = std::move(outgoing_.front());
  outgoing_.pop_front();
  return out;
}

std::optional<DhtEvent> Dht::poll_event() {
  if (events_.empty()) return std::nullopt;
  DhtEvent ev = std::move(events_.front());
  events_.pop_front();
  return ev;
}

const Lookup* Dht::lookup(std::uint64_t id) const {
  const auto it = lookups_.find(id);
  return it == lookups_.end() ? nullptr : &it->second;
}

void Dht::touch(const NodeId& id, const SocketAddr& addr, std::uint64_t now) {
  if (avoid_.contains(addr)) return;
  table_.touch(id, addr, now);
}

void Dht::consider(std::uint64_t now, const NodeId& id, const SocketAddr& addr, Contact contact) {
  if (!table_.has_room_for(id)) return;
  if (pending_.size() >= PENDING_MAX) return;  // not marked pinged: may come back later
  if (!pinged_.insert(id).second) return;
  if (pinged_.size() > PINGED_MAX) pinged_.clear();
  send(now, addr, id, std::nullopt, DhtMsg{DhtMsg::Ping{}}, contact);
}

std::optional<std::uint64_t> Dht::send_request(std::uint64_t now, const SocketAddr& addr,
                                               std::optional<NodeId> expect,
                                               std::optional<std::uint64_t> lookup, DhtMsg msg) {
  return send(now, addr, expect, lookup, std::move(msg), Contact::Mark);
}

std::optional<std::uint64_t> Dht::send(std::uint64_t now, const SocketAddr& addr,
                                       std::optional<NodeId> expect,
                                       std::optional<std::uint64_t> lookup, DhtMsg msg,
                                       Contact contact) {
  if (avoid_.contains(addr)) return std::nullopt;
  const std::uint64_t txid = next_txid_++;
  const bool is_store = std::holds_alternative<DhtMsg::Store>(msg.body);
  pending_[txid] = Pending{addr, now, expect, lookup, is_store, answer_type_for(msg)};
  if (contact == Contact::Mark && contacted_.size() < CONTACTED_MAX) {
    contacted_.insert(IpAddr::of(addr));
  }
  std::optional<Cookie> cookie;
  if (is_store) {
    if (const auto it = peer_cookies_.find(addr); it != peer_cookies_.end()) cookie = it->second;
  }
  push(Outgoing{addr, DhtMsg::encode(txid, id_, msg, cookie)});
  return txid;
}

void Dht::handle(std::uint64_t now, const SocketAddr& from, ByteView bytes) {
  auto d = decode(bytes, id_);
  if (!d) return;
  if (d->msg.is_request()) {
    on_request(now, from, bytes.size() + 2, *d);
  } else {
    on_answer(now, from, *d);
  }
}

void Dht::on_answer(std::uint64_t now, const SocketAddr& from, Decoded& d) {
  const auto it = pending_.find(d.txid);
  if (it == pending_.end()) return;
  const Pending& p = it->second;
  if (p.addr != from || (p.expect && *p.expect != d.sender) || p.answer_type != d.msg.type()) {
    return;
  }
  const Pending entry = p;
  pending_.erase(it);

  const bool is_stored = std::holds_alternative<DhtMsg::Stored>(d.msg.body);
  if (d.cookie && !is_stored) {
    if (!peer_cookies_.contains(from) && peer_cookies_.size() >= PEER_COOKIES_MAX) {
      peer_cookies_.clear();
    }
    peer_cookies_[from] = *d.cookie;
  }
  touch(d.sender, from, now);

  if (is_stored) {
    if (!entry.lookup) return;
    const auto lit = lookups_.find(*entry.lookup);
    if (lit == lookups_.end()) return;
    Lookup& l = lit->second;
    if (l.stores_in_flight > 0) --l.stores_in_flight;
    if (std::get<DhtMsg::Stored>(d.msg.body).stored) ++l.stores_acked;
    step(now, *entry.lookup);
    return;
  }
  if (const auto* pong = std::get_if<DhtMsg::Pong>(&d.msg.body)) {
    note_relay(now, from, pong->relay);
    push(DhtEvent{DhtEvent::Observed{from, pong->observed}});
    return;
  }
  const auto& nodes = std::get<DhtMsg::Nodes>(d.msg.body);
  note_relay(now, from, nodes.relay);
  push(DhtEvent{DhtEvent::Observed{from, nodes.observed}});
  on_nodes(now, from, entry, d);
}

void Dht::on_nodes(std::uint64_t now, const SocketAddr&, const Pending& entry, Decoded& d) {
  if (!entry.lookup) return;
  auto& nodes = std::get<DhtMsg::Nodes>(d.msg.body);
  const std::size_t listed = std::min(nodes.nodes.size(), kAnswerNodes);
  if (const auto lit = lookups_.find(*entry.lookup); lit != lookups_.end()) {
    Lookup& l = lit->second;
    if (l.best && l.extra_answers < 255) ++l.extra_answers;
    if (Candidate* c = l.find(d.sender)) c->state = QState::Answered;
    for (std::size_t i = 0; i < listed; ++i) {
      if (nodes.nodes[i].id != id_) l.add(nodes.nodes[i].id, nodes.nodes[i].addr);
    }
    if (nodes.record && improves(l.best, *nodes.record, l.target, now / kMicros)) {
      l.best = std::move(nodes.record);
    }
  }
  for (std::size_t i = 0; i < listed; ++i) {
    consider(now, nodes.nodes[i].id, nodes.nodes[i].addr, Contact::Mark);
  }
  step(now, *entry.lookup);
}

void Dht::note_relay(std::uint64_t now, const SocketAddr& from, bool relay) {
  std::erase_if(relay_list_, [&](const auto& e) { return e.first == from; });
  if (!relay) return;
  if (relay_list_.size() >= RELAY_LIST_MAX) relay_list_.pop_front();
  relay_list_.emplace_back(from, now);
}

void Dht::on_request(std::uint64_t now, const SocketAddr& from, std::size_t datagram_len,
                     Decoded& d) {
  const std::uint64_t now_s = now / kMicros;
  const IpAddr ip = IpAddr::of(from);
  const bool contacted = contacted_.contains(ip);
  if (!contacted) inbound_ = true;
  const bool cookie_ok = d.cookie && jar_.check(now_s, from, store_label(), *d.cookie);
  const std::size_t limit = answer_limit(datagram_len, contacted || cookie_ok);

  if (table_.holds(d.sender, from)) {
    touch(d.sender, from, now);
  } else {
    // The requester's address may be forged: pinging it must not earn it the
    // larger answer budget, or one forged request would open the way for the rest.
    consider(now, d.sender, from, Contact::Keep);
  }

  DhtMsg answer;
  if (std::holds_alternative<DhtMsg::Ping>(d.msg.body)) {
    answer.body = DhtMsg::Pong{from, relay_offer_};
  } else if (const auto* fn = std::get_if<DhtMsg::FindNode>(&d.msg.body)) {
    answer.body =
        DhtMsg::Nodes{from, table_.closest(fn->target, kAnswerNodes), std::nullopt, relay_offer_};
  } else if (const auto* fv = std::get_if<DhtMsg::FindValue>(&d.msg.body)) {
    std::optional<Record> held;
    if (const Record* r = records_.serve(fv->key, now_s)) held = *r;
    answer.body =
        DhtMsg::Nodes{from, table_.closest(fv->key, kAnswerNodes), std::move(held), relay_offer_};
  } else {
    auto& st = std::get<DhtMsg::Store>(d.msg.body);
    const std::optional<IpAddr> rate = cookie_ok ? std::nullopt : std::optional<IpAddr>(ip);
    answer.body = DhtMsg::Stored{records_.store(std::move(st.record), now_s, rate, ip)};
  }
  jar_.rotate(now_s);
  const Cookie cookie = CookieJar::mac(jar_.current_secret(), from, store_label());
  push(Outgoing{from, encode_answer(d.txid, id_, std::move(answer), cookie, limit)});
}

std::uint64_t Dht::start_lookup(std::uint64_t now, const NodeId& target, LookupKind kind) {
  const std::uint64_t id = next_lookup_++;
  Lookup l;
  l.target = target;
  l.kind = std::move(kind);
  l.started = now;
  for (const auto& n : table_.closest(target, LOOKUP_WINDOW)) l.add(n.id, n.addr);
  // A held record seeds the search only while it still verifies: an expired copy
  // must not be reported as found.
  if (l.kind.is_find_value()) {
    if (const Record* r = records_.serve(target, now / kMicros)) l.best = *r;
  }
  lookups_.emplace(id, std::move(l));
  step(now, id);
  return id;
}

std::uint64_t Dht::put(std::uint64_t now, const Record& record) {
  (void)records_.store(record, now / kMicros, std::nullopt, std::nullopt);
  return start_lookup(now, record.key(), LookupKind{LookupKind::Store{record}});
}

void Dht::step(std::uint64_t now, std::uint64_t lookup_id) {
  const auto it = lookups_.find(lookup_id);
  if (it == lookups_.end()) return;
  Lookup& l = it->second;
  if (l.storing) {
    if (l.stores_in_flight == 0) {
      push(DhtEvent{DhtEvent::Stored{lookup_id, l.stores_acked}});
      lookups_.erase(it);
    }
    return;
  }
  search(now, lookup_id, l);
}

void Dht::search(std::uint64_t now, std::uint64_t lookup_id, Lookup& l) {
  const bool open = l.search_open(now);
  const bool wants_more = !l.kind.is_find_value() || !l.best || l.extra_answers < 2;
  if (!open || !wants_more) return finish(now, lookup_id, l);

  const std::size_t asked = l.asked_in_window();
  const std::size_t budget = l.sent <= LOOKUP_BUDGET ? LOOKUP_BUDGET - l.sent : 0;
  const std::size_t want = std::min(asked > LOOKUP_ALPHA ? 0 : LOOKUP_ALPHA - asked, budget);
  const DhtMsg query = l.kind.is_find_value() ? DhtMsg{DhtMsg::FindValue{l.target}}
                                              : DhtMsg{DhtMsg::FindNode{l.target}};
  std::size_t sent = 0;
  // A candidate at an avoided address is never asked: it fails at once so that the
  // lookup neither waits for it nor reports it.
  while (sent < want) {
    const auto taken = l.take(want - sent);
    if (taken.empty()) break;
    for (Candidate* c : taken) {
      if (send_request(now, c->addr, c->id, lookup_id, query)) {
        ++sent;
      } else {
        c->state = QState::Failed;
      }
    }
  }
  l.sent += static_cast<std::uint32_t>(sent);
  if (sent == 0 && !l.any_asked()) finish(now, lookup_id, l);
}

void Dht::finish(std::uint64_t now, std::uint64_t lookup_id, Lookup& l) {
  std::vector<NodeEntry> result = l.result();
  if (const Record* record = l.kind.store_record()) {
    l.storing = true;
    l.stores_in_flight = 0;
    const DhtMsg msg{DhtMsg::Store{*record}};
    for (const auto& n : result) {
      if (send_request(now, n.addr, n.id, lookup_id, msg)) ++l.stores_in_flight;
    }
    return step(now, lookup_id);
  }
  std::optional<Record> value = std::move(l.best);
  if (value && !value->verify(now / kMicros)) value.reset();
  push(DhtEvent{DhtEvent::LookupDone{lookup_id, std::move(result), std::move(value)}});
  lookups_.erase(lookup_id);
}

std::optional<std::uint64_t> Dht::next_timeout() const {
  std::optional<std::uint64_t> best;
  const auto lower = [&](std::uint64_t t) { best = best ? std::min(*best, t) : t; };
  for (const auto& [txid, p] : pending_) lower(sat_add(p.sent_at, REQUEST_TIMEOUT));
  for (const auto& [id, l] : lookups_) {
    if (!l.storing) lower(sat_add(l.started, LOOKUP_TIMEOUT + 1));
  }
  return best;
}

void Dht::expire(std::uint64_t now, const Pending& entry) {
  if (entry.expect) table_.remove(*entry.expect);
  if (!entry.lookup) return;
  const auto it = lookups_.find(*entry.lookup);
  if (it == lookups_.end()) return;
  Lookup& l = it->second;
  if (entry.is_store) {
    if (l.stores_in_flight > 0) --l.stores_in_flight;
  } else if (entry.expect) {
    if (Candidate* c = l.find(*entry.expect)) c->state = QState::Failed;
  }
  step(now, *entry.lookup);
}

void Dht::on_timeout(std::uint64_t now) {
  if (now >= store_reset_at_) {
    records_.clear_unverified();
    store_reset_at_ = sat_add(now, STORE_RESET_INTERVAL);
  }
  std::vector<Pending> expired;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (now >= sat_add(it->second.sent_at, REQUEST_TIMEOUT)) {
      expired.push_back(it->second);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& entry : expired) expire(now, entry);
  std::vector<std::uint64_t> late;
  for (const auto& [id, l] : lookups_) {
    if (sat_add(l.started, LOOKUP_TIMEOUT) < now) late.push_back(id);
  }
  for (const auto id : late) step(now, id);
  if (now >= sat_add(last_sweep_, SWEEP_INTERVAL)) {
    last_sweep_ = now;
    records_.sweep_expired(now / kMicros);
  }
}

std::vector<SocketAddr> Dht::relays(std::uint64_t now) const {
  std::vector<std::pair<SocketAddr, std::uint64_t>> live;
  for (const auto& e : relay_list_) {
    if (now < sat_add(e.second, RELAY_LIFETIME)) live.push_back(e);
  }
  std::stable_sort(live.begin(), live.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<SocketAddr> out;
  out.reserve(live.size());
  for (const auto& e : live) out.push_back(e.first);
  return out;
}

void Dht::set_avoid(std::set<SocketAddr> avoid) {
  table_.remove_addresses(avoid);
  std::erase_if(relay_list_, [&](const auto& e) { return avoid.contains(e.first); });
  avoid_ = std::move(avoid);
}

Bytes Dht::export_nodes() const {
  wire::Writer w;
  const auto contacts = table_.by_last_seen();
  const std::size_t n = std::min(contacts.size(), EXPORT_MAX);
  for (std::size_t i = 0; i < n; ++i) {
    w.put(contacts[i].id);
    addr::write_addr(w, contacts[i].addr);
  }
  return std::move(w).finish();
}

std::size_t Dht::import_nodes(std::uint64_t now, ByteView bytes) {
  if (bytes.size() < 32) return 0;
  wire::Reader r(bytes.subspan(32));
  std::size_t count = 0;
  while (count < EXPORT_MAX) {
    const auto a = addr::read_addr(r);
    if (!a) break;
    ++count;
    send_request(now, a->unmapped(), std::nullopt, std::nullopt, DhtMsg{DhtMsg::Ping{}});
    if (r.remaining() < 32 || !r.bytes(32)) break;
  }
  return count;
}

StoreStatus Dht::save_nodes(Store& store) const {
  return store.put(kNodesStoreKey, export_nodes());
}

std::size_t Dht::load_nodes(std::uint64_t now, const Store& store) {
  const auto bytes = store.get(kNodesStoreKey);
  return bytes ? import_nodes(now, *bytes) : 0;
}

}  // namespace wxr::dht
