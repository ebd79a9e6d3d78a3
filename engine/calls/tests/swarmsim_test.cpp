#include "calls/testing/swarmsim.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace wxr::calls::swarmsim {
namespace {

constexpr std::uint64_t kRekeyAt = 60'000;

// 30 viewers: most on a good line, some that can take sd or low only, metered ones,
// one with relaying off and one that corrupts whatever it serves. Downloads are
// kept at about three times what the tier pulls: nearer two, a download queue of a
// second makes the scheduler ask again while the first answer is still queued, and
// the copies grow the queue further.
Options thirty(std::uint32_t seed) {
  Options o;
  o.seed = seed;
  o.rekey_at_ms = kRekeyAt;
  for (int i = 0; i < 20; ++i) o.viewers.push_back({5'000, 4'000});
  for (int i = 0; i < 4; ++i) o.viewers.push_back({2'000, 1'500});  // max tier 2
  o.viewers.push_back({1'000, 600});                                // max tier 1
  for (int i = 0; i < 3; ++i) o.viewers.push_back({3'000, 4'000, true});
  o.viewers.push_back({3'000, 4'000, false, true});
  o.viewers.push_back({3'000, 4'000, false, false, true, true});
  return o;
}

struct Tally {
  std::size_t plays = 0, played = 0, late_stalls = 0;
};

Tally tally(const Log& log) {
  Tally t;
  for (const auto& [at, p] : log.plays) {
    if (!p.played && at > *log.synced_at + 6'000) ++t.late_stalls;
    if (at < 10'000) continue;
    ++t.plays;
    t.played += p.played;
  }
  return t;
}

class SwarmSim : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new Sim(thirty(7));
    sim_->run_until(124'000);
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  static std::size_t bad() { return sim_->viewers(); }
  static Sim* sim_;
};
Sim* SwarmSim::sim_ = nullptr;

TEST_F(SwarmSim, ViewersPlayAlmostEverySeqAndNeverStallOnceStarted) {
  for (std::size_t i = 1; i <= sim_->viewers(); ++i) {
    const Log& log = sim_->log(i);
    ASSERT_TRUE(log.synced_at) << i;
    const Tally t = tally(log);
    EXPECT_GE(t.plays, 110u) << i;
    EXPECT_GE(t.played * 100, t.plays * 95) << "viewer " << i;
    EXPECT_EQ(t.late_stalls, 0u) << "viewer " << i;
    // Lines that carry hd keep it: the tier climbs once and stays. (Layer 1 is held
    // only where the publisher pushed it or a low viewer fetched it, so the one
    // low-only viewer may dip to audio now and then without stalling.)
    if (sim_->peer(i).max_tier() < 2) continue;
    EXPECT_LE(sim_->peer(i).counters().fallback * 100, t.plays * 5) << "viewer " << i;
    EXPECT_EQ(sim_->peer(i).tier(), sim_->peer(i).max_tier()) << "viewer " << i;
  }
}

TEST_F(SwarmSim, MeteredViewersAndRelayingOffServeNothing) {
  std::uint64_t served = 0;
  for (std::size_t i = 1; i <= sim_->viewers(); ++i) {
    const auto& c = sim_->peer(i).counters();
    if (sim_->spec(i).metered || sim_->spec(i).relay_off) {
      EXPECT_EQ(c.served, 0u) << i;
      EXPECT_EQ(c.served_bytes, 0u) << i;
    } else {
      served += c.served;
    }
  }
  EXPECT_GT(served, sim_->peer(0).counters().served) << "viewers carry most of the load";
}

TEST_F(SwarmSim, AViewerThatSendsBadSegmentsIsDroppedAfterTwo) {
  std::size_t dropped = 0;
  for (std::size_t i = 0; i <= sim_->viewers(); ++i) {
    const auto& from = sim_->log(i).rejected_from;
    for (const auto f : from) EXPECT_EQ(f, bad()) << "only the corrupting viewer is charged";
    const auto& n = sim_->peer(i).neighbours();
    const bool still =
        std::any_of(n.begin(), n.end(), [](const auto& x) { return x.index == bad(); });
    const auto& g = sim_->graph(i);
    // Answers already on their way when the second bad one lands are still counted.
    if (std::find(g.begin(), g.end(), bad()) != g.end()) {
      EXPECT_EQ(still, from.size() < 2) << i;
    }
    dropped += from.size() >= 2;
  }
  EXPECT_GE(dropped, 1u) << "the corrupting viewer was asked by somebody";
}

TEST_F(SwarmSim, AKeyRotationReachesEveryViewerWithinASecondAndCostsNoPlay) {
  for (std::size_t i = 1; i <= sim_->viewers(); ++i) {
    const Log& log = sim_->log(i);
    ASSERT_TRUE(log.key_at) << i;
    EXPECT_GE(*log.key_at, kRekeyAt);
    EXPECT_LE(*log.key_at, kRekeyAt + 1'000) << i;
    EXPECT_EQ(log.unopened, 0u) << "viewer " << i;
  }
}

TEST_F(SwarmSim, ThePublisherOnlySeedsAndServes) {
  const auto& pub = sim_->peer(0);
  EXPECT_TRUE(sim_->log(0).plays.empty());
  EXPECT_EQ(pub.play(), 0u);
  EXPECT_GE(pub.store_size(), 4u * 120);
  EXPECT_GT(pub.counters().served, 0u);
}

TEST(SwarmSimReplay, OneSeedReplaysIdentically) {
  auto o = thirty(11);
  o.viewers.resize(12);
  o.rekey_at_ms.reset();
  o.open_played = false;
  Sim a(o), b(o);
  a.run_until(30'000);
  b.run_until(30'000);
  EXPECT_EQ(a.digest(), b.digest());
  o.seed = 12;
  Sim c(o);
  c.run_until(30'000);
  EXPECT_NE(a.digest(), c.digest());
}

}  // namespace
}  // namespace wxr::calls::swarmsim
