#include "transport/cc.h"

#include <gtest/gtest.h>

namespace wxr {
namespace {

constexpr std::uint64_t kRtt = 40'000;

// Acknowledges n bytes with a snapshot taken now, which ends the current round.
void ack_round(Bbr& b, std::uint64_t now, std::uint64_t n, std::uint64_t inflight,
               bool app_limited = false) {
  b.on_ack(now, n, b.snapshot(app_limited), inflight);
}

// Startup with an estimate of exactly 0.5 B/us and a 40 ms minimum RTT.
Bbr startup_at_half_byte_per_us() {
  Bbr b;
  b.update_min_rtt(0, kRtt);
  b.on_ack(kRtt, 20'000, {0, 0, false}, 100'000);
  return b;
}

// Three rounds without growth, then in flight drops to the bandwidth-delay product.
Bbr probe_bandwidth(std::uint64_t& now) {
  Bbr b = startup_at_half_byte_per_us();
  now = kRtt;
  for (int i = 0; i < 3; ++i) ack_round(b, now += kRtt, 1232, 100'000);
  EXPECT_EQ(b.state(), Bbr::State::Drain);
  DeliverySnapshot slow = b.snapshot(false);
  slow.delivered_time = 0;  // a low rate sample that leaves the estimate alone
  b.on_ack(now += 1, 1232, slow, 20'000);
  return b;
}

TEST(Bbr, WindowTable) {
  Bbr fresh;
  EXPECT_EQ(fresh.cwnd(), 39'424u);
  EXPECT_EQ(fresh.pacing_rate(100'000), 113'738.24 / 100'000);

  // A lossy first round before any estimate: the ceiling alone sets the window, and
  // with little in flight the controller goes straight on to ProbeBandwidth.
  Bbr capped;
  capped.add_lost(4000);
  capped.on_ack(0, 1232, {0, 0, false}, 23'530);
  EXPECT_EQ(capped.bandwidth(), 0);
  EXPECT_EQ(capped.loss_ceiling(), 20'000u);
  EXPECT_EQ(capped.cwnd(), 20'000u);
  EXPECT_EQ(capped.state(), Bbr::State::ProbeBandwidth);

  Bbr startup = startup_at_half_byte_per_us();
  EXPECT_EQ(startup.bandwidth(), 0.5);
  EXPECT_EQ(startup.state(), Bbr::State::Startup);
  EXPECT_EQ(startup.cwnd(), 57'699u);  // 20,000 x 2.885 is 57,699.99.. in f64

  std::uint64_t now = 0;
  Bbr probe = probe_bandwidth(now);
  EXPECT_EQ(probe.state(), Bbr::State::ProbeBandwidth);
  EXPECT_EQ(probe.window_gain(), 2.0);
  EXPECT_EQ(probe.cwnd(), 40'000u);
  EXPECT_EQ(probe.pacing_rate(1), 0.5);

  Bbr slow;  // 1,000 bytes per second over a 1 ms minimum RTT
  slow.update_min_rtt(0, 1000);
  slow.on_ack(1'000'000, 1000, {0, 0, false}, 0);
  EXPECT_EQ(slow.bandwidth(), 0.001);
  EXPECT_EQ(slow.cwnd(), 4'928u);
  EXPECT_EQ(slow.pacing_rate(1), 0.01232);
}

// With a minimum RTT of microseconds the product is smaller than what one pass of
// the peer acknowledges at once; the window then holds three send quanta (the
// estimate over 1 ms, at most 65,000 bytes each), and a loss ceiling still caps it.
TEST(Bbr, WindowHoldsThreeSendQuanta) {
  struct Case {
    const char* name;
    std::uint64_t acked;  // over 40 us, in Startup
    std::uint64_t lost;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"400 B/us: three full trains", 16'000, 0, 195'000},
      {"20 B/us: three 20,000-byte quanta", 800, 0, 60'000},
      {"a lossy round caps the quanta", 16'000, 40'000, 25'500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bbr b;
    b.update_min_rtt(0, 40);
    b.add_lost(c.lost);
    b.on_ack(40, c.acked, {0, 0, false}, 30'000);
    EXPECT_EQ(b.cwnd(), c.want);
  }
}

TEST(Bbr, LossCeiling) {
  struct Case {
    const char* name;
    std::uint64_t lost, acked, inflight;
    std::uint64_t want_ceiling;
  };
  const Case first_round[] = {
      {"8 % sets the ceiling from acked", 4000, 46'000, 30'000, 39'100},
      {"8 % sets the ceiling from in flight", 4000, 46'000, 60'000, 51'000},
      {"small x is raised to the floor", 3696, 1000, 0, 4928},
      {"3,000 of 10,000 is under three datagrams", 3000, 7000, 0, Bbr::kNone},
      {"exactly 5 % is not lossy", 5000, 95'000, 0, Bbr::kNone},
  };
  for (const auto& c : first_round) {
    SCOPED_TRACE(c.name);
    Bbr b;
    b.add_lost(c.lost);
    b.on_ack(1'000'000, c.acked, {0, 0, false}, c.inflight);
    EXPECT_EQ(b.loss_ceiling(), c.want_ceiling);
    EXPECT_EQ(b.state() == Bbr::State::Startup, c.want_ceiling == Bbr::kNone);
    EXPECT_EQ(b.lost_in_round(), 0u);
  }

  // Rounds after a ceiling of 39,100 exists.
  const Case next_round[] = {
      {"1 % grows it by an eighth", 1000, 99'000, 0, 39'100 + 39'100 / 8},
      {"2 % still grows it", 2000, 98'000, 0, 39'100 + 39'100 / 8},
      {"3 % keeps it", 3000, 97'000, 0, 39'100},
      {"another lossy round only lowers it", 8000, 92'000, 0, 39'100},
      {"a lossier smaller round lowers it", 4000, 10'000, 0, 8'500},
  };
  for (const auto& c : next_round) {
    SCOPED_TRACE(c.name);
    Bbr b;
    b.add_lost(4000);
    b.on_ack(1'000'000, 46'000, {0, 0, false}, 30'000);
    ASSERT_EQ(b.loss_ceiling(), 39'100u);
    b.add_lost(c.lost);
    ack_round(b, 2'000'000, c.acked, c.inflight);
    EXPECT_EQ(b.loss_ceiling(), c.want_ceiling);
  }

  Bbr spurious;
  spurious.add_lost(5000);
  spurious.remove_lost(2000);
  spurious.remove_lost(9000);
  EXPECT_EQ(spurious.lost_in_round(), 0u);
}

TEST(Bbr, SamplesExpireAfterTenRounds) {
  Bbr b;
  b.on_ack(1000, 1000, {0, 0, false}, 0);  // rate 1.0 in round 0
  ASSERT_EQ(b.bandwidth(), 1.0);
  std::uint64_t now = 1000;
  for (int round = 1; round <= 10; ++round) {
    const DeliverySnapshot s = b.snapshot(false);
    b.on_ack(now += 100'000, 1000, s, 0);  // rate 0.01
    EXPECT_EQ(b.bandwidth(), 1.0) << "round " << round;
  }
  const DeliverySnapshot s = b.snapshot(false);
  b.on_ack(now += 100'000, 1000, s, 0);
  EXPECT_EQ(b.bandwidth(), 0.01);
}

TEST(Bbr, AppLimitedSamplesCountOnlyWhenTheyRaiseTheEstimate) {
  Bbr b;
  b.on_ack(1000, 500, {0, 0, false}, 0);  // 0.5 in round 0
  std::uint64_t now = 1000;
  for (int round = 1; round <= 11; ++round) {
    const bool app = round == 5;
    const DeliverySnapshot s = b.snapshot(app);
    // 0.3 when application-limited (dropped: below 0.5), 0.01 otherwise.
    b.on_ack(now += app ? 10'000 : 300'000, 3000, s, 0);
  }
  EXPECT_EQ(b.bandwidth(), 0.01);

  const DeliverySnapshot s = b.snapshot(true);
  b.on_ack(now += 1000, 900, s, 0);
  EXPECT_EQ(b.bandwidth(), 0.9);
}

TEST(Bbr, StartupExit) {
  // Rounds ending on application-limited samples are not judged.
  Bbr app = startup_at_half_byte_per_us();
  std::uint64_t now = kRtt;
  for (int i = 0; i < 5; ++i) ack_round(app, now += kRtt, 100, 100'000, true);
  EXPECT_EQ(app.state(), Bbr::State::Startup);

  // 25 % growth per round keeps Startup going; three flat rounds end it.
  Bbr b;
  now = 0;
  double rate = 0.1;
  for (int i = 0; i < 4; ++i, rate *= 1.25) {
    const DeliverySnapshot s = b.snapshot(false);
    b.on_ack(now += 10'000, cc::to_u64(rate * 10'000) + 1, s, 1'000'000);
    EXPECT_EQ(b.state(), Bbr::State::Startup);
  }
  for (int i = 0; i < 3; ++i) ack_round(b, now += 1'000'000, 100, 1'000'000);
  EXPECT_EQ(b.state(), Bbr::State::Drain);
  EXPECT_EQ(b.pacing_gain(), Bbr::kDrainGain);
  EXPECT_EQ(b.window_gain(), Bbr::kHighGain);
}

TEST(Bbr, ProbeBandwidthCyclesFromIndexTwo) {
  std::uint64_t now = 0;
  Bbr b = probe_bandwidth(now);
  EXPECT_EQ(b.cycle_index(), 2u);
  EXPECT_EQ(b.pacing_gain(), 1.0);

  // Not ending rounds: the phase advances only after more than one minimum RTT.
  b.on_ack(now + kRtt, 10, {0, now, false}, 0);
  EXPECT_EQ(b.cycle_index(), 2u);
  const double want[] = {1.0, 1.0, 1.0, 1.0, 1.0, 1.25, 0.75, 1.0};
  for (double gain : want) {
    b.on_ack(now += kRtt + 1, 10, {0, now, false}, 0);
    EXPECT_EQ(b.pacing_gain(), gain) << "index " << b.cycle_index();
  }
  EXPECT_EQ(b.cycle_index(), 2u);
}

TEST(Bbr, ResetForgetsEverything) {
  std::uint64_t now = 0;
  Bbr b = probe_bandwidth(now);
  b.add_lost(8000);
  ack_round(b, now + 1, 10'000, 10'000);
  ASSERT_NE(b.loss_ceiling(), Bbr::kNone);
  b.reset();
  EXPECT_EQ(b.cwnd(), 39'424u);
  EXPECT_EQ(b.loss_ceiling(), Bbr::kNone);
  EXPECT_EQ(b.min_rtt(), Bbr::kNone);
  EXPECT_EQ(b.state(), Bbr::State::Startup);
  EXPECT_EQ(b.bandwidth(), 0);
  EXPECT_EQ(b.pacing_gain(), Bbr::kHighGain);
}

TEST(Bbr, MinRtt) {
  Bbr b;
  b.update_min_rtt(0, 0);
  EXPECT_EQ(b.min_rtt(), 1u);  // never 0
  b.update_min_rtt(5, 30'000);
  EXPECT_EQ(b.min_rtt(), 1u);
  b.update_min_rtt(10'000'001, 30'000);  // the old minimum has expired
  EXPECT_EQ(b.min_rtt(), 30'000u);
  b.update_min_rtt(10'000'002, 20'000);
  EXPECT_EQ(b.min_rtt(), 20'000u);
}

TEST(Bbr, ConversionsSaturate) {
  EXPECT_EQ(cc::to_u64(-1.5), 0u);
  EXPECT_EQ(cc::to_u64(0.0 / 0.0), 0u);
  EXPECT_EQ(cc::to_u64(1e30), UINT64_MAX);
  EXPECT_EQ(cc::to_u64(2.9), 2u);
}

}  // namespace
}  // namespace wxr
