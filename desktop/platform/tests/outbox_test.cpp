/*
 * Exercises a queue that takes numbered byte records from several threads and hands them out in
 * framed batches. Each test pushes under a generation obtained from the box, takes batches and
 * mostly decodes them through one helper, which also checks that the framing is well formed. The
 * last test feeds broken frames straight to the decoder.
 */
#include "desktop/platform/outbox.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace wxr::platform {
namespace {

// The view borrows s. A temporary made from a literal lasts until the push call that uses it has
// returned.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::vector<std::pair<std::uint32_t, std::string>> records(const std::vector<std::uint8_t>& b) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  EXPECT_TRUE(for_each_frame(b, [&](std::uint32_t id, std::span<const std::uint8_t> p) {
    // The payload is copied because p points into the batch, which is often a temporary.
    out.emplace_back(id, std::string(p.begin(), p.end()));
  }));
  return out;
}

TEST(Outbox, KeepsOrderAndFramesEmptyAndLargeRecords) {
  Outbox box;
  auto g = box.generation();
  EXPECT_TRUE(box.push(g, 7, bytes("abc")).was_empty);
  EXPECT_FALSE(box.push(g, 0, bytes("")).was_empty);
  std::string big(65535, 'x');
  box.push(g, 9, bytes(big));
  auto r = records(box.take());
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], (std::pair<std::uint32_t, std::string>{7, "abc"}));
  EXPECT_EQ(r[1].second, "");
  EXPECT_EQ(r[2].second, big);
  EXPECT_TRUE(box.empty());
  EXPECT_TRUE(box.take().empty());
}

TEST(Outbox, ResetRefusesTheOldGenerationAndDropsItsRecords) {
  Outbox box;
  auto old = box.generation();
  box.push(old, 1, bytes("gone"));
  auto now = box.reset();
  EXPECT_NE(now, old);
  EXPECT_TRUE(box.empty());
  EXPECT_FALSE(box.push(old, 1, bytes("late")).accepted);
  EXPECT_TRUE(box.push(now, 1, bytes("new")).accepted);
  EXPECT_EQ(records(box.take()).size(), 1u);
}

TEST(Outbox, SplitsBatchesAtRecordBoundaries) {
  Outbox box;
  auto g = box.generation();
  std::string rec(1u << 20, 'r');
  for (int i = 0; i < 10; ++i) box.push(g, std::uint32_t(i + 1), bytes(rec));
  // Ids run from 1 to 10 across all batches, so next must end at 11 with none lost, repeated or
  // reordered.
  std::uint32_t next = 1;
  int batches = 0;
  while (!box.empty()) {
    auto b = box.take();
    EXPECT_LE(b.size(), kBatchTarget + kFrameHeader * 4);
    for (auto& [id, p] : records(b)) EXPECT_EQ(id, next++);
    ++batches;
  }
  EXPECT_EQ(next, 11u);
  EXPECT_GT(batches, 1);
}

TEST(Outbox, ManyThreadsKeepEachThreadsOrder) {
  Outbox box;
  auto g = box.generation();
  constexpr int kThreads = 8, kEach = 5000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) box.push(g, std::uint32_t(t + 1), bytes(std::to_string(i)));
    });
  std::vector<int> next(kThreads, 0);
  int seen = 0;
  auto drain = [&] {
    for (auto& [id, p] : records(box.take())) {
      // The id names the writer and the payload is its counter. Threads may interleave freely, but
      // each one's numbers must arrive as 0, 1, 2 and so on.
      EXPECT_EQ(std::stoi(p), next[id - 1]++);
      ++seen;
    }
  };
  while (seen < kThreads * kEach / 2) drain();  // take while the writers still run
  for (auto& t : ts) t.join();
  while (!box.empty()) drain();
  EXPECT_EQ(seen, kThreads * kEach);
}

TEST(Outbox, MalformedBatchesAreRefused) {
  std::vector<std::uint8_t> short_header{1, 0, 0};
  // The length field, low byte first, claims 5 bytes but only one follows.
  std::vector<std::uint8_t> long_len{1, 0, 0, 0, 5, 0, 0, 0, 'a'};
  auto ignore = [](std::uint32_t, std::span<const std::uint8_t>) {};
  EXPECT_FALSE(for_each_frame(short_header, ignore));
  EXPECT_FALSE(for_each_frame(long_len, ignore));
}

}  // namespace
}  // namespace wxr::platform
