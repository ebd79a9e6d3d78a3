#pragma once
// The engine's node in the public BitTorrent Mainline DHT (BEP 5, BEP 44). Sans-I/O:
// the owner hands it (now, source, datagram) and timer calls, and takes datagrams
// from poll_transmit, results from poll_event and a deadline from next_timeout.
// Randomness (node id, token secret, transaction counter, eviction choice) comes
// from an injected source so that tests are deterministic.
//
// Every table that other nodes can fill has a cap: the routing table kMaxTable,
// recent answerers kMaxRecent, address votes kMaxVoteAddrs, asked_at kMaxAskedAt,
// verification pings kMaxPingedAt, stored items kMaxItems, announced peers
// kMaxInfoHashes lists of kMaxPeersPerHash. Every query this node sends times out
// after kQueryTimeout.
//
// Not thread-safe: one owner (the client engine on the network task).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "base/addr.h"
#include "base/bytes.h"
#include "overlay/bencode.h"
#include "overlay/mainline_answer.h"
#include "overlay/mainline_lookup.h"
#include "overlay/mainline_msg.h"

namespace wxr::mainline {

inline constexpr std::size_t kMaxTable = 512;
inline constexpr std::size_t kMaxRecent = 200;
inline constexpr std::size_t kMaxExport = 200;
inline constexpr std::size_t kMaxAskedAt = 8192;
inline constexpr std::uint64_t kAskedPrune = 1'800'000'000;
inline constexpr std::uint64_t kQueryTimeout = 1'000'000;
// Votes for the external address: single votes are dropped once this many
// addresses hold votes; the map never holds more than kMaxVoteAddrs.
inline constexpr std::size_t kVotePruneAt = 33;
inline constexpr std::size_t kMaxVoteAddrs = 64;

struct TableEntry {
  NodeId id{};
  SocketAddr addr;
  std::uint64_t seen = 0;
  // It answered a query of this node from addr; false for a node only listed by
  // others (whose address anyone could have put there).
  bool answered = false;
};

struct Outgoing {
  SocketAddr to;
  Bytes data;
};

class Mainline {
 public:
  // Fills a buffer with random bytes; the OS source unless a test injects one.
  using RandomSource = std::function<void(std::span<std::uint8_t>)>;

  // A fresh node: random node id, token secret and transaction counter; empty
  // tables; operation ids start at 1.
  Mainline();
  explicit Mainline(RandomSource random);

  // Appends each address that the bootstrap list does not hold yet. The list is
  // only used when an operation starts with few known nodes.
  void add_bootstrap(std::span<const SocketAddr> addresses);

  // Processes one received datagram from `from`. Anything that is not a KRPC
  // message, or a response that matches no outstanding query sent to exactly
  // `from`, is dropped. Answers, verification pings and follow-up queries land in
  // the outbox, results in the event queue.
  void handle(std::uint64_t now, const SocketAddr& from, ByteView datagram);

  // ---- Operations (results through poll_event) ----

  // A find_node lookup of the own id, to fill the routing table. No event.
  OpId bootstrap(std::uint64_t now);
  // A BEP 44 get of (key, salt); ends with Event::Got.
  OpId get(std::uint64_t now, const PublicKey& key, ByteView salt);
  // Stores item locally (replacing what is stored under its target), then looks up
  // its target and puts it to the closest nodes that gave a token; ends with
  // Event::PutDone.
  OpId put(std::uint64_t now, Item item);
  // Expires transactions (a node that left a query unanswered is dropped from the
  // routing table) and advances or finishes operations.
  void on_timeout(std::uint64_t now);
  // The earliest transaction or operation deadline; none when neither exists.
  [[nodiscard]] std::optional<std::uint64_t> next_timeout() const;

  // ---- Output ----

  [[nodiscard]] std::optional<Outgoing> poll_transmit();
  [[nodiscard]] std::optional<Event> poll_event();

  // ---- Public address and persistence ----

  // The address with the most votes (at least 2) from responders; none otherwise.
  [[nodiscard]] std::optional<SocketAddr> public_addr() const;
  // Forgets every vote: after a network change they name the old network's address.
  void forget_votes() { votes_.clear(); }
  // Up to kMaxExport records (length byte 6 or 18, 20-byte id, compact address):
  // recent answerers newest first, then other known nodes by last seen.
  [[nodiscard]] Bytes export_nodes() const;
  // Learns every record up to the first malformed one; gives back how many were
  // read (records that learn ignores count too).
  std::size_t import_nodes(ByteView data, std::uint64_t now);

  // ---- Routing table ----

  // Adds or refreshes a node. Ignored for port 0 and the own id; a full table
  // drops its least recently seen node first. answered: the node answered a query
  // of this node from address (kept while the address stays the same).
  void learn(const NodeId& id, const SocketAddr& address, std::uint64_t seen,
             bool answered = false);
  // The n known nodes closest to target by XOR distance, closest first.
  [[nodiscard]] std::vector<NodeEntry> closest_known(const NodeId& target, std::size_t n) const;

  // ---- Diagnostics and inspection ----

  [[nodiscard]] const NodeId& node_id() const { return node_id_; }
  [[nodiscard]] const std::vector<TableEntry>& table() const { return table_; }
  [[nodiscard]] std::uint64_t sent() const { return sent_; }
  [[nodiscard]] std::uint64_t received() const { return received_; }
  [[nodiscard]] std::size_t pending_count() const { return pending_.size(); }
  [[nodiscard]] std::size_t op_count() const { return ops_.size(); }
  [[nodiscard]] std::size_t outbox_size() const { return outbox_.size(); }
  [[nodiscard]] std::size_t vote_addr_count() const { return votes_.size(); }
  [[nodiscard]] std::size_t asked_count() const { return asked_at_.size(); }
  [[nodiscard]] std::size_t pinged_count() const { return pinged_at_.size(); }
  [[nodiscard]] std::size_t item_count() const { return items_.size(); }
  [[nodiscard]] std::size_t info_hash_count() const { return peers_.size(); }
  [[nodiscard]] const Item* item(const NodeId& target) const;
  // Stored peers of an info hash, oldest first (stale ones included until pruned).
  [[nodiscard]] std::vector<SocketAddr> peers(const NodeId& info_hash) const;
  [[nodiscard]] const Op* op(OpId id) const;

 private:
  struct Pending {
    OpId op = 0;  // 0: a verification ping
    SocketAddr addr;
    std::uint64_t deadline = 0;
    bool put = false;  // a put query of a put phase
  };
  struct Recent {
    NodeId id{};
    SocketAddr addr;
    std::uint64_t at = 0;
  };
  struct Peer {
    SocketAddr addr;
    std::uint64_t at = 0;
  };

  // Sends one query, recorded in pending with a kQueryTimeout deadline; a lookup's
  // queries (op != 0) also go into asked_at.
  void send_query(OpId op, const SocketAddr& address, std::string_view method, B::Dict args,
                  std::uint64_t now, bool put = false);
  // Queues an answer. With a limit, the answer is first cut to at most limit bytes:
  // "nodes" loses whole entries from its end, then "values" its last entries; an
  // answer that still does not fit is not sent.
  void respond(const SocketAddr& address, ByteView tid, B::Dict values,
               std::optional<std::size_t> limit = std::nullopt);
  void send_error(const SocketAddr& address, ByteView tid, KrpcError code);
  [[nodiscard]] Bytes compact_nodes(const NodeId& target) const;
  void record_asked(const SocketAddr& address, std::uint64_t now);
  void vote(const SocketAddr& address);
  void note_recent(const NodeId& id, const SocketAddr& address, std::uint64_t now);
  void forget(const SocketAddr& address);

  // Responses (mainline.cpp).
  void on_response(std::uint64_t now, const SocketAddr& from, const Krpc& msg);

  // Lookups (mainline_lookup.cpp).
  OpId start_mode(std::uint64_t now, const NodeId& target, ByteView salt, bool is_get,
                  const PublicKey& key, std::optional<Item> put_item);
  void step(OpId id, std::uint64_t now);
  void finish(OpId id, std::uint64_t now);
  void op_response(OpId id, const Pending& tx, std::uint64_t now, const SocketAddr& from,
                   const Krpc& msg, const std::optional<NodeId>& responder,
                   const std::vector<NodeEntry>& nodes);
  [[nodiscard]] bool has_pending_puts(OpId id) const;

  // Answers (mainline_answer.cpp).
  void on_query(std::uint64_t now, const SocketAddr& from, const Krpc& msg);
  void verify_node(std::uint64_t now, const SocketAddr& from, const NodeId& id);
  // True when a table entry at exactly this address answered a lookup query.
  [[nodiscard]] bool answered_from(const SocketAddr& from) const;
  void answer_get(const SocketAddr& from, const QueryParts& q, std::size_t budget,
                  bool verified);
  void answer_get_peers(std::uint64_t now, const SocketAddr& from, const QueryParts& q,
                        std::size_t budget, bool asked, std::optional<std::size_t> limit);
  void answer_announce(std::uint64_t now, const SocketAddr& from, const QueryParts& q);
  void answer_put(const SocketAddr& from, const QueryParts& q);
  void store_item(const NodeId& target, Item item);
  [[nodiscard]] bool make_room_for_hash(std::uint64_t now);
  [[nodiscard]] std::size_t random_below(std::size_t n);

  RandomSource random_;
  NodeId node_id_{};
  TokenSecret secret_;
  std::vector<TableEntry> table_;
  std::vector<SocketAddr> boot_;
  std::deque<Outgoing> outbox_;
  std::deque<Event> events_;
  std::deque<Recent> recent_;
  std::map<std::uint16_t, Pending> pending_;
  std::map<OpId, Op> ops_;
  std::map<SocketAddr, std::uint32_t> votes_;
  std::map<NodeId, Item> items_;
  std::map<SocketAddr, std::uint64_t> asked_at_;
  std::map<SocketAddr, std::uint64_t> pinged_at_;
  std::map<NodeId, std::vector<Peer>> peers_;
  OpId next_op_ = 1;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
  std::uint16_t next_tid_ = 0;
};

}  // namespace wxr::mainline
