// Write groups of the file store (one flush for a group, all or nothing over a
// crash or a power loss) and what open does with what a crash or a damaged disk
// leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "store/shred.h"
#include "store/store.h"
#include "store/tests/temp_dir.h"

namespace wxr {
namespace {

using testing::TempDir;

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

Secret<32> key32() {
  ByteArray<32> k;
  k.fill(0x33);
  return Secret<32>(k);
}

class StoreGroup : public ::testing::Test {
 protected:
  std::unique_ptr<FileStore> open_file(std::shared_ptr<fileops::FileOps> ops = nullptr) {
    auto s = FileStore::open_with_counter(dir(), key32(), tmp_.sub("data.ctr"), std::move(ops));
    if (!s) ADD_FAILURE() << "open failed";
    return s ? std::move(*s) : nullptr;
  }
  std::unique_ptr<ShredStore> open_shred(std::shared_ptr<fileops::FileOps> ops = nullptr) {
    return std::make_unique<ShredStore>(open_file(std::move(ops)));
  }
  [[nodiscard]] std::string dir() const { return tmp_.sub("data"); }
  [[nodiscard]] std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir())) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  [[nodiscard]] std::size_t temporaries() const {
    const auto n = names();
    return static_cast<std::size_t>(
        std::count_if(n.begin(), n.end(), [](const std::string& s) { return s.ends_with(".tmp"); }));
  }

  TempDir tmp_;
};

// The writes of one message: its log record (shredded), its outbox item, the
// conversation state, and a receipt that goes away.
void write_message(Store& s, std::string_view v) {
  (void)s.put("log/c/1", b(v));
  (void)s.put("outbox/1", b(v));
  (void)s.put("conv/c", b(v));
  (void)s.del("receipt/1");
}

TEST_F(StoreGroup, AGroupIsReadInsideItAndCostsOneFlush) {
  auto ops = std::make_shared<fileops::FaultOps>();
  auto s = open_shred(ops);
  ASSERT_TRUE(s->put("receipt/1", b("r")));
  ops->clear_log();
  {
    WriteGroup g(*s);
    write_message(*s, "v1");
    EXPECT_EQ(s->get("log/c/1"), b("v1"));
    EXPECT_EQ(s->get("receipt/1"), std::nullopt);
    EXPECT_EQ(s->keys("o"), std::vector<std::string>{"outbox/1"});
    EXPECT_EQ(s->keys("r"), std::vector<std::string>{});
    EXPECT_EQ(ops->count(fileops::Op::Rename), 0u);  // nothing in place before the commit
    ASSERT_TRUE(g.commit());
  }
  EXPECT_EQ(ops->count(fileops::Op::SyncFiles), 1u);
  EXPECT_EQ(ops->count(fileops::Op::SyncDir), 0u);  // the renames go with the next flush
  EXPECT_EQ(ops->flushed_writes(), 0u);
  EXPECT_EQ(ops->count(fileops::Op::Rename), 4u);  // mk/, log/, outbox/, conv/
  EXPECT_EQ(temporaries(), 0u);

  // Nested groups write once, at the outermost commit.
  ops->clear_log();
  s->begin_group();
  s->begin_group();
  (void)s->put("conv/c", b("v2"));
  ASSERT_TRUE(s->commit_group());
  EXPECT_EQ(ops->count(fileops::Op::Rename), 0u);
  ASSERT_TRUE(s->commit_group());
  EXPECT_EQ(ops->count(fileops::Op::Rename), 1u);

  ASSERT_TRUE(s->sync());
  s = open_shred();
  EXPECT_EQ(s->get("log/c/1"), b("v1"));
  EXPECT_EQ(s->get("outbox/1"), b("v1"));
  EXPECT_EQ(s->get("conv/c"), b("v2"));
  EXPECT_EQ(s->get("receipt/1"), std::nullopt);
  EXPECT_FALSE(s->rollback_detected());
}

// The file system as the last flush left it: a copy of the directory taken at
// every flush, put back in its place for a power loss; with unlinks kept, the
// removals made since then reach the disk and the renames do not (nothing orders
// them without a flush).
class FlushedCopy final : public fileops::FileOps {
 public:
  FlushedCopy(std::string dir, std::string copy) : dir_(std::move(dir)), copy_(std::move(copy)) {}

  void power_loss(bool unlinks_kept) const {
    std::filesystem::remove_all(dir_);
    if (std::filesystem::exists(copy_)) std::filesystem::copy(copy_, dir_);
    if (unlinks_kept) {
      for (const std::string& path : unlinked_) std::filesystem::remove(path);
    }
  }

  fileops::Result<void> write_file(const std::string& path, ByteView data, bool flush) override {
    return inner_->write_file(path, data, flush);
  }
  fileops::Result<void> append_file(const std::string& path, ByteView data) override {
    return inner_->append_file(path, data);
  }
  fileops::Result<void> rename(const std::string& from, const std::string& to) override {
    return inner_->rename(from, to);
  }
  fileops::Result<void> sync_dir(const std::string& dir) override { return taken(inner_->sync_dir(dir)); }
  fileops::Result<void> sync_files(const std::string& dir) override {
    return taken(inner_->sync_files(dir));
  }
  fileops::Result<void> unlink(const std::string& path) override {
    auto r = inner_->unlink(path);
    if (r) unlinked_.push_back(path);
    return r;
  }
  fileops::Result<std::vector<std::string>> list(const std::string& dir) override {
    return inner_->list(dir);
  }
  fileops::Result<std::vector<fileops::DirEntry>> list_changed(const std::string& dir) override {
    return inner_->list_changed(dir);
  }
  fileops::Result<Bytes> read_file(const std::string& path) override { return inner_->read_file(path); }
  fileops::Result<void> make_dirs(const std::string& dir) override { return inner_->make_dirs(dir); }

 private:
  fileops::Result<void> taken(fileops::Result<void> r) {
    if (r) {
      std::filesystem::remove_all(copy_);
      std::filesystem::copy(dir_, copy_);
      unlinked_.clear();
    }
    return r;
  }

  std::shared_ptr<fileops::FileOps> inner_ = fileops::posix();
  std::string dir_, copy_;
  std::vector<std::string> unlinked_;
};

// A power loss at every step of the group after one answered durable: the disk as
// the last flush left it opens with the answered group whole, and the later one
// whole or absent (whole once it too was answered).
TEST_F(StoreGroup, APowerLossAfterAnAnsweredGroupKeepsItWhole) {
  for (const bool unlinks_kept : {false, true})
  for (std::size_t step = 0, newer = 0;; ++step) {
    SCOPED_TRACE(::testing::Message() << "unlinks kept " << unlinks_kept << ", step " << step);
    std::filesystem::remove_all(dir());
    std::filesystem::remove(tmp_.sub("data.ctr"));
    auto copy = std::make_shared<FlushedCopy>(dir(), tmp_.sub("flushed"));
    auto ops = std::make_shared<fileops::FaultOps>(copy);
    bool crashed, answered = false;
    {
      auto s = open_shred(ops);
      {
        WriteGroup g(*s);
        write_message(*s, "first");
        ASSERT_TRUE(g.commit());
      }
      ops->crash_after(step);
      WriteGroup g(*s);
      write_message(*s, "second");
      answered = g.commit().has_value();
      crashed = ops->crashed();
    }
    copy->power_loss(unlinks_kept);
    auto s = open_shred();
    const auto log = s->get("log/c/1");
    const bool is_second = log == b("second");
    EXPECT_TRUE(is_second || log == b("first"));
    if (answered) EXPECT_TRUE(is_second);
    const char* v = is_second ? "second" : "first";
    EXPECT_EQ(s->get("outbox/1"), b(v));
    EXPECT_EQ(s->get("conv/c"), b(v));
    EXPECT_EQ(s->get("receipt/1"), std::nullopt);
    EXPECT_EQ(temporaries(), 0u);
    newer += is_second;
    if (!crashed) {
      EXPECT_GT(newer, 0u);
      break;
    }
  }
}

// A kill at every step of a group: the next open reads the whole group or none of it.
TEST_F(StoreGroup, KilledAtAnyStepTheGroupIsWholeOrAbsent) {
  std::size_t whole = 0, absent = 0;
  for (std::size_t step = 0;; ++step) {
    SCOPED_TRACE(step);
    std::filesystem::remove_all(dir());
    std::filesystem::remove(tmp_.sub("data.ctr"));
    {
      auto s = open_shred();
      write_message(*s, "old");
      ASSERT_TRUE(s->put("receipt/1", b("r")));
      ASSERT_TRUE(s->sync());
    }
    auto ops = std::make_shared<fileops::FaultOps>();
    bool crashed;
    {
      auto s = open_shred(ops);
      ops->crash_after(step);
      WriteGroup g(*s);
      write_message(*s, "new");
      (void)g.commit();
      crashed = ops->crashed();
    }
    auto s = open_shred();
    const auto log = s->get("log/c/1");
    const bool is_new = log == b("new");
    EXPECT_TRUE(is_new || log == b("old"));
    const char* v = is_new ? "new" : "old";
    EXPECT_EQ(s->get("outbox/1"), b(v));
    EXPECT_EQ(s->get("conv/c"), b(v));
    EXPECT_EQ(s->get("receipt/1"), is_new ? std::nullopt : std::optional<Bytes>(b("r")));
    EXPECT_EQ(temporaries(), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir() + "/.group"));
    EXPECT_FALSE(std::filesystem::exists(dir() + "/.group1"));
    (is_new ? whole : absent) += 1;
    if (!crashed) break;
  }
  EXPECT_GT(whole, 1u);  // kills after the intent is written are finished at open
  EXPECT_GT(absent, 1u);
}

// A temporary the intent does not name with its generation is never put in place:
// a later group's write after an earlier group's intent stayed behind.
TEST_F(StoreGroup, OnlyTheIntentsOwnTemporariesAreFinished) {
  auto ops = std::make_shared<fileops::FaultOps>();
  {
    auto s = open_file(ops);
    ASSERT_TRUE(s->put("k", b("old")));
    // The first group's intent is kept (its last rename fails), then a second
    // group dies after writing its temporary.
    s->begin_group();
    (void)s->put("a", b("1"));
    (void)s->put("k", b("first"));
    ops->fail_nth(fileops::Op::Rename, 1);
    EXPECT_EQ(s->commit_group().error(), StoreError::Io);
    ASSERT_TRUE(std::filesystem::exists(dir() + "/.group"));
    s->begin_group();
    (void)s->put("k", b("second"));
    ops->crash_after(0);
    (void)s->commit_group();
  }
  auto s = open_file();
  EXPECT_EQ(s->get("a"), b("1"));
  EXPECT_EQ(s->get("k"), b("first"));
  EXPECT_EQ(temporaries(), 0u);
}

TEST_F(StoreGroup, OpenRemovesLeftoverTemporaries) {
  {
    auto s = open_file();
    ASSERT_TRUE(s->put("k", b("v")));
    ASSERT_TRUE(s->sync());
  }
  std::ofstream(dir() + "/.n0123456789012345678901234567890123456789.tmp") << "half";
  std::ofstream(dir() + "/.gens.tmp") << "half";
  auto s = open_file();
  EXPECT_EQ(temporaries(), 0u);
  EXPECT_EQ(s->get("k"), b("v"));
  EXPECT_FALSE(s->rollback_detected());
}

// What a damaged disk does at open: a record that does not open is listed and kept,
// everything else loads; damaged counter files count as a rollback.
TEST_F(StoreGroup, DamagedFilesAtOpen) {
  struct Case {
    const char* name;
    std::string path;  // relative to the temporary directory
    enum { Flip, Truncate } how;
    bool damaged_record;
    bool rollback;
  };
  std::string contact_file, key_file;
  {
    auto s = open_shred();
    contact_file = "data/" + static_cast<FileStore&>(s->inner()).file_name("contact/x");
    key_file = "data/" + static_cast<FileStore&>(s->inner()).file_name("mk/c/1");
  }
  const Case cases[] = {
      {"flipped contact record", contact_file, Case::Flip, true, false},
      {"flipped message-key record", key_file, Case::Flip, true, false},
      {"truncated generation file", "data/.gens", Case::Truncate, false, true},
      {"flipped generation file", "data/.gens", Case::Flip, false, true},
      {"flipped counter file", "data.ctr", Case::Flip, false, true},
      {"truncated counter file", "data.ctr", Case::Truncate, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir());
    std::filesystem::remove(tmp_.sub("data.ctr"));
    {
      auto s = open_shred();
      ASSERT_TRUE(s->put("contact/x", b("alice")));
      ASSERT_TRUE(s->put("contact/y", b("bob")));
      ASSERT_TRUE(s->put("log/c/1", b("hello")));
      ASSERT_TRUE(s->sync());
    }
    const std::string path = tmp_.sub(c.path);
    std::string bytes;
    {
      std::ifstream in(path, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_GT(bytes.size(), 12u);
    if (c.how == Case::Flip) {
      bytes[bytes.size() / 2] ^= 0x10;
    } else {
      bytes.resize(bytes.size() - 5);
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

    auto s = open_shred();
    EXPECT_EQ(s->rollback_detected(), c.rollback);
    EXPECT_EQ(s->get("contact/y"), b("bob"));
    const std::string file = c.path.substr(5);
    if (!c.damaged_record) {
      EXPECT_TRUE(s->damaged().empty());
      EXPECT_EQ(s->get("contact/x"), b("alice"));
      EXPECT_EQ(s->get("log/c/1"), b("hello"));
      continue;
    }
    EXPECT_EQ(s->damaged(), std::vector<std::string>{file});
    // Kept for recovery: a new value for the key sets the damaged file aside.
    EXPECT_TRUE(std::filesystem::exists(path));
    const std::string damaged_key = c.path == contact_file ? "contact/x" : "log/c/1";
    EXPECT_EQ(s->get(damaged_key), std::nullopt);
    ASSERT_TRUE(s->put(damaged_key, b("again")));
    ASSERT_TRUE(s->put(damaged_key, b("again2")));
    std::ifstream kept(dir() + "/." + file + ".damaged", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), bytes);
    EXPECT_EQ(s->get(damaged_key), b("again2"));
  }
}

TEST(StoreIntent, RoundTripsAndRefusesAnythingElse) {
  const std::vector<store::Intent> files{{"n" + std::string(40, 'a'), 7, false},
                                         {"n" + std::string(40, 'b'), 8, true}};
  const Bytes pt = store::intent_plaintext(files);
  const auto back = store::parse_intent(pt);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].name, files[1].name);
  EXPECT_EQ((*back)[1].generation, 8u);
  EXPECT_TRUE((*back)[1].deleted);
  Bytes longer = pt;
  longer.push_back(0);
  EXPECT_FALSE(store::parse_intent(longer));
  EXPECT_FALSE(store::parse_intent(ByteView(pt).first(pt.size() - 1)));
  EXPECT_FALSE(store::parse_intent(Bytes{0xff, 0xff, 0xff, 0xff}));
}

}  // namespace
}  // namespace wxr
