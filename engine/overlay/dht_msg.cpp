#include "overlay/dht_msg.h"

#include <algorithm>

#include "base/wire.h"

namespace wxr::dht {

namespace {

using Ping = DhtMsg::Ping;
using FindNode = DhtMsg::FindNode;
using FindValue = DhtMsg::FindValue;
using Store = DhtMsg::Store;
using Pong = DhtMsg::Pong;
using Nodes = DhtMsg::Nodes;
using Stored = DhtMsg::Stored;

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

DhtMsgError from_wire(WireError e) { return static_cast<DhtMsgError>(e); }

void write_body(wire::Writer& w, const DhtMsg& msg) {
  std::visit(Overload{
                 [](const Ping&) {},
                 [&](const FindNode& m) { w.put(m.target); },
                 [&](const FindValue& m) { w.put(m.key); },
                 [&](const Store& m) { Record::write_body(m.record, w); },
                 [&](const Pong& m) {
                   addr::write_addr(w, m.observed);
                   w.put_u8(m.relay ? 1 : 0);
                 },
                 [&](const Nodes& m) {
                   addr::write_addr(w, m.observed);
                   const std::size_t n = std::min(m.nodes.size(), kMaxNodesDecoded);
                   w.put_u8(static_cast<std::uint8_t>(n));
                   for (std::size_t i = 0; i < n; ++i) {
                     w.put(m.nodes[i].id);
                     addr::write_addr(w, m.nodes[i].addr);
                   }
                   w.put_u8(m.record ? 1 : 0);
                   if (m.record) Record::write_body(*m.record, w);
                   w.put_u8(m.relay ? 1 : 0);
                 },
                 [&](const Stored& m) { w.put_u8(m.stored ? 1 : 0); },
             },
             msg.body);
}

// The relay flag is optional on the wire: absent means not set; only bit 0 counts.
bool read_relay_flag(wire::Reader& r) {
  if (r.at_end()) return false;
  return (*r.u8() & 1) != 0;
}

using Body = std::expected<DhtMsg, DhtMsgError>;

Body read_pong(wire::Reader& r) {
  auto observed = addr::read_addr(r);
  if (!observed) return std::unexpected(from_wire(observed.error()));
  Pong p{*observed, read_relay_flag(r)};
  return DhtMsg{p};
}

wire::Result<NodeEntry> read_node(wire::Reader& r) {
  auto id = r.array<32>();
  if (!id) return std::unexpected(id.error());
  auto a = addr::read_addr(r);
  if (!a) return std::unexpected(a.error());
  // In the form the socket layer gives sources (from_wire), so that the node's
  // answers match the address it was queried at.
  return NodeEntry{*id, a->unmapped()};
}

Body read_nodes(wire::Reader& r) {
  Nodes n;
  auto observed = addr::read_addr(r);
  if (!observed) return std::unexpected(from_wire(observed.error()));
  n.observed = *observed;
  auto count = r.u8();
  if (!count) return std::unexpected(from_wire(count.error()));
  auto list = wire::read_list<NodeEntry>(r, *count, kMaxNodesDecoded, read_node);
  if (!list) return std::unexpected(from_wire(list.error()));
  n.nodes = std::move(*list);
  auto presence = r.u8();
  if (!presence) return std::unexpected(from_wire(presence.error()));
  if (*presence > 1) return std::unexpected(DhtMsgError::Malformed);
  if (*presence == 1) {
    auto rec = Record::read_body(r);
    if (!rec) return std::unexpected(from_wire(rec.error()));
    n.record = std::move(*rec);
  }
  n.relay = read_relay_flag(r);
  return DhtMsg{std::move(n)};
}

Body read_body(std::uint8_t type, wire::Reader& r) {
  switch (type) {
    case 0x01:
      return DhtMsg{Ping{}};
    case 0x02:
    case 0x03: {
      auto target = r.array<32>();
      if (!target) return std::unexpected(from_wire(target.error()));
      if (type == 0x02) return DhtMsg{FindNode{*target}};
      return DhtMsg{FindValue{*target}};
    }
    case 0x04: {
      auto rec = Record::read_body(r);
      if (!rec) return std::unexpected(from_wire(rec.error()));
      return DhtMsg{Store{std::move(*rec)}};
    }
    case 0x81:
      return read_pong(r);
    case 0x82:
      return read_nodes(r);
    case 0x84: {
      auto b = r.u8();
      if (!b) return std::unexpected(from_wire(b.error()));
      return DhtMsg{Stored{*b == 1}};
    }
    default:
      return std::unexpected(DhtMsgError::UnknownType);
  }
}

bool may_carry_cookie(std::uint8_t type) { return type == 0x04 || type == 0x81 || type == 0x82; }

}  // namespace

std::uint8_t DhtMsg::type() const {
  static constexpr std::uint8_t kTypes[] = {0x01, 0x02, 0x03, 0x04, 0x81, 0x82, 0x84};
  return kTypes[body.index()];
}

Bytes DhtMsg::encode(std::uint64_t txid, const NodeId& sender, const DhtMsg& msg,
                     const std::optional<Cookie>& cookie) {
  wire::Writer w = wire::prefix(kDatagramKind);
  w.put_u8(msg.type()).put_u64(txid).put(sender);
  write_body(w, msg);
  if (cookie) {
    w.put(*cookie);
  } else if (std::holds_alternative<FindNode>(msg.body) ||
             std::holds_alternative<FindValue>(msg.body)) {
    w.buffer().resize(std::max(w.size(), REQUEST_PAD), 0);
  }
  return std::move(w).finish();
}

std::expected<Decoded, DhtMsgError> decode(ByteView bytes, const NodeId& own_id) {
  wire::Reader r(bytes);
  if (bytes.size() < kHeaderLen) return std::unexpected(DhtMsgError::Truncated);
  Decoded d;
  const std::uint8_t type = *r.u8();
  d.txid = *r.u64();
  d.sender = *r.array<32>();
  if (d.sender == own_id) return std::unexpected(DhtMsgError::FromSelf);
  auto body = read_body(type, r);
  if (!body) return std::unexpected(body.error());
  d.msg = std::move(*body);
  if (may_carry_cookie(type) && r.remaining() == cookie::kLen) d.cookie = *r.array<cookie::kLen>();
  return d;
}

std::size_t answer_limit(std::size_t request_datagram_len, bool trusted) {
  return (trusted ? 4 : 2) * request_datagram_len;
}

Bytes encode_answer(std::uint64_t txid, const NodeId& sender, DhtMsg answer,
                    const std::optional<Cookie>& cookie, std::size_t limit) {
  Bytes out = DhtMsg::encode(txid, sender, answer, cookie);
  auto* nodes = std::get_if<Nodes>(&answer.body);
  if (nodes && nodes->nodes.size() > kMaxNodesDecoded) nodes->nodes.resize(kMaxNodesDecoded);
  while (nodes && out.size() > limit && (!nodes->nodes.empty() || nodes->record)) {
    if (!nodes->nodes.empty()) {
      nodes->nodes.pop_back();
    } else {
      nodes->record.reset();
    }
    out = DhtMsg::encode(txid, sender, answer, cookie);
  }
  return out;
}

}  // namespace wxr::dht
