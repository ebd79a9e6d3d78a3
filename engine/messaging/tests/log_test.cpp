#include "messaging/log.h"

#include <gtest/gtest.h>

#include <functional>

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

// Counts the reads that reach the store under it.
class CountingStore final : public Store {
 public:
  explicit CountingStore(Store& inner) : inner_(inner) {}
  std::optional<Bytes> get(std::string_view key) const override {
    ++gets;
    return inner_.get(key);
  }
  StoreStatus put(std::string_view key, ByteView value) override { return inner_.put(key, value); }
  StoreStatus del(std::string_view key) override { return inner_.del(key); }
  std::vector<std::string> keys(std::string_view prefix) const override {
    return inner_.keys(prefix);
  }
  StoreStatus sync() override { return inner_.sync(); }
  bool rollback_detected() const override { return inner_.rollback_detected(); }
  mutable std::size_t gets = 0;

 private:
  Store& inner_;
};

Entry numbered(std::uint32_t i) {
  Entry e = entry(0, i % 3 == 0 ? 1 : 2, i / 2 + 1);  // pairs of entries share a counter
  for (std::size_t j = 0; j < 4; ++j) e.message_id[j] = static_cast<std::uint8_t>(i >> (8 * j));
  e.body = Bytes(20 + i % 50, static_cast<std::uint8_t>(i));
  return e;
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

// Ids are found whether their entry came long ago or just now, for one sender or
// two with the same id.
TEST(ConversationLog, FindsEntriesById) {
  ConversationLog log;
  constexpr std::uint32_t kN = 2500;
  for (std::uint32_t i = 0; i < kN; ++i) ASSERT_TRUE(log.append(numbered(i)));
  Entry twin = numbered(1500);
  twin.sender = filled<32>(7);
  ASSERT_TRUE(log.append(twin));
  for (std::uint32_t i : {0u, 1u, 1023u, 1024u, 2047u, 2048u, 2499u}) {
    SCOPED_TRACE(i);
    const Entry e = numbered(i);
    EXPECT_TRUE(log.seen(e.message_id, e.sender));
    EXPECT_FALSE(log.append(e));
    ASSERT_TRUE(log.find(e.message_id).has_value());
    EXPECT_EQ(log.find(e.message_id)->counter, e.counter);
    EXPECT_EQ(log.with_id(e.message_id).size(), 1u);
  }
  EXPECT_EQ(log.with_id(twin.message_id).size(), 2u);
  for (std::uint32_t i : {3u, 2490u, 1500u}) {
    EXPECT_TRUE(log.forget(numbered(i).message_id));
    EXPECT_TRUE(log.seen(numbered(i).message_id, numbered(i).sender));
  }
  EXPECT_FALSE(log.find(numbered(3).message_id).has_value());
  EXPECT_EQ(log.with_id(twin.message_id).size(), 1u);  // the first in log order went
  EXPECT_EQ(log.size(), kN + 1 - 3);
}

// A body leaves memory only once its record is stored; past the cache it is read
// back from the store.
TEST(ConversationLog, StoredBodiesLeaveMemory) {
  MemStore store;
  const ConvId conv = filled<16>(5);
  ConversationLog log;
  const std::size_t n = ConversationLog::kCachedBodies + 10;
  for (std::uint32_t i = 0; i < n; ++i) {
    ASSERT_TRUE(log.append(numbered(i)));
    ASSERT_TRUE(store_entry(store, conv, log, numbered(i)).has_value());
    if (i > 0) log.mark_stored(conv, numbered(i).message_id, numbered(i).sender);
  }
  const std::vector<Entry> in_memory = log.page(nullptr, std::nullopt, n);
  const std::vector<Entry> read = log.page(&store, std::nullopt, n);
  ASSERT_EQ(read.size(), n);
  std::size_t empty = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const Entry want = numbered(i);
    const auto at = std::find_if(read.begin(), read.end(),
                                 [&](const Entry& e) { return e.message_id == want.message_id; });
    ASSERT_NE(at, read.end());
    EXPECT_EQ(at->body, want.body);
    empty += in_memory[static_cast<std::size_t>(at - read.begin())].body.empty();
  }
  EXPECT_EQ(empty, 9u);  // the oldest stored ones, past the cache; the unmarked one stays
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
  EXPECT_EQ(logs[a].range(&h.store(), 0, 100), la.range(nullptr, 0, 100));
  EXPECT_EQ(logs[a].members(), la.members());
  EXPECT_EQ(logs[a].last_counter(), 20u);
  EXPECT_EQ(logs[b].range(&h.store(), 0, 100), lb.range(nullptr, 0, 100));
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

// A reopened log holds no bodies: a page reads its own records (once, then from
// the cache), streaming visits every body, and seen stays exact.
TEST_P(LogStoreTest, LoadedLogReadsBodiesByPage) {
  StoreHarness h(GetParam());
  const ConvId conv = filled<16>(0x42);
  ConversationLog mem;
  mem.set_members({filled<32>(1), filled<32>(2)});
  constexpr std::uint32_t kN = 600;  // more than two streaming pages
  {
    WriteGroup group(h.store());  // one flush, not one per key record
    for (std::uint32_t i = 0; i < kN; ++i) {
      ASSERT_TRUE(mem.append(numbered(i)));
      ASSERT_TRUE(store_entry(h.store(), conv, mem, numbered(i)).has_value());
    }
    ASSERT_TRUE(group.commit().has_value());
  }
  h.reopen();
  CountingStore counted(h.store());
  auto logs = load_logs(counted);
  const ConversationLog& log = logs[conv];
  ASSERT_EQ(log.size(), kN);
  EXPECT_EQ(log.last_counter(), mem.last_counter());

  counted.gets = 0;
  const std::vector<Entry> newest = log.page(&counted, std::nullopt, 50);
  EXPECT_EQ(newest, mem.page(std::nullopt, 50));
  EXPECT_EQ(counted.gets, 50u);
  EXPECT_EQ(log.page(&counted, std::nullopt, 50), newest);
  EXPECT_EQ(counted.gets, 50u);  // the second time from the cache
  const EntryKey cursor{newest[0].counter, newest[0].sender, newest[0].message_id};
  EXPECT_EQ(log.page(&counted, cursor, 50), mem.page(cursor, 50));
  EXPECT_EQ(counted.gets, 100u);

  std::vector<Entry> streamed;
  log.each_entry(&counted, [&](const Entry& e) { streamed.push_back(e); });
  EXPECT_EQ(streamed, mem.range(nullptr, 0, kN));

  ConversationLog loaded = std::move(logs[conv]);
  for (std::uint32_t i : {0u, 1u, 299u, 599u}) {
    const Entry e = numbered(i);
    EXPECT_TRUE(loaded.seen(e.message_id, e.sender));
    EXPECT_FALSE(loaded.seen(e.message_id, filled<32>(9)));
    EXPECT_FALSE(loaded.append(e));
    ASSERT_TRUE(loaded.find(e.message_id).has_value());
    EXPECT_EQ(loaded.find(e.message_id)->counter, e.counter);
  }
  EXPECT_TRUE(loaded.forget(numbered(7).message_id));
  EXPECT_TRUE(loaded.seen(numbered(7).message_id, numbered(7).sender));
  EXPECT_FALSE(loaded.append(numbered(7)));
  EXPECT_EQ(loaded.size(), kN - 1);
}

// Two records of one (message id, sender): the first visited wins, even when it
// sits under the older key form, which cannot be read back by log_key.
TEST_P(LogStoreTest, FirstRecordOfAPairWins) {
  StoreHarness h(GetParam());
  const ConvId conv = filled<16>(3);
  ConversationLog log;
  log.set_members({filled<32>(0xff)});
  Entry old = entry(1, 0xff, 4);
  old.body = Bytes{'o', 'l', 'd'};
  Entry now = old;
  now.body = Bytes{'n', 'e', 'w'};
  // "log/<conv>/0101…" sorts before "log/<conv>/ffff…0101…".
  ASSERT_TRUE(h.store()
                  .put("log/" + hex_lower(conv) + "/" + hex_lower(old.message_id),
                       log_record(conv, log.members(), old))
                  .has_value());
  ASSERT_TRUE(store_entry(h.store(), conv, log, now).has_value());
  h.reopen();
  auto logs = load_logs(h.store());
  ASSERT_EQ(logs[conv].size(), 1u);
  EXPECT_EQ(logs[conv].page(&h.store(), std::nullopt, 5)[0].body, old.body);
}

// Opened logs hold only their members until used; the first call of any kind
// reads that conversation's records alone and then answers as a log built at once.
TEST_P(LogStoreTest, OpenedLogsFillOnFirstUse) {
  StoreHarness h(GetParam());
  const ConvId a = filled<16>(0x0a);
  const ConvId b = filled<16>(0x0b);
  ConversationLog la, lb;
  la.set_members({filled<32>(1), filled<32>(2)});
  lb.set_members({filled<32>(3)});
  constexpr std::uint32_t kA = 300;
  {
    WriteGroup group(h.store());
    for (std::uint32_t i = 0; i < kA; ++i) {
      ASSERT_TRUE(store_entry(h.store(), a, la, numbered(i)).has_value());
    }
    for (std::uint8_t i = 1; i <= 40; ++i) {
      ASSERT_TRUE(store_entry(h.store(), b, lb, entry(i, 3, i)).has_value());
    }
    ASSERT_TRUE(group.commit().has_value());
  }
  // The older key form inside a's prefix, one key outside every prefix naming b,
  // and junk under a third prefix.
  Entry old = entry(0x77, 1, 9);
  ASSERT_TRUE(h.store()
                  .put("log/" + hex_lower(a) + "/" + hex_lower(old.message_id),
                       log_record(a, la.members(), old))
                  .has_value());
  ASSERT_TRUE(
      h.store().put("log/elsewhere", log_record(b, lb.members(), entry(0x78, 3, 99))).has_value());
  ASSERT_TRUE(h.store().put("log/" + std::string(32, 'c') + "/junk", Bytes(10, 1)).has_value());
  h.reopen();
  const auto eager = load_logs(h.store());
  ASSERT_EQ(eager.size(), 2u);
  ASSERT_EQ(eager.at(a).size(), kA + 1);
  ASSERT_EQ(eager.at(b).size(), 41u);

  struct Case {
    const char* name;
    std::function<std::uint64_t(ConversationLog&, const Store*)> use;
  };
  const Entry fresh = entry(0x99, 2, 1000);
  const std::vector<Case> cases = {
      {"size", [](ConversationLog& l, const Store*) { return l.size(); }},
      {"last counter", [](ConversationLog& l, const Store*) { return l.last_counter(); }},
      {"newest page", [](ConversationLog& l,
                         const Store* s) { return l.page(s, std::nullopt, 50).front().counter; }},
      {"head", [](ConversationLog& l, const Store*) { return l.head(0).counter; }},
      {"lower bound",
       [](ConversationLog& l, const Store*) {
         return l.lower_bound(EntryKey{100, {}, {}});
       }},
      {"find",
       [](ConversationLog& l, const Store*) { return l.find(numbered(7).message_id)->counter; }},
      {"with id",
       [&](ConversationLog& l, const Store*) { return l.with_id(old.message_id).size(); }},
      {"seen",
       [](ConversationLog& l, const Store*) {
         return std::uint64_t{l.seen(numbered(3).message_id, numbered(3).sender)};
       }},
      {"append stored",
       [](ConversationLog& l, const Store*) { return std::uint64_t{l.append(numbered(5))}; }},
      {"append new",
       [&](ConversationLog& l, const Store*) { return std::uint64_t{l.append(fresh)}; }},
      {"forget", [](ConversationLog& l,
                    const Store*) { return std::uint64_t{l.forget(numbered(9).message_id)}; }},
      {"raise counter",
       [](ConversationLog& l, const Store*) {
         l.raise_counter(5000);
         return l.last_counter();
       }},
      {"stream",
       [](ConversationLog& l, const Store* s) {
         std::uint64_t n = 0;
         l.each_entry(s, [&](const Entry&) { ++n; });
         return n;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingStore counted(h.store());
    auto logs = open_logs(counted);
    // One record for each conversation's members, the outside key, the junk.
    EXPECT_EQ(counted.gets, 4u);
    ASSERT_EQ(logs.size(), 2u);
    ConversationLog& lazy = logs.at(a);
    ConversationLog built = eager.at(a);
    EXPECT_EQ(lazy.members(), built.members());
    EXPECT_EQ(logs.at(b).members(), eager.at(b).members());
    EXPECT_FALSE(lazy.filled());

    counted.gets = 0;
    EXPECT_EQ(c.use(lazy, &counted), c.use(built, &h.store()));
    EXPECT_TRUE(lazy.filled());
    EXPECT_FALSE(logs.at(b).filled());
    EXPECT_GE(counted.gets, kA + 1);
    EXPECT_LE(counted.gets, 2 * (kA + 1));  // its records, and at most each body again
    EXPECT_EQ(lazy.range(&counted, 0, kA + 2), built.range(&h.store(), 0, kA + 2));
    EXPECT_EQ(lazy.last_counter(), built.last_counter());
    EXPECT_EQ(logs.at(b).range(&counted, 0, 50), eager.at(b).range(&h.store(), 0, 50));
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, LogStoreTest, ::testing::Values(StoreKind::Mem, StoreKind::File),
                         testing::store_kind_name);

}  // namespace
}  // namespace wxr
