#pragma once
// The engine's own Kademlia DHT as a sans-I/O state machine: it answers the four
// requests of its message set, keeps a table of contacts that proved themselves,
// runs iterative lookups (find nodes, find a record, store a record at the closest
// nodes), keeps other nodes' records and remembers which nodes offer relaying. It
// sends nothing itself: datagrams and events queue up for its owner, who also
// calls on_timeout by next_timeout. Not thread-safe: one owner on the network task.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "store/store.h"
#include "overlay/dht_lookup.h"
#include "overlay/dht_msg.h"
#include "overlay/dht_record.h"
#include "overlay/dht_store.h"
#include "overlay/dht_table.h"
#include "base/addr.h"
#include "transport/cookie.h"

namespace wxr::dht {

inline constexpr std::size_t RELAY_LIST_MAX = 64;
inline constexpr std::uint64_t RELAY_LIFETIME = 1'800'000'000;  // µs
inline constexpr std::size_t EXPORT_MAX = 200;
inline constexpr std::size_t PEER_COOKIES_MAX = 4'096;
inline constexpr std::size_t CONTACTED_MAX = 8'192;
inline constexpr std::size_t PINGED_MAX = 10'000;
// Requests in flight at once: pings of strangers stop here, so a flood of
// requesters cannot grow the pending map between timeouts.
inline constexpr std::size_t PENDING_MAX = 4'096;
// Datagrams and events held for an owner that does not drain: beyond these the
// newest are dropped.
inline constexpr std::size_t OUTGOING_MAX = 8'192;
inline constexpr std::size_t EVENTS_MAX = 4'096;
inline constexpr std::uint64_t STORE_RESET_INTERVAL = 3'600'000'000;  // µs
inline constexpr std::uint64_t SWEEP_INTERVAL = 60'000'000;           // µs
inline constexpr std::string_view kNodesStoreKey = "dht_nodes";

struct DhtEvent {
  struct LookupDone {
    std::uint64_t lookup = 0;
    std::vector<NodeEntry> nodes;  // at most 8, closest first
    std::optional<Record> value;
  };
  struct Stored {
    std::uint64_t lookup = 0;
    std::uint64_t count = 0;  // nodes that answered stored
  };
  struct Observed {
    SocketAddr from;  // the answering node
    SocketAddr addr;  // our address as it saw it
  };
  std::variant<LookupDone, Stored, Observed> body;
};

struct Outgoing {
  SocketAddr to;
  Bytes datagram;  // prefix included
};

struct Pending {
  SocketAddr addr;
  std::uint64_t sent_at = 0;
  std::optional<NodeId> expect;
  std::optional<std::uint64_t> lookup;
  bool is_store = false;
  std::uint8_t answer_type = 0;  // the only answer type that matches this request
};

class Dht {
 public:
  // A DHT with a random first transaction id and a fresh cookie jar.
  explicit Dht(const NodeId& id);
  // Deterministic variant for tests and simulations.
  Dht(const NodeId& id, std::uint64_t first_txid, CookieJar::RandomSource random);

  // One kind-0x20 datagram: the bytes after the 2-byte prefix. Malformed,
  // unmatched and self-sent datagrams are dropped silently.
  void handle(std::uint64_t now, const SocketAddr& from, ByteView bytes);
  // Request timeouts, lookup deadlines, the hourly reset of unverified-store
  // counters and the minute sweep of expired records.
  void on_timeout(std::uint64_t now);
  // Earliest request timeout or lookup search deadline; none when nothing waits.
  [[nodiscard]] std::optional<std::uint64_t> next_timeout() const;

  // Sends one request and remembers it for its answer. Nothing (no transaction id
  // used) for an avoided address; returns the transaction id otherwise.
  std::optional<std::uint64_t> send_request(std::uint64_t now, const SocketAddr& addr,
                                            std::optional<NodeId> expect,
                                            std::optional<std::uint64_t> lookup, DhtMsg msg);
  // Starts a lookup toward target and runs its first step; returns its id. Its end
  // comes as DhtEvent::LookupDone (FindNode, FindValue) or DhtEvent::Stored.
  std::uint64_t start_lookup(std::uint64_t now, const NodeId& target, LookupKind kind);
  // Publishes an own record: keeps it locally, then stores it at the closest nodes.
  // Returns the store lookup's id.
  std::uint64_t put(std::uint64_t now, const Record& record);

  [[nodiscard]] std::vector<NodeEntry> closest(const NodeId& target, std::size_t n) const {
    return table_.closest(target, n);
  }
  // Relay-offering nodes heard within the last 30 minutes, most recent first.
  [[nodiscard]] std::vector<SocketAddr> relays(std::uint64_t now) const;
  // Drops every contact and relay entry at these addresses and never contacts them.
  void set_avoid(std::set<SocketAddr> avoid);

  // Up to 200 contacts, most recently seen first: id (32) then address, each.
  [[nodiscard]] Bytes export_nodes() const;
  // Pings every address of an export (ids are ignored: they change every run), at
  // most EXPORT_MAX; returns how many addresses were read.
  std::size_t import_nodes(std::uint64_t now, ByteView bytes);
  // export_nodes under "dht_nodes"; the store's error when the write fails.
  StoreStatus save_nodes(Store& store) const;
  // import_nodes of "dht_nodes"; 0 when absent.
  std::size_t load_nodes(std::uint64_t now, const Store& store);

  // The record store operations.
  bool store(Record record, std::uint64_t now_s, std::optional<IpAddr> rate,
             std::optional<IpAddr> owner) {
    return records_.store(std::move(record), now_s, rate, owner);
  }
  void sweep_expired(std::uint64_t now_s) { records_.sweep_expired(now_s); }
  void forget_owner(const Key& key) { records_.forget_owner(key); }
  bool evict_heaviest() { return records_.evict_heaviest(); }

  // Owner access.
  [[nodiscard]] std::optional<Outgoing> poll_transmit();
  [[nodiscard]] std::optional<DhtEvent> poll_event();
  [[nodiscard]] const NodeId& id() const { return id_; }
  void set_relay_offer(bool offer) { relay_offer_ = offer; }
  [[nodiscard]] bool relay_offer() const { return relay_offer_; }
  [[nodiscard]] bool inbound() const { return inbound_; }
  [[nodiscard]] const Table& table() const { return table_; }
  [[nodiscard]] const RecordStore& records() const { return records_; }
  [[nodiscard]] const std::map<std::uint64_t, Pending>& pending() const { return pending_; }
  [[nodiscard]] const Lookup* lookup(std::uint64_t id) const;
  [[nodiscard]] std::size_t lookup_count() const { return lookups_.size(); }
  [[nodiscard]] std::size_t outgoing_size() const { return outgoing_.size(); }
  [[nodiscard]] std::size_t peer_cookie_count() const { return peer_cookies_.size(); }
  [[nodiscard]] std::size_t contacted_count() const { return contacted_.size(); }

 private:
  // Whether a request sent puts its address into the contacted set.
  enum class Contact : bool { Keep, Mark };
  std::optional<std::uint64_t> send(std::uint64_t now, const SocketAddr& addr,
                                    std::optional<NodeId> expect,
                                    std::optional<std::uint64_t> lookup, DhtMsg msg,
                                    Contact contact);
  void touch(const NodeId& id, const SocketAddr& addr, std::uint64_t now);
  void consider(std::uint64_t now, const NodeId& id, const SocketAddr& addr, Contact contact);
  void on_answer(std::uint64_t now, const SocketAddr& from, Decoded& d);
  void on_nodes(std::uint64_t now, const SocketAddr& from, const Pending& entry, Decoded& d);
  void on_request(std::uint64_t now, const SocketAddr& from, std::size_t datagram_len, Decoded& d);
  void note_relay(std::uint64_t now, const SocketAddr& from, bool relay);
  void step(std::uint64_t now, std::uint64_t lookup_id);
  void search(std::uint64_t now, std::uint64_t lookup_id, Lookup& l);
  void finish(std::uint64_t now, std::uint64_t lookup_id, Lookup& l);
  void expire(std::uint64_t now, const Pending& entry);
  void push(Outgoing out);
  void push(DhtEvent event);

  NodeId id_;
  Table table_;
  std::deque<Outgoing> outgoing_;
  std::deque<DhtEvent> events_;
  std::deque<std::pair<SocketAddr, std::uint64_t>> relay_list_;
  CookieJar jar_;
  RecordStore records_;
  std::map<std::uint64_t, Pending> pending_;
  std::map<std::uint64_t, Lookup> lookups_;
  std::map<SocketAddr, Cookie> peer_cookies_;
  std::set<NodeId> pinged_;
  std::set<IpAddr> contacted_;
  std::set<SocketAddr> avoid_;
  std::uint64_t next_txid_ = 0;
  std::uint64_t next_lookup_ = 1;
  std::uint64_t store_reset_at_ = 0;
  std::uint64_t last_sweep_ = 0;
  bool relay_offer_ = false;
  bool inbound_ = false;
};

}  // namespace wxr::dht
