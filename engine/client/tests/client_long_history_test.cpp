// An engine opened on a long history: opening reads a record a conversation, not
// every message, and every view answers afterwards as it would have with the whole
// history loaded at start.
#include <gtest/gtest.h>

#include <algorithm>

#include "client/tests/views_fixture.h"
#include "messaging/log.h"

namespace wxr::client::test {
namespace {

namespace k = client::keys;

constexpr std::uint64_t kHistory = 3000;

// Counts the reads of log records that reach the store under it.
class LogReads final : public Store {
 public:
  explicit LogReads(std::shared_ptr<Store> inner) : inner_(std::move(inner)) {}
  std::optional<Bytes> get(std::string_view key) const override {
    if (key.starts_with(k::kLog)) ++reads;
    return inner_->get(key);
  }
  StoreStatus put(std::string_view key, ByteView value) override { return inner_->put(key, value); }
  StoreStatus del(std::string_view key) override { return inner_->del(key); }
  std::vector<std::string> keys(std::string_view prefix) const override {
    return inner_->keys(prefix);
  }
  StoreStatus sync() override { return inner_->sync(); }
  bool rollback_detected() const override { return inner_->rollback_detected(); }
  void begin_group() override { inner_->begin_group(); }
  StoreStatus commit_group() override { return inner_->commit_group(); }
  mutable std::size_t reads = 0;

 private:
  std::shared_ptr<Store> inner_;
};

// kHistory messages of conv between x and y, alternating, as the engine writes them.
void write_history(Store& store, const ConvId& conv, const Id32& x, const Id32& y) {
  ConversationLog log;
  std::vector<Id32> members{x, y};
  std::sort(members.begin(), members.end());
  log.set_members(members);
  WriteGroup group(store);
  for (std::uint64_t i = 1; i <= kHistory; ++i) {
    MessageId mid{};
    for (std::size_t j = 0; j < 8; ++j) mid[j] = static_cast<std::uint8_t>(i >> (8 * j));
    mid[15] = 0x3c;
    const Entry e{bytes_of("old message " + std::to_string(i)), mid, i % 2 ? x : y, i,
                  1'700'000'000'000 + i};
    ASSERT_TRUE(store_entry(store, conv, log, e));
  }
  ASSERT_TRUE(group.commit());
}

void put_read_mark(Store& store, const ConvId& conv, std::uint64_t mark) {
  Bytes le(8);
  for (std::size_t i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(mark >> (8 * i));
  ASSERT_TRUE(store.put(k::key(k::kReadMark, conv), le));
}

TEST(LongHistory, OpenReadsARecordAConversationAndViewsAnswerAsBefore) {
  auto store = opened_store();
  const Id32 me =
      crypto::Identity::from_seed(Secret<32>::from(*store->get(k::kIdentity))).public_key();
  const Id32 peer = id32(0x51);
  const ConvId conv = direct_conv(me, peer);
  const ConvId other = direct_conv(me, id32(0x52));
  write_history(*store, conv, peer, me);
  write_history(*store, other, id32(0x52), me);
  put_read_mark(*store, conv, kHistory - 10);
  const auto whole = load_logs(*store);

  auto counted = std::make_unique<LogReads>(store);
  LogReads* reads = counted.get();
  auto c = Client::open(std::move(counted), ClientConfig::defaults(), testing::seeded_random(2));
  ASSERT_TRUE(c);
  EXPECT_LE(reads->reads, 2u);  // one for each conversation's members
  EXPECT_EQ(c->find_log(conv)->members(), whole.at(conv).members());

  // Five of the ten past the mark are the peer's.
  EXPECT_EQ(c->unread_count(conv), 5u);
  EXPECT_EQ(c->entries_page(conv, std::nullopt, 200),
            whole.at(conv).page(store.get(), std::nullopt, 200));
  const Entry oldest = whole.at(conv).page(store.get(), std::nullopt, 200).front();
  const EntryKey cursor{oldest.counter, oldest.sender, oldest.message_id};
  EXPECT_EQ(c->entries_page(conv, cursor, 200), whole.at(conv).page(store.get(), cursor, 200));
  EXPECT_LE(reads->reads, 2 + kHistory + 400);
  // The other conversation is still untouched.
  EXPECT_FALSE(c->find_log(other)->filled());
  EXPECT_EQ(c->entries(other), whole.at(other).range(store.get(), 0, kHistory));
}

// Two engines whose stores hold a long chat between them: after a restart a new
// message lands in the not yet read conversation, counts as unread and tops its
// page, and a message queued before a restart is sent after it.
TEST(LongHistory, MessagesArriveAndResendIntoLogsNotYetRead) {
  Pair p(71);
  write_history(*p.net.store(p.a), p.conv(), p.ida, p.idb);
  write_history(*p.net.store(p.b), p.conv(), p.ida, p.idb);
  put_read_mark(*p.net.store(p.b), p.conv(), kHistory);
  p.net.restart(p.a);
  p.net.restart(p.b);
  ASSERT_FALSE(p.cb().find_log(p.conv())->filled());
  p.connect();

  const MessageId fresh = p.send("fresh");
  const auto got = events_of<ClientEvent::Message>(p.net, p.b);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().id, fresh);
  EXPECT_EQ(p.cb().find_log(p.conv())->size(), kHistory + 1);
  EXPECT_EQ(p.cb().unread_count(p.conv()), 1u);
  const std::vector<Entry> page = p.cb().entries_page(p.conv(), std::nullopt, 200);
  ASSERT_EQ(page.size(), 200u);
  EXPECT_EQ(page.back().message_id, fresh);
  EXPECT_EQ(page.back().body, bytes_of("fresh"));
  EXPECT_EQ(page.front().counter, kHistory - 198);

  // Queued while B is away, then A restarts before B comes back.
  p.net.cut(kAddrA, kAddrB);
  const MessageId queued = p.send("queued");
  p.net.restart(p.a);
  ASSERT_FALSE(p.ca().find_log(p.conv())->filled());
  p.net.cut(kAddrA, kAddrB, false);
  p.net.run_for(60 * kSec);
  const auto later = events_of<ClientEvent::Message>(p.net, p.b);
  ASSERT_FALSE(later.empty());
  EXPECT_EQ(later.back().id, queued);
  EXPECT_EQ(p.cb().find_log(p.conv())->size(), kHistory + 2);
  EXPECT_EQ(p.ca().find_log(p.conv())->size(), kHistory + 2);
}

}  // namespace
}  // namespace wxr::client::test
