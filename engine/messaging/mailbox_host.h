#pragma once
// The holder's side of the mailbox protocol: other peers' mailboxes, kept within
// hard limits and persisted in the store so that a restart loses nothing.
//
// Quotas count per requester address (IPv4, or the /64 of an IPv6 address) per
// clock hour; boxes are capped in number, items in size and count, bytes per box
// and in total. When the total would overflow, items are evicted oldest first
// from the address whose deposits hold the most bytes, then the next, so that
// whoever deposits little keeps their items while others flood; items with no
// known depositor go from the front of the largest box. A new box beyond the box
// cap evicts the oldest nearly empty box.
//
// Store layout, under "mbhost/" + hex box id: "/m" the box record (created,
// creator, wake token), "/i" + 16 hex digits of a host-wide deposit sequence one
// item (id, expiry, sealed bytes, then the depositor's quota key when known), so
// the store's key order is the queue order.
// Not thread-safe: the node's network task owns it.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "messaging/mailbox.h"
#include "store/store.h"

namespace wxr::mailbox {

inline constexpr std::uint64_t kDefaultCapacity = 268'435'456;  // 256 MiB
inline constexpr std::size_t kMaxItemsPerBox = 1000;
inline constexpr std::uint64_t kMaxBoxBytes = 8'388'608;
inline constexpr std::size_t kMaxBoxes = 50'000;
// Items of any size cost memory and a store record, so they are capped in number
// too (a sealed length of zero would otherwise cost nothing against the bytes).
inline constexpr std::size_t kMaxTotalItems = 1'048'576;
inline constexpr std::uint64_t kIpHourBytes = 134'217'728;
inline constexpr std::uint32_t kIpHourBoxes = 2048;
inline constexpr std::size_t kPerIpPrune = 8192;
// At most this many per-address entries, made only by stored deposits. A full table
// drops past hours' entries, then the lightest depositor of this hour (whose quota
// starts again): no address is refused for other addresses' deposits.
inline constexpr std::size_t kMaxPerIp = 65'536;
// Depositors emptied by one eviction before it falls back to the largest box: each
// round walks every item, so many tiny depositors cannot make one eviction long.
inline constexpr std::size_t kEvictRounds = 8;
inline constexpr std::uint64_t kMaxLifetime = 2'592'000;  // 30 days
inline constexpr std::uint64_t kDefaultLifetime = 3600;
inline constexpr std::uint64_t kTokenLifetime = 2'592'000;
inline constexpr std::uint64_t kWakeInterval = 60;
inline constexpr std::uint64_t kGcInterval = 60;
// An Items answer goes back in one node mailbox datagram (a 35-byte head) that must
// fit one UDP datagram of 65,507 bytes. Its encoding: kind and count, then per item
// the id, expiry and length before the sealed bytes.
inline constexpr std::size_t kMaxItemsAnswer = 65'507 - 35;
inline constexpr std::size_t kItemsAnswerHead = 3;
inline constexpr std::size_t kItemsAnswerPerItem = 28;

// The quota key of an address: IPv4 as ::ffff:a.b.c.d, IPv6 cut to its /64.
using IpKey = ByteArray<16>;
[[nodiscard]] IpKey ip_key(const SocketAddr& a);

struct BoxState {
  struct Stored {
    Item item;
    std::uint64_t seq = 0;  // names the item's store record
    std::optional<IpKey> depositor;
  };
  std::optional<std::uint64_t> last_wake;
  std::deque<Stored> items;  // deposit order
  std::optional<Bytes> token;
  std::uint64_t token_at = 0;
  std::uint64_t bytes = 0;
  std::uint64_t created = 0;
  std::optional<IpKey> creator;
};

class MailboxHost {
 public:
  // Loads the boxes persisted in store (which must outlive the host). Records
  // that do not decode or exceed a limit are deleted. capacity 0 = the default;
  // max_boxes is lowered only by tests that fill the host.
  explicit MailboxHost(Store& store, std::uint64_t capacity = 0, std::size_t max_boxes = kMaxBoxes);

  // Stores one item for box. source is the depositor's address (quotas apply
  // only with one). Stored also for an id already in the box (kept once). A
  // refusal keeps nothing of the item; a store write that fails is NoRoom. May
  // evict other items first. The wake notifier gets the box's token at most once
  // per 60 s.
  DepositStatus deposit_from(std::uint64_t now, const std::optional<SocketAddr>& source,
                             const BoxId& box, const Item& item, const WakeFn& wake);
  // Copies of up to max unexpired items, oldest first, as many as fit an Items
  // answer of kMaxItemsAnswer bytes (the rest wait for the next fetch; an item too
  // large for any answer is passed over); empty for an unknown box.
  [[nodiscard]] std::vector<Item> fetch_box(std::uint64_t now, const BoxId& box, std::size_t max);
  // Removes the listed items; the box goes when it has no items and no token.
  void ack_box(const BoxId& box, std::span<const ItemId> ids);
  // Replaces the wake token of an existing box; ignored for a box that does not
  // exist (nothing is created or evicted) and when the store refuses the write.
  void register_wake_at(const BoxId& box, ByteView token, std::uint64_t now);
  // Drops expired items, stale tokens and empty boxes; at most once per 60 s.
  void gc(std::uint64_t now);
  // Removes the oldest box holding at most one item; false when there is none.
  bool evict_small_box();
  // Frees goal bytes: the oldest items of the depositor holding the most bytes,
  // then of the next (at most kEvictRounds depositors), then the front of the
  // largest box. Frees less when nothing is left.
  void evict_from_largest(std::uint64_t goal);

  [[nodiscard]] std::uint64_t cap() const { return capacity_ ? capacity_ : kDefaultCapacity; }
  [[nodiscard]] std::uint64_t box_cap() const { return std::min(cap() / 4, kMaxBoxBytes); }
  [[nodiscard]] std::size_t max_boxes() const { return max_boxes_; }
  [[nodiscard]] std::uint64_t total() const { return total_; }
  [[nodiscard]] std::size_t item_count() const { return item_count_; }
  [[nodiscard]] std::size_t box_count() const { return boxes_.size(); }
  [[nodiscard]] std::size_t per_ip_count() const { return per_ip_.size(); }
  // Sealed bytes held for deposits from ip (its quota key), zero when none.
  [[nodiscard]] std::uint64_t held_by(const IpKey& ip) const;
  [[nodiscard]] std::uint64_t last_gc() const { return last_gc_; }
  [[nodiscard]] const BoxState* box(const BoxId& id) const;

 private:
  struct Window {
    std::uint64_t hour = 0;
    std::uint32_t boxes = 0;
    std::uint64_t bytes = 0;
  };
  struct Held {
    std::uint64_t bytes = 0;
    std::size_t items = 0;
  };
  using Boxes = std::map<BoxId, BoxState>;

  // What ip has used this hour (zero when it has no entry); never inserts.
  [[nodiscard]] Window usage(std::uint64_t now, const IpKey& ip) const;
  // Counts a stored deposit against ip, making room in a full table.
  void charge(std::uint64_t now, const IpKey& ip, std::uint64_t len, bool new_box);
  [[nodiscard]] bool box_quota_ok(const Window& w, bool exists, std::size_t len) const;
  void load();
  void load_box(const BoxId& id, const std::vector<std::string>& keys);
  bool persist_meta(const BoxId& id, const BoxState& b);
  // Drops the items for which drop is true, from memory and from the store.
  template <class Pred>
  void drop_items(const BoxId& id, BoxState& b, Pred drop);
  void remove_box(Boxes::iterator it);
  void resize(const BoxId& id, BoxState& b, std::uint64_t new_bytes);
  void hold(const BoxState::Stored& s);
  void release(const BoxState::Stored& s);
  // Drops ip's items oldest first until goal bytes are freed; the bytes freed.
  std::uint64_t evict_depositor(const IpKey& ip, std::uint64_t goal);

  Store& store_;
  std::uint64_t capacity_;
  std::size_t max_boxes_;
  Boxes boxes_;
  std::map<IpKey, Window> per_ip_;
  // Only depositors with items held: at most one entry per item.
  std::map<IpKey, Held> held_;
  std::uint64_t pruned_hour_ = ~std::uint64_t{0};
  std::set<std::pair<std::uint64_t, BoxId>> by_size_;
  std::uint64_t total_ = 0;
  std::size_t item_count_ = 0;
  std::uint64_t last_gc_ = 0;
  std::uint64_t next_seq_ = 0;
};

}  // namespace wxr::mailbox
