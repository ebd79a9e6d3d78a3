// The queue of messages from the native side to the page: events and byte-channel
// messages, framed for the page's pull requests. No GTK here, so it is tested alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace wxr::platform {

// One record on the pull stream: channel id (u32 little-endian), payload length
// (u32 little-endian), payload. Channel 0 carries events as JSON text
// {"event": name, "payload": value}; other ids are the page's byte channels.
inline constexpr std::uint32_t kEventChannel = 0;
inline constexpr std::size_t kFrameHeader = 8;
// Queued bytes beyond this are dropped rather than grow without bound while the
// page is stalled; a sender is never blocked on the page.
inline constexpr std::size_t kOutboxCap = 256u << 20;
// One pull answer carries at most this much (plus one record that alone is larger).
inline constexpr std::size_t kBatchTarget = 4u << 20;

// Thread-safe. Messages keep the order in which `push` calls return.
class Outbox {
 public:
  struct Pushed {
    bool accepted = false;   // false: the page generation has changed (or the cap is reached)
    bool was_empty = false;  // true: the caller should wake the main thread
  };

  // Appends one record if `generation` is the current page generation.
  Pushed push(std::uint64_t generation, std::uint32_t channel,
              std::span<const std::uint8_t> payload);

  // Takes whole records from the front, about `kBatchTarget` bytes at most; empty
  // when nothing is queued.
  std::vector<std::uint8_t> take();

  // A new page: drops everything queued and returns the new generation.
  std::uint64_t reset();

  std::uint64_t generation() const;
  bool empty() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0;  // bytes of buf_ already taken
  std::uint64_t generation_ = 1;
};

// Splits a pull answer into (channel, payload) records; false on a malformed batch.
bool for_each_frame(std::span<const std::uint8_t> batch,
                    const auto& fn /* void(std::uint32_t, std::span<const std::uint8_t>) */) {
  std::size_t at = 0;
  while (at < batch.size()) {
    if (batch.size() - at < kFrameHeader) return false;
    auto rd = [&](std::size_t o) {
      return std::uint32_t(batch[o]) | std::uint32_t(batch[o + 1]) << 8 |
             std::uint32_t(batch[o + 2]) << 16 | std::uint32_t(batch[o + 3]) << 24;
    };
    std::uint32_t id = rd(at), len = rd(at + 4);
    at += kFrameHeader;
    if (batch.size() - at < len) return false;
    fn(id, batch.subspan(at, len));
    at += len;
  }
  return true;
}

}  // namespace wxr::platform
