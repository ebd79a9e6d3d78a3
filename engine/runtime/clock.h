#pragma once
// The engine clock: microseconds that never go backwards, follow the uptime clock
// (which stands still while the computer sleeps) and catch up with the wall clock
// at no more than twice real speed once they fall more than 600 s behind it. The
// mesh clock is the same rule counted in whole milliseconds.
#include <cstdint>
#include <mutex>

namespace wxr {

// The engine clock of this process; any thread. Two readings never decrease.
[[nodiscard]] std::uint64_t now_us();
// The mesh clock of this process: milliseconds since the UNIX epoch with the rule
// above, its own state read in whole milliseconds; any thread, never decreases.
[[nodiscard]] std::uint64_t now_ms();
// Wall-clock microseconds since the UNIX epoch; 0 before the epoch.
[[nodiscard]] std::uint64_t wall_us();

namespace clock {

// Where the engine clock reads time; the system's in production, fakes in tests.
class Sources {
 public:
  virtual ~Sources() = default;
  // Microseconds of a monotonic clock that does not advance during sleep.
  virtual std::uint64_t uptime_us() = 0;
  virtual std::uint64_t wall_us() = 0;
};

// The system's sources: CLOCK_MONOTONIC and the real-time clock.
Sources& system_sources();

// The correction state behind now_us (unit_us 1) and now_ms (unit_us 1,000): every
// reading is taken in whole units, truncated. Thread-safe; `sources` must outlive it.
class Slew {
 public:
  static constexpr std::uint64_t kMaxLagUs = 600'000'000;
  // Uptime between two looks at the wall clock.
  static constexpr std::uint64_t kWallCheckUs = 1'000;

  explicit Slew(Sources& sources, std::uint64_t unit_us = 1) : sources_(sources), unit_(unit_us) {}
  // The clock in units (microseconds for the default unit).
  [[nodiscard]] std::uint64_t now_us();

 private:
  std::mutex m_;
  Sources& sources_;
  const std::uint64_t unit_;
  bool started_ = false;
  std::uint64_t anchor_ = 0;      // uptime at first use
  std::uint64_t checked_at_ = 0;  // uptime of the last look at the wall clock
  std::uint64_t base_ = 0;        // wall clock at first use
  std::uint64_t catch_up_ = 0;
  std::uint64_t prev_elapsed_ = 0;
  std::uint64_t last_ = 0;
};

}  // namespace clock
}  // namespace wxr
