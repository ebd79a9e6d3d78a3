#include "base/fifo.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>

namespace wxr {
namespace {

// Runs of pushes and pops that wrap the ring, grow it and shrink it again keep the
// order of a std::deque fed the same way; items are move-only and destroyed when
// popped.
TEST(Fifo, KeepsOrderThroughWrapGrowthAndShrink) {
  Fifo<std::unique_ptr<int>> q;
  std::deque<int> model;
  std::mt19937 rng(7);
  int next = 0;
  // Bursts of up to 200 pushes, each followed by a drain of random depth.
  for (int round = 0; round < 300; ++round) {
    const int pushes = static_cast<int>(rng() % 200);
    for (int i = 0; i < pushes; ++i) {
      q.push_back(std::make_unique<int>(next));
      model.push_back(next++);
      ASSERT_EQ(*q.back(), model.back());
    }
    const std::size_t pops = rng() % (model.size() + 1);
    for (std::size_t i = 0; i < pops; ++i) {
      ASSERT_EQ(*q.front(), model.front());
      q.pop_front();
      model.pop_front();
    }
    ASSERT_EQ(q.size(), model.size());
  }
  while (!model.empty()) {
    ASSERT_EQ(*q.front(), model.front());
    q.pop_front();
    model.pop_front();
  }
  EXPECT_TRUE(q.empty());
}

TEST(Fifo, PopDestroysTheItemAndSwapExchangesQueues) {
  auto item = std::make_shared<int>(1);
  Fifo<std::shared_ptr<int>> a, b;
  a.push_back(item);
  b.emplace_back(std::make_shared<int>(2));
  b.emplace_back(std::make_shared<int>(3));
  a.swap(b);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(*a.front(), 2);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(item.use_count(), 2);
  b.pop_front();
  EXPECT_EQ(item.use_count(), 1);
}

}  // namespace
}  // namespace wxr
