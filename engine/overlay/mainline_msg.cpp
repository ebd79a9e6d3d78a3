#include "overlay/mainline_msg.h"

#include <algorithm>

#include "keys/blake3.h"

namespace wxr::mainline {
namespace {

void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }
template <std::size_t N>
ByteArray<N> to_array(ByteView b) {
  ByteArray<N> out;
  std::copy_n(b.begin(), N, out.begin());
  return out;
}

}  // namespace

// ---- Compact forms ----

Bytes compact_addr(const SocketAddr& address) {
  const SocketAddr a = address.unmapped();
  Bytes out(a.octets().begin(), a.octets().end());
  out.push_back(static_cast<std::uint8_t>(a.port >> 8));
  out.push_back(static_cast<std::uint8_t>(a.port));
  return out;
}

std::optional<SocketAddr> read_compact_addr(ByteView b) {
  if (b.size() != 6 && b.size() != 18) return std::nullopt;
  const std::size_t n = b.size() - 2;
  const auto port = static_cast<std::uint16_t>((b[n] << 8) | b[n + 1]);
  if (n == 4) return SocketAddr::v4(to_array<4>(b), port);
  // As the socket layer normalises sources (from_wire), so that a node listed at
  // [::ffff:a.b.c.d] is the one whose answers come from a.b.c.d.
  return SocketAddr::v6(to_array<16>(b), port).unmapped();
}

Bytes compact_node(const NodeId& id, const SocketAddr& address) {
  Bytes out(id.begin(), id.end());
  append(out, compact_addr(address));
  return out;
}

std::optional<NodeEntry> parse_nodes(ByteView entry) {
  if (entry.size() != kNode4Len && entry.size() != kNode6Len) return std::nullopt;
  auto addr = read_compact_addr(entry.subspan(kIdLen));
  if (!addr) return std::nullopt;
  return NodeEntry{to_array<kIdLen>(entry), *addr};
}

std::vector<NodeEntry> parse_node_list(ByteView packed, std::size_t entry_len) {
  std::vector<NodeEntry> out;
  if (entry_len != kNode4Len && entry_len != kNode6Len) return out;
  out.reserve(packed.size() / entry_len);
  for (std::size_t pos = 0; packed.size() - pos >= entry_len; pos += entry_len) {
    out.push_back(*parse_nodes(packed.subspan(pos, entry_len)));
  }
  return out;
}

// ---- Token ----

Token token_for(const TokenSecret& secret, const SocketAddr& querier) {
  return to_array<kTokenLen>(blake3::keyed_hash(secret, compact_addr(querier)));
}

bool token_ok(const TokenSecret& secret, const B* token, const SocketAddr& sender) {
  const Bytes* got = token ? token->as_bytes() : nullptr;
  if (!got || got->size() != kTokenLen) return false;
  return crypto::ct_eq(*got, token_for(secret, sender));
}

// ---- Mutable items ----

NodeId target(ByteView k, ByteView salt) {
  Bytes in(k.begin(), k.end());
  append(in, salt);
  return crypto::sha1(in);
}

// Each piece is the canonical bencoding of a key or a value, concatenated
// without the enclosing dictionary.
Bytes signable(ByteView salt, std::int64_t seq, ByteView value) {
  Bytes out;
  out.reserve(salt.size() + value.size() + 48);
  if (!salt.empty()) {
    B::text("salt").encode(out);
    B(salt).encode(out);
  }
  B::text("seq").encode(out);
  B(seq).encode(out);
  B::text("v").encode(out);
  B(value).encode(out);
  return out;
}

std::optional<Item> Item::sign(const crypto::Identity& key, ByteView salt, std::int64_t seq,
                               ByteView v) {
  if (salt.size() > kMaxSalt || v.size() > kMaxValue) return std::nullopt;
  Item item;
  item.salt.assign(salt.begin(), salt.end());
  item.v.assign(v.begin(), v.end());
  item.k = key.public_key();
  item.seq = seq;
  item.sig = key.sign(signable(salt, seq, v));
  return item;
}

bool Item::verify() const {
  if (v.size() > kMaxValue || salt.size() > kMaxSalt) return false;
  return crypto::verify(k, signable(salt, seq, v), sig);
}

std::optional<Item> item_from_put(const B& args) {
  auto k = args.array_at<kKeyLen>("k");
  auto seq = args.int_at("seq");
  auto v = args.bytes_at("v");
  auto sig = args.array_at<kSigLen>("sig");
  if (!k || !seq || !v || !sig) return std::nullopt;
  Item item;
  if (auto salt = args.bytes_at("salt")) item.salt.assign(salt->begin(), salt->end());
  item.v.assign(v->begin(), v->end());
  item.k = *k;
  item.seq = *seq;
  item.sig = *sig;
  return item;
}

std::optional<Item> item_from_response(const B& r, const PublicKey& key, ByteView salt,
                                       const NodeId& target) {
  auto v = r.bytes_at("v");
  auto k = r.array_at<kKeyLen>("k");
  auto sig = r.array_at<kSigLen>("sig");
  auto seq = r.int_at("seq");
  if (!v || !k || !sig || !seq || *k != key) return std::nullopt;
  // The cheap checks first: the size limits and the target, then the signature.
  if (v->size() > kMaxValue || salt.size() > kMaxSalt) return std::nullopt;
  if (mainline::target(*k, salt) != target) return std::nullopt;
  Item item;
  item.salt.assign(salt.begin(), salt.end());
  item.v.assign(v->begin(), v->end());
  item.k = *k;
  item.seq = *seq;
  item.sig = *sig;
  if (!item.verify()) return std::nullopt;
  return item;
}

// ---- Messages this node writes ----

std::string_view error_message(KrpcError code) {
  switch (code) {
    case KrpcError::BadToken:
      return "bad token";
    case KrpcError::Invalid:
      return "invalid";
    case KrpcError::CasMismatch:
      return "CAS mismatch";
    case KrpcError::SeqTooLow:
      return "sequence number less than current";
  }
  return "invalid";
}

ByteArray<kTidLen> tid_bytes(std::uint16_t tid) {
  return {static_cast<std::uint8_t>(tid >> 8), static_cast<std::uint8_t>(tid)};
}

Bytes query(const NodeId& own, std::uint16_t tid, std::string_view method, B::Dict args) {
  args.insert_or_assign("id", B(own));
  return dict({{"a", B(std::move(args))},
               {"q", B::text(method)},
               {"t", B(tid_bytes(tid))},
               {"v", B::text(kClientVersion)},
               {"y", B::text("q")}})
      .to_vec();
}

Bytes response(const NodeId& own, ByteView tid, const SocketAddr& querier, B::Dict values) {
  values.insert_or_assign("id", B(own));
  return dict({{"ip", B(compact_addr(querier))},
               {"r", B(std::move(values))},
               {"t", B(tid)},
               {"y", B::text("r")}})
      .to_vec();
}

Bytes error(ByteView tid, KrpcError code) {
  B::List e{B(static_cast<B::Int>(code)), B::text(error_message(code))};
  return dict({{"e", B(std::move(e))}, {"t", B(tid)}, {"y", B::text("e")}}).to_vec();
}

B::Dict target_args(const NodeId& target) {
  B::Dict d;
  d.insert_or_assign("target", B(target));
  return d;
}

B::Dict put_args(const Item& item, ByteView token) {
  B::Dict d;
  d.insert_or_assign("k", B(item.k));
  if (!item.salt.empty()) d.insert_or_assign("salt", B(item.salt));
  d.insert_or_assign("seq", B(item.seq));
  d.insert_or_assign("sig", B(item.sig));
  d.insert_or_assign("token", B(token));
  d.insert_or_assign("v", B(item.v));
  return d;
}

B::Dict find_node_values(Bytes nodes) {
  B::Dict d;
  d.insert_or_assign("nodes", B(std::move(nodes)));
  return d;
}

B::Dict get_values(Bytes nodes, const Token& token, const Item* item) {
  B::Dict d = find_node_values(std::move(nodes));
  d.insert_or_assign("token", B(token));
  if (item) {
    d.insert_or_assign("k", B(item->k));
    d.insert_or_assign("seq", B(item->seq));
    d.insert_or_assign("sig", B(item->sig));
    d.insert_or_assign("v", B(item->v));
  }
  return d;
}

B::Dict get_peers_values(Bytes nodes, const Token& token, std::span<const SocketAddr> peers) {
  B::Dict d = find_node_values(std::move(nodes));
  d.insert_or_assign("token", B(token));
  if (!peers.empty()) {
    B::List values;
    values.reserve(peers.size());
    for (const SocketAddr& p : peers) values.emplace_back(compact_addr(p));
    d.insert_or_assign("values", B(std::move(values)));
  }
  return d;
}

// ---- Messages this node reads ----

std::optional<Krpc> Krpc::parse(ByteView datagram) {
  auto decoded = decode(datagram, 0);
  if (!decoded) return std::nullopt;
  auto y = decoded->value.bytes_of("y", 1);
  if (!y) return std::nullopt;
  Kind kind;
  switch ((*y)[0]) {
    case 'q':
      kind = Kind::Query;
      break;
    case 'r':
      kind = Kind::Response;
      break;
    case 'e':
      kind = Kind::Error;
      break;
    default:
      return std::nullopt;
  }
  return Krpc(std::move(decoded->value), kind);
}

std::optional<QueryParts> Krpc::query() const {
  if (kind_ != Kind::Query) return std::nullopt;
  auto t = msg_.bytes_at("t");
  auto q = msg_.bytes_at("q");
  const B* a = msg_.get("a");
  if (!t || !q || !a) return std::nullopt;
  return QueryParts{*t, *q, a};
}

std::optional<std::uint16_t> Krpc::reply_tid() const {
  if (kind_ == Kind::Query) return std::nullopt;
  auto t = msg_.bytes_of("t", kTidLen);
  if (!t) return std::nullopt;
  return static_cast<std::uint16_t>(((*t)[0] << 8) | (*t)[1]);
}

std::optional<SocketAddr> Krpc::ip() const {
  auto ip = msg_.bytes_at("ip");
  if (!ip) return std::nullopt;
  return read_compact_addr(*ip);
}

const B* Krpc::values() const {
  const B* r = msg_.get("r");
  return r && r->is_dict() ? r : nullptr;
}

std::optional<NodeId> Krpc::responder_id() const {
  const B* r = values();
  return r ? r->array_at<kIdLen>("id") : std::nullopt;
}

std::vector<NodeEntry> Krpc::nodes() const {
  const B* r = values();
  if (!r) return {};
  std::vector<NodeEntry> out;
  if (auto n4 = r->bytes_at("nodes")) out = parse_node_list(*n4, kNode4Len);
  if (auto n6 = r->bytes_at("nodes6")) {
    auto more = parse_node_list(*n6, kNode6Len);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

std::optional<std::int64_t> Krpc::error_code() const {
  if (kind_ != Kind::Error) return std::nullopt;
  const B* e = msg_.get("e");
  const B::List* list = e ? e->as_list() : nullptr;
  if (!list || list->empty() || !list->front().as_int()) return std::nullopt;
  return *list->front().as_int();
}

std::optional<ByteView> Krpc::token() const {
  const B* r = values();
  return r ? r->bytes_at("token") : std::nullopt;
}

// ---- Query arguments this node reads ----

std::optional<KrpcError> error_for(Refusal r) {
  switch (r) {
    case Refusal::BadToken:
      return KrpcError::BadToken;
    case Refusal::Invalid:
      return KrpcError::Invalid;
    case Refusal::Silent:
      break;
  }
  return std::nullopt;
}

std::optional<NodeId> id_arg(const B& args, std::string_view key) {
  return args.array_at<kIdLen>(key);
}

std::expected<Announce, Refusal> read_announce(const B& args, const SocketAddr& from,
                                               const TokenSecret& secret) {
  const bool token_good = token_ok(secret, args.get("token"), from);
  auto info_hash = id_arg(args, "info_hash");
  if (!info_hash) return std::unexpected(Refusal::Silent);
  std::uint16_t port = from.port;
  if (args.int_at("implied_port") != 1) {
    auto p = args.int_at("port");
    if (!p || *p < 0 || *p > 65535) return std::unexpected(Refusal::BadToken);
    port = static_cast<std::uint16_t>(*p);
  }
  if (!token_good || port == 0) return std::unexpected(Refusal::BadToken);
  SocketAddr peer = from;
  peer.port = port;
  peer.flowinfo = 0;
  peer.scope_id = 0;
  return Announce{*info_hash, peer};
}

std::expected<Item, Refusal> read_put(const B& args, const SocketAddr& from,
                                      const TokenSecret& secret) {
  if (!token_ok(secret, args.get("token"), from)) return std::unexpected(Refusal::Invalid);
  auto item = item_from_put(args);
  if (!item || !item->verify()) return std::unexpected(Refusal::Invalid);
  return std::move(*item);
}

}  // namespace wxr::mainline
