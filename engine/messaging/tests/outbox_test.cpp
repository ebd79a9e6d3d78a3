#include "messaging/outbox.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "base/wire.h"
#include "messaging/tests/store_harness.h"

namespace wxr {
namespace {

using testing::StoreHarness;
using testing::StoreKind;

template <std::size_t N>
ByteArray<N> filled(std::uint8_t b) {
  ByteArray<N> a;
  a.fill(b);
  return a;
}

const ByteArray<16> kMsg = filled<16>(0x22);
const ByteArray<32> kPeer = filled<32>(0xa1);
const ByteArray<32> kPeer2 = filled<32>(0xa2);
const ByteArray<32> kPeer3 = filled<32>(0xa3);
const Bytes kEnv = {1, 2, 0x22, 0x22};

constexpr std::uint64_t kSec = 1000000;

TEST(OutItem, RecordMatchesGolden) {
  std::ifstream in(std::string(WXR_SOURCE_DIR) + "/engine/messaging/tests/envelope_golden.txt");
  std::string line, hex;
  while (std::getline(in, line)) {
    if (line.rfind("outbox_record ", 0) == 0) hex = line.substr(14);
  }
  ASSERT_FALSE(hex.empty());
  Bytes want;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    want.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  Bytes delivered = {1, 2};
  delivered.insert(delivered.end(), 16, 0x22);
  const OutItem item{delivered, kMsg, kPeer, 77, 3, OutState::Sent};
  EXPECT_EQ(OutItem::encode(item), want);
  auto back = OutItem::decode(want);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->envelope, delivered);
  EXPECT_EQ(back->attempts, 3u);
  EXPECT_EQ(back->state, OutState::Sent);
  EXPECT_EQ(back->next_attempt, 0u);
  EXPECT_EQ(
      OutItem::key(kMsg, kPeer), "outbox/" + std::string(32, '2') + [] {
        std::string s;
        for (int i = 0; i < 32; ++i) s += "a1";
        return s;
      }());
}

TEST(OutItem, CorruptRecords) {
  const Bytes good = OutItem::encode({kEnv, kMsg, kPeer, 0, 1, OutState::Queued});
  auto with_state = [&](std::uint8_t s) {
    Bytes b = good;
    b[49] = s;
    return b;
  };
  struct Case {
    const char* name;
    Bytes record;
    bool loads;
  };
  Bytes short_env = good;
  short_env.pop_back();
  Bytes version2 = good;
  version2[0] = 2;
  Bytes empty_env = OutItem::encode({{}, kMsg, kPeer, 0, 1, OutState::Queued});
  wire::Writer huge;
  huge.put_u8(1).put(kMsg).put(kPeer).put_u8(0).put_u32(0).varint(1048577);
  const std::vector<Case> cases = {
      {"good", good, true},
      {"54 bytes", Bytes(good.begin(), good.begin() + 54), false},
      {"empty envelope (55 bytes)", empty_env, true},
      {"version 2", version2, false},
      {"envelope past the end", short_env, false},
      {"envelope over 1 MiB", std::move(huge).finish(), false},
      {"state 3", with_state(3), true},
      {"state 4", with_state(4), false},
      {"state 8", with_state(8), false},
      {"state 9", with_state(9), true},
      {"state 10", with_state(10), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OutItem::decode(c.record).has_value(), c.loads);
  }
}

// The wait after each send, then failure at the 51st due visit.
TEST(Outbox, BackoffScheduleAndGiveUp) {
  MemStore store;
  Outbox box;
  ASSERT_TRUE(box.enqueue(store, kMsg, kPeer, kEnv).has_value());
  const std::vector<std::uint64_t> waits_s = {1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
  std::uint64_t now = 1000 * kSec;
  for (std::uint32_t send = 1; send <= 50; ++send) {
    SCOPED_TRACE(send);
    ASSERT_EQ(box.due(store, kPeer, now), std::vector<Bytes>{kEnv});
    const OutItem* item = box.find(kMsg, kPeer);
    EXPECT_EQ(item->attempts, send);
    EXPECT_EQ(item->state, OutState::Sent);
    const std::uint64_t wait = waits_s[std::min<std::size_t>(send - 1, 10)] * kSec;
    EXPECT_EQ(item->next_attempt, now + wait);
    EXPECT_EQ(box.next_retry(), now + wait);
    EXPECT_TRUE(box.due(store, kPeer, now + wait - 1).empty());  // not yet
    now += wait;
  }
  EXPECT_TRUE(box.due(store, kPeer, now).empty());
  EXPECT_EQ(box.find(kMsg, kPeer), nullptr);  // given up: no longer queued
  EXPECT_EQ(box.state(store, kMsg, kPeer), OutState::Failed);
  EXPECT_EQ(box.summary(store, kMsg), OutState::Failed);
  EXPECT_FALSE(box.next_retry().has_value());
  EXPECT_TRUE(box.due(store, kPeer, now + 1000 * kSec).empty());
  EXPECT_FALSE(box.advance(store, kMsg, kPeer, OutState::Read));
  EXPECT_FALSE(store.get(OutItem::key(kMsg, kPeer)).has_value());
  EXPECT_EQ(store.get(OutItem::done_key(kMsg, kPeer)), Bytes{9});
}

TEST(Outbox, AdvanceOnlyRises) {
  MemStore store;
  Outbox box;
  (void)box.enqueue(store, kMsg, kPeer, kEnv);
  struct Step {
    OutState to;
    bool changed;
    OutState after;
  };
  const std::vector<Step> steps = {
      {OutState::Queued, false, OutState::Queued},
      {OutState::Delivered, true, OutState::Delivered},  // a receipt may beat the send
      {OutState::Sent, false, OutState::Delivered},
      {OutState::Read, true, OutState::Read},
      {OutState::Delivered, false, OutState::Read},
      {OutState::Read, false, OutState::Read},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(box.advance(store, kMsg, kPeer, s.to), s.changed);
    EXPECT_EQ(box.state(store, kMsg, kPeer), s.after);
  }
  EXPECT_FALSE(box.advance(store, kMsg, kPeer2, OutState::Read));  // no such item
  // Delivered and read items are not sent again.
  EXPECT_TRUE(box.due(store, kPeer, 0).empty());
  EXPECT_TRUE(box.pending_for(kPeer).empty());
}

TEST(Outbox, Summary) {
  struct Case {
    const char* name;
    std::vector<OutState> states;
    std::optional<OutState> want;
  };
  const std::vector<Case> cases = {
      {"sent, read, delivered",
       {OutState::Sent, OutState::Read, OutState::Delivered},
       OutState::Sent},
      {"one failed", {OutState::Read, OutState::Failed, OutState::Delivered}, OutState::Failed},
      {"all read", {OutState::Read, OutState::Read}, OutState::Read},
      {"queued and read", {OutState::Queued, OutState::Read}, OutState::Queued},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemStore store;
    for (std::size_t i = 0; i < c.states.size(); ++i) {
      const std::string key = OutItem::key(kMsg, filled<32>(static_cast<std::uint8_t>(i + 1)));
      (void)store.put(
          key, OutItem::encode(
                   {kEnv, kMsg, filled<32>(static_cast<std::uint8_t>(i + 1)), 0, 1, c.states[i]}));
    }
    // Another message's failure does not count.
    (void)store.put(OutItem::key(filled<16>(0x23), kPeer),
                    OutItem::encode({kEnv, filled<16>(0x23), kPeer, 0, 51, OutState::Failed}));
    Outbox box = Outbox::load(store);
    EXPECT_EQ(box.summary(store, kMsg), c.want);
  }
  EXPECT_FALSE(Outbox().summary(MemStore(), kMsg).has_value());
}

TEST(Outbox, NextRetryIgnoresDueNowAndSettledItems) {
  MemStore store;
  Outbox box;
  (void)box.enqueue(store, filled<16>(1), kPeer, kEnv);
  (void)box.enqueue(store, filled<16>(2), kPeer, kEnv);
  (void)box.enqueue(store, filled<16>(3), kPeer2, kEnv);
  EXPECT_FALSE(box.next_retry().has_value());  // all due now (0)
  ASSERT_EQ(box.due(store, kPeer, 10 * kSec).size(), 2u);
  EXPECT_EQ(box.next_retry(), 11 * kSec);
  box.advance(store, filled<16>(1), kPeer, OutState::Delivered);
  box.advance(store, filled<16>(2), kPeer, OutState::Read);
  EXPECT_FALSE(box.next_retry().has_value());
  ASSERT_EQ(box.due(store, kPeer2, 20 * kSec).size(), 1u);
  EXPECT_EQ(box.next_retry(), 21 * kSec);
  box.reset_backoff(kPeer2);
  EXPECT_FALSE(box.next_retry().has_value());
  EXPECT_EQ(box.due(store, kPeer2, 20 * kSec).size(), 1u);  // due again at once
}

TEST(Outbox, PerPeerOrderAndDuplicates) {
  MemStore store;
  Outbox box;
  (void)box.enqueue(store, filled<16>(9), kPeer, Bytes{9});
  (void)box.enqueue(store, filled<16>(3), kPeer, Bytes{3});
  (void)box.enqueue(store, filled<16>(5), kPeer2, Bytes{5});
  (void)box.enqueue(store, filled<16>(3), kPeer, Bytes{33});  // already queued: ignored
  EXPECT_EQ(box.size(), 3u);
  auto pending = box.pending_for(kPeer);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0], (std::pair{filled<16>(3), Bytes{3}}));
  EXPECT_EQ(pending[1], (std::pair{filled<16>(9), Bytes{9}}));
  // Due in the order queued, not by message id.
  EXPECT_EQ(box.due(store, kPeer, 0), (std::vector<Bytes>{{9}, {3}}));
  EXPECT_TRUE(box.due(store, kPeer3, 0).empty());
}

TEST(Outbox, EnqueueRefusesWhatCannotBeFramedAndReportsLostWrites) {
  MemStore store;
  Outbox box;
  EXPECT_TRUE(box.enqueue(store, kMsg, kPeer, Bytes(Outbox::kMaxEnvelope, 1)).has_value());
  auto big = box.enqueue(store, filled<16>(1), kPeer, Bytes(Outbox::kMaxEnvelope + 1, 1));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), OutboxError::TooLarge);
  EXPECT_EQ(box.size(), 1u);

  store.set_fail_writes(true);
  auto lost = box.enqueue(store, filled<16>(2), kPeer, kEnv);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error(), OutboxError::NotStored);
  EXPECT_NE(box.find(filled<16>(2), kPeer), nullptr);  // still sent this session
  store.set_fail_writes(false);
  box.due(store, kPeer, 0);  // its next write stores it
  EXPECT_TRUE(store.get(OutItem::key(filled<16>(2), kPeer)).has_value());
}

// A stored attempt count at the top of its range still ends in failed.
TEST(Outbox, StoredAttemptsCannotWrapAround) {
  MemStore store;
  (void)store.put(OutItem::key(kMsg, kPeer),
                  OutItem::encode({kEnv, kMsg, kPeer, 0, UINT32_MAX, OutState::Sent}));
  Outbox box = Outbox::load(store);
  EXPECT_TRUE(box.due(store, kPeer, 0).empty());
  EXPECT_EQ(box.state(store, kMsg, kPeer), OutState::Failed);
}

// Each way an item stops being owed takes it out of the queue and its record out
// of the store, leaving only the settled state; a history part leaves nothing.
TEST(Outbox, SettledItemsLeaveTheStore) {
  struct Case {
    const char* name;
    Outbox::Keep keep;
    std::function<void(Outbox&, Store&)> settle;
    std::optional<OutState> left;  // the settled record, if any
  };
  const std::vector<Case> cases = {
      {"delivered", Outbox::Keep::State,
       [](Outbox& b, Store& s) { b.advance(s, kMsg, kPeer, OutState::Delivered); },
       OutState::Delivered},
      {"read before delivered", Outbox::Keep::State,
       [](Outbox& b, Store& s) { b.advance(s, kMsg, kPeer, OutState::Read); }, OutState::Read},
      {"given up after 50 sends", Outbox::Keep::State,
       [](Outbox& b, Store& s) {
         for (std::uint64_t t = 1; b.find(kMsg, kPeer); t += 400 * kSec) (void)b.due(s, kPeer, t);
       },
       OutState::Failed},
      {"failed by hand", Outbox::Keep::State,
       [](Outbox& b, Store& s) { b.advance(s, kMsg, kPeer, OutState::Failed); }, OutState::Failed},
      {"history part delivered", Outbox::Keep::Nothing,
       [](Outbox& b, Store& s) { b.advance(s, kMsg, kPeer, OutState::Delivered); }, std::nullopt},
      {"history part given up", Outbox::Keep::Nothing,
       [](Outbox& b, Store& s) {
         for (std::uint64_t t = 1; b.find(kMsg, kPeer); t += 400 * kSec) (void)b.due(s, kPeer, t);
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemStore store;
    Outbox box;
    ASSERT_TRUE(box.enqueue(store, kMsg, kPeer, kEnv, c.keep).has_value());
    ASSERT_TRUE(box.enqueue(store, kMsg, kPeer2, kEnv, c.keep).has_value());
    (void)box.due(store, kPeer, 0);
    c.settle(box, store);
    EXPECT_EQ(box.find(kMsg, kPeer), nullptr);
    EXPECT_TRUE(box.pending_for(kPeer).empty());
    EXPECT_FALSE(box.owes(kPeer));
    EXPECT_TRUE(box.due(store, kPeer, UINT64_MAX).empty());
    EXPECT_EQ(store.keys("outbox/"), std::vector{OutItem::key(kMsg, kPeer2)});
    EXPECT_EQ(box.state(store, kMsg, kPeer), c.left);
    EXPECT_EQ(store.keys("outdone/").size(), c.left ? 1u : 0u);
    // Settled is final for the queue: the same item is not queued again.
    (void)box.enqueue(store, kMsg, kPeer, kEnv);
    EXPECT_EQ(box.find(kMsg, kPeer) == nullptr, c.left.has_value());
    // A restart loads exactly what is still owed.
    Outbox again = Outbox::load(store);
    EXPECT_EQ(again.size(), box.size());
    EXPECT_NE(again.find(kMsg, kPeer2), nullptr);
  }
}

// Records of settled items written by an older engine are settled on load.
TEST(Outbox, LoadSettlesOldRecordsOfSettledItems) {
  MemStore store;
  const std::vector<std::pair<OutState, std::uint8_t>> states = {{OutState::Queued, 0},
                                                                 {OutState::Sent, 1},
                                                                 {OutState::Delivered, 2},
                                                                 {OutState::Read, 3},
                                                                 {OutState::Failed, 9}};
  for (std::size_t i = 0; i < states.size(); ++i) {
    const ByteArray<16> mid = filled<16>(static_cast<std::uint8_t>(i + 1));
    (void)store.put(OutItem::key(mid, kPeer),
                    OutItem::encode({kEnv, mid, kPeer, 0, 1, states[i].first}));
  }
  // A stop while settling left both records of item 6: it is settled.
  const ByteArray<16> six = filled<16>(6);
  (void)store.put(OutItem::key(six, kPeer),
                  OutItem::encode({kEnv, six, kPeer, 0, 1, OutState::Sent}));
  (void)store.put(OutItem::done_key(six, kPeer), Bytes{3});
  Outbox box = Outbox::load(store);
  EXPECT_EQ(box.size(), 2u);
  EXPECT_EQ(store.keys("outbox/").size(), 2u);
  EXPECT_EQ(box.state(store, six, kPeer), OutState::Read);
  for (std::size_t i = 0; i < states.size(); ++i) {
    const ByteArray<16> mid = filled<16>(static_cast<std::uint8_t>(i + 1));
    EXPECT_EQ(box.state(store, mid, kPeer), states[i].first);
    EXPECT_EQ(box.find(mid, kPeer) != nullptr, i < 2);
    if (i >= 2) {
      EXPECT_EQ(store.get(OutItem::done_key(mid, kPeer)), Bytes{states[i].second});
    }
  }
}

// What is due is found in the order of next attempts, whatever else is queued.
TEST(Outbox, DueFollowsNextAttempts) {
  MemStore store;
  Outbox box;
  for (std::uint8_t i = 1; i <= 3; ++i) (void)box.enqueue(store, filled<16>(i), kPeer, Bytes{i});
  (void)box.enqueue(store, filled<16>(9), kPeer2, Bytes{9});
  ASSERT_EQ(box.due(store, kPeer, 10 * kSec).size(), 3u);    // next at 11 s
  ASSERT_EQ(box.due(store, kPeer, 11 * kSec).size(), 3u);    // next at 13 s
  (void)box.enqueue(store, filled<16>(4), kPeer, Bytes{4});  // due now
  EXPECT_EQ(box.due(store, kPeer, 12 * kSec), std::vector<Bytes>{{4}});
  box.advance(store, filled<16>(2), kPeer, OutState::Delivered);
  EXPECT_EQ(box.due(store, kPeer, 13 * kSec), (std::vector<Bytes>{{1}, {3}, {4}}));
  EXPECT_EQ(box.next_retry(), 13 * kSec + 2 * kSec);  // item 4's second wait
  EXPECT_EQ(box.due(store, kPeer2, 0), std::vector<Bytes>{{9}});
}

class OutboxStoreTest : public ::testing::TestWithParam<StoreKind> {};

TEST_P(OutboxStoreTest, NothingLostAcrossReopen) {
  StoreHarness h(GetParam());
  {
    Outbox box;
    (void)box.enqueue(h.store(), filled<16>(1), kPeer, Bytes{1});
    (void)box.enqueue(h.store(), filled<16>(1), kPeer2, Bytes{1, 1});
    (void)box.enqueue(h.store(), filled<16>(2), kPeer, Bytes(70000, 2));
    (void)box.enqueue(h.store(), filled<16>(3), kPeer, Bytes{3});
    ASSERT_EQ(box.due(h.store(), kPeer, 5 * kSec).size(), 3u);
    ASSERT_EQ(box.due(h.store(), kPeer, 6 * kSec).size(), 3u);
    box.advance(h.store(), filled<16>(1), kPeer2, OutState::Read);
    box.advance(h.store(), filled<16>(3), kPeer, OutState::Delivered);
  }
  // Corrupt records and records under a key not their own are skipped and kept.
  (void)h.store().put("outbox/zz", Bytes(60, 0));
  (void)h.store().put(OutItem::key(filled<16>(7), kPeer),
                      OutItem::encode({kEnv, filled<16>(8), kPeer, 0, 0, OutState::Queued}));
  Bytes bad_state = OutItem::encode({kEnv, filled<16>(9), kPeer, 0, 0, OutState::Queued});
  bad_state[49] = 5;
  (void)h.store().put(OutItem::key(filled<16>(9), kPeer), bad_state);

  h.reopen();
  Outbox box = Outbox::load(h.store());
  ASSERT_EQ(box.size(), 2u);  // the items still owed
  EXPECT_EQ(box.find(filled<16>(1), kPeer)->attempts, 2u);
  EXPECT_EQ(box.state(h.store(), filled<16>(1), kPeer2), OutState::Read);
  EXPECT_EQ(box.find(filled<16>(2), kPeer)->envelope, Bytes(70000, 2));
  EXPECT_EQ(box.state(h.store(), filled<16>(3), kPeer), OutState::Delivered);
  EXPECT_EQ(box.summary(h.store(), filled<16>(1)), OutState::Sent);
  // Open items are due at once after a load; the attempt count carries over.
  const auto again = box.due(h.store(), kPeer, 7 * kSec);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(box.find(filled<16>(1), kPeer)->attempts, 3u);
  EXPECT_EQ(box.find(filled<16>(1), kPeer)->next_attempt, 7 * kSec + 4 * kSec);
  EXPECT_TRUE(h.store().get("outbox/zz").has_value());
  EXPECT_TRUE(h.store().get(OutItem::key(filled<16>(9), kPeer)).has_value());
}

INSTANTIATE_TEST_SUITE_P(Stores, OutboxStoreTest,
                         ::testing::Values(StoreKind::Mem, StoreKind::File),
                         testing::store_kind_name);

}  // namespace
}  // namespace wxr
