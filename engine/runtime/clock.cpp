#include "runtime/clock.h"

#include <algorithm>
#include <chrono>

namespace wxr {

std::uint64_t wall_us() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

std::uint64_t now_us() {
  static clock::Slew slew(clock::system_sources());
  return slew.now_us();
}

std::uint64_t now_ms() {
  static clock::Slew slew(clock::system_sources(), 1'000);
  return slew.now_us();
}

namespace clock {

namespace {
class SystemSources final : public Sources {
 public:
  std::uint64_t uptime_us() override {
    // steady_clock is CLOCK_MONOTONIC on Linux, which stops during suspend.
    const auto t = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(t).count());
  }
  std::uint64_t wall_us() override { return wxr::wall_us(); }
};
}  // namespace

Sources& system_sources() {
  static SystemSources s;
  return s;
}

std::uint64_t Slew::now_us() {
  std::lock_guard lk(m_);
  const std::uint64_t up = sources_.uptime_us();
  if (!started_) {
    started_ = true;
    anchor_ = up;
    checked_at_ = up;
    base_ = sources_.wall_us() / unit_;
  }
  const std::uint64_t elapsed = (up > anchor_ ? up - anchor_ : 0) / unit_;
  std::uint64_t estimate = base_ + elapsed + catch_up_;
  // The wall clock only matters once it runs ten minutes ahead, so a clock read many
  // times a millisecond looks at it once a millisecond.
  if (up >= checked_at_ + kWallCheckUs) {
    checked_at_ = up;
    const std::uint64_t wall = sources_.wall_us() / unit_;
    const std::uint64_t previous = prev_elapsed_;
    prev_elapsed_ = elapsed;
    if (wall > estimate + kMaxLagUs / unit_) {
      // At most the real time since the previous look, so never faster than 2x.
      const std::uint64_t step = elapsed > previous ? elapsed - previous : 0;
      const std::uint64_t add = std::min(wall - estimate, step);
      catch_up_ += add;
      estimate += add;
    }
  }
  last_ = std::max(last_, estimate);
  return last_;
}

}  // namespace clock
}  // namespace wxr
