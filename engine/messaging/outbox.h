#pragma once
// The persistent queue of outgoing envelopes: one item per (message, recipient),
// retried with exponential back-off, failed after 50 sends, and kept with its
// delivery state after delivery.
//
// Record "outbox/" + hex message id + hex peer (96 digits): version 0x01, message
// id (16), peer (32), state (1), attempts (u32 BE), envelope (wire byte string).
// The next-attempt time is not stored: after a load every open item is due.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "messaging/store.h"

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

  [[nodiscard]] static std::string key(const ByteArray<16>& message_id, const ByteArray<32>& peer);
  [[nodiscard]] static Bytes encode(const OutItem& item);
  // The record's item (next attempt 0), or nothing for a record shorter than 55
  // bytes, of another version, with a state other than 0-3 or 9, or whose envelope
  // is longer than 1,048,576 bytes or runs past the end.
  [[nodiscard]] static std::optional<OutItem> decode(ByteView record);
};

// Single-threaded; every change of an item is written through the store at once
// (errors of those writes are not reported: the item stays changed in memory).
class Outbox {
 public:
  static constexpr std::size_t kMaxEnvelope = 1048576;
  static constexpr std::uint32_t kMaxSends = 50;
  static constexpr std::uint64_t kBaseDelayUs = 500000;
  static constexpr std::uint64_t kMaxDelayUs = 300000000;

  // Every "outbox/" record that decodes and sits under its own key; others are
  // skipped and left in the store.
  [[nodiscard]] static Outbox load(const Store& store);

  // Queues the envelope for the peer unless (message id, peer) is already queued.
  std::expected<void, OutboxError> enqueue(Store& store, const ByteArray<16>& message_id,
                                           const ByteArray<32>& peer, ByteView envelope);
  // The envelopes of the peer's queued or sent items that are due at now, each
  // counted as one more send and rescheduled; an item due for the 51st time is
  // marked failed instead (its message id appended to failed when given).
  [[nodiscard]] std::vector<Bytes> due(Store& store, const ByteArray<32>& peer,
                                       std::uint64_t now_us,
                                       std::vector<ByteArray<16>>* failed = nullptr);
  // Raises the item's state; false when it is missing, failed, or not below state.
  bool advance(Store& store, const ByteArray<16>& message_id, const ByteArray<32>& peer,
               OutState state);
  // Makes every item of the peer due now (not stored).
  void reset_backoff(const ByteArray<32>& peer);
  // The earliest non-zero next attempt of a queued or sent item.
  [[nodiscard]] std::optional<std::uint64_t> next_retry() const;
  // (message id, envelope) of the peer's queued or sent items, in message-id order.
  [[nodiscard]] std::vector<std::pair<ByteArray<16>, Bytes>> pending_for(
      const ByteArray<32>& peer) const;
  // Failed when any recipient failed, else the least advanced state; nothing when
  // the message has no item.
  [[nodiscard]] std::optional<OutState> summary(const ByteArray<16>& message_id) const;

  [[nodiscard]] const OutItem* find(const ByteArray<16>& message_id,
                                    const ByteArray<32>& peer) const;
  [[nodiscard]] std::size_t size() const { return items_.size(); }

 private:
  using Key = std::pair<ByteArray<16>, ByteArray<32>>;
  static void write(Store& store, const OutItem& item);

  [[nodiscard]] std::vector<OutItem*> items_of(const ByteArray<32>& peer);

  std::map<Key, OutItem> items_;
  // The message ids of each peer's items, so per-peer walks do not visit everyone's.
  std::map<ByteArray<32>, std::set<ByteArray<16>>> by_peer_;
};

}  // namespace wxr
