#pragma once
// Mainline DHT (BEP 5, BEP 44) messages: the KRPC envelope that this node writes
// and reads, compact address and node forms, the announce/put token and BEP 44
// mutable items with their target and signature.
//
// Where this node departs from the standards, visibly to peers:
// - tokens are 8 bytes bound to the querier's address and port under one secret;
// - "v" of an item must be a byte string of at most 1,000 bytes, the salt at most
//   64 bytes, and a put with a bad token or item is answered with 206 "invalid"
//   (a seq or "cas" conflict with the stored item gets BEP 44's 302 or 301);
// - only mutable items exist (a get never looks for an immutable one);
// - responses carry "ip" and never "v"; queries carry "v" = "WX01", never "ip";
// - "nodes" that this node writes hold IPv4 entries only; it never writes
//   "nodes6" and never sends get_peers or announce_peer.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/addr.h"
#include "base/bytes.h"
#include "base/secret.h"
#include "keys/crypto.h"
#include "overlay/bencode.h"

namespace wxr::mainline {

inline constexpr std::size_t kIdLen = 20;
inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kSigLen = 64;
inline constexpr std::size_t kTokenLen = 8;
inline constexpr std::size_t kTidLen = 2;
inline constexpr std::size_t kMaxSalt = 64;
inline constexpr std::size_t kMaxValue = 1000;
inline constexpr std::size_t kNode4Len = kIdLen + 6;
inline constexpr std::size_t kNode6Len = kIdLen + 18;
inline constexpr std::string_view kClientVersion = "WX01";

using NodeId = ByteArray<kIdLen>;
using PublicKey = ByteArray<kKeyLen>;
using Signature = ByteArray<kSigLen>;
using Token = ByteArray<kTokenLen>;
using TokenSecret = Secret<32>;

// ---- Compact forms ----

// 4 address bytes then the port big-endian (6 bytes), or 16 then the port (18
// bytes). An IPv4-mapped IPv6 address takes the 6-byte IPv4 form.
[[nodiscard]] Bytes compact_addr(const SocketAddr& address);
// A 6- or 18-byte compact address; nothing for any other length. IPv6 addresses
// get flow information 0 and scope id 0.
[[nodiscard]] std::optional<SocketAddr> read_compact_addr(ByteView bytes);

struct NodeEntry {
  NodeId id{};
  SocketAddr addr;
  friend bool operator==(const NodeEntry&, const NodeEntry&) = default;
};

// The node id then the compact address: 26 bytes for IPv4 (mapped included), 38
// for IPv6.
[[nodiscard]] Bytes compact_node(const NodeId& id, const SocketAddr& address);
// One 26- or 38-byte entry; nothing for any other length.
[[nodiscard]] std::optional<NodeEntry> parse_nodes(ByteView entry);
// The whole entries of width entry_len (26 for "nodes", 38 for "nodes6") in a
// packed string, in order; a trailing partial entry is ignored.
[[nodiscard]] std::vector<NodeEntry> parse_node_list(ByteView packed, std::size_t entry_len);

// ---- Token ----

// The first 8 bytes of the BLAKE3 keyed hash, under secret, of the querier's
// compact address (port included).
[[nodiscard]] Token token_for(const TokenSecret& secret, const SocketAddr& querier);
// True when token is a byte string equal, in constant time, to token_for(sender).
// A missing token (nullptr), one of another kind and one of another length are
// wrong.
[[nodiscard]] bool token_ok(const TokenSecret& secret, const B* token, const SocketAddr& sender);

// ---- Mutable items ----

// SHA-1 of the key bytes followed by the salt bytes.
[[nodiscard]] NodeId target(ByteView k, ByteView salt);
// What an item's signature covers: "4:salt" len ":" salt (only for a non-empty
// salt), then "3:seqi" seq "e1:v" and value bencoded as a byte string.
[[nodiscard]] Bytes signable(ByteView salt, std::int64_t seq, ByteView value);

// A BEP 44 mutable item.
struct Item {
  Bytes salt;     // at most kMaxSalt bytes; may be empty
  Bytes v;        // at most kMaxValue bytes
  PublicKey k{};  // the signer's Ed25519 public key
  std::int64_t seq = 0;
  Signature sig{};  // over signable(salt, seq, v)

  // An item signed by key. Nothing when the salt or the value is over its limit:
  // no node would take such an item, so it is refused before it is published.
  [[nodiscard]] static std::optional<Item> sign(const crypto::Identity& key, ByteView salt,
                                                std::int64_t seq, ByteView v);
  // False when v or the salt is over its limit or sig does not verify under k
  // (strict Ed25519: an invalid or small-order key, a non-canonical signature
  // and a plain mismatch all fail).
  [[nodiscard]] bool verify() const;
  [[nodiscard]] NodeId target() const { return mainline::target(k, salt); }

  friend bool operator==(const Item&, const Item&) = default;
};

// Reads "k" (32 bytes), "salt" (a byte string; any other kind counts as absent,
// that is empty), "seq" (integer), "v" (byte string) and "sig" (64 bytes) from put
// arguments. Nothing when one is missing or of the wrong kind or size. Does not
// verify.
[[nodiscard]] std::optional<Item> item_from_put(const B& args);
// Reads "v", "k", "sig" and "seq" from the "r" of a get response and takes salt
// from the request. An item only when k equals key, it verifies and its target
// equals target.
[[nodiscard]] std::optional<Item> item_from_response(const B& r, const PublicKey& key,
                                                     ByteView salt, const NodeId& target);

// ---- Messages this node writes ----

// The error replies this node sends, with their messages. 301 and 302 are BEP 44's
// answers to a put whose "cas" does not match, or whose seq is below, the stored
// item's.
enum class KrpcError : std::int64_t {
  BadToken = 203,
  Invalid = 206,
  CasMismatch = 301,
  SeqTooLow = 302
};
[[nodiscard]] std::string_view error_message(KrpcError code);

[[nodiscard]] ByteArray<kTidLen> tid_bytes(std::uint16_t tid);

// A query: {"a": args with "id" = own, "q": method, "t": the 2-byte tid, "v":
// "WX01", "y": "q"}, canonically encoded.
[[nodiscard]] Bytes query(const NodeId& own, std::uint16_t tid, std::string_view method,
                          B::Dict args = {});
// A response: {"ip": compact address of querier, "r": values with "id" = own,
// "t": tid echoed as given (any length, empty included), "y": "r"}.
[[nodiscard]] Bytes response(const NodeId& own, ByteView tid, const SocketAddr& querier,
                             B::Dict values = {});
// An error: {"e": [code, message], "t": tid echoed, "y": "e"}.
[[nodiscard]] Bytes error(ByteView tid, KrpcError code);

// Arguments of the queries this node sends (besides "id").
[[nodiscard]] B::Dict target_args(const NodeId& target);  // find_node and get
// "k", "salt" (only when not empty), "seq", "sig", "token", "v".
[[nodiscard]] B::Dict put_args(const Item& item, ByteView token);

// Values of the answers this node gives (besides "id"). nodes is a packed IPv4
// compact node string, possibly empty.
[[nodiscard]] B::Dict find_node_values(Bytes nodes);
// "nodes", "token", and "k", "seq", "sig", "v" of item when given (never its salt).
[[nodiscard]] B::Dict get_values(Bytes nodes, const Token& token, const Item* item);
// "nodes", "token", and "values" (compact peer addresses) when peers is not empty.
[[nodiscard]] B::Dict get_peers_values(Bytes nodes, const Token& token,
                                       std::span<const SocketAddr> peers);

// ---- Messages this node reads ----

enum class Kind : std::uint8_t { Query, Response, Error };

// The parts a query needs before it can be answered at all.
struct QueryParts {
  ByteView tid;  // echoed in the answer
  ByteView method;
  const B* args;  // "a", of any kind; never nullptr
};

// A decoded KRPC message. Views and pointers it hands out live as long as it.
class Krpc {
 public:
  // Nothing unless the datagram decodes to a dictionary whose "y" is the one byte
  // "q", "r" or "e". Trailing bytes after the dictionary are ignored.
  [[nodiscard]] static std::optional<Krpc> parse(ByteView datagram);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const B& message() const { return msg_; }

  // Queries: "t" and "q" as byte strings and "a" present, or nothing (no answer).
  [[nodiscard]] std::optional<QueryParts> query() const;

  // Responses and errors. The transaction id, only when "t" has exactly 2 bytes.
  [[nodiscard]] std::optional<std::uint16_t> reply_tid() const;
  // "ip" as a 6- or 18-byte compact address, else nothing.
  [[nodiscard]] std::optional<SocketAddr> ip() const;
  // "r" when it is a dictionary.
  [[nodiscard]] const B* values() const;
  // "id" of "r" when it has exactly 20 bytes.
  [[nodiscard]] std::optional<NodeId> responder_id() const;
  // Whole entries of "nodes" (26 bytes) then of "nodes6" (38 bytes) in "r".
  [[nodiscard]] std::vector<NodeEntry> nodes() const;
  // "token" of "r" when it is a byte string.
  [[nodiscard]] std::optional<ByteView> token() const;
  // Errors: the first element of "e" when it is an integer.
  [[nodiscard]] std::optional<std::int64_t> error_code() const;

 private:
  Krpc(B msg, Kind kind) : msg_(std::move(msg)), kind_(kind) {}
  B msg_;
  Kind kind_;
};

// ---- Query arguments this node reads ----

// How a query that cannot be served is answered: not at all, or with an error.
enum class Refusal : std::uint8_t { Silent, BadToken, Invalid };
// The error reply for a refusal, or nothing for Silent.
[[nodiscard]] std::optional<KrpcError> error_for(Refusal r);

// A 20-byte byte string under key of a dictionary argument ("target", "info_hash").
[[nodiscard]] std::optional<NodeId> id_arg(const B& args, std::string_view key);

struct Announce {
  NodeId info_hash{};
  SocketAddr peer;  // the querier's IP with the announced port; flow and scope 0
};
// announce_peer arguments. Silent without a 20-byte "info_hash" (or when args is
// not a dictionary). BadToken when the token is wrong, when "port" is needed
// ("implied_port" is not the integer 1) and is not an integer from 0 to 65535, or
// when the port comes out as 0.
[[nodiscard]] std::expected<Announce, Refusal> read_announce(const B& args, const SocketAddr& from,
                                                             const TokenSecret& secret);
// put arguments: Invalid when the token is wrong, the item cannot be read or it
// fails Item::verify. Sequence numbers against a stored item are the caller's.
[[nodiscard]] std::expected<Item, Refusal> read_put(const B& args, const SocketAddr& from,
                                                    const TokenSecret& secret);

}  // namespace wxr::mainline
