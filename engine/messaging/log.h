#pragma once
// A conversation's history (members, entries in a stable order, duplicate
// suppression) as a compact index in memory, and its records in the store, which
// hold the bodies.
//
// Record: "log/" + hex conversation id + "/" + hex of the sender's first 8 bytes +
// hex message id; value: the sender's 32-byte identity, then the message as an
// encoded Chat envelope. The shredding store seals every "log/" record.
#include <compare>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "messaging/envelope.h"
#include "store/store.h"

namespace wxr {

using ConvId = ByteArray<16>;
using MessageId = ByteArray<16>;
using Identity32 = ByteArray<32>;

// One message in a log.
struct Entry {
  Bytes body;
  MessageId message_id{};
  Identity32 sender{};
  std::uint64_t counter = 0;  // at most 2^62
  std::uint64_t time_ms = 0;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The order of a log: counter, then sender bytes, then message id bytes.
struct EntryKey {
  std::uint64_t counter = 0;
  Identity32 sender{};
  MessageId message_id{};
  friend auto operator<=>(const EntryKey&, const EntryKey&) = default;
};

// What a log keeps of each message in memory: its order key and time, with the
// sender as an index into the log's few senders. The body stays in the store.
struct EntryHead {
  MessageId message_id{};
  Identity32 sender{};
  std::uint64_t counter = 0;
  std::uint64_t time_ms = 0;
  [[nodiscard]] EntryKey key() const { return EntryKey{counter, sender, message_id}; }
};

// A log holds a compact index of its entries, not their bodies: a body appended in
// this run is held until `mark_stored` says its record is written, then it joins a
// small bounded cache; other bodies are read from the store when a page is asked
// for. Memory per stored entry is 64 bytes whatever the body's size. A log from
// open_logs builds that index from its records on its first call other than
// members and set_members. Not thread-safe, const calls included (they fill the
// index and the cache).
class ConversationLog {
 public:
  static constexpr std::uint64_t kMaxCounter = std::uint64_t{1} << 62;
  // Bodies of stored entries kept after they were read or written.
  static constexpr std::size_t kCachedBodies = 512;

  // False, changing nothing, for a counter above 2^62 or a (message id, sender)
  // pair appended before (even when forgotten since, or with another counter).
  // The body is held in memory until mark_stored.
  bool append(Entry entry);
  // The entry's record is in the store under log_key(conv, sender, id): its body
  // may leave memory. Nothing for an entry not in the log.
  void mark_stored(const ConvId& conv, const MessageId& id, const Identity32& sender);
  // The last `limit` entries, or the last `limit` strictly before `before`,
  // oldest first. Bodies not in memory are read from store (the store the records
  // were written to); without one, or when a record no longer reads, such a body is
  // empty.
  [[nodiscard]] std::vector<Entry> page(const Store* store, const std::optional<EntryKey>& before,
                                        std::size_t limit) const;
  [[nodiscard]] std::vector<Entry> page(const std::optional<EntryKey>& before,
                                        std::size_t limit) const {
    return page(nullptr, before, limit);
  }
  // Entries [from, from + count) in log order (clamped to the size), bodies as in page.
  [[nodiscard]] std::vector<Entry> range(const Store* store, std::size_t from,
                                         std::size_t count) const;
  // Calls f(const Entry&) for every entry in log order, reading bodies a page at a
  // time so that no more than one page is held.
  template <class F>
  void each_entry(const Store* store, F&& f) const {
    constexpr std::size_t kPage = 256;
    ensure();
    for (std::size_t at = 0; at < slots_.size(); at += kPage) {
      for (const Entry& e : range(store, at, kPage)) f(e);
    }
  }
  // Removes the first entry in log order with that message id. The pair stays
  // seen, so the message cannot come back.
  bool forget(const MessageId& id);
  // Whether append has taken (id, sender) before, forgotten or not. Cheap: no walk
  // of the entries.
  [[nodiscard]] bool seen(const MessageId& id, const Identity32& sender) const;
  // Raises the last counter to counter (at most 2^62) for a message sent without an
  // entry; never lowers it.
  void raise_counter(std::uint64_t counter);

  [[nodiscard]] const std::vector<Identity32>& members() const { return members_; }
  void set_members(std::vector<Identity32> members) { members_ = std::move(members); }
  [[nodiscard]] std::uint64_t last_counter() const {
    ensure();
    return last_counter_;
  }
  [[nodiscard]] std::size_t size() const {
    ensure();
    return slots_.size();
  }
  // Whether the index is built (false only for a log from open_logs not used yet).
  [[nodiscard]] bool filled() const { return !pending_; }
  // The i-th entry in log order without its body (i < size()).
  [[nodiscard]] EntryHead head(std::size_t i) const;
  // The position of the first entry not before key.
  [[nodiscard]] std::size_t lower_bound(const EntryKey& key) const;
  // The first entry in log order with that message id.
  [[nodiscard]] std::optional<EntryHead> find(const MessageId& id) const;
  // Every entry with that message id (one per sender), in log order.
  [[nodiscard]] std::vector<EntryHead> with_id(const MessageId& id) const;

 private:
  friend std::map<ConvId, ConversationLog> open_logs(const Store& store);
  friend std::map<ConvId, ConversationLog> load_logs(const Store& store);
  struct Slot {
    std::uint64_t counter = 0;
    std::uint64_t time_ms = 0;
    MessageId message_id{};
    std::uint32_t sender = 0;  // index into senders_
  };
  static constexpr std::size_t kRecentIds = 1024;
  // (id, sender index) names one entry.
  using Ref = std::pair<MessageId, std::uint32_t>;
  // The id index: sorted by id, each with the entry's counter, so an entry is found
  // by id without a walk.
  struct IdRef {
    MessageId message_id{};
    std::uint64_t counter = 0;
    friend auto operator<=>(const IdRef&, const IdRef&) = default;
  };

  std::uint32_t sender_index(const Identity32& sender);
  [[nodiscard]] std::optional<std::uint32_t> find_sender(const Identity32& sender) const;
  [[nodiscard]] bool before(const Slot& a, const EntryKey& b) const;
  [[nodiscard]] bool less(const Slot& a, const Slot& b) const;
  [[nodiscard]] EntryHead head_of(const Slot& s) const;
  // The slot of (id, sender index), or nothing.
  [[nodiscard]] std::optional<std::size_t> locate(const MessageId& id, std::uint32_t sender) const;
  [[nodiscard]] Bytes body_of(const Store* store, const Slot& s) const;
  void cache_body(const Ref& ref, Bytes body) const;
  void insert_slot(const Slot& s);
  // Positions, ascending, of the entries with that id.
  [[nodiscard]] std::vector<std::size_t> positions_of(const MessageId& id) const;
  // Pushes the slot of a record visited while loading, in visit order, keeping its
  // body when key is not the record's log_key (it could not be read back).
  void push_loaded(std::string_view key, const Identity32& sender, envelope::Chat& chat,
                   std::map<std::size_t, Bytes>& odd);
  // After the slots were pushed in visit order: drops repeated pairs, sorts, indexes.
  void settle_loaded(const ConvId& conv, std::map<std::size_t, Bytes>& odd);

  // What a log from open_logs reads on first use: its records under its own key
  // prefix in store, merged in key order with those of it that open_logs found
  // under keys outside any conversation's prefix (kept as they were read).
  struct Pending {
    const Store* store = nullptr;
    std::vector<std::pair<std::string, Bytes>> outside;  // ascending by key
  };
  void ensure() const {
    if (pending_) fill();
  }
  void fill() const;

  std::vector<Identity32> members_;
  // The index below is built by the first call of a log from open_logs, const
  // calls included, hence mutable.
  mutable std::vector<Identity32> senders_;
  mutable std::vector<Slot> slots_;          // in log order
  mutable std::vector<IdRef> by_id_;         // sorted
  mutable std::vector<IdRef> by_id_recent_;  // sorted, fewer than kRecentIds
  std::set<Ref> forgotten_;                  // seen pairs whose entry is gone
  mutable std::map<Ref, Bytes> held_;        // bodies not yet known to be stored
  mutable std::map<Ref, Bytes> cache_;
  mutable std::deque<Ref> cache_order_;  // insertion order, oldest first
  std::optional<ConvId> conv_;           // whose records hold the bodies not in memory
  mutable std::uint64_t last_counter_ = 0;
  mutable std::optional<Pending> pending_;
};

// The store key of a log record (85 characters).
[[nodiscard]] std::string log_key(const ConvId& conv, const Identity32& sender,
                                  const MessageId& id);
// The record value: sender, then the Chat envelope of the entry and members.
[[nodiscard]] Bytes log_record(const ConvId& conv, const std::vector<Identity32>& members,
                               const Entry& entry);
// A record's sender and Chat; nothing for a value shorter than 32 bytes or one
// whose rest is not a Chat envelope.
[[nodiscard]] std::optional<std::pair<Identity32, envelope::Chat>> parse_log_record(ByteView value);
// Writes the entry's record with the log's current members.
StoreStatus store_entry(Store& store, const ConvId& conv, const ConversationLog& log,
                        const Entry& entry);
// Deletes the record of one entry.
StoreStatus delete_entry(Store& store, const ConvId& conv, const Identity32& sender,
                         const MessageId& id);
// Every log of the "log/" records, each holding only its members until its first
// use, when it reads its records as load_logs would. A conversation's records are
// those under "log/" + hex conversation id + "/" whose Chat names that
// conversation, and those under keys outside every such prefix that name it (read
// here, normally none). Reads here one record a conversation: the last one by key
// of its own, whose members the log takes. Records that do not parse, or whose
// Chat names another conversation than their key, are skipped and left in the
// store. The store must outlive the logs, and hold their records only as the
// engine writes them (append before the record's put), until each is used.
[[nodiscard]] std::map<ConvId, ConversationLog> open_logs(const Store& store);
// The logs of open_logs, each built at once: every record in ascending key order,
// as appending them in that order would, but keeping no body a record under its
// log_key gives back. A log's members are those of its last record by key.
[[nodiscard]] std::map<ConvId, ConversationLog> load_logs(const Store& store);

}  // namespace wxr
