// The mesh clock: the engine clock's rule in whole milliseconds.
#include "runtime/clock.h"

#include <gtest/gtest.h>

namespace wxr {
namespace {

struct Fake : clock::Sources {
  std::uint64_t up = 5'000'000'123;            // µs
  std::uint64_t wall = 1'700'000'000'000'777;  // µs
  std::uint64_t uptime_us() override { return up; }
  std::uint64_t wall_us() override { return wall; }
};

TEST(MeshClock, CountsWholeMillisecondsAndNeverGoesBack) {
  Fake src;
  clock::Slew ms(src, 1'000);
  const std::uint64_t t0 = ms.now_us();
  EXPECT_EQ(t0, 1'700'000'000'000u);  // the wall clock's milliseconds, truncated
  src.up += 999;                      // under a millisecond of uptime
  EXPECT_EQ(ms.now_us(), t0);
  src.up += 1'001;
  src.wall -= 3'600'000'000;  // the wall clock set back an hour is ignored
  EXPECT_EQ(ms.now_us(), t0 + 2);
}

TEST(MeshClock, CatchesUpAtMostTwiceRealSpeedUntilTenMinutesBehind) {
  Fake src;
  clock::Slew ms(src, 1'000);
  std::uint64_t prev = ms.now_us();
  src.wall += 3'600'000'000;  // slept an hour: uptime stood still
  for (int i = 0; i < 4'000; ++i) {
    src.up += 1'000'000;
    src.wall += 1'000'000;
    const std::uint64_t t = ms.now_us();
    ASSERT_TRUE(t - prev == 1'000 || t - prev == 2'000) << i;
    prev = t;
  }
  EXPECT_EQ(src.wall / 1'000 - prev, 600'000u);
}

// Read many times a millisecond, the clock looks at the wall clock once a millisecond
// and then catches up by all the time since its last look, still at most 2x.
TEST(EngineClock, CatchesUpBetweenSparseLooksAtTheWallClock) {
  Fake src;
  clock::Slew us(src);
  const std::uint64_t t0 = us.now_us();
  src.wall += 3'600'000'000;
  for (int i = 1; i < 10; ++i) {
    src.up += 100;
    EXPECT_EQ(us.now_us(), t0 + 100 * i);
  }
  src.up += 100;
  EXPECT_EQ(us.now_us(), t0 + 2'000);
}

TEST(MeshClock, ProcessClockFollowsTheWallClock) {
  const std::uint64_t a = now_ms();
  const std::uint64_t wall = wall_us() / 1'000;
  const std::uint64_t b = now_ms();
  EXPECT_LE(a, b);
  EXPECT_LE(a, wall + 1);
  EXPECT_GT(b + 600'000, wall);
}

}  // namespace
}  // namespace wxr
