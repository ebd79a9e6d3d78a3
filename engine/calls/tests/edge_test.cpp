/*
 * Checks the arithmetic by which a node hands out child places, reports its spare room and picks
 * the peer to contact next. Where time matters it is passed in as a number, so the cases can sit
 * exactly on a limit and one step past it. node() builds the capacity tables, and the candidate
 * tests feed plain id lists to free functions. The expected kbps figures rest on one cost per
 * slot: 1,592 for full, 212 for low and 42 for audio.
 */
#include "calls/edge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wxr::calls::edge {
namespace {

using Ids = std::vector<std::string>;

// Child ids run c0, c1 and so on across the three groups, because n is shared: node(10000, 4, 5)
// makes c0 to c3 full and c4 to c8 low. Later tests reach for children by these names. Each child
// starts with last and spare at 0.
EdgeCapacity node(double upload, int full, int low, int audio = 0) {
  EdgeCapacity cap;
  cap.upload_kbps = upload;
  int n = 0;
  const auto add = [&](int count, Slot slot) {
    for (int i = 0; i < count; ++i) cap.children["c" + std::to_string(n++)] = {0, 0, slot, false};
  };
  add(full, Slot::Full);
  add(low, Slot::Low);
  add(audio, Slot::Audio);
  return cap;
}

// The budget is 75% of the upload and the load is the sum of the slot costs. The audio rule counts
// against 90% instead, so a failing-over child can still get in when room() has nothing left.
TEST(EdgeCapacity, BudgetGivesFullThenLowThenAudioOnlyToFailover) {
  EXPECT_DOUBLE_EQ(node(10000, 0, 0).budget(), 7500);
  EXPECT_EQ(node(10000, 0, 0).room(false), Slot::Full);
  EXPECT_EQ(node(10000, 0, 0).room(true), Slot::Low);  // asking low never gets full

  const auto four = node(10000, 4, 0);  // 6,368 used, 1,132 free
  EXPECT_DOUBLE_EQ(four.load(), 6368);
  EXPECT_EQ(four.room(false), Slot::Low);
  EXPECT_EQ(four.admit(false, false), Slot::Low);

  const auto nine = node(10000, 4, 5);  // 7,428 used, 72 free
  // 72 kbps is below the 212 of a low slot, so no ordinary child fits.
  EXPECT_EQ(nine.room(false), std::nullopt);
  EXPECT_EQ(nine.admit(false, false), std::nullopt);
  EXPECT_EQ(nine.admit(false, true), Slot::Audio);  // 9,000 - 7,428 = 1,572 >= 42
  EXPECT_EQ(nine.admit(true, true), Slot::Audio);

  // A metered node has a budget of 0 and the audio rule refuses as well, so not even a
  // failing-over child is let in.
  auto metered = node(10000, 0, 0);
  metered.metered = true;
  EXPECT_DOUBLE_EQ(metered.budget(), 0);
  EXPECT_FALSE(metered.audio_room());
  EXPECT_EQ(metered.admit(false, true), std::nullopt);
  EXPECT_EQ(metered.admit(true, false), std::nullopt);

  auto shared = node(10000, 0, 0);
  shared.upload_share = 0.1;  // 1,000: not a full slot
  EXPECT_EQ(shared.room(false), Slot::Low);
  EXPECT_TRUE(shared.audio_room());  // the audio rule ignores the share
}

TEST(EdgeCapacity, LoFlagOfAFullChildCountsTheLowLayerToo) {
  EdgeChild child{0, 0, Slot::Full, false};
  EXPECT_EQ(EdgeCapacity::load_kbps(child), 1592u);
  // With lo set, a full child costs 150 more: 1,592 + 150 = 1,742.
  child.lo = true;
  EXPECT_EQ(EdgeCapacity::load_kbps(child), 1742u);
  child.slot = Slot::Low;
  EXPECT_EQ(EdgeCapacity::load_kbps(child), 212u);  // lo only matters for full slots
  child.slot = Slot::Audio;
  EXPECT_EQ(EdgeCapacity::load_kbps(child), 42u);
}

// The children are audio ones, so even 40 of them use just 1,680 kbps of a budget in the millions.
// That leaves the count as the one thing that can refuse: 16 places, or 40 for a super relay.
TEST(EdgeCapacity, ChildCountLimitsHoldWhateverTheBudget) {
  struct Case {
    const char* name;
    bool super_relay;
    int children;
    bool room;
  };
  const Case cases[] = {
      {"15 children", false, 15, true},
      {"16 children", false, 16, false},
      {"super, 39", true, 39, true},
      {"super, 40", true, 40, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cap = node(1e7, 0, 0, c.children);
    cap.super_relay = c.super_relay;
    EXPECT_EQ(cap.room(false).has_value(), c.room);
  }
  auto super = node(10000, 0, 0);
  // A super relay may spend 85% of its upload, not 75%.
  super.super_relay = true;
  EXPECT_DOUBLE_EQ(super.budget(), 8500);

  // Twelve audio children: no thirteenth, however much upload is left.
  EXPECT_TRUE(node(1e7, 0, 0, 11).audio_room());
  EXPECT_FALSE(node(1e7, 0, 0, 12).audio_room());
  EXPECT_EQ(node(1e7, 0, 0, 12).admit(false, true), Slot::Full);  // room comes first
}

TEST(EdgeCapacity, SpareCountsOwnPlacesAndFreshReportsUpToTheCap) {
  EXPECT_EQ(node(10000, 0, 0).spare(0), 4u);    // floor(7,500 / 1,592)
  EXPECT_EQ(node(1e7, 0, 0).spare(0), 16u);     // capped by free places
  EXPECT_EQ(node(1e7, 0, 0, 16).spare(0), 0u);  // full: only reports count
  EXPECT_EQ(node(10000, 4, 5).spare(0), 0u);    // negative free is 0
  EXPECT_EQ(node(0, 0, 0).spare(0), 0u);

  // All sixteen places are taken, so the node's own part is 0 and the result is the sum of the
  // children's reports: 7 + 3 = 10 without c1.
  auto cap = node(1e7, 0, 0, 16);
  cap.children["c0"].spare = 7;
  cap.children["c0"].last = 10000;
  cap.children["c1"].spare = 5;
  cap.children["c1"].last = 8500;  // exactly 1,500 ms old at 10,000: ignored
  cap.children["c2"].spare = 3;
  cap.children["c2"].last = 8501;
  EXPECT_EQ(cap.spare(10000), 10u);
  // 7 + 3 + 99,999 = 100,009, which is cut to the cap of 100,000.
  cap.children["c3"].spare = 99999;
  cap.children["c3"].last = 10000;
  EXPECT_EQ(cap.spare(10000), 100000u);
  // Sixteen reports of this size add up to more than 32 bits hold, and the answer must still be
  // the cap.
  for (auto& [id, child] : cap.children) {
    child.spare = 0xFFFFFFFFu;
    child.last = 10000;
  }
  EXPECT_EQ(cap.spare(10000), 100000u);

  auto huge = node(1e7, 0, 0);
  huge.upload_share = 1e300;  // saturates, then the places cap it
  EXPECT_EQ(huge.spare(0), 16u);
}

// At 4,500 aa has been silent for 3,501 ms and zz for exactly 3,500, so zz stays one millisecond
// longer. The ids come back in id order. A last time ahead of now must not count as silence, which
// a bare unsigned subtraction would turn into a huge number.
TEST(EdgeCapacity, DeadChildrenAreThoseSilentMoreThan3500Ms) {
  auto cap = node(10000, 0, 0);
  cap.children["zz"] = {1000, 0, Slot::Full, false};
  cap.children["aa"] = {999, 0, Slot::Full, false};
  cap.children["mm"] = {1001, 0, Slot::Low, false};
  cap.children["later"] = {9000, 0, Slot::Low, false};  // a clock behind the child
  EXPECT_EQ(cap.dead_children(4500), (Ids{"aa"}));
  EXPECT_EQ(cap.dead_children(4501), (Ids{"aa", "zz"}));
}

TEST(EdgeCapacityBackoff, SkipsForEightSecondsAndRefreshes) {
  Backoff b;
  b.refuse("x", 1000);
  EXPECT_TRUE(b.skipped("x", 1000));
  EXPECT_TRUE(b.skipped("x", 8999));
  EXPECT_FALSE(b.skipped("x", 9000));
  EXPECT_FALSE(b.skipped("y", 1000));
  b.refuse("x", 5000);  // replaces the earlier time
  EXPECT_TRUE(b.skipped("x", 12999));
  EXPECT_FALSE(b.skipped("x", 13000));
  b.clear();
  // 5,000 lies inside the window opened by the last refusal, so a false here comes from clear()
  // and not from expiry.
  EXPECT_FALSE(b.skipped("x", 5000));

  // Expired entries go once the table is large; live ones stay.
  for (int i = 0; i < 100; ++i) b.refuse("old" + std::to_string(i), 0);
  b.refuse("live", 20000);
  EXPECT_LT(b.size(), 64u);
  EXPECT_TRUE(b.skipped("live", 20000));
}

// The grandparent is the second entry of the ancestor list. If it is missing, or is the node
// itself or its parent, the first standby that is neither of them is taken.
TEST(EdgeCapacityCandidates, WarmTargetPrefersTheGrandparent) {
  EXPECT_EQ(warm_target("me", "p", Ids{"p", "g"}, Ids{"s"}), "g");
  EXPECT_EQ(warm_target("me", "p", Ids{"p"}, Ids{"me", "x"}), "x");
  EXPECT_EQ(warm_target("me", "p", Ids{"p", "me"}, Ids{"p", "s"}), "s");
  EXPECT_EQ(warm_target("me", "p", Ids{"p", "p"}, Ids{}), std::nullopt);
  EXPECT_EQ(warm_target("me", "p", Ids{}, Ids{"me", "p"}), std::nullopt);
}

TEST(EdgeCapacityCandidates, NextCandidateDropsWhatItPassesOver) {
  Children children;
  children["kid"] = {};
  Backoff backoff;
  backoff.refuse("busy", 0);
  Ids list{"me", "kid", "p", "busy", "good", "busy", "next"};
  EXPECT_EQ(next_candidate(list, "me", "p", children, backoff, 100), "good");
  // The list is consumed from the front, up to and including the hit, so the second busy is still
  // there for the next call to pass over.
  EXPECT_EQ(list, (Ids{"busy", "next"}));
  EXPECT_EQ(next_candidate(list, "me", "p", children, backoff, 100), "next");
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(next_candidate(list, "me", "p", children, backoff, 100), std::nullopt);

  Ids again{"p", "busy"};  // without a parent, p is fine; busy is free after 8 s
  EXPECT_EQ(next_candidate(again, "me", std::nullopt, children, backoff, 100), "p");
  EXPECT_EQ(next_candidate(again, "me", std::nullopt, children, backoff, 8000), "busy");
  Ids none{"me", "kid"};
  EXPECT_EQ(next_candidate(none, "me", std::nullopt, children, backoff, 0), std::nullopt);
  EXPECT_TRUE(none.empty());
}

TEST(EdgeCapacityCandidates, RedirectTargetsShuffleTheBestFreshChildren) {
  const Ids extra{"x1", "x2"};
  Children children;
  // At 1,500 this report is 500 ms old and counts. The zero entry below is just as fresh but has
  // no place to offer.
  children["solo"] = {1000, 3, Slot::Full, false};
  children["stale"] = {0, 50, Slot::Full, false};  // 1,500 ms old at 1,500
  children["zero"] = {1000, 0, Slot::Full, false};
  util::Mulberry32 rng(7);
  EXPECT_EQ(redirect_targets(children, 1500, extra, rng), (Ids{"solo", "x1", "x2"}));
  EXPECT_EQ(rng.state(), 7u);  // one entry: no draw

  // Ties by id: m(9), a(5), z(5), b(1); seed 7 shuffles them to z, a, b, m.
  Children ties;
  ties["z"] = {0, 5, Slot::Full, false};
  ties["a"] = {0, 5, Slot::Full, false};
  ties["m"] = {0, 9, Slot::Full, false};
  ties["b"] = {0, 1, Slot::Full, false};
  util::Mulberry32 r4(7);
  EXPECT_EQ(redirect_targets(ties, 0, {}, r4), (Ids{"z", "a", "b"}));

  // Ten eligible: the best six c0..c5 by seed 7 become c4 c1 c2 c3 c5 c0; three kept.
  Children ten;
  // Spare falls from 10 for c0 to 1 for c9, so the best six are c0 to c5.
  for (int i = 0; i < 10; ++i)
    ten["c" + std::to_string(i)] = {0, std::uint32_t(10 - i), Slot::Full, false};
  util::Mulberry32 r10(7);
  EXPECT_EQ(redirect_targets(ten, 0, extra, r10), (Ids{"c4", "c1", "c2", "x1", "x2"}));
  EXPECT_EQ(r10.state(), 7u + 5u * 0x6D2B79F5u);  // five draws for six entries
}

// At most two ancestors beyond the dead parent are taken, which leaves ggg out, and then the
// standbys without the node and that parent. Root is used when nothing else is left; one usable
// standby is enough to keep it out.
TEST(EdgeCapacityCandidates, FailoverCandidatesSkipTheDeadAndFallBackToRoot) {
  EXPECT_EQ(failover_candidates("me", "p", Ids{"p", "g", "gg", "ggg"}, Ids{"s1", "p", "me", "s2"},
                                "root"),
            (Ids{"g", "gg", "s1", "s2"}));
  EXPECT_EQ(failover_candidates("me", "p", Ids{"p"}, Ids{}, "root"), (Ids{"root"}));
  EXPECT_EQ(failover_candidates("me", "p", Ids{"p", "me", "p"}, Ids{"me"}, "root"), (Ids{"root"}));
  EXPECT_EQ(failover_candidates("me", "p", Ids{}, Ids{"g"}, "root"), (Ids{"g"}));
}

}  // namespace
}  // namespace wxr::calls::edge
