#pragma once
// The own DHT's messages, carried in node datagrams of kind 0x20: four requests
// (Ping, FindNode, FindValue, Store) and three answers (Pong, Nodes, Stored). Each
// names the sender's DHT id and a transaction id that the answer echoes; answers
// carry a cookie for a later Store, and their size is held to a multiple of the
// request's so that the DHT cannot amplify traffic toward a forged source.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "overlay/dht_record.h"
#include "base/addr.h"
#include "transport/cookie.h"

namespace wxr::dht {

using NodeId = ByteArray<32>;

inline constexpr std::uint8_t kDatagramKind = 0x20;
// FindNode and FindValue sent without a cookie are zero-padded to this total length.
inline constexpr std::size_t REQUEST_PAD = 480;
inline constexpr std::string_view STORE_COOKIE_LABEL = "wxr/dht-store";
// Nodes a decoder accepts in one answer; senders put at most kAnswerNodes.
inline constexpr std::size_t kMaxNodesDecoded = 16;
inline constexpr std::size_t kAnswerNodes = 8;
// Type byte, transaction id, sender id: the shortest message after the prefix.
inline constexpr std::size_t kHeaderLen = 41;

// Decoding failures keep the wire codes; the module's own start at 4.
enum class DhtMsgError : std::uint8_t {
  Truncated = 0,
  Malformed = 1,  // a bad address tag or a record presence byte other than 0 or 1
  Invalid = 3,    // a value over 1,024 bytes or more than 16 nodes
  UnknownType = 4,
  FromSelf = 5,  // the sender id is the receiver's own
};

struct NodeEntry {
  NodeId id{};
  SocketAddr addr;
  friend bool operator==(const NodeEntry&, const NodeEntry&) = default;
};

struct DhtMsg {
  struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
  };
  struct FindNode {
    NodeId target{};
    friend bool operator==(const FindNode&, const FindNode&) = default;
  };
  struct FindValue {
    Key key{};
    friend bool operator==(const FindValue&, const FindValue&) = default;
  };
  struct Store {
    Record record;
    friend bool operator==(const Store&, const Store&) = default;
  };
  struct Pong {
    SocketAddr observed;  // the requester's source address as the answerer saw it
    bool relay = false;   // the answerer offers relaying
    friend bool operator==(const Pong&, const Pong&) = default;
  };
  struct Nodes {
    SocketAddr observed;
    std::vector<NodeEntry> nodes;
    std::optional<Record> record;
    bool relay = false;
    friend bool operator==(const Nodes&, const Nodes&) = default;
  };
  struct Stored {
    bool stored = false;
    friend bool operator==(const Stored&, const Stored&) = default;
  };

  std::variant<Ping, FindNode, FindValue, Store, Pong, Nodes, Stored> body;

  // 0x01..0x04 for requests, 0x81, 0x82, 0x84 for answers.
  [[nodiscard]] std::uint8_t type() const;
  [[nodiscard]] bool is_request() const { return type() < 0x80; }

  // The whole datagram, prefix (0x01, 0x20) included; cookie appended when given.
  // FindNode and FindValue without a cookie are padded to REQUEST_PAD. A Nodes list
  // longer than 16 is written as its first 16 entries, what any decoder accepts.
  [[nodiscard]] static Bytes encode(std::uint64_t txid, const NodeId& sender, const DhtMsg& msg,
                                    const std::optional<Cookie>& cookie);

  friend bool operator==(const DhtMsg&, const DhtMsg&) = default;
};

struct Decoded {
  std::uint64_t txid = 0;
  NodeId sender{};
  DhtMsg msg;
  // Only Store, Pong and Nodes carry one: exactly 16 bytes left after the body.
  std::optional<Cookie> cookie;
};

// Decodes the bytes after the 2-byte prefix. Trailing bytes that are not a cookie
// (padding or anything else) are ignored. FromSelf when the sender id is own_id.
// Allocates only for a value or node list already checked against its maximum.
[[nodiscard]] std::expected<Decoded, DhtMsgError> decode(ByteView bytes, const NodeId& own_id);

// The anti-amplification budget of an answer: 4 times the request's whole length
// (prefix included) for a requester this node has contacted or whose cookie
// checked, 2 times otherwise.
[[nodiscard]] std::size_t answer_limit(std::size_t request_datagram_len, bool trusted);

// Encodes an answer held to limit: a Nodes answer loses its last node while it
// has any, then its record, until it fits. Pong and Stored are never shortened, and
// what cannot be shortened further goes out as it is.
[[nodiscard]] Bytes encode_answer(std::uint64_t txid, const NodeId& sender, DhtMsg answer,
                                  const std::optional<Cookie>& cookie, std::size_t limit);

}  // namespace wxr::dht
