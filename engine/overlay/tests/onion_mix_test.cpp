#include "overlay/onion_mix.h"

#include <gtest/gtest.h>

#include "store/store.h"
#include "overlay/tests/onion_testing.h"

namespace wxr::onion {
namespace {

using testing::make_nodes;
using testing::TestNode;
using testing::text;
using testing::XofRng;

constexpr std::uint32_t kFull = 0x101;
constexpr std::uint64_t kCapacity = 65536;
constexpr std::uint32_t kCap = 5000;

MixNode mix_of(const TestNode& n) { return MixNode(n.secret.clone(), kCapacity, kCap); }

Bytes relay_cell(const std::vector<TestNode>& nodes, std::uint32_t first_delay, Rng& rng) {
  std::vector<Hop> hops;
  for (const auto& n : nodes) hops.push_back(n.hop());
  hops[0].delay_ms = first_delay;
  return sphinx::create_cell(hops, FinalHop{FinalHop::Deliver{}}, text("m"), rng).value();
}

TEST(Mix, CellCrossesThreeMixesAndIsDelivered) {
  XofRng rng("mix path");
  const auto nodes = make_nodes(3);
  std::vector<MixNode> mixes;
  for (const auto& n : nodes) mixes.push_back(mix_of(n));
  std::vector<Hop> hops;
  for (std::size_t i = 0; i < 3; ++i) hops.push_back(nodes[i].hop(100 * (i + 1)));
  auto cell = sphinx::create_cell(hops, FinalHop{FinalHop::Deliver{}}, text("through"), rng);
  ASSERT_TRUE(cell);

  std::uint64_t now = 1000;
  Bytes current = *cell;
  for (std::size_t i = 0; i < 2; ++i) {
    auto out = mixes[i].receive(current, now, kFull);
    ASSERT_TRUE(out) << i;
    ASSERT_TRUE(std::holds_alternative<MixOutput::Queued>(out->value));
    EXPECT_EQ(mixes[i].next_release(), now + 100 * (i + 1));
    EXPECT_TRUE(mixes[i].poll(now + 100 * (i + 1) - 1).empty());
    now += 100 * (i + 1);
    auto due = mixes[i].poll(now);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].first, nodes[i + 1].id);
    current = due[0].second;
  }
  auto out = mixes[2].receive(current, now, 0);  // delivery needs no relaying power
  ASSERT_TRUE(out);
  const auto& d = std::get<MixOutput::Deliver>(out->value);
  EXPECT_EQ(Bytes(d.message.begin(), d.message.begin() + 7), text("through"));
}

TEST(Mix, RelayNeedsFullPowerAndTheRefusedTagStays) {
  XofRng rng("mix power");
  const auto nodes = make_nodes(2);
  struct Case {
    const char* name;
    std::uint32_t power;
  } cases[] = {
      {"nothing", 0},        {"charging, metered", 0x1}, {"unmetered, not charging", 0x100},
      {"saver on", 0x10101}, {"saver only", 0x10000},
  };
  for (const auto& c : cases) {
    MixNode mix = mix_of(nodes[0]);
    const Bytes cell = relay_cell(nodes, 0, rng);
    EXPECT_EQ(mix.receive(cell, 0, c.power).error(), OnionError::RelayRefused) << c.name;
    EXPECT_EQ(mix.receive(cell, 0, kFull).error(), OnionError::Replay) << c.name;
    EXPECT_EQ(mix.queued(), 0u);
  }
  MixNode mix = mix_of(nodes[0]);
  // Bits outside the three flag bytes' low bits do not matter.
  EXPECT_TRUE(mix.receive(relay_cell(nodes, 0, rng), 0, 0xfe00fe01 | kFull));
}

TEST(Mix, DelaysAreCappedAndReleasedInOrder) {
  XofRng rng("mix delays");
  const auto nodes = make_nodes(2);
  MixNode mix = mix_of(nodes[0]);
  const Bytes long_delay = relay_cell(nodes, 60000, rng);
  const Bytes no_delay = relay_cell(nodes, 0, rng);
  const Bytes same_a = relay_cell(nodes, 300, rng);
  const Bytes same_b = relay_cell(nodes, 200, rng);
  ASSERT_TRUE(mix.receive(long_delay, 10, kFull));
  ASSERT_TRUE(mix.receive(same_a, 10, kFull));
  ASSERT_TRUE(mix.receive(same_b, 110, kFull));  // also due at 310, queued later
  ASSERT_TRUE(mix.receive(no_delay, 20, kFull));

  auto first = mix.poll(20);
  ASSERT_EQ(first.size(), 1u);
  auto pair = mix.poll(310);
  ASSERT_EQ(pair.size(), 2u);
  EXPECT_TRUE(mix.poll(5009).empty());
  EXPECT_EQ(mix.next_release(), 5010u);
  EXPECT_EQ(mix.poll(5010).size(), 1u);
  EXPECT_FALSE(mix.next_release());

  // Equal release times leave in arrival order: a fresh mix that sees only same_a
  // makes the bytes that must have come out first.
  MixNode solo = mix_of(nodes[0]);
  ASSERT_TRUE(solo.receive(same_a, 10, kFull));
  EXPECT_EQ(solo.poll(310)[0].second, pair[0].second);
}

TEST(Mix, FullQueueRefusesRelays) {
  XofRng rng("mix queue");
  const auto nodes = make_nodes(2);
  MixNode mix(nodes[0].secret.clone(), kCapacity, kCap, 2);
  ASSERT_TRUE(mix.receive(relay_cell(nodes, 100, rng), 0, kFull));
  ASSERT_TRUE(mix.receive(relay_cell(nodes, 100, rng), 0, kFull));
  EXPECT_EQ(mix.receive(relay_cell(nodes, 100, rng), 0, kFull).error(), OnionError::RelayRefused);
  EXPECT_EQ(mix.poll(100).size(), 2u);
  EXPECT_TRUE(mix.receive(relay_cell(nodes, 100, rng), 100, kFull));
}

TEST(Mix, RepliesOpenOnceAndDropsEndHere) {
  XofRng rng("mix reply");
  const auto route = make_nodes(3);  // relay, relay, creator
  std::vector<Hop> hops;
  for (const auto& n : route) hops.push_back(n.hop());
  auto pair = surb::create(hops, rng);
  ASSERT_TRUE(pair);
  MixNode creator = mix_of(route[2]);
  creator.surbs().insert(std::move(pair->secret));

  auto send = [&](const Surb& surb, ByteView reply) -> std::expected<MixOutput, OnionError> {
    auto wrapped = surb.wrap(reply, rng);
    Bytes cell = wrapped->second;
    for (std::size_t i = 0; i < 2; ++i) {  // fresh relays: their caches do not interfere
      MixNode relay = mix_of(route[i]);
      if (!relay.receive(cell, 0, kFull)) return std::unexpected(OnionError::Malformed);
      cell = relay.poll(0).at(0).second;
    }
    return creator.receive(cell, 0, 0);
  };
  auto out = send(pair->surb, text("once"));
  ASSERT_TRUE(out);
  const auto& r = std::get<MixOutput::Reply>(out->value);
  EXPECT_EQ(Bytes(r.area.begin(), r.area.begin() + 4), text("once"));
  // The same block again carries the same header: the creator's own replay cache
  // refuses it before the (already consumed) secret is even looked up.
  EXPECT_EQ(send(pair->surb, text("twice")).error(), OnionError::Replay);
  auto forgotten = surb::create(hops, rng);
  ASSERT_TRUE(forgotten);
  const ReplyId forgotten_id = forgotten->secret.id;
  creator.surbs().insert(std::move(forgotten->secret));
  creator.surbs().remove(forgotten_id);
  EXPECT_EQ(send(forgotten->surb, text("late")).error(), OnionError::UnknownSurb);

  MixNode last = mix_of(route[1]);
  std::vector<Hop> drop_hops{route[1].hop()};
  auto drop = sphinx::create_cell(drop_hops, FinalHop{FinalHop::Drop{}}, {}, rng);
  auto dropped = last.receive(*drop, 0, 0);
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(std::holds_alternative<MixOutput::Dropped>(dropped->value));
  EXPECT_EQ(last.receive(Bytes(10), 0, kFull).error(), OnionError::Malformed);
}

ReplayTag tag(std::uint8_t i) {
  ReplayTag t{};
  t[0] = i;
  return t;
}

ReplayTag numbered(std::uint64_t n) {
  ReplayTag t{};
  for (int i = 0; i < 8; ++i) t[i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  t[15] = 0xA5;
  return t;
}

TEST(ReplayCacheTest, KeepsAtLeastCapacityTagsAndDropsWholeChunks) {
  ReplayCache cache(2);  // chunks of 2
  for (std::uint8_t i = 1; i <= 5; ++i) cache.insert(tag(i));
  // [1 2] went once [3 4] and [5] held two.
  EXPECT_FALSE(cache.contains(tag(1)));
  EXPECT_FALSE(cache.contains(tag(2)));
  EXPECT_TRUE(cache.contains(tag(3)));
  EXPECT_TRUE(cache.contains(tag(5)));
  EXPECT_EQ(cache.size(), 3u);

  ReplayCache tiny(0);
  EXPECT_EQ(tiny.capacity(), 1u);
  tiny.insert(tag(1));
  EXPECT_TRUE(tiny.contains(tag(1)));
  tiny.insert(tag(2));
  EXPECT_FALSE(tiny.contains(tag(1)));
  EXPECT_TRUE(tiny.contains(tag(2)));
}

TEST(ReplayCacheTest, TagsGoWithTheirChunkAfterTheLifetime) {
  ReplayCache cache(8, 100);
  cache.advance(1000);
  cache.insert(tag(1));
  cache.advance(1050);
  cache.insert(tag(2));  // the chunk's newest tag is now 1050
  cache.advance(1150);
  EXPECT_TRUE(cache.contains(tag(1)));
  cache.advance(1151);
  EXPECT_FALSE(cache.contains(tag(1)));
  EXPECT_EQ(cache.size(), 0u);
}

// A flood of the attacker's own cells cannot push a captured cell's tag out
// within its lifetime: kReplayCapacity - 1 newer tags leave it in place (the old
// two generations lost it after 131,072); only a whole chunk more takes it.
TEST(ReplayCacheTest, AFloodBelowTheCapacityEvictsNoTag) {
  constexpr std::uint64_t kEngineCapacity = 524'288;
  ReplayCache cache(kEngineCapacity);
  cache.advance(1'000);
  const ReplayTag captured = numbered(0);
  cache.insert(captured);
  std::uint64_t n = 1;
  for (; n < kEngineCapacity; ++n) cache.insert(numbered(n));
  EXPECT_TRUE(cache.contains(captured));
  EXPECT_TRUE(cache.contains(numbered(131'072)));
  for (std::size_t i = 0; i < kChunkTags; ++i) cache.insert(numbered(n++));
  EXPECT_FALSE(cache.contains(captured));
  EXPECT_LE(cache.size(), kEngineCapacity + kChunkTags);
}

TEST(Mix, ACellIsRefusedAgainAfterARestart) {
  XofRng rng("mix restart");
  const auto nodes = make_nodes(2);
  const Bytes cell = relay_cell(nodes, 0, rng);
  MemStore store;
  constexpr std::uint64_t kStart = 1'700'000'000'000;  // ms
  {
    MixNode mix = mix_of(nodes[0]);
    ASSERT_TRUE(mix.keep_replay(store, kStart));
    ASSERT_TRUE(mix.receive(cell, kStart + 10, kFull));
    ASSERT_TRUE(mix.keep_replay(store, kStart + 1'000));  // the timer pass writes the tag
    EXPECT_FALSE(mix.replay().dirty());
    EXPECT_TRUE(mix.keep_replay(store, kStart + 2'000));  // nothing new: nothing written
  }
  MixNode restarted = mix_of(nodes[0]);
  ASSERT_TRUE(restarted.keep_replay(store, kStart + 3'600'000));
  EXPECT_EQ(restarted.replay().size(), 1u);
  EXPECT_EQ(restarted.receive(cell, kStart + 3'600'000, kFull).error(), OnionError::Replay);

  // Past its lifetime the tag goes from memory and from the store: without a
  // new onion key the same cell is then taken again.
  const std::uint64_t late = kStart + (kReplayLifetime + 2) * 1000;
  MixNode later = mix_of(nodes[0]);
  ASSERT_TRUE(later.keep_replay(store, late));
  EXPECT_TRUE(store.keys(kReplayPrefix).empty());
  EXPECT_TRUE(later.receive(cell, late, kFull));
}

TEST(ReplayCacheTest, UndecodableChunksAreDroppedAndCellsBeforeTheLoadStay) {
  MemStore store;
  ReplayCache first(16);
  first.advance(500);
  first.insert(tag(1));
  ASSERT_TRUE(first.save(store));
  (void)store.put(std::string(kReplayPrefix) + "00000000000000ff", Bytes(8 + 15, 0));
  (void)store.put(std::string(kReplayPrefix) + "not-a-serial", Bytes(8, 0));

  ReplayCache second(16);
  second.advance(600);
  second.insert(tag(2));  // taken before the load
  EXPECT_EQ(second.load(store, 600), 2u);
  EXPECT_TRUE(second.contains(tag(1)));
  EXPECT_TRUE(second.contains(tag(2)));
  ASSERT_TRUE(second.save(store));
  EXPECT_EQ(store.keys(kReplayPrefix).size(), 3u);  // two chunks and the unnamed key
  ReplayCache third(16);
  EXPECT_EQ(third.load(store, 700), 2u);
}

}  // namespace
}  // namespace wxr::onion
