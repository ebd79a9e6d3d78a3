#include "messaging/log.h"

#include <gtest/gtest.h>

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

Entry entry(std::uint8_t id, std::uint8_t sender, std::uint64_t counter) {
  return Entry{Bytes{id, sender}, filled<16>(id), filled<32>(sender), counter, 1000 + counter};
}

std::vector<std::uint8_t> ids(const std::vector<Entry>& es) {
  std::vector<std::uint8_t> out;
  for (const Entry& e : es) out.push_back(e.message_id[0]);
  return out;
}

constexpr std::uint64_t k2p62 = std::uint64_t{1} << 62;

TEST(ConversationLog, AppendRefusals) {
  struct Case {
    const char* name;
    Entry first;
    Entry second;
    bool second_added;
  };
  const std::vector<Case> cases = {
      {"same id and sender, other counter", entry(1, 1, 5), entry(1, 1, 9), false},
      {"same id, other sender", entry(1, 1, 5), entry(1, 2, 5), true},
      {"same sender, other id", entry(1, 1, 5), entry(2, 1, 5), true},
      {"counter 2^62", entry(1, 1, 1), entry(2, 1, k2p62), true},
      {"counter 2^62 + 1", entry(1, 1, 1), entry(2, 1, k2p62 + 1), false},
      {"counter max", entry(1, 1, 1), entry(2, 1, UINT64_MAX), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConversationLog log;
    ASSERT_TRUE(log.append(c.first));
    EXPECT_EQ(log.append(c.second), c.second_added);
    EXPECT_EQ(log.size(), c.second_added ? 2u : 1u);
    EXPECT_EQ(log.last_counter(), std::max(c.first.counter, c.second_added ? c.second.counter : 0));
  }
  // A refused counter leaves the pair unseen: the message may still come with a good one.
  ConversationLog log;
  EXPECT_FALSE(log.append(entry(3, 3, k2p62 + 1)));
  EXPECT_TRUE(log.append(entry(3, 3, 4)));
}

TEST(ConversationLog, OrderIsCounterThenSenderThenId) {
  ConversationLog log;
  log.append(entry(9, 2, 7));
  log.append(entry(3, 1, 8));
  log.append(entry(8, 1, 7));
  log.append(entry(2, 2, 7));
  log.append(entry(7, 0, 1));
  EXPECT_EQ(ids(log.page(std::nullopt, 10)), (std::vector<std::uint8_t>{7, 8, 2, 9, 3}));
  EXPECT_EQ(log.last_counter(), 8u);
}

TEST(ConversationLog, Paging) {
  ConversationLog log;
  for (std::uint8_t i = 1; i <= 6; ++i) log.append(entry(i, 1, i));
  const EntryKey at4{4, filled<32>(1), filled<16>(4)};
  struct Case {
    const char* name;
    std::optional<EntryKey> before;
    std::size_t limit;
    std::vector<std::uint8_t> want;
  };
  const std::vector<Case> cases = {
      {"last three", std::nullopt, 3, {4, 5, 6}},
      {"more than there are", std::nullopt, 100, {1, 2, 3, 4, 5, 6}},
      {"limit 0", std::nullopt, 0, {}},
      {"before an existing key excludes it", at4, 2, {2, 3}},
      {"before, limit past the start", at4, 10, {1, 2, 3}},
      {"before, limit 0", at4, 0, {}},
      {"before the first", EntryKey{0, {}, {}}, 5, {}},
      {"before a key between entries", EntryKey{4, filled<32>(1), filled<16>(5)}, 1, {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(log.page(c.before, c.limit)), c.want);
  }
}

TEST(ConversationLog, ForgetKeepsTheMessageOut) {
  ConversationLog log;
  log.append(entry(1, 1, 1));
  log.append(entry(2, 1, 2));
  EXPECT_TRUE(log.forget(filled<16>(1)));
  EXPECT_FALSE(log.forget(filled<16>(1)));
  EXPECT_FALSE(log.forget(filled<16>(7)));
  EXPECT_EQ(ids(log.page(std::nullopt, 10)), (std::vector<std::uint8_t>{2}));
  EXPECT_FALSE(log.append(entry(1, 1, 5)));
  EXPECT_EQ(log.size(), 1u);
}

TEST(ConversationLog, SeenPairsAndRaisedCounter) {
  ConversationLog log;
  log.append(entry(1, 1, 3));
  EXPECT_FALSE(log.append(entry(4, 4, k2p62 + 1)));
  log.forget(filled<16>(1));
  EXPECT_TRUE(log.seen(filled<16>(1), filled<32>(1)));   // forgotten, still seen
  EXPECT_FALSE(log.seen(filled<16>(1), filled<32>(2)));  // same id, another sender
  EXPECT_FALSE(log.seen(filled<16>(4), filled<32>(4)));  // refused appends are not seen
  log.raise_counter(2);
  EXPECT_EQ(log.last_counter(), 3u);
  log.raise_counter(UINT64_MAX);
  EXPECT_EQ(log.last_counter(), k2p62);
}

TEST(LogRecord, KeyAndValue) {
  ByteArray<32> sender;
  sender.fill(0xff);
  const std::string key = log_key({}, sender, filled<16>(0x01));
  EXPECT_EQ(
      key, "log/" + std::string(32, '0') + "/" + std::string(16, 'f') + [] {
        std::string s;
        for (int i = 0; i < 16; ++i) s += "01";
        return s;
      }());
  EXPECT_EQ(key.size(), 85u);

  const Entry e = entry(4, 0xff, 12);
  const Bytes value = log_record(filled<16>(9), {filled<32>(1), filled<32>(2)}, e);
  EXPECT_TRUE(std::equal(sender.begin(), sender.end(), value.begin()));
  auto back = parse_log_record(value);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->first, sender);
  EXPECT_EQ(back->second.conv, filled<16>(9));
  EXPECT_EQ(back->second.members.size(), 2u);
  EXPECT_EQ(back->second.body, e.body);

  EXPECT_FALSE(parse_log_record(Bytes(31, 0)).has_value());
  Bytes not_chat(32, 0);
  not_chat.insert(not_chat.end(), {1, 2});
  not_chat.insert(not_chat.end(), 16, 0);
  EXPECT_FALSE(parse_log_record(not_chat).has_value());  // a Delivered
}

class LogStoreTest : public ::testing::TestWithParam<StoreKind> {};

TEST_P(LogStoreTest, NothingLostAcrossReopen) {
  StoreHarness h(GetParam());
  const ConvId a = filled<16>(0xaa);
  const ConvId b = filled<16>(0xbb);
  ConversationLog la, lb;
  la.set_members({filled<32>(1), filled<32>(2)});
  lb.set_members({filled<32>(3)});
  for (std::uint8_t i = 1; i <= 20; ++i) {
    Entry e = entry(i, i % 2 ? 1 : 2, i);
    ASSERT_TRUE(la.append(e));
    ASSERT_TRUE(store_entry(h.store(), a, la, e).has_value());
  }
  Entry eb = entry(50, 3, k2p62);
  eb.body = Bytes(65536, 0x7e);
  ASSERT_TRUE(lb.append(eb));
  ASSERT_TRUE(store_entry(h.store(), b, lb, eb).has_value());
  // Forgetting a message removes its record.
  ASSERT_TRUE(la.forget(filled<16>(5)));
  ASSERT_TRUE(delete_entry(h.store(), a, filled<32>(1), filled<16>(5)).has_value());
  // Records that are not chat messages are skipped and left alone.
  const std::string junk = "log/" + std::string(32, 'c') + "/junk";
  ASSERT_TRUE(h.store().put(junk, Bytes(10, 1)).has_value());

  h.reopen();
  auto logs = load_logs(h.store());
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[a].entries(), la.entries());
  EXPECT_EQ(logs[a].members(), la.members());
  EXPECT_EQ(logs[a].last_counter(), 20u);
  EXPECT_EQ(logs[b].entries(), lb.entries());
  EXPECT_EQ(logs[b].last_counter(), k2p62);
  EXPECT_TRUE(h.store().get(junk).has_value());
}

TEST_P(LogStoreTest, LastRecordVisitedSetsMembers) {
  StoreHarness h(GetParam());
  const ConvId conv = filled<16>(1);
  ConversationLog log;
  log.set_members({filled<32>(1)});
  Entry first = entry(1, 0x10, 1);
  ASSERT_TRUE(store_entry(h.store(), conv, log, first).has_value());
  log.set_members({filled<32>(1), filled<32>(2)});
  Entry second = entry(2, 0x20, 2);  // sender 0x20... sorts after 0x10...
  ASSERT_TRUE(store_entry(h.store(), conv, log, second).has_value());
  h.reopen();
  auto logs = load_logs(h.store());
  EXPECT_EQ(logs[conv].members().size(), 2u);
  EXPECT_EQ(logs[conv].size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Stores, LogStoreTest, ::testing::Values(StoreKind::Mem, StoreKind::File),
                         testing::store_kind_name);

}  // namespace
}  // namespace wxr
