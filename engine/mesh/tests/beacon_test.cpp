#include "mesh/beacon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/wire.h"

namespace wxr::mesh {
namespace {

Secret<32> numbered_key(std::uint32_t n) {
  ByteArray<32> k{};
  for (int i = 0; i < 4; ++i) k[i] = static_cast<std::uint8_t>(n >> (8 * (3 - i)));
  k[31] = 0x5a;
  return Secret<32>(k);
}

std::vector<Secret<32>> keys(std::size_t n) {
  std::vector<Secret<32>> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(numbered_key(static_cast<std::uint32_t>(i)));
  return out;
}

std::set<std::size_t> matched(const Bytes& built, const std::vector<Secret<32>>& ks) {
  std::set<std::size_t> out;
  for (const beacon::Match& m : beacon::recognise(*beacon::parse(built), ks)) out.insert(m.index);
  return out;
}

TEST(MeshBeacon, SizeFollowsTheBucketOfTheContactCount) {
  struct Case {
    std::size_t contacts, bytes;
  };
  for (const Case c : {Case{0, 79},
                       {1, 79},
                       {8, 79},
                       {9, 271},
                       {32, 271},
                       {33, 1295},
                       {160, 1295},
                       {161, 1295},
                       {200, 1295}}) {
    SCOPED_TRACE(c.contacts);
    const auto ks = keys(c.contacts);
    const Bytes b = beacon::build(40000, 47900, ks, 0);
    ASSERT_EQ(b.size(), c.bytes);
    EXPECT_EQ(b[14], (c.bytes - 15) / 8);
    const auto p = beacon::parse(b);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->port, 47900);
    EXPECT_TRUE(std::equal(p->nonce.begin(), p->nonce.end(), b.begin() + 4));
    // Every contact up to 160 has its entry; above, every entry is a contact's.
    EXPECT_EQ(matched(b, ks).size(), std::min<std::size_t>(c.contacts, 160));
  }
}

TEST(MeshBeacon, WindowWalksThroughMoreThan160Contacts) {
  const auto ks = keys(200);
  for (std::uint64_t k : {0u, 1u, 2u, 5u, 1001u}) {
    SCOPED_TRACE(k);
    std::set<std::size_t> want;
    for (std::size_t i = 0; i < 160; ++i) want.insert((160 * k + i) % 200);
    EXPECT_EQ(matched(beacon::build(1, 2, ks, beacon::window(3000 * k)), ks), want);
    EXPECT_EQ(beacon::window(3000 * k + 2999), beacon::window(3000 * k));
  }
}

TEST(MeshBeacon, ParseChecksMagicAndLength) {
  const Bytes good = beacon::build(1, 2, keys(3), 0);
  EXPECT_FALSE(beacon::parse(ByteView(good).first(14)));
  EXPECT_FALSE(beacon::parse(ByteView(good).first(70)));  // count 8 needs 79
  EXPECT_FALSE(beacon::parse(ByteView(good).first(3)));
  for (const char* magic : {"WXB1", "wxb2", "XXB2"}) {
    Bytes other = good;
    std::copy(magic, magic + 4, other.begin());
    EXPECT_FALSE(beacon::parse(other)) << magic;
  }
  Bytes trailing = good;
  trailing.insert(trailing.end(), 40, 0xee);
  const auto t = beacon::parse(trailing);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->entries, beacon::parse(good)->entries);

  // A count of 200 reads only 160 entries, so 1,295 bytes suffice.
  Bytes big = beacon::build(1, 2, keys(160), 0);
  big[14] = 200;
  const auto b = beacon::parse(big);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->entries.size(), 160u);
  EXPECT_FALSE(beacon::parse(ByteView(big).first(1294)));
}

TEST(MeshBeacon, ReceiverFindsItsEntryWhereverShuffledAndReadsThePort) {
  const Secret<32> nearby = numbered_key(77);
  const ByteArray<32> alice{1}, bob{2};
  std::vector<Secret<32>> sent;  // Alice's own beacon key for Bob
  sent.push_back(beacon::key(nearby, alice));
  std::vector<Secret<32>> heard;  // Bob: strangers first, then Alice's key
  heard.push_back(numbered_key(1));
  heard.push_back(numbered_key(2));
  heard.push_back(beacon::key(nearby, alice));

  std::set<std::size_t> positions;
  for (int round = 0; round < 64; ++round) {
    const auto b = beacon::parse(beacon::build(40000, 47900, sent, 0));
    const auto m = beacon::recognise(*b, heard);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0], (beacon::Match{2, 40000}));
    const ByteArray<32> t = beacon_tag(heard[2], b->nonce);
    for (std::size_t i = 0; i < b->entries.size(); ++i) {
      if (std::equal(b->entries[i].tag.begin(), b->entries[i].tag.end(), t.begin())) {
        positions.insert(i);
      }
    }
  }
  EXPECT_GT(positions.size(), 4u);

  // Without the nearby secret, or with the key of the other direction, nothing.
  const auto b = beacon::parse(beacon::build(40000, 47900, sent, 0));
  std::vector<Secret<32>> outsider;
  outsider.push_back(beacon::key(numbered_key(78), alice));
  outsider.push_back(beacon::key(nearby, bob));
  EXPECT_TRUE(beacon::recognise(*b, outsider).empty());
  EXPECT_NE(beacon::key(nearby, alice).array(), beacon::key(nearby, bob).array());
}

TEST(MeshBeacon, EachKeyMatchesOnceInKeyOrder) {
  const auto ks = keys(5);
  const auto b = beacon::parse(beacon::build(0xBEEF, 1, ks, 0));
  // The same key twice in the list gives two results; each key at most one.
  std::vector<Secret<32>> probe;
  probe.push_back(ks[4].clone());
  probe.push_back(numbered_key(999));
  probe.push_back(ks[0].clone());
  probe.push_back(ks[4].clone());
  const auto m = beacon::recognise(*b, probe);
  EXPECT_EQ(m, (std::vector<beacon::Match>{{0, 0xBEEF}, {2, 0xBEEF}, {3, 0xBEEF}}));
}

}  // namespace
}  // namespace wxr::mesh
