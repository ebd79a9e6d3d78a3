#pragma once
// The decision rules of the live relay tree: how many viewers a node can feed and at
// which quality, which peers a joiner leaves alone for a while, and which peers it
// tries next. Pure functions of their arguments (the redirect rule draws from the
// caller's generator). Times are milliseconds on the node's monotonic clock, rates
// kilobits per second; node ids are texts compared as bytes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "calls/util.h"

namespace wxr::calls::edge {

// The class of service a parent gives a child.
enum class Slot : std::uint8_t { Full = 0, Low = 1, Audio = 2 };

inline constexpr std::uint32_t kFullKbps = 1592;
inline constexpr std::uint32_t kFullLoKbps = 1742;  // full, and the child's subtree needs low
inline constexpr std::uint32_t kLowKbps = 212;
inline constexpr std::uint32_t kAudioKbps = 42;
inline constexpr std::size_t kMaxChildren = 16;
inline constexpr std::size_t kMaxChildrenSuper = 40;
inline constexpr std::size_t kMaxAudioChildren = 12;
inline constexpr double kShare = 0.75;
inline constexpr double kShareSuper = 0.85;
inline constexpr double kAudioShare = 0.9;
inline constexpr std::uint32_t kMaxSpare = 100000;
inline constexpr std::uint64_t kFreshMs = 1500;  // a child's report counts while younger
inline constexpr std::uint64_t kDeadMs = 3500;   // a child silent longer is dead
inline constexpr std::uint64_t kBackoffMs = 8000;
inline constexpr std::size_t kRedirectPool = 6;
inline constexpr std::size_t kRedirectKeep = 3;

// What a parent knows of one child.
struct EdgeChild {
  std::uint64_t last = 0;  // last beat heard (admission time at first)
  std::uint32_t spare = 0;
  Slot slot = Slot::Full;
  bool lo = false;  // the child's subtree needs the low layer too
  friend bool operator==(const EdgeChild&, const EdgeChild&) = default;
};

// Children by node id, in ascending byte order.
using Children = std::map<std::string, EdgeChild, std::less<>>;

// The capacity accounting of one node. A plain value: the node edits `children`.
struct EdgeCapacity {
  std::optional<double> upload_share;  // absent: 0.75, or 0.85 for a super relay
  Children children;
  double upload_kbps = 0;  // 0 to 10,000,000
  bool metered = false;    // no video slots, no audio slots
  bool super_relay = false;

  [[nodiscard]] static std::uint32_t load_kbps(const EdgeChild& child);
  // The sum of load_kbps over the children.
  [[nodiscard]] double load() const;
  // 0 when metered, else the share (or its default) of the upload.
  [[nodiscard]] double budget() const;
  [[nodiscard]] std::size_t max_children() const;
  // Full or Low for a joiner (a joiner asking for low never gets Full), or nothing
  // when the node is full or the free budget is below a low slot.
  [[nodiscard]] std::optional<Slot> room(bool low) const;
  // At most 12 audio children, and 0.9 of the upload (share ignored) less the load
  // must leave 42.
  [[nodiscard]] bool audio_room() const;
  // room, or an audio slot for a failing-over joiner that room refused.
  [[nodiscard]] std::optional<Slot> admit(bool low, bool failing_over) const;
  // Further full-quality viewers this node and its subtree can take: own free slots
  // (capped by the free child places) plus the reports of children heard within
  // 1,500 ms, at most 100,000.
  [[nodiscard]] std::uint32_t spare(std::uint64_t now) const;
  // Children silent for more than 3,500 ms, ascending. The caller removes them.
  [[nodiscard]] std::vector<std::string> dead_children(std::uint64_t now) const;
};

// Peers that refused this node recently, with the time before which they are not
// tried again. Entries are not removed one by one; the owner clears the table.
class Backoff {
 public:
  // id is backed off until now + 8,000 ms, replacing an earlier entry.
  void refuse(std::string_view id, std::uint64_t now);
  // True while now is before the id's time.
  [[nodiscard]] bool skipped(std::string_view id, std::uint64_t now) const;
  void clear() { until_.clear(); }
  [[nodiscard]] std::size_t size() const { return until_.size(); }

 private:
  // Past this many entries, refuse drops the expired ones (they decide nothing), so
  // a long-attached node that keeps searching for upgrades stays bounded.
  static constexpr std::size_t kPruneAt = 64;
  std::map<std::string, std::uint64_t, std::less<>> until_;
};

// The node a child keeps a warm connection to: the grandparent (up[1]) unless it is
// me or the parent, else the first standby that is neither.
[[nodiscard]] std::optional<std::string> warm_target(std::string_view me, std::string_view parent,
                                                     std::span<const std::string> up,
                                                     std::span<const std::string> sb);

// Takes entries from the front of candidates until one is not me, not a child, not
// the parent and not backed off, and returns it; everything passed over is removed.
// Nothing when the list runs out (it is then empty).
[[nodiscard]] std::optional<std::string> next_candidate(std::vector<std::string>& candidates,
                                                        std::string_view me,
                                                        std::optional<std::string_view> parent,
                                                        const Children& children,
                                                        const Backoff& backoff, std::uint64_t now);

// Whom a parent that cannot take a joiner points it to: of the children heard within
// 1,500 ms with spare above 0, the best 6 by spare (ties by id), shuffled with rng,
// first 3 kept; then extra in order.
[[nodiscard]] std::vector<std::string> redirect_targets(const Children& children, std::uint64_t now,
                                                        std::span<const std::string> extra,
                                                        util::Mulberry32& rng);

// Where an orphan looks for a new parent: up[1], up[2], then sb, leaving out dead
// and me; [root] when that leaves nothing.
[[nodiscard]] std::vector<std::string> failover_candidates(std::string_view me,
                                                           std::string_view dead,
                                                           std::span<const std::string> up,
                                                           std::span<const std::string> sb,
                                                           std::string_view root);

}  // namespace wxr::calls::edge
