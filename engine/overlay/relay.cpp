#include "overlay/relay.h"

#include <algorithm>
#include <limits>

#include "base/time_units.h"
#include "base/wire.h"
#include "overlay/node_wire.h"

namespace wxr {

namespace {

ByteView cookie_label() {
  return ByteView(reinterpret_cast<const std::uint8_t*>(relay::kCookieLabel),
                  sizeof(relay::kCookieLabel) - 1);
}

wire::Writer relay_head(std::uint8_t sub, const relay::Name& name) {
  wire::Writer w = wire::prefix(node::kind::kRelay);
  w.put_u8(sub).put(name);
  return w;
}

void queue(Node& node, const SocketAddr& to, wire::Writer w) {
  node.send_on_path(Path::direct(to), std::move(w).finish());
}

void queue_bind(Node& node, const SocketAddr& to, const relay::Name& name,
                const std::optional<Cookie>& cookie) {
  wire::Writer w = relay_head(relay::sub::kBind, name);
  if (cookie) w.put(*cookie);
  queue(node, to, std::move(w));
}

bool is_handshake_kind(std::uint8_t k) {
  return (k >= node::kind::kMsg1 && k <= node::kind::kRefusal) || k == node::kind::kSession;
}

Bytes ip_key(const SocketAddr& a) {
  const ByteView o = a.octets();
  return Bytes(o.begin(), o.end());
}

// The part of an address one party plausibly holds: an IPv4 address, an IPv6 /64.
Bytes source_key(const SocketAddr& a) {
  const SocketAddr u = a.unmapped();
  const ByteView o = u.octets();
  return Bytes(o.begin(), u.is_v4() ? o.end() : o.begin() + std::min<std::size_t>(8, o.size()));
}

std::uint64_t session_limit(const NodeConfig& c) {
  return c.relay_max_sessions == 0 || c.relay_max_sessions > relay::kMaxTable
             ? relay::kMaxTable
             : c.relay_max_sessions;
}

}  // namespace

Bytes RelayBudget::encode() const {
  wire::Writer w;
  w.put_u64(day).put_u64(bytes).put_u64(active);
  return std::move(w).finish();
}

std::optional<RelayBudget> RelayBudget::decode(ByteView b) {
  if (b.size() != 24) return std::nullopt;
  return RelayBudget{node::read_id(b, 0), node::read_id(b, 8), node::read_id(b, 16)};
}

RelayService::RelayService(RandomSource random)
    : cookies_(random ? CookieJar(std::move(random)) : CookieJar()) {}

void RelayService::set_budget(const RelayBudget& b) {
  budget_ = b;
  counters_.refused_budget = 0;
  counters_.refused_admission = 0;
}

// ---- Dispatch ----

void RelayService::handle(Node& node, std::uint64_t now, const SocketAddr& from,
                          ByteView datagram) {
  if (datagram.size() < node::kPrefixLen + node::kRelayHeader ||
      datagram[1] != node::kind::kRelay || datagram[2] > relay::sub::kMax) {
    ++counters_.dropped;
    return;
  }
  const std::uint8_t sub = datagram[2];
  relay::Name name{};
  std::copy_n(datagram.begin() + 3, name.size(), name.begin());
  const ByteView body = datagram.subspan(node::kPrefixLen + node::kRelayHeader);
  const bool helping = node.config().help_others && node.help_now();
  switch (sub) {
    case relay::sub::kBind:
      if (helping) return on_bind(node, now, from, name, body);
      break;
    case relay::sub::kChainBind:
      if (helping) return on_chain_bind(node, now, from, name, body);
      break;
    case relay::sub::kBindAck:
      return on_ack(node, now, from, name, body);
    case relay::sub::kSignal:
    case relay::sub::kDatagram:
      if (helping && sessions_.contains(name)) return on_pass(node, now, from, sub, name, body);
      return on_unwrap(node, now, from, sub, name, body);
    default:
      break;  // mailbox and forwarding sub-kinds belong to another service
  }
  ++counters_.dropped;
}

// ---- Binder side ----

void RelayService::send_relay_bind(Node& node, std::uint64_t now, const SocketAddr& relay,
                                   const relay::Name& name) {
  const BindingKey key{name, relay};
  auto it = bindings_.find(key);
  if (it == bindings_.end()) {
    if (bindings_.size() >= relay::kMaxBindings) return;
    it = bindings_.emplace(key, Binding{}).first;
  }
  Binding& b = it->second;
  b.deadline = now + (b.acknowledged ? node.config().relay_refresh : relay::kUnackedRetry);

  if (const auto c = chains_.find(name); c != chains_.end() && !c->second.empty()) {
    wire::Writer w = relay_head(relay::sub::kChainBind, name);
    w.put_u8(static_cast<std::uint8_t>(c->second.size()));
    for (const SocketAddr& a : c->second) addr::write_addr(w, a);
    b.cookie_sent = false;
    return queue(node, relay, std::move(w));
  }
  const std::optional<Cookie> cookie = relay_cookie(relay);
  b.cookie_sent = cookie.has_value();
  queue_bind(node, relay, name, cookie);
}

void RelayService::keep_cookie(const SocketAddr& relay, const Cookie& c) {
  if (relay_cookies_.size() >= relay::kMaxRelayCookies && !relay_cookies_.contains(relay)) {
    relay_cookies_.clear();
  }
  relay_cookies_[relay] = c;
}

void RelayService::erase_bindings_except(const relay::Name& name, const SocketAddr& keep) {
  std::erase_if(bindings_,
                [&](const auto& kv) { return kv.first.first == name && kv.first.second != keep; });
}

void RelayService::relay_bind(Node& node, std::uint64_t now, const SocketAddr& relay,
                              const relay::Name& name) {
  erase_bindings_except(name, relay);
  send_relay_bind(node, now, relay, name);
}

void RelayService::relay_bind_also(Node& node, std::uint64_t now, const SocketAddr& relay,
                                   const relay::Name& name) {
  std::size_t held = 0;
  bool here = false;
  for (const auto& [key, b] : bindings_) {
    if (key.first != name) continue;
    ++held;
    here = here || key.second == relay;
  }
  if (held >= 2 && !here) return;
  send_relay_bind(node, now, relay, name);
}

void RelayService::relay_bind_chain(Node& node, std::uint64_t now, const SocketAddr& first,
                                    const relay::Name& name, const std::vector<SocketAddr>& chain) {
  if (chain.empty()) {
    chains_.erase(name);
  } else {
    const std::size_t n = std::min(chain.size(), relay::kMaxChain);
    chains_[name] = std::vector<SocketAddr>(chain.begin(), chain.begin() + n);
  }
  erase_bindings_except(name, first);
  send_relay_bind(node, now, first, name);
}

void RelayService::relay_unbind(const relay::Name& name) {
  std::erase_if(bindings_, [&](const auto& kv) { return kv.first.first == name; });
  chains_.erase(name);
}

void RelayService::relay_signal(Node& node, const SocketAddr& relay, const relay::Name& name,
                                ByteView bytes) {
  wire::Writer w = relay_head(relay::sub::kSignal, name);
  w.put(bytes);
  queue(node, relay, std::move(w));
}

std::optional<RelayService::Binding> RelayService::binding(const relay::Name& name,
                                                           const SocketAddr& relay) const {
  const auto it = bindings_.find(BindingKey{name, relay});
  if (it == bindings_.end()) return std::nullopt;
  return it->second;
}

std::optional<Cookie> RelayService::relay_cookie(const SocketAddr& relay) const {
  const auto it = relay_cookies_.find(relay);
  if (it == relay_cookies_.end()) return std::nullopt;
  return it->second;
}

namespace {

// The address and the optional cookie after the name of an acknowledgement.
struct AckBody {
  std::optional<SocketAddr> seen_as;
  std::optional<Cookie> cookie;
};

AckBody read_ack(ByteView body) {
  wire::Reader r(body);
  AckBody out;
  const auto seen_as = addr::read_addr(r);
  if (!seen_as) return out;
  out.seen_as = *seen_as;
  if (r.remaining() >= cookie::kLen) out.cookie = *r.array<cookie::kLen>();
  return out;
}

}  // namespace

void RelayService::on_ack(Node& node, std::uint64_t now, const SocketAddr& from,
                          const relay::Name& name, ByteView body) {
  const AckBody ack = read_ack(body);
  // A chain's next hop acknowledging the bind this relay passed on to it.
  if (const auto s = sessions_.find(name); s != sessions_.end()) {
    for (Member& m : s->second) {
      if (m.addr != from || !m.next_hop) continue;
      m.confirmed = true;
      m.seen = now;
      if (!ack.cookie) return;
      keep_cookie(from, *ack.cookie);
      if (!m.cookie_sent) {
        m.cookie_sent = true;
        queue_bind(node, from, name, ack.cookie);
      }
      return;
    }
  }
  const auto it = bindings_.find(BindingKey{name, from});
  if (it == bindings_.end()) {
    ++counters_.dropped;
    return;
  }
  Binding& b = it->second;
  if (!b.acknowledged) {
    b.acknowledged = true;
    b.deadline = now + node.config().relay_refresh;
  }
  if (!ack.seen_as) return;
  node.emit(NodeEvent{NodeEvent::RelayBound{from, *ack.seen_as, name}});
  if (!ack.cookie) return;
  keep_cookie(from, *ack.cookie);
  if (!b.cookie_sent) {
    b.cookie_sent = true;
    queue_bind(node, from, name, ack.cookie);
  }
}

void RelayService::on_unwrap(Node& node, std::uint64_t now, const SocketAddr& from,
                             std::uint8_t sub, const relay::Name& name, ByteView body) {
  if (!bindings_.contains(BindingKey{name, from})) {
    ++counters_.dropped;
    return;
  }
  if (sub == relay::sub::kSignal) {
    node.emit(NodeEvent{NodeEvent::RelaySignal{Bytes(body.begin(), body.end()), from, name}});
    return;
  }
  if (body.size() < node::kPrefixLen || body[0] != wire::kVersion || !is_handshake_kind(body[1])) {
    ++counters_.dropped;
    return;
  }
  node.handle_handshake(now, Path::relayed(from, name), body[1], body);
}

void RelayService::on_timeout(Node& node, std::uint64_t now) {
  std::vector<BindingKey> due;
  for (const auto& [key, b] : bindings_) {
    if (b.deadline <= now) due.push_back(key);
  }
  for (const auto& [name, relay] : due) send_relay_bind(node, now, relay, name);
}

std::optional<std::uint64_t> RelayService::next_timeout() const {
  std::optional<std::uint64_t> t;
  for (const auto& [key, b] : bindings_) {
    if (!t || b.deadline < *t) t = b.deadline;
  }
  return t;
}

// ---- Relay side ----

void RelayService::on_bind(Node& node, std::uint64_t now, const SocketAddr& from,
                           const relay::Name& name, ByteView body) {
  if (!relay_admit_session(node.config(), now, name, from, node.contact_at(from))) return;
  // A valid cookie proves that the sender receives at its address; a bind without
  // one could come from a forged source, so it earns an acknowledgement but no
  // relayed traffic.
  const bool proven = body.size() >= cookie::kLen &&
                      cookies_.check(now / kSecond, from, cookie_label(), body.first(cookie::kLen));
  if (proven) {
    if (verified_.size() > relay::kMaxTable) {
      std::erase_if(verified_, [&](const relay::Name& n) { return !sessions_.contains(n); });
    }
    verified_.insert(name);
  }
  std::vector<Member>& ms = sessions_[name];
  std::erase_if(ms, [&](const Member& m) { return m.addr != from && !fresh(m, now); });
  const auto me =
      std::find_if(ms.begin(), ms.end(), [&](const Member& m) { return m.addr == from; });
  if (me != ms.end()) {
    me->seen = now;
    me->confirmed = me->confirmed || proven;
  } else if (ms.size() >= 2) {
    return;
  } else {
    ms.push_back(Member{from, now, proven});
  }
  send_ack(node, now, from, name);
}

void RelayService::send_ack(Node& node, std::uint64_t now, const SocketAddr& to,
                            const relay::Name& name) {
  wire::Writer w = relay_head(relay::sub::kBindAck, name);
  addr::write_addr(w, to);
  w.put(cookies_.issue(now / kSecond, to, cookie_label()));
  queue(node, to, std::move(w));
}

void RelayService::on_chain_bind(Node& node, std::uint64_t now, const SocketAddr& from,
                                 const relay::Name& name, ByteView body) {
  wire::Reader r(body);
  const auto count = r.u8();
  if (!count || *count < 1 || *count > relay::kMaxChain) {
    ++counters_.dropped;
    return;
  }
  std::vector<SocketAddr> hops;
  for (std::uint8_t i = 0; i < *count; ++i) {
    const auto a = addr::read_addr(r);
    if (!a) {
      ++counters_.dropped;
      return;
    }
    hops.push_back(a->unmapped());  // compared with sources, which come unmapped
  }
  const SocketAddr next = hops.front();
  if (std::find(hops.begin(), hops.end(), from) != hops.end()) {
    ++counters_.dropped;
    return;
  }
  if (!relay_admit_session(node.config(), now, name, from, node.contact_at(from))) return;

  std::vector<Member>& ms = sessions_[name];
  std::erase_if(
      ms, [&](const Member& m) { return m.addr != from && m.addr != next && !fresh(m, now); });
  std::size_t missing = 0;
  for (const SocketAddr& a : {from, next}) {
    missing += std::none_of(ms.begin(), ms.end(), [&](const Member& m) { return m.addr == a; });
  }
  if (ms.size() + missing > 2) return;
  Member* to_next = nullptr;
  for (const SocketAddr& a : {from, next}) {
    auto m = std::find_if(ms.begin(), ms.end(), [&](const Member& x) { return x.addr == a; });
    if (m != ms.end()) {
      m->seen = now;
    } else {
      ms.push_back(Member{a, now, false});
      m = std::prev(ms.end());
    }
    if (a == next) to_next = &*m;
  }
  to_next->next_hop = true;

  // The sender proves its address by binding again with this cookie (a chain bind
  // has no room for one).
  send_ack(node, now, from, name);
  if (hops.size() == 1) {
    const std::optional<Cookie> cookie = relay_cookie(next);
    to_next->cookie_sent = cookie.has_value();
    return queue_bind(node, next, name, cookie);
  }
  to_next->cookie_sent = false;  // a chain bind has no room for a cookie
  wire::Writer on = relay_head(relay::sub::kChainBind, name);
  on.put_u8(static_cast<std::uint8_t>(hops.size() - 1));
  for (std::size_t i = 1; i < hops.size(); ++i) addr::write_addr(on, hops[i]);
  queue(node, next, std::move(on));
}

void RelayService::on_pass(Node& node, std::uint64_t now, const SocketAddr& from, std::uint8_t sub,
                           const relay::Name& name, ByteView body) {
  std::vector<Member>& ms = sessions_[name];
  const auto me =
      std::find_if(ms.begin(), ms.end(), [&](const Member& m) { return m.addr == from; });
  if (me == ms.end() || !me->confirmed) {
    ++counters_.dropped;
    return;
  }
  me->seen = now;
  const auto other =
      std::find_if(ms.begin(), ms.end(), [&](const Member& m) { return m.addr != from; });
  if (other == ms.end() || !other->confirmed) {
    ++counters_.dropped;
    return;
  }
  if (!relay_charge(node.config(), now, body.size())) return;
  ++counters_.relayed;
  counters_.bytes += body.size();
  wire::Writer w = relay_head(sub, name);
  w.put(body);
  queue(node, other->addr, std::move(w));
}

void RelayService::new_day(std::uint64_t now) {
  const std::uint64_t day = now / relay::kDay;
  if (day == budget_.day) return;
  budget_ = RelayBudget{day, 0, 0};
  counters_.refused_budget = 0;
  counters_.refused_admission = 0;
}

void RelayService::erase_session(std::map<relay::Name, std::vector<Member>>::iterator it) {
  holders_.erase(it->first);
  sessions_.erase(it);
}

std::size_t RelayService::held_by(const Bytes& source) const {
  return static_cast<std::size_t>(
      std::count_if(holders_.begin(), holders_.end(),
                    [&](const auto& kv) { return kv.second.source == source; }));
}

void RelayService::make_room(bool trusted) {
  auto victim = sessions_.end();
  std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->second.size() >= 2 || verified_.contains(it->first)) continue;
    const std::uint64_t seen = it->second.empty() ? 0 : it->second.front().seen;
    if (seen < oldest) {
      oldest = seen;
      victim = it;
    }
  }
  if (victim == sessions_.end() && trusted) {
    // Verified and paired sessions stay for strangers; a contact or own device
    // comes before a stranger all the same, or one address holding every slot
    // would shut them out.
    oldest = std::numeric_limits<std::uint64_t>::max();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      const auto h = holders_.find(it->first);
      if (h != holders_.end() && h->second.trusted) continue;
      const std::uint64_t created = h == holders_.end() ? 0 : h->second.created;
      if (created < oldest) {
        oldest = created;
        victim = it;
      }
    }
  }
  if (victim != sessions_.end()) erase_session(victim);
}

bool RelayService::relay_admit_session(const NodeConfig& config, std::uint64_t now,
                                       const relay::Name& name, const SocketAddr& requester,
                                       bool trusted) {
  if (sessions_.contains(name)) {
    // A contact that joins a stranger's session makes it one a contact uses.
    if (const auto h = holders_.find(name); trusted && h != holders_.end())
      h->second.trusted = true;
    return true;
  }
  const std::uint64_t limit = session_limit(config);
  const auto all_stale = [&](const std::vector<Member>& ms) {
    return std::none_of(ms.begin(), ms.end(), [&](const Member& m) { return fresh(m, now); });
  };
  if (sessions_.size() >= limit) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      auto next = std::next(it);
      if (all_stale(it->second)) erase_session(it);
      it = next;
    }
  }

  const std::uint64_t minute = now / kMinute;
  if (admission_.size() > relay::kMaxTable) {
    std::erase_if(admission_, [&](const auto& kv) { return kv.second.minute != minute; });
  }
  Bytes ip = ip_key(requester);
  if (const auto it = admission_.find(ip); it != admission_.end() && it->second.minute == minute &&
                                           it->second.count >= relay::kBindsPerMinute) {
    ++counters_.refused_admission;
    return false;
  }
  // Every address of one minute can still take a table over its cap; a stranger's
  // entry is then simply not kept, which refuses nothing.
  if (admission_.size() <= relay::kMaxTable || admission_.contains(ip)) {
    Admission& a = admission_[std::move(ip)];
    a.count = a.minute == minute ? a.count + 1 : 1;
    a.minute = minute;
  }

  Bytes source = source_key(requester);
  if (!trusted && held_by(source) >= (limit + 1) / 2) {
    ++counters_.refused_admission;
    return false;
  }
  if (sessions_.size() >= limit) make_room(trusted);

  new_day(now);
  const bool bytes_ok = config.relay_day_bytes == 0 || budget_.bytes < config.relay_day_bytes;
  const bool time_ok = config.relay_day_time == 0 || budget_.active < config.relay_day_time;
  if (bytes_ok && time_ok && sessions_.size() < limit) {
    holders_.insert_or_assign(name, Holder{std::move(source), trusted, now});
    return true;
  }
  ++counters_.refused_admission;
  return false;
}

bool RelayService::relay_charge(const NodeConfig& config, std::uint64_t now, std::uint64_t length) {
  new_day(now);
  if ((config.relay_day_bytes != 0 && budget_.bytes >= config.relay_day_bytes) ||
      (config.relay_day_time != 0 && budget_.active >= config.relay_day_time)) {
    ++counters_.refused_budget;
    return false;
  }
  if (const std::uint64_t rate = config.relay_rate; rate != 0) {
    const std::uint64_t elapsed = now > last_fill_ ? now - last_fill_ : 0;
    std::uint64_t added = 0;
    if (__builtin_mul_overflow(elapsed, rate, &added)) {
      added = relay::kRateOverflow;
    } else {
      added /= 1'000'000;
    }
    const std::uint64_t cap = rate > std::numeric_limits<std::uint64_t>::max() / 2
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : 2 * rate;
    const std::uint64_t tokens = added > cap || tokens_ > cap - added ? cap : tokens_ + added;
    last_fill_ = now;
    if (tokens < length) {
      tokens_ = tokens;
      ++counters_.refused_budget;
      return false;
    }
    tokens_ = tokens - length;
  }
  if (last_relayed_ && *last_relayed_ < now && now - *last_relayed_ <= relay::kActiveGap) {
    budget_.active += now - *last_relayed_;
  }
  last_relayed_ = now;
  budget_.bytes += length;
  return true;
}

std::size_t RelayService::relay_sessions(std::uint64_t now) const {
  return static_cast<std::size_t>(
      std::count_if(sessions_.begin(), sessions_.end(), [&](const auto& kv) {
        return std::any_of(kv.second.begin(), kv.second.end(),
                           [&](const Member& m) { return fresh(m, now); });
      }));
}

const std::vector<RelayService::Member>* RelayService::members(const relay::Name& name) const {
  const auto it = sessions_.find(name);
  return it == sessions_.end() ? nullptr : &it->second;
}

}  // namespace wxr
