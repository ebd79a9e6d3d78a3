#include "overlay/forward.h"

#include <algorithm>

#include "base/wire.h"
#include "overlay/bencode.h"
#include "overlay/node_wire.h"

namespace wxr {

namespace {

constexpr std::size_t kField = 32;  // token or zero field after the sub-kind
constexpr std::size_t kHead = node::kPrefixLen + 1 + kField;

std::uint64_t be64(ByteView b, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[at + i];
  return v;
}

bool is_mailbox(ByteView d) {
  return d.size() >= 3 && d[0] == wire::kVersion && d[1] == node::kind::kRelay &&
         d[2] == forward::sub::kMailbox;
}

bool is_dht(ByteView d) {
  return d.size() >= 2 && d[0] == wire::kVersion && d[1] == node::kind::kDht;
}

// The bytes of a reply datagram: prefix, sub-kind 6, zero field, responder, datagram.
Bytes wrap_reply(const SocketAddr& responder, ByteView datagram) {
  wire::Writer w = wire::prefix(node::kind::kRelay);
  w.put_u8(forward::sub::kReply).put(ByteArray<kField>{});
  addr::write_addr(w, responder);
  w.put(datagram);
  return std::move(w).finish();
}

bool in_v4(const std::uint8_t* a, std::uint32_t net, unsigned bits) {
  const std::uint32_t v =
      (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (v & mask) == net;
}

bool is_loopback(const SocketAddr& raw) {
  const SocketAddr a = raw.unmapped();
  if (a.is_v4()) return a.ip[0] == 127;
  static constexpr ByteArray<16> kOne{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.ip == kOne;
}

bool is_local(const SocketAddr& raw) {
  const SocketAddr a = raw.unmapped();
  if (a.is_v4()) {
    const std::uint8_t* p = a.ip.data();
    return in_v4(p, 0x0A000000, 8) || in_v4(p, 0xAC100000, 12) || in_v4(p, 0xC0A80000, 16) ||
           in_v4(p, 0xA9FE0000, 16) || in_v4(p, 0x7F000000, 8);
  }
  return is_loopback(a) || (a.ip[0] & 0xFE) == 0xFC ||
         (a.ip[0] == 0xFE && (a.ip[1] & 0xC0) == 0x80);
}

}  // namespace

std::optional<std::uint64_t> krpc_txid(ByteView datagram, char type) {
  if (datagram.empty() || datagram[0] != 'd') return std::nullopt;
  const auto dec = mainline::decode(datagram);
  if (!dec) return std::nullopt;
  const auto* d = dec->value.as_dict();
  if (!d) return std::nullopt;
  const mainline::B* y = d->find("y");
  const mainline::B* t = d->find("t");
  if (!y || !t || !y->as_bytes() || !t->as_bytes()) return std::nullopt;
  const Bytes& yb = *y->as_bytes();
  const Bytes& tb = *t->as_bytes();
  if (yb.size() != 1 || yb[0] != static_cast<std::uint8_t>(type)) return std::nullopt;
  if (tb.empty() || tb.size() > 8) return std::nullopt;
  std::uint64_t v = 0;
  for (std::uint8_t b : tb) v = (v << 8) | b;
  return (std::uint64_t{tb.size()} << 60) | v;
}

std::optional<std::uint64_t> forward_tag(ByteView inner) {
  if (!inner.empty() && inner[0] == 'd') return krpc_txid(inner, 'q');
  if (inner.size() >= 11 && is_dht(inner) && inner[2] < 0x80) return be64(inner, 3);
  if (inner.size() >= 11 && is_mailbox(inner)) return be64(inner, 3);
  return std::nullopt;
}

bool fwd_target_ok(const SocketAddr& requester, const SocketAddr& destination) {
  if (destination.port == 0) return false;
  const SocketAddr d = destination.unmapped();
  if (d.is_v6()) {
    if (d.ip == ByteArray<16>{} || d.ip[0] == 0xFF) return false;
    if (is_loopback(d) && !is_loopback(requester)) return false;
  } else {
    const std::uint8_t* p = d.ip.data();
    if (in_v4(p, 0, 8) || in_v4(p, 0xE0000000, 4) || in_v4(p, 0xF0000000, 4) ||
        in_v4(p, 0x64400000, 10) || in_v4(p, 0xC0000000, 24) || in_v4(p, 0xC6120000, 15))
      return false;  // 0/8, multicast, 240/4 (with broadcast), CGN, IETF, benchmarking
    if (p[0] == 127 && !is_loopback(requester)) return false;
  }
  if (!is_local(d)) return true;
  return is_local(requester);
}

ForwardService::ForwardService(std::unique_ptr<RelayService> relay, RandomSource random)
    : relay_(std::move(relay)), cookies_(std::move(random)) {}

void ForwardService::handle(Node& node, std::uint64_t now, const SocketAddr& from,
                            ByteView datagram) {
  if (datagram.size() < 3 || datagram[0] != wire::kVersion || datagram[1] != node::kind::kRelay) {
    ++counters_.dropped;
    return;
  }
  switch (datagram[2]) {
    case forward::sub::kMailbox:
      return on_mailbox(node, now, from, datagram);
    case forward::sub::kRequest:
    case forward::sub::kReply:
    case forward::sub::kCookie:
      break;
    default:
      if (relay_) return relay_->handle(node, now, from, datagram);
      ++counters_.dropped;
      return;
  }
  if (datagram.size() < kHead) {
    ++counters_.dropped;
    return;
  }
  const ByteView field = datagram.subspan(3, kField);
  const ByteView body = datagram.subspan(kHead);
  switch (datagram[2]) {
    case forward::sub::kRequest:
      if (node.config().help_others && node.help_now()) {
        on_request(node, now, from, datagram.subspan(3));
      } else {
        ++counters_.dropped;
      }
      return;
    case forward::sub::kReply:
      return on_reply(node, now, from, body);
    default:
      (void)field;
      return on_cookie(node, from, body);
  }
}

void ForwardService::on_timeout(Node& node, std::uint64_t now) {
  if (relay_) relay_->on_timeout(node, now);
  if (mailbox_) mailbox_->on_timeout(now);
}

std::optional<std::uint64_t> ForwardService::next_timeout() const {
  return relay_ ? relay_->next_timeout() : std::nullopt;
}

void ForwardService::on_request(Node& node, std::uint64_t now, const SocketAddr& from,
                                ByteView rest) {
  wire::Reader r(rest);
  const auto token = r.bytes(kField);
  const auto dest =
      token ? addr::read_addr(r) : wire::Result<SocketAddr>(std::unexpected(token.error()));
  if (!dest || r.at_end()) {
    ++counters_.dropped;
    return;
  }
  const ByteView inner = rest.subspan(r.position());
  if (*dest == from || !fwd_target_ok(from, *dest)) {
    ++counters_.refused;
    return;
  }
  const std::uint64_t secs = now / 1'000'000;
  if (!cookies_.check(secs, from, as_bytes(std::string_view(forward::kCookieLabel)),
                      token->first(cookie::kLen))) {
    const Cookie c = cookies_.issue(secs, from, as_bytes(std::string_view(forward::kCookieLabel)));
    wire::Writer w = wire::prefix(node::kind::kRelay);
    w.put_u8(forward::sub::kCookie).put(ByteArray<kField>{}).put(c);
    node.send_on_path(Path::direct(from), std::move(w).finish());
    ++counters_.cookies_sent;
    return;
  }
  if (!relay_ || !relay_->relay_charge(node.config(), now, inner.size())) {
    ++counters_.refused;
    return;
  }
  const auto tag = forward_tag(inner);
  if (!tag || !admit(now, from)) {
    ++counters_.refused;
    return;
  }
  const Key key{*dest, *tag};
  auto it = table_.find(key);
  if (it != table_.end() && it->second.requester != from &&
      now < it->second.time + forward::kEntryLife) {
    ++counters_.slot_taken;
    return;
  }
  table_[key] = Entry{from, now};
  ++counters_.forwarded;
  node.send_on_path(Path::direct(*dest), Bytes(inner.begin(), inner.end()));
}

bool ForwardService::admit(std::uint64_t now, const SocketAddr& requester) {
  const auto young = [&](const Entry& e) { return now < e.time + forward::kEntryLife; };
  if (table_.size() >= forward::kMaxTable) {
    std::erase_if(table_, [&](const auto& kv) { return !young(kv.second); });
    if (table_.size() >= forward::kMaxTable) return false;
  }
  if (table_.size() > forward::kPerRequester) {
    std::size_t mine = 0;
    for (const auto& [k, e] : table_)
      if (e.requester == requester && young(e)) ++mine;
    if (mine >= forward::kPerRequester) return false;
  }
  return true;
}

bool ForwardService::give_back(Node& node, const SocketAddr& sender, std::uint64_t tag,
                               ByteView datagram) {
  auto it = table_.find(Key{sender, tag});
  if (it == table_.end()) return false;
  const SocketAddr requester = it->second.requester;
  table_.erase(it);
  node.send_on_path(Path::direct(requester), wrap_reply(sender, datagram));
  ++counters_.replies;
  return true;
}

bool ForwardService::ml_fwd_back(Node& node, const SocketAddr& sender, ByteView datagram) {
  auto tag = krpc_txid(datagram, 'r');
  if (!tag) tag = krpc_txid(datagram, 'e');
  return tag && give_back(node, sender, *tag, datagram);
}

bool ForwardService::dht_fwd_back(Node& node, const SocketAddr& sender, ByteView datagram) {
  if (datagram.size() < 11 || !is_dht(datagram) || (datagram[2] & 0x80) == 0) return false;
  return give_back(node, sender, be64(datagram, 3), datagram);
}

void ForwardService::on_reply(Node& node, std::uint64_t now, const SocketAddr& from,
                              ByteView body) {
  if (!node.my_relay() || *node.my_relay() != from) {
    ++counters_.dropped;
    return;
  }
  wire::Reader r(body);
  const auto responder = addr::read_addr(r);
  if (!responder || r.at_end()) {
    ++counters_.dropped;
    return;
  }
  const ByteView inner = body.subspan(r.position());
  if (inner[0] == 'd') {
    if (ml_inbox_.size() >= forward::kMaxInbox) {
      ++counters_.dropped;
      return;
    }
    ml_inbox_.emplace_back(*responder, Bytes(inner.begin(), inner.end()));
  } else if (is_mailbox(inner)) {
    // Handled as if it came from the host; a forward reply nested inside cannot
    // recurse, the sub-kind is 4.
    on_mailbox(node, now, *responder, inner);
  } else if (is_dht(inner)) {
    if (dht_inbox_.size() >= forward::kMaxInbox) {
      ++counters_.dropped;
      return;
    }
    dht_inbox_.emplace_back(*responder, Bytes(inner.begin() + node::kPrefixLen, inner.end()));
  } else {
    ++counters_.dropped;
  }
}

void ForwardService::on_cookie(Node& node, const SocketAddr& from, ByteView body) {
  if (!node.my_relay() || *node.my_relay() != from || body.size() != cookie::kLen) {
    ++counters_.dropped;
    return;
  }
  ByteArray<32> token{};
  std::copy(body.begin(), body.end(), token.begin());
  node.set_my_relay(from, token);
}

void ForwardService::on_mailbox(Node& node, std::uint64_t now, const SocketAddr& from,
                                ByteView datagram) {
  if (datagram.size() >= 11 && give_back(node, from, be64(datagram, 3), datagram)) return;
  if (mailbox_ && MailboxService::on(node)) {
    return mailbox_->handle(node, relay_.get(), now, from, datagram);
  }
  if (!report_mailbox(node, from, datagram)) ++counters_.dropped;
}

std::optional<std::pair<SocketAddr, Bytes>> ForwardService::poll_ml_inbox() {
  if (ml_inbox_.empty()) return std::nullopt;
  auto v = std::move(ml_inbox_.front());
  ml_inbox_.pop_front();
  return v;
}

std::optional<std::pair<SocketAddr, Bytes>> ForwardService::poll_dht_inbox() {
  if (dht_inbox_.empty()) return std::nullopt;
  auto v = std::move(dht_inbox_.front());
  dht_inbox_.pop_front();
  return v;
}

}  // namespace wxr
