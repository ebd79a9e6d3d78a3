#pragma once
// The mix: processes received cells, holds relayed ones for their delay (up to a
// cap) and releases them in time order, opens replies to this node's reply blocks.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <queue>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/secret.h"
#include "overlay/onion_error.h"
#include "overlay/onion_replay.h"
#include "overlay/onion_sphinx.h"
#include "overlay/onion_surb.h"

namespace wxr::onion {

// Power word: byte 0 charging (and relaying enabled), byte 1 unmetered network,
// byte 2 power saving.
inline constexpr std::uint32_t kPowerMask = 0x10101;
inline constexpr std::uint32_t kFullPower = 0x00101;
[[nodiscard]] constexpr bool full_power(std::uint32_t power) {
  return (power & kPowerMask) == kFullPower;
}

struct MixOutput {
  struct Queued {};
  struct Deliver {
    ByteArray<kMessageLen> message{};
  };
  struct Reply {
    ReplyId id{};
    ByteArray<kMessageLen> area{};
  };
  struct Dropped {};
  std::variant<Queued, Deliver, Reply, Dropped> value;
};

class MixNode {
 public:
  // Cells waiting for release at most; beyond it relays are refused, so a flood
  // from one peer cannot grow memory without bound.
  static constexpr std::size_t kMaxQueued = 8192;

  MixNode(Secret<32> node_secret, std::uint64_t replay_capacity, std::uint32_t delay_cap_ms,
          std::size_t max_queued = kMaxQueued);

  // Processes one received cell. Errors of process come back as they are; a relay
  // cell gives RelayRefused when the power word is not full power or the queue is
  // full (its tag stays recorded); a reply goes through the SurbStore.
  [[nodiscard]] std::expected<MixOutput, OnionError> receive(ByteView cell, std::uint64_t now_ms,
                                                             std::uint32_t power);

  // Every queued (next node id, cell) due at or before now, earliest first and
  // equal times in arrival order; they leave the queue.
  [[nodiscard]] std::vector<std::pair<NodeId, Bytes>> poll(std::uint64_t now_ms);
  // The earliest release time, for the owner's timer; nothing when empty.
  [[nodiscard]] std::optional<std::uint64_t> next_release() const;
  [[nodiscard]] std::size_t queued() const { return queue_.size(); }

  [[nodiscard]] SurbStore& surbs() { return surbs_; }
  [[nodiscard]] const ReplayCache& replay() const { return replay_; }
  // Keeps the replay cache in store: the first call loads the tags kept there
  // (cells received before it are checked against nothing older), every call
  // writes what changed since the last. Meant for the owner's timer pass, so that
  // a flood of cells costs one write of the open chunk per pass, not one per cell.
  StoreStatus keep_replay(Store& store, std::uint64_t now_ms);
  [[nodiscard]] bool replay_loaded() const { return replay_loaded_; }
  [[nodiscard]] std::uint64_t replay_capacity() const { return replay_capacity_; }

 private:
  struct Entry {
    std::uint64_t release_ms;
    std::uint64_t seq;
    NodeId next;
    Bytes cell;
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.release_ms != b.release_ms ? a.release_ms > b.release_ms : a.seq > b.seq;
    }
  };

  std::priority_queue<Entry, std::vector<Entry>, Later> queue_;
  ReplayCache replay_;
  SurbStore surbs_;
  Secret<32> node_secret_;
  std::uint64_t replay_capacity_;
  std::uint32_t delay_cap_ms_;
  std::size_t max_queued_;
  std::uint64_t seq_ = 0;
  bool replay_loaded_ = false;
};

}  // namespace wxr::onion
