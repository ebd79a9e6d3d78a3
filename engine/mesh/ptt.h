#pragma once
// Push-to-talk: the channel that seals and opens packets "WP" under a key derived
// from a group secret and a channel name, with a per-sender replay window, and the
// floor that decides who may talk. Pure: the caller passes Unix milliseconds and
// serialises all calls on one session.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <variant>

#include "base/bytes.h"
#include "base/secret.h"

namespace wxr::mesh {

enum class PttKind : std::uint8_t { Audio = 1, Claim = 2, Release = 3 };

struct PttMsg {
  Bytes payload;  // audio for Audio, empty otherwise
  ByteArray<32> sender{};
  std::uint64_t time = 0;  // the sender's Unix ms
  std::uint32_t seq = 0;
  PttKind kind = PttKind::Audio;
  std::uint8_t prio = 0;
  friend bool operator==(const PttMsg&, const PttMsg&) = default;
};

// What the channel remembers of one sender.
struct ReplayEntry {
  std::uint32_t highest = 0;  // highest sequence number accepted
  std::uint64_t window = 0;   // bit k: highest - k was accepted
  std::uint64_t last = 0;     // largest sender time seen
  std::uint64_t began = 0;    // sender time at which the current sequence began
};

class Channel {
 public:
  static constexpr std::size_t kHeader = 22;  // "WP", tag, nonce: the associated data
  static constexpr std::size_t kPlainHeader = 46;
  static constexpr std::size_t kOverhead = kHeader + kPlainHeader + 16;
  static constexpr std::size_t kMaxSenders = 4'096;  // one more is held before eviction
  static constexpr std::uint64_t kMaxAgeMs = 120'000;
  static constexpr std::uint64_t kRestartGapMs = 500;

  // Key and tag from the group secret and the channel name; distinct names give
  // unrelated channels.
  Channel(const Secret<32>& group_secret, ByteView name);

  // The packet of `msg` under a fresh nonce; prio is written as given.
  [[nodiscard]] Bytes seal(const PttMsg& msg) const;
  // The message, with prio capped at 3, or nothing for a short or foreign packet, a
  // failed tag, a malformed plaintext, a replay or a packet more than 120 s older
  // than its sender's newest (or more than 500 ms older than the start of its
  // sender's current sequence). Only authenticated packets touch the replay table.
  // With `from`, a packet whose sender differs is refused before it touches the
  // replay table, so a member relaying another's packet burns none of its numbers.
  [[nodiscard]] std::optional<PttMsg> open(ByteView packet, const ByteArray<32>* from = nullptr);
  // open, then nothing when the message's time is more than 120 s from now_ms; the
  // replay table has been updated even then.
  [[nodiscard]] std::optional<PttMsg> open_at(ByteView packet, std::uint64_t now_ms,
                                              const ByteArray<32>* from = nullptr);

  [[nodiscard]] const ByteArray<8>& tag() const { return tag_; }
  [[nodiscard]] std::size_t senders() const { return replay_.size(); }

 private:
  struct SenderHash {
    [[nodiscard]] std::size_t operator()(const ByteArray<32>& id) const noexcept;
  };

  [[nodiscard]] bool admit(const PttMsg& m);
  ReplayEntry& entry_for(const ByteArray<32>& sender, std::uint64_t time);

  Secret<32> key_;
  ByteArray<8> tag_{};
  std::unordered_map<ByteArray<32>, ReplayEntry, SenderHash> replay_;
};

struct PressGranted {
  std::uint64_t at = 0;
};
struct PressBusy {
  ByteArray<32> holder{};
};
using PressResult = std::variant<PressGranted, PressBusy>;

struct FloorTaken {
  std::uint8_t prio = 0;
  ByteArray<32> holder{};
  friend bool operator==(const FloorTaken&, const FloorTaken&) = default;
};
struct FloorFree {
  friend bool operator==(const FloorFree&, const FloorFree&) = default;
};
// Another member took the floor from the local user.
struct FloorPreempted {
  ByteArray<32> by{};
  friend bool operator==(const FloorPreempted&, const FloorPreempted&) = default;
};
// The local user's own turn ran out.
struct FloorTurnLimit {
  friend bool operator==(const FloorTurnLimit&, const FloorTurnLimit&) = default;
};
using FloorEvent = std::variant<FloorTaken, FloorFree, FloorPreempted, FloorTurnLimit>;

// Who holds the floor. The fields are the session's to read; releasing the local
// user's own turn is clearing `held`.
struct Floor {
  static constexpr std::uint64_t kSilenceMs = 1'500;
  static constexpr std::uint64_t kTurnMs = 60'000;
  static constexpr std::uint64_t kLongTurnMs = 180'000;  // priority 3 and above

  explicit Floor(const ByteArray<32>& own_id) : me(own_id) {}

  // Busy when another member holds the floor at `prio` or above; else the local
  // user takes it (again), its turn starting now.
  PressResult press(std::uint8_t prio, std::uint64_t now_ms);
  // Applies an opened message whose priority the caller has capped.
  std::optional<FloorEvent> on_msg(const PttMsg& msg, std::uint64_t now_ms);
  // Frees a remote holder silent for more than 1.5 s and ends the local user's
  // turn after 60 s (180 s at priority 3).
  std::optional<FloorEvent> tick(std::uint64_t now_ms);

  bool held = false;
  ByteArray<32> holder{};
  std::uint64_t since = 0;  // local time the holder took the floor
  // The winning Claim's sender time, the local press time, or u64 max when an
  // Audio took the floor.
  std::uint64_t claim = 0;
  std::uint64_t heard = 0;  // local time the holder was last heard
  std::uint8_t prio = 0;
  ByteArray<32> me{};

 private:
  void take(const ByteArray<32>& who, std::uint8_t p, std::uint64_t c, std::uint64_t now_ms);
};

}  // namespace wxr::mesh
