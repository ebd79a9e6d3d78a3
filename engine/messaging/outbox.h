#pragma once
// The persistent queue of outgoing envelopes: one item per (message, recipient),
// retried with exponential back-off and given up after 50 sends. Only what is
// still owed stays queued: an item delivered, read or given up leaves the queue
// and its record, and a one-byte settled record keeps its state.
//
// Record "outbox/" + hex message id + hex peer (96 digits): version 0x01, message
// id (16), peer (32), state (1), attempts (u32 BE), envelope (wire byte string).
// The next-attempt time is not stored: after a load every item is due.
// Settled record "outdone/" + hex message id + hex peer: the state (one byte: 2, 3
// or 9).
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "store/store.h"

namespace wxr {

// Delivery state of an item. Only rises; Failed is final.
enum class OutState : std::uint8_t { Queued = 0, Sent = 1, Delivered = 2, Read = 3, Failed = 9 };

enum class OutboxError : std::uint8_t {
  TooLarge,   // the envelope could never be framed; nothing was queued
  NotStored,  // queued in memory, but its record was not written (the item's next
              // write tries again; until then a restart loses it)
};

struct OutItem {
  Bytes envelope;
  ByteArray<16> message_id{};
  ByteArray<32> peer{};
  std::uint64_t next_attempt = 0;  // µs; 0 = due now
  std::uint32_t attempts = 0;
  OutState state = OutState::Queued;
  // µs of its latest send by due() in this run; not stored.
  std::uint64_t last_sent = 0;

  [[nodiscard]] static std::string key(const ByteArray<16>& message_id, const ByteArray<32>& peer);
  // The settled record's key of the item.
  [[nodiscard]] static std::string done_key(const ByteArray<16>& message_id,
                                            const ByteArray<32>& peer);
  [[nodiscard]] static Bytes encode(const OutItem& item);
  // The record's item (next attempt 0), or nothing for a record shorter than 55
  // bytes, of another version, with a state other than 0-3 or 9, or whose envelope
  // is longer than 1,048,576 bytes or runs past the end.
  [[nodiscard]] static std::optional<OutItem> decode(ByteView record);
};

// Single-threaded; every change of an item is written through the store at once
// (errors of those writes are not reported: the item stays changed in memory).
// Finding what is due costs the number of due items (plus a logarithm), never
// the number of items queued or ever sent.
class Outbox {
 public:
  static constexpr std::size_t kMaxEnvelope = 1048576;
  static constexpr std::uint32_t kMaxSends = 50;
  static constexpr std::uint64_t kBaseDelayUs = 500000;
  static constexpr std::uint64_t kMaxDelayUs = 300000000;

  // Every "outbox/" record that decodes and sits under its own key; others are
  // skipped and left in the store. A record already delivered, read or failed
  // (written by an older engine) is settled on the way: its settled record is
  // written and the item record removed; so is the record of an item that has a
  // settled record (a stop between the two writes of settling).
  [[nodiscard]] static Outbox load(Store& store);

  // What is left of an item once it is settled: its state, or (for items whose
  // state nobody asks, such as the parts of a history answer) nothing. Held in
  // memory only: an item loaded after a restart keeps its state.
  enum class Keep : std::uint8_t { State, Nothing };

  // Queues the envelope for the peer unless (message id, peer) is queued or
  // settled already.
  std::expected<void, OutboxError> enqueue(Store& store, const ByteArray<16>& message_id,
                                           const ByteArray<32>& peer, ByteView envelope,
                                           Keep keep = Keep::State);
  // The envelopes of the peer's items that are due at now, in the order of their
  // next attempt (then of queuing), each counted as one more send and
  // rescheduled; an item due for the 51st time is settled as failed instead (its
  // message id appended to failed when given).
  [[nodiscard]] std::vector<Bytes> due(Store& store, const ByteArray<32>& peer,
                                       std::uint64_t now_us,
                                       std::vector<ByteArray<16>>* failed = nullptr);
  // Raises the item's state (delivered, read and failed settle it); false when
  // it is neither queued nor settled, failed, or not below state.
  bool advance(Store& store, const ByteArray<16>& message_id, const ByteArray<32>& peer,
               OutState state);
  // Makes every item of the peer due now (not stored).
  void reset_backoff(const ByteArray<32>& peer);
  // The earliest non-zero next attempt of a queued item.
  [[nodiscard]] std::optional<std::uint64_t> next_retry() const;
  // (message id, envelope) of the peer's queued items, in message-id order.
  [[nodiscard]] std::vector<std::pair<ByteArray<16>, Bytes>> pending_for(
      const ByteArray<32>& peer) const;
  // The message ids of the peer's queued items, in message-id order (no copies of
  // the envelopes).
  [[nodiscard]] std::vector<ByteArray<16>> owed_to(const ByteArray<32>& peer) const;
  // Whether anything is queued for the peer.
  [[nodiscard]] bool owes(const ByteArray<32>& peer) const { return by_peer_.contains(peer); }
  // Failed when any recipient failed, else the least advanced state; nothing when
  // the message has no item, queued or settled. Reads the settled records.
  [[nodiscard]] std::optional<OutState> summary(const Store& store,
                                                const ByteArray<16>& message_id) const;
  // The state of one item, queued or settled; nothing when there is none.
  [[nodiscard]] std::optional<OutState> state(const Store& store, const ByteArray<16>& message_id,
                                              const ByteArray<32>& peer) const;

  // A queued item (settled ones are gone).
  [[nodiscard]] const OutItem* find(const ByteArray<16>& message_id,
                                    const ByteArray<32>& peer) const;
  // The number of queued items.
  [[nodiscard]] std::size_t size() const { return items_.size(); }

 private:
  using Key = std::pair<ByteArray<16>, ByteArray<32>>;
  struct Slot {
    OutItem item;
    std::uint64_t seq = 0;  // queuing order, ties of the next attempt
    Keep keep = Keep::State;
  };
  // (peer, next attempt, seq, message id): one peer's items in the order they fall due.
  using DueKey = std::tuple<ByteArray<32>, std::uint64_t, std::uint64_t, ByteArray<16>>;

  static void write(Store& store, const OutItem& item);
  static std::optional<OutState> settled(const Store& store, const ByteArray<16>& message_id,
                                         const ByteArray<32>& peer);
  void insert(OutItem item, Keep keep);
  void index(const Slot& slot);
  void unindex(const Slot& slot);
  void reschedule(Slot& slot, std::uint64_t at);
  // Writes the settled record, removes the item record and forgets the item.
  void settle(Store& store, std::map<Key, Slot>::iterator it, OutState state);

  std::map<Key, Slot> items_;
  std::set<DueKey> due_;
  // (next attempt, key) of items with a non-zero next attempt.
  std::set<std::pair<std::uint64_t, Key>> retries_;
  // The message ids of each peer's items; a peer with none has no entry.
  std::map<ByteArray<32>, std::set<ByteArray<16>>> by_peer_;
  std::uint64_t next_seq_ = 0;
};

}  // namespace wxr
