#include "base/reuse_set.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <utility>
#include <vector>

namespace wxr {
namespace {

using Key = std::pair<std::uint64_t, std::uint64_t>;

std::vector<Key> contents(const ReuseSet<Key>& s) { return {s.begin(), s.end()}; }

// Random inserts and erases (by key and by iterator, present and absent, repeats)
// leave the same ordered contents and results as a std::set fed the same way.
TEST(ReuseSet, BehavesAsAStdSetThroughChurn) {
  ReuseSet<Key> s;
  std::set<Key> model;
  std::mt19937 rng(11);
  for (int step = 0; step < 20000; ++step) {
    const Key k{rng() % 40, rng() % 3};
    switch (rng() % 3) {
      case 0:
        ASSERT_EQ(s.insert(k), model.insert(k).second);
        break;
      case 1:
        ASSERT_EQ(s.erase(k), model.erase(k));
        break;
      default:
        if (!s.empty()) {
          // Erase the first element at or after k, as a loop over the set does.
          auto it = s.begin();
          while (it != s.end() && *it < k) ++it;
          if (it == s.end()) break;
          const auto mit = model.find(*it);
          const auto next = s.erase(it);
          const auto mnext = model.erase(mit);
          ASSERT_EQ(next == s.end(), mnext == model.end());
          if (next != s.end()) ASSERT_EQ(*next, *mnext);
        }
    }
    ASSERT_EQ(s.size(), model.size());
    ASSERT_EQ(s.contains(k), model.contains(k));
    ASSERT_LE(s.spares(), ReuseSet<Key>::kSpares);
  }
  EXPECT_EQ(contents(s), std::vector<Key>(model.begin(), model.end()));
}

// An erased key's node serves the next insert, also when that insert finds the key
// already there (the node goes back to the spares), and no more than kSpares wait.
TEST(ReuseSet, KeepsErasedNodesForLaterInserts) {
  ReuseSet<Key> s;
  for (std::uint64_t i = 0; i < 40; ++i) s.insert({i, 0});
  for (std::uint64_t i = 0; i < 40; ++i) s.erase({i, 0});
  EXPECT_EQ(s.spares(), ReuseSet<Key>::kSpares);
  EXPECT_TRUE(s.insert({7, 1}));
  EXPECT_EQ(s.spares(), ReuseSet<Key>::kSpares - 1);
  EXPECT_FALSE(s.insert({7, 1}));
  EXPECT_EQ(s.spares(), ReuseSet<Key>::kSpares - 1);
  EXPECT_EQ(contents(s), (std::vector<Key>{{7, 1}}));
}

}  // namespace
}  // namespace wxr
