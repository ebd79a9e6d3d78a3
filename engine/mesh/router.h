#pragma once
// The store-carry-forward router of the offline mesh: it holds sealed bundles, offers
// them to links whose peers lack them (halving the spray copies of one-to-one bundles
// at each hand-over), opens those of its own scopes, clears delivered bundles with
// receipts and floods small real-time payloads. A synchronous state machine with no
// input or output: the node calls it under its lock and then takes `outbox`,
// `events` and the given-up links. Times are mesh-clock milliseconds passed in; only
// `send_rt` and `link_up` read the clock themselves.
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/fifo.h"
#include "keys/crypto.h"
#include "mesh/bundle.h"
#include "mesh/frame.h"
#include "mesh/lib.h"

namespace wxr::mesh {

struct RouterConfig {
  std::uint64_t budget = 16'777'216;  // held bytes kept by eviction
  std::uint16_t copies = 8;           // spray copies of new one-to-one bundles; cap on received
  std::uint8_t max_hops = 12;         // hop limit of new bundles
  std::uint8_t rt_hops = 3;           // hop budget of our real-time payloads
  bool relay = true;                  // carry for others, pass real-time payloads on
};

// The conversation of a registered scope.
struct Scope {
  struct Contact {
    ByteArray<32> id{};
    friend bool operator==(const Contact&, const Contact&) = default;
  };
  struct Conversation {
    Id16 id{};
    friend bool operator==(const Conversation&, const Conversation&) = default;
  };
  std::variant<Contact, Conversation> v;

  template <class T>
  Scope(T value) : v(std::move(value)) {}  // NOLINT: implicit by design
  friend bool operator==(const Scope&, const Scope&) = default;
};

struct ScopeEntry {
  Scope scope;
  ScopeKey key;
};

struct Event {
  struct Message {
    Bytes body;
    Id16 id{};  // bundle id
    ByteArray<32> from{};
    std::uint64_t created = 0;
    Scope scope = Scope::Contact{};
    std::uint8_t kind = 0;
    std::uint8_t hops = 0;
  };
  // A receipt removed a bundle of ours.
  struct Receipt {
    Id16 id{};
  };
  struct Realtime {
    Bytes payload;
    std::uint64_t link = 0;
  };
  struct Drop {
    Bytes payload;
    std::uint64_t link = 0;
  };
  std::variant<Message, Receipt, Realtime, Drop> v;

  template <class T>
  Event(T value) : v(std::move(value)) {}  // NOLINT: implicit by design
  template <class T>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<T>(v);
  }
  template <class T>
  [[nodiscard]] const T& as() const {
    return std::get<T>(v);
  }
};

struct Stats {
  std::uint64_t tx_bundles = 0;
  std::uint64_t rx_bundles = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t delivered = 0;
  std::uint64_t carried = 0;
  std::uint64_t evicted = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t receipts_refused = 0;
};

struct Held {
  Bundle bundle;
  bool local = false;  // ours (sent, or opened for one of our scopes), not carried
};

struct ReceiptEntry {
  Id16 secret{};
  std::uint64_t expiry = 0;
  bool own = false;  // we were the recipient and made it
};

// What the router knows of one link.
struct Link {
  std::unordered_set<Id16, IdHash> peer_tags;
  std::unordered_set<Id16, IdHash> peer_has;
  std::uint64_t last_heard = 0;
  std::uint64_t receipt_window = 0;
  std::uint64_t receipt_count = 0;
  bool hello_seen = false;
  bool ping_sent = false;
  // Room left in the node's queue for this link, as granted by set_room less what
  // was queued since; bundle offers that do not fit wait in `due`.
  std::uint64_t room_frames = 0;
  std::uint64_t room_bytes = 0;
  Fifo<Id16> due;
  std::unordered_set<Id16, IdHash> due_set;
  // Bounds on the ids of peer_has that neither held nor seen knows: those the
  // router forgot since the last pruning (a count of the router's, as it stood then)
  // and those a Hello brought in unknown.
  std::uint64_t forgotten_at = 0;
  std::uint64_t unknown_added = 0;
};

// The content id: derive-key "wxmesh/v1/cid" over the bundle id then the sealed body.
[[nodiscard]] Id16 cid(const Bundle& bundle);

class Router {
 public:
  static constexpr std::uint64_t kPingAfterMs = 15'000;
  static constexpr std::uint64_t kGiveUpAfterMs = 45'000;
  static constexpr std::uint32_t kMaxTtlS = 604'800;
  static constexpr std::uint64_t kMaxLeadMs = 86'400'000;
  static constexpr std::uint8_t kMaxHopLimit = 32;
  static constexpr std::uint16_t kMaxCopies = 64;
  static constexpr std::uint64_t kReceiptLifeMs = 604'800'000;
  static constexpr std::uint64_t kPendingLifeMs = 3'600'000;
  static constexpr std::size_t kMaxPending = 1024;
  static constexpr std::size_t kMaxReceipts = 8192;
  static constexpr std::uint64_t kReceiptWindowMs = 60'000;
  static constexpr std::uint64_t kReceiptsPerWindow = 2048;
  static constexpr std::size_t kSeenPruneAt = 65'536;
  static constexpr std::size_t kSeenPruneIndex = 8192;
  static constexpr std::size_t kMaxRealtime = 2048;
  static constexpr std::uint64_t kRealtimeWindowMs = 10'000;
  static constexpr std::size_t kMaxRtSeen = 8192;
  static constexpr std::size_t kHelloEntries = 1024;
  static constexpr std::uint64_t kHeldOverhead = 64;
  // The node's queue of one link, the room a new link starts with.
  static constexpr std::uint64_t kLinkFrames = 1024;
  static constexpr std::uint64_t kLinkBytes = 2'097'152;
  // Room that bundle offers leave to control frames, which are never held back: two
  // largest Hellos and some receipts, pongs and real-time payloads.
  static constexpr std::uint64_t kReserveFrames = 64;
  static constexpr std::uint64_t kReserveBytes = 131'072;

  // Draws the instance id; every table empty.
  explicit Router(RouterConfig config);

  // Seals `body` for a registered scope, holds it as ours and offers it to every
  // link. The bundle id, or nothing when the scope is not registered or the bundle
  // cannot be sealed (body over 49,152 bytes; for group scopes no signer matching
  // `from`); nothing is queued then. `signer` is borrowed for the call.
  std::optional<Id16> send(const Scope& scope, ByteView body, const crypto::Identity* signer,
                           const ByteArray<32>& from, std::uint64_t now, std::uint32_t ttl_s);
  // Floods a real-time payload to every link with the configured hop budget.
  void send_rt(Bytes payload);
  // A new link (replacing any under the id): queues our Hello to it.
  void link_up(std::uint64_t link);
  // Forgets a link the node dropped; unknown ids are ignored.
  void drop_link(std::uint64_t link);
  // One frame received on a link, in stream order. Links the router does not hold
  // are tolerated: bundles are still delivered or carried.
  void on_frame(std::uint64_t link, Frame frame, std::uint64_t now);
  // About once a second: pings silent links and gives up dead ones, prunes expired
  // entries, offers what waited for room, and retags after a UTC day change.
  void tick(std::uint64_t now);
  // Queues a fresh Hello to every link.
  void refresh();
  // The free frames and bytes of the link's queue in the node, as they stand now;
  // frames the router queues later are taken from it. Offers bundles that waited.
  void set_room(std::uint64_t link, std::uint64_t frames, std::uint64_t bytes);
  // Replaces the scopes (in the engine's order) and this device's id, and retags.
  void set_scopes(std::vector<ScopeEntry> scopes, const ByteArray<32>& own_id, std::uint64_t now);
  // Rebuilds the tag tables for the day of `now`.
  void retag(std::uint64_t now);
  void set_relay(bool relay) { config_.relay = relay; }

  [[nodiscard]] Frame::Hello hello() const;
  // Sealed body bytes plus 64 per held bundle.
  [[nodiscard]] std::uint64_t held_bytes() const { return held_bytes_; }

  // What the node takes after every call.
  Fifo<std::pair<std::uint64_t, Frame>>& outbox() { return outbox_; }
  Fifo<Event>& events() { return events_; }
  [[nodiscard]] std::vector<std::uint64_t> take_given_up() { return std::exchange(given_up_, {}); }

  [[nodiscard]] const RouterConfig& config() const { return config_; }
  [[nodiscard]] const Stats& stats() const { return stats_; }
  [[nodiscard]] const ByteArray<8>& instance() const { return instance_; }
  [[nodiscard]] const std::unordered_map<Id16, Held, IdHash>& held() const { return held_; }
  [[nodiscard]] const std::unordered_map<Id16, std::uint64_t, IdHash>& seen() const {
    return seen_;
  }
  [[nodiscard]] const std::unordered_map<Id16, ReceiptEntry, IdHash>& receipts() const {
    return receipts_;
  }
  [[nodiscard]] const std::unordered_map<Id16, std::pair<Id16, std::uint64_t>, IdHash>&
  pending_receipts() const {
    return pending_;
  }
  [[nodiscard]] std::size_t rt_seen_size() const { return rt_seen_.size(); }
  [[nodiscard]] const std::unordered_map<std::uint64_t, Link>& links() const { return links_; }
  [[nodiscard]] const std::vector<Id16>& tags() const { return tags_; }

 private:
  enum class Offer { Sent, Skipped, NoRoom };
  using Order = std::set<std::pair<std::uint64_t, Id16>>;
  struct EvictKey {
    std::uint8_t priority;
    bool local;
    std::uint64_t created;
    Id16 cid;
    auto operator<=>(const EvictKey&) const = default;
  };

  void on_hello(std::uint64_t link, const Frame::Hello& hello, std::uint64_t now);
  void on_bundle(std::uint64_t link, ByteView bytes, std::uint64_t now);
  void on_realtime(std::uint64_t link, std::uint8_t hops, const Bytes& payload, std::uint64_t now);
  void deliver(std::uint64_t link, const Id16& c, Bundle bundle, const ScopeEntry& entry,
               OpenedBundle opened, std::uint64_t now);
  void carry(std::uint64_t link, const Id16& c, Bundle bundle, bool local);

  void queue(std::uint64_t link, Frame frame);
  void spread(const Id16& c, std::optional<std::uint64_t> except);
  void offer(std::uint64_t link_id, Link& link, const Id16& c);
  Offer try_offer(std::uint64_t link_id, Link& link, const Id16& c);
  void drain_due(std::uint64_t link_id, Link& link);
  void evict();

  void hold(const Id16& c, Held h);
  void unhold(Id16 c);  // by value: callers pass keys of the tables it erases from
  void seen_put(const Id16& c, std::uint64_t expiry);
  void seen_pop_earliest();
  void mark_seen(const Id16& c, std::uint64_t expiry);
  bool receipt_allowed(std::uint64_t link, std::uint64_t now);
  void on_receipt(std::uint64_t link, const Id16& id, const Id16& secret, std::uint64_t now);
  void remember_receipt(const Id16& id, const Id16& secret, std::uint64_t expiry, bool own);
  void forget_receipt(Id16 id);  // by value, as unhold
  void prune(std::uint64_t now);

  RouterConfig config_;
  ByteArray<8> instance_;
  std::vector<ScopeEntry> scopes_;
  ByteArray<32> own_id_{};
  std::vector<Id16> tags_;
  std::unordered_map<Id16, std::size_t, IdHash> by_tag_;  // index into scopes_

  std::unordered_map<Id16, Held, IdHash> held_;
  std::unordered_multimap<Id16, Id16, IdHash> held_by_id_;  // bundle id -> content id
  std::set<EvictKey> evict_order_;
  Order held_expiry_;
  std::uint64_t held_bytes_ = 0;
  std::uint64_t forgotten_ = 0;  // ids that left both held and seen, ever

  std::unordered_map<Id16, std::uint64_t, IdHash> seen_;
  Order seen_order_;
  std::unordered_map<Id16, ReceiptEntry, IdHash> receipts_;
  Order receipt_order_[2];  // [own]: foreign receipts give way first
  std::unordered_map<Id16, std::pair<Id16, std::uint64_t>, IdHash> pending_;
  std::unordered_map<Id16, std::uint64_t, IdHash> rt_seen_;

  std::unordered_map<std::uint64_t, Link> links_;
  Fifo<std::pair<std::uint64_t, Frame>> outbox_;
  Fifo<Event> events_;
  std::vector<std::uint64_t> given_up_;
  Stats stats_;
};

}  // namespace wxr::mesh
