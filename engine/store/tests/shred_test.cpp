#include "store/shred.h"

#include <gtest/gtest.h>

#include "store/tests/temp_dir.h"

namespace wxr {
namespace {

using testing::bytes_of;
using testing::TempDir;

Secret<32> test_key() {
  ByteArray<32> k;
  k.fill(0x17);
  return Secret<32>(k);
}

bool starts_with_magic(const std::optional<Bytes>& v) {
  return v && v->size() >= 4 &&
         std::string_view(reinterpret_cast<const char*>(v->data()), 4) == "WSH1";
}

class ShredTest : public ::testing::Test {
 protected:
  void open(std::shared_ptr<fileops::FaultOps> ops = nullptr) {
    store_.reset();
    auto fs = FileStore::open_with_counter(tmp_.sub("data"), test_key(), tmp_.sub("data.ctr"), ops);
    ASSERT_TRUE(fs);
    store_ = std::make_unique<ShredStore>(std::move(*fs));
  }
  Store& inner() { return store_->inner(); }

  TempDir tmp_;
  std::unique_ptr<ShredStore> store_;
};

TEST(ShredNames, WrappedKeysAndKeyRecords) {
  EXPECT_TRUE(shred::is_wrapped("log/"));
  EXPECT_TRUE(shred::is_wrapped("log/ab/cd"));
  EXPECT_FALSE(shred::is_wrapped("log"));
  EXPECT_FALSE(shred::is_wrapped("logs/a"));
  EXPECT_FALSE(shred::is_wrapped("mk/a"));
  EXPECT_EQ(shred::key_name("log/"), "mk/");
  EXPECT_EQ(shred::key_name("log/ab/cd"), "mk/ab/cd");
}

// A shredded record made by an independent implementation (Python with the
// cryptography package): "WSH1", then ChaCha20-Poly1305 of "body" under the key
// 0x55 * 32 with a zero nonce and "wexmor/shred/v1|log/c1" as associated data.
TEST(ShredFormat, ReadsARecordSealedIndependently) {
  const Bytes record = {0x57, 0x53, 0x48, 0x31, 0x7d, 0xce, 0x71, 0xd7, 0x67, 0xe0, 0xbb, 0x21,
                        0x0d, 0xee, 0xf9, 0x77, 0x5a, 0x41, 0xd4, 0x3d, 0x3f, 0x74, 0x8a, 0x2c};
  ShredStore s(std::make_unique<MemStore>());
  ASSERT_TRUE(s.inner().put("log/c1", record));
  ASSERT_TRUE(s.inner().put("mk/c1", Bytes(32, 0x55)));
  EXPECT_EQ(s.get("log/c1"), bytes_of("body"));
  ASSERT_TRUE(s.inner().put("log/c2", record));  // bound to its own key text
  ASSERT_TRUE(s.inner().put("mk/c2", Bytes(32, 0x55)));
  EXPECT_EQ(s.get("log/c2"), std::nullopt);
}

TEST_F(ShredTest, LogRecordsAreSealedUnderTheirOwnKey) {
  open();
  ASSERT_TRUE(store_->put("log/c1", bytes_of("hello")));
  EXPECT_EQ(store_->get("log/c1"), bytes_of("hello"));
  EXPECT_TRUE(starts_with_magic(inner().get("log/c1")));
  EXPECT_EQ(inner().get("mk/c1")->size(), 32u);
  EXPECT_EQ(store_->keys(""), (std::vector<std::string>{"log/c1", "mk/c1", "schema"}));

  // Other keys, "mk/" keys included, pass through as they are.
  ASSERT_TRUE(store_->put("mk/raw", bytes_of("raw")));
  ASSERT_TRUE(store_->put("contact/1", bytes_of("c")));
  EXPECT_EQ(inner().get("mk/raw"), bytes_of("raw"));
  EXPECT_EQ(inner().get("contact/1"), bytes_of("c"));

  // "log/" itself is wrapped, with "mk/" as its key record.
  ASSERT_TRUE(store_->put("log/", bytes_of("bare")));
  EXPECT_EQ(store_->get("log/"), bytes_of("bare"));
  EXPECT_EQ(inner().get("mk/")->size(), 32u);
}

TEST_F(ShredTest, RecordsWrittenBeforeShreddingReadBackAndAreShreddedOnNextPut) {
  open();
  ASSERT_TRUE(inner().put("log/old", bytes_of("legacy")));
  EXPECT_EQ(store_->get("log/old"), bytes_of("legacy"));
  ASSERT_TRUE(store_->put("log/old", bytes_of("legacy 2")));
  EXPECT_TRUE(starts_with_magic(inner().get("log/old")));
  EXPECT_EQ(store_->get("log/old"), bytes_of("legacy 2"));
}

TEST_F(ShredTest, DeletedRecordStaysUnreadableWhenItsBytesComeBack) {
  open();
  ASSERT_TRUE(store_->put("log/c1", bytes_of("secret body")));
  const Bytes shredded = *inner().get("log/c1");
  ASSERT_TRUE(store_->del("log/c1"));
  EXPECT_EQ(inner().get("mk/c1"), std::nullopt);
  ASSERT_TRUE(inner().put("log/c1", shredded));  // the old bytes restored, freshly stamped
  EXPECT_EQ(store_->get("log/c1"), std::nullopt);
  open();
  EXPECT_EQ(store_->get("log/c1"), std::nullopt);
}

TEST_F(ShredTest, RingDuringReplacement) {
  // The last write of a log put shrinks the ring; failing it shows the grown ring.
  auto ops = std::make_shared<fileops::FaultOps>();
  open(ops);
  ASSERT_TRUE(store_->put("log/a", bytes_of("v1")));
  const Bytes k1 = *inner().get("mk/a");
  ops->fail_nth(fileops::Op::Write, 2);
  ASSERT_TRUE(store_->put("log/a", bytes_of("v2")));  // the value is in place
  Bytes ring = *inner().get("mk/a");
  ASSERT_EQ(ring.size(), 64u);  // new key, then the one that opened the old record
  EXPECT_TRUE(std::equal(k1.begin(), k1.end(), ring.begin() + 32));
  EXPECT_EQ(store_->get("log/a"), bytes_of("v2"));
  ASSERT_TRUE(store_->put("log/a", bytes_of("v3")));
  EXPECT_EQ(inner().get("mk/a")->size(), 32u);

  // A ring none of whose keys opens the record: its first two pieces are kept.
  Bytes junk(100, 0x5a);
  ASSERT_TRUE(inner().put("mk/a", junk));
  EXPECT_EQ(store_->get("log/a"), std::nullopt);
  ops->fail_nth(fileops::Op::Write, 2);
  ASSERT_TRUE(store_->put("log/a", bytes_of("v4")));
  ring = *inner().get("mk/a");
  ASSERT_EQ(ring.size(), 96u);
  EXPECT_TRUE(std::equal(junk.begin(), junk.begin() + 64, ring.begin() + 32));
  EXPECT_EQ(store_->get("log/a"), bytes_of("v4"));
  ASSERT_TRUE(store_->put("log/a", bytes_of("v5")));
  EXPECT_EQ(inner().get("mk/a")->size(), 32u);

  // A stray short piece after the keys does not stop the keys before it.
  ring = *inner().get("mk/a");
  ring.insert(ring.end(), {1, 2, 3, 4, 5});
  ASSERT_TRUE(inner().put("mk/a", ring));
  EXPECT_EQ(store_->get("log/a"), bytes_of("v5"));
  ring = Bytes(ring.begin() + 32, ring.end());  // only the short piece left
  ASSERT_TRUE(inner().put("mk/a", ring));
  EXPECT_EQ(store_->get("log/a"), std::nullopt);
}

TEST_F(ShredTest, LogPutMakesThreeWritesTwoFlushed) {
  auto ops = std::make_shared<fileops::FaultOps>();
  open(ops);
  ASSERT_TRUE(store_->put("log/a", bytes_of("v1")));
  ops->clear_log();
  ASSERT_TRUE(store_->put("log/a", bytes_of("v2")));
  EXPECT_EQ(ops->count(fileops::Op::Write), 3u);
  EXPECT_EQ(ops->flushed_writes(), 2u);
  EXPECT_EQ(ops->count(fileops::Op::SyncDir), 2u);
  EXPECT_EQ(ops->count(fileops::Op::Rename), 3u);
}

TEST_F(ShredTest, FailedStepsKeepThePreviousValue) {
  struct Case {
    const char* name;
    fileops::Op op;
    std::size_t nth;
    bool ok;
    const char* expected;
  } cases[] = {
      {"ring write", fileops::Op::Write, 0, false, "v1"},
      {"ring rename", fileops::Op::Rename, 0, false, "v1"},
      {"ring directory flush", fileops::Op::SyncDir, 0, false, "v1"},
      {"record write", fileops::Op::Write, 1, false, "v1"},
      {"record rename", fileops::Op::Rename, 1, false, "v1"},
      {"shrink write", fileops::Op::Write, 2, true, "v2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tmp_.sub("data"));
    auto ops = std::make_shared<fileops::FaultOps>();
    open(ops);
    ASSERT_TRUE(store_->put("log/a", bytes_of("v1")));
    ops->fail_nth(c.op, c.nth);
    EXPECT_EQ(store_->put("log/a", bytes_of("v2")).has_value(), c.ok);
    EXPECT_EQ(store_->get("log/a"), bytes_of(c.expected));
    ASSERT_TRUE(store_->sync());
    open();
    EXPECT_EQ(store_->get("log/a"), bytes_of(c.expected));
  }
}

TEST_F(ShredTest, CrashBetweenAnyTwoStepsLeavesAValue) {
  // Three writes, three renames and two directory flushes: crash before each.
  for (std::size_t crash = 0; crash <= 8; ++crash) {
    SCOPED_TRACE(crash);
    std::filesystem::remove_all(tmp_.sub("data"));
    std::filesystem::remove(tmp_.sub("data.ctr"));
    open();
    ASSERT_TRUE(store_->put("log/a", bytes_of("v1")));
    ASSERT_TRUE(store_->put("log/a", bytes_of("v2")));  // a ring that has been replaced once
    ASSERT_TRUE(store_->sync());
    auto ops = std::make_shared<fileops::FaultOps>();
    open(ops);
    ops->crash_after(crash);
    (void)store_->put("log/a", bytes_of("v3"));
    open();
    const auto v = store_->get("log/a");
    ASSERT_TRUE(v == bytes_of("v2") || v == bytes_of("v3"));
    if (crash == 8) {
      EXPECT_EQ(v, bytes_of("v3"));
    }
    EXPECT_FALSE(store_->rollback_detected());
  }
}

}  // namespace
}  // namespace wxr
