#pragma once
// A conversation's history in memory (members, entries in a stable order,
// duplicate suppression) and its records in the store.
//
// Record: "log/" + hex conversation id + "/" + hex of the sender's first 8 bytes +
// hex message id; value: the sender's 32-byte identity, then the message as an
// encoded Chat envelope. The shredding store seals every "log/" record.
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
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

class ConversationLog {
 public:
  static constexpr std::uint64_t kMaxCounter = std::uint64_t{1} << 62;

  // False, changing nothing, for a counter above 2^62 or a (message id, sender)
  // pair appended before (even when forgotten since, or with another counter).
  bool append(Entry entry);
  // The last `limit` entries, or the last `limit` strictly before `before`,
  // oldest first.
  [[nodiscard]] std::vector<Entry> page(const std::optional<EntryKey>& before,
                                        std::size_t limit) const;
  // Removes the first entry in log order with that message id. The pair stays
  // seen, so the message cannot come back.
  bool forget(const MessageId& id);
  // Whether append has taken (id, sender) before, forgotten or not. Cheap: no walk
  // of the entries.
  [[nodiscard]] bool seen(const MessageId& id, const Identity32& sender) const {
    return seen_.contains({id, sender});
  }
  // Raises the last counter to counter (at most 2^62) for a message sent without an
  // entry; never lowers it.
  void raise_counter(std::uint64_t counter);

  [[nodiscard]] const std::vector<Identity32>& members() const { return members_; }
  void set_members(std::vector<Identity32> members) { members_ = std::move(members); }
  [[nodiscard]] std::uint64_t last_counter() const { return last_counter_; }
  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] const std::map<EntryKey, Entry>& entries() const { return entries_; }

 private:
  std::vector<Identity32> members_;
  std::set<std::pair<MessageId, Identity32>> seen_;
  std::map<EntryKey, Entry> entries_;
  std::uint64_t last_counter_ = 0;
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
// Rebuilds every log from the "log/" records in ascending key order; records that
// do not parse are skipped and left in the store. A log's members are those of the
// last record visited.
[[nodiscard]] std::map<ConvId, ConversationLog> load_logs(const Store& store);

}  // namespace wxr
