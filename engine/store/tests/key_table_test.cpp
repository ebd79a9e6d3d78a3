#include "store/key_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace wxr::store {
namespace {

using Model = std::map<std::string, KeyState, std::less<>>;

std::vector<std::pair<std::string, KeyState>> visited(const KeyTable& t, std::string_view prefix) {
  std::vector<std::pair<std::string, KeyState>> out;
  t.visit(prefix, [&out](std::string_view k, const KeyState& s) { out.emplace_back(k, s); });
  return out;
}

std::vector<std::pair<std::string, KeyState>> visited(const Model& m, std::string_view prefix) {
  std::vector<std::pair<std::string, KeyState>> out;
  for (auto it = m.lower_bound(prefix); it != m.end() && it->first.starts_with(prefix); ++it) {
    out.emplace_back(it->first, it->second);
  }
  return out;
}

// Keys that share long prefixes, as a store's do, with the odd short and empty one.
std::string some_key(std::mt19937& rng) {
  static const char* const kHeads[] = {"log/c0c0/", "mk/c0c0/", "log/c1/", "outbox/", "", "a"};
  std::string k = kHeads[rng() % 6];
  const int n = static_cast<int>(rng() % 40);
  for (int i = 0; i < n; ++i) k += "0123456789abcdef"[rng() % (i < 2 ? 3 : 16)];
  return k;
}

// Random changes (one by one and in bulk) checked against a map after each batch:
// lookups, prefix visits in order, and the size, across many rebuilds of the blocks.
TEST(KeyTable, AgreesWithAMapThroughChangesAndRebuilds) {
  std::mt19937 rng(7);
  KeyTable t;
  Model m;
  const std::uint64_t kRemoved = ~std::uint64_t{0};
  for (int batch = 0; batch < 12; ++batch) {
    // The first batch goes through a builder, partly out of order.
    if (batch == 0) {
      KeyTable::Builder b;
      for (int i = 0; i < 3000; ++i) {
        const std::string k = some_key(rng);
        const KeyState s{rng() % 5 == 0 ? kRemoved : rng() % 100000, rng() % 2 == 0};
        // A key added again (out of order) replaces the first.
        b.add(k, s);
        m[k] = s;
      }
      t = std::move(b).finish();
    } else if (batch % 4 == 3) {
      // Many at once, some keys more than once: the last one given counts.
      std::vector<std::pair<std::string, KeyState>> changes;
      for (int i = 0; i < 2000; ++i) {
        const std::string k = i % 3 == 0 && !changes.empty() ? changes[rng() % changes.size()].first
                                                              : some_key(rng);
        changes.emplace_back(k, KeyState{rng() % 1000, rng() % 2 == 0});
        m[k] = changes.back().second;
      }
      t.set_all(std::move(changes));
    } else {
      for (int i = 0; i < 1500; ++i) {
        const std::string k = rng() % 2 == 0 && !m.empty()
                                  ? std::next(m.begin(), static_cast<long>(rng() % m.size()))->first
                                  : some_key(rng);
        const KeyState s{rng() % 7 == 0 ? kRemoved : (std::uint64_t{1} << (rng() % 63)) + batch,
                         rng() % 2 == 0};
        t.set(k, s);
        m[k] = s;
      }
    }
    ASSERT_EQ(t.size(), m.size());
    for (const char* prefix : {"", "log/", "log/c0c0/", "mk/c0c0/0", "outbox/2", "zzz", "a"}) {
      ASSERT_EQ(visited(t, prefix), visited(m, prefix)) << "batch " << batch << " " << prefix;
    }
    for (int i = 0; i < 300; ++i) {
      const std::string k = some_key(rng);
      const auto it = m.find(k);
      ASSERT_EQ(t.find(k), it == m.end() ? std::nullopt : std::optional(it->second)) << k;
    }
    for (const auto& [k, s] : m) ASSERT_EQ(t.find(k), s) << k;
    if (batch == 6) t.compact();
  }
}

TEST(KeyTable, EmptyAndSingleKeyEdges) {
  KeyTable t;
  EXPECT_EQ(t.find(""), std::nullopt);
  EXPECT_TRUE(visited(t, "").empty());
  t.set("", KeyState{3, true});
  t.compact();
  EXPECT_EQ(t.find(""), (KeyState{3, true}));
  EXPECT_EQ(t.find("a"), std::nullopt);
  t.set("b", KeyState{~std::uint64_t{0}, false});
  EXPECT_EQ(visited(t, ""), (std::vector<std::pair<std::string, KeyState>>{
                                {"", KeyState{3, true}}, {"b", KeyState{~std::uint64_t{0}, false}}}));
  EXPECT_EQ(t.size(), 2u);
  t.clear();
  EXPECT_EQ(t.size(), 0u);
}

}  // namespace
}  // namespace wxr::store
