#pragma once
// The rules the engine applies to rich message bodies: poll definitions and their
// vote count, mentions, reported positions, live-location tracks and the basic
// facts of a GIF picture. Everything here is pure: no state, store, clock or network.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace wxr::rich {

using Identity32 = ByteArray<32>;

struct PollDef {
  std::string question;              // UTF-8
  std::vector<std::string> options;  // UTF-8
  bool multiple = false;             // a vote may select several options

  // Acceptable as a poll: well-formed UTF-8 throughout; the question trimmed of
  // Unicode white space is not empty and has at most 300 characters untrimmed;
  // 2 to 12 options, each non-empty when trimmed, at most 100 characters
  // untrimmed, and distinct from one another after trimming (case-sensitive).
  [[nodiscard]] bool valid() const;
};

struct Vote {
  std::vector<std::uint8_t> choices;  // option indexes; empty withdraws the voter's vote
  Identity32 voter{};
  std::uint64_t time = 0;
  ByteArray<16> id{};
};

struct Tally {
  std::vector<std::uint32_t> counts;               // one per option
  std::vector<std::vector<Identity32>> voters;     // per option, ascending voter order
  std::uint32_t voter_count = 0;                   // voters with at least one choice
  bool closed = false;

  friend bool operator==(const Tally&, const Tally&) = default;
};

inline constexpr std::size_t kMaxQuestionChars = 300;
inline constexpr std::size_t kMaxOptionChars = 100;
inline constexpr std::size_t kMinOptions = 2;
inline constexpr std::size_t kMaxOptions = 12;

// Counts votes: one kept vote per eligible voter (the latest by time, then by the
// greater vote id); votes after close_time are ignored when closed, as are votes
// naming an option that does not exist and multi-choice votes on a single-choice
// poll (repeated indexes count once). Never fails; votes may be any number.
[[nodiscard]] Tally tally(const PollDef& poll, std::span<const Vote> votes,
                          const std::set<Identity32>& eligible, bool closed,
                          std::uint64_t close_time);

inline constexpr std::size_t kMaxMentionTexts = 64;
inline constexpr std::size_t kMaxMentions = 32;

// The distinct identities named by the first 64 texts (each 64 hex digits), in
// first-seen order, at most 32. Texts that are not identities are skipped.
[[nodiscard]] std::vector<Identity32> mentions(std::span<const std::string> texts);

// Exactly 64 hexadecimal digits (either case) as 32 bytes; anything else → nothing.
[[nodiscard]] std::optional<Identity32> unhex32(std::string_view text);

struct Point {
  double latitude = 0;   // degrees, 5 decimal places once cleaned
  double longitude = 0;  // degrees, 5 decimal places once cleaned
  double accuracy = 0;   // metres, a whole number from 1 to 10,000 once cleaned

  friend bool operator==(const Point&, const Point&) = default;
};

// A finite position within |latitude| ≤ 90 and |longitude| ≤ 180, rounded to 5
// decimal places (halves away from zero); accuracy rounded and clamped to 1..10,000,
// or 100 when it is not finite. Anything else → nothing.
[[nodiscard]] std::optional<Point> clean_point(double latitude, double longitude,
                                               double accuracy);

inline constexpr std::uint64_t kMaxStartAheadMs = 300'000;

struct LiveTrack {
  Identity32 id{};
  std::uint64_t ends_at = 0;   // milliseconds
  std::uint64_t last_seq = 0;
  Point point;
  bool stopped = false;

  // A new track shared from t (ms) for window seconds (900, 3,600 or 28,800).
  // Nothing when the window is another value, t is more than 5 minutes after now,
  // the track has already ended at now, or the point does not clean.
  [[nodiscard]] static std::optional<LiveTrack> start(const Identity32& id, std::uint64_t t,
                                                      std::uint32_t window_s, std::uint64_t now,
                                                      const Point& point);
  // Applies a position report: true when id matches, seq is above the last one,
  // the track is not stopped, time is before its end and the point cleans; the
  // track is unchanged otherwise.
  bool update(const Identity32& id, std::uint64_t seq, std::uint64_t time, const Point& point);
  // Ends the track for good: every later update is refused.
  void stop() { stopped = true; }
  // Whether the track still shows a live position at now (ms).
  [[nodiscard]] bool active(std::uint64_t now) const { return !stopped && now < ends_at; }
};

struct GifFacts {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint32_t frames = 0;

  friend bool operator==(const GifFacts&, const GifFacts&) = default;
};

// Size and frame count of a GIF87a/GIF89a picture, walking its blocks without
// decoding pixels. Nothing when the signature is wrong, a block is cut off (a
// colour table, descriptor or data sub-block running past the end) or an unknown
// block appears; data that ends after a complete block without a trailer is fine.
[[nodiscard]] std::optional<GifFacts> gif_info(ByteView bytes);

}  // namespace wxr::rich
