// What open reads: a value file unchanged since the last sync is taken as that sync
// left it, without being read; anything changed since is read and checked.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/hex.h"
#include "store/shred.h"
#include "store/store.h"
#include "store/tests/temp_dir.h"

namespace wxr {
namespace {

using testing::bytes_of;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

Secret<32> key42() {
  ByteArray<32> k;
  k.fill(0x42);
  return Secret<32>(k);
}

// The real file system with change times from a clock of its own: every change made
// through it stamps its path with the next tick, ten seconds after the one before, so
// a test says what changed after the last sync without waiting. Files it did not
// write are as old as can be until touched. Counts reads of value files.
class TickOps final : public fileops::FileOps {
 public:
  fileops::Result<void> write_file(const std::string& path, ByteView data, bool flush) override {
    touch(path);
    return inner_->write_file(path, data, flush);
  }
  fileops::Result<void> append_file(const std::string& path, ByteView data) override {
    touch(path);
    return inner_->append_file(path, data);
  }
  fileops::Result<void> rename(const std::string& from, const std::string& to) override {
    touch(to);
    stamps_.erase(from);
    return inner_->rename(from, to);
  }
  fileops::Result<void> sync_dir(const std::string& dir) override { return inner_->sync_dir(dir); }
  fileops::Result<void> sync_files(const std::string& dir) override {
    return inner_->sync_files(dir);
  }
  fileops::Result<void> unlink(const std::string& path) override {
    stamps_.erase(path);
    return inner_->unlink(path);
  }
  fileops::Result<std::vector<std::string>> list(const std::string& dir) override {
    return inner_->list(dir);
  }
  fileops::Result<std::vector<fileops::DirEntry>> list_changed(const std::string& dir) override {
    auto names = inner_->list(dir);
    if (!names) return std::unexpected(names.error());
    std::vector<fileops::DirEntry> out;
    for (const std::string& n : *names) {
      const auto it = stamps_.find(dir + "/" + n);
      out.push_back({n, it == stamps_.end() ? 0 : it->second});
    }
    return out;
  }
  fileops::Result<Bytes> read_file(const std::string& path) override {
    const std::string name = std::filesystem::path(path).filename().string();
    if (name.size() == 41 && name[0] == 'n') ++value_reads_;
    return inner_->read_file(path);
  }
  fileops::Result<void> make_dirs(const std::string& dir) override {
    return inner_->make_dirs(dir);
  }

  // A change made behind the store's back.
  void touch(const std::string& path) { stamps_[path] = now_ += 10'000'000'000; }
  [[nodiscard]] std::size_t value_reads() const { return value_reads_; }
  void clear_reads() { value_reads_ = 0; }

 private:
  std::shared_ptr<FileOps> inner_ = fileops::posix();
  std::map<std::string, std::int64_t> stamps_;
  std::int64_t now_ = 0;
  std::size_t value_reads_ = 0;
};

class StoreOpen : public ::testing::Test {
 public:
  std::unique_ptr<FileStore> open() {
    auto s = FileStore::open_with_counter(dir(), key42(), dir() + ".ctr", ops_);
    if (!s) ADD_FAILURE() << "open failed";
    return s ? std::move(*s) : nullptr;
  }
  [[nodiscard]] std::string dir() const { return tmp_.sub("data"); }
  [[nodiscard]] std::string path_of(const FileStore& s, std::string_view key) const {
    return dir() + "/" + s.file_name(key);
  }
  // The highest generation of the value records in the directory that open.
  [[nodiscard]] std::uint64_t highest_on_disk() const {
    const crypto::AeadKey key(false, key42());
    std::uint64_t high = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir())) {
      const std::string name = e.path().filename().string();
      if (name.size() != 41 || name[0] != 'n') continue;
      if (auto rec = store::open_record(key, read_bytes(e.path().string())))
        high = std::max(high, rec->generation);
    }
    return high;
  }

  TempDir tmp_;
  std::shared_ptr<TickOps> ops_ = std::make_shared<TickOps>();
};

std::string key_n(int i) { return "log/c0/" + std::to_string(1000 + i); }

// Forty records synced, then one thing done after the sync (as a crash leaves it, or
// as someone else did it), then the store opened again.
TEST_F(StoreOpen, ReadsOnlyWhatChangedSinceTheLastSync) {
  constexpr int kRecords = 40;
  struct Case {
    const char* name;
    // Changes the store after the sync; gives the key whose value it changed.
    std::function<void(FileStore&, StoreOpen&)> after;
    std::size_t reads;  // value files read at open, besides the schema's (migrate reads it)
    std::vector<std::string> extra, missing;  // keys listed beyond or short of the forty
    std::size_t damaged = 0;
    bool rollback = false;
  };
  const Case cases[] = {
      {"nothing", [](FileStore&, StoreOpen&) {}, 0, {}, {}},
      {"a new key", [](FileStore& s, StoreOpen&) { ASSERT_TRUE(s.put("new", bytes_of("n"))); },
       1, {"new"}, {}},
      {"a key written again",
       [](FileStore& s, StoreOpen&) { ASSERT_TRUE(s.put(key_n(3), bytes_of("again"))); }, 1, {},
       {}},
      {"a key removed", [](FileStore& s, StoreOpen&) { ASSERT_TRUE(s.del(key_n(4))); }, 0, {},
       {key_n(4)}},
      {"a key removed, synced and written again",
       [](FileStore& s, StoreOpen&) {
         ASSERT_TRUE(s.del(key_n(9)));
         ASSERT_TRUE(s.sync());
         ASSERT_TRUE(s.put(key_n(9), bytes_of("back")));
       },
       1, {}, {}},
      {"a group",
       [](FileStore& s, StoreOpen&) {
         WriteGroup g(s);
         ASSERT_TRUE(s.put(key_n(5), bytes_of("g5")));
         ASSERT_TRUE(s.put("new", bytes_of("gn")));
         ASSERT_TRUE(s.del(key_n(6)));
         ASSERT_TRUE(g.commit());
       },
       2, {"new"}, {key_n(6)}},
      {"a record flipped on disk",
       [](FileStore& s, StoreOpen& t) {
         const std::string p = t.path_of(s, key_n(7));
         Bytes file = read_bytes(p);
         file[file.size() / 2] ^= 1;
         write_bytes(p, file);
         t.ops_->touch(p);
       },
       1, {}, {key_n(7)}, 1},
      {"an older copy put back",
       [](FileStore& s, StoreOpen& t) {
         const std::string p = t.path_of(s, key_n(8));
         const Bytes old = read_bytes(p);
         ASSERT_TRUE(s.put(key_n(8), bytes_of("newer")));
         ASSERT_TRUE(s.sync());
         write_bytes(p, old);
         t.ops_->touch(p);
       },
       1, {}, {key_n(8)}},
      {"the journal torn",
       [](FileStore&, StoreOpen& t) {
         const std::string p = t.dir() + "/.gens.log";
         Bytes log = read_bytes(p);
         log.resize(log.size() - 3);
         write_bytes(p, log);
         t.ops_->touch(p);
       },
       // The entry lost puts the store behind the counter.
       kRecords + 1, {}, {}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir());
    std::filesystem::remove(dir() + ".ctr");
    std::uint64_t generation = 0;
    std::map<std::string, Bytes> values;
    {
      auto s = open();
      ASSERT_TRUE(s->sync());
      for (int i = 0; i < kRecords; ++i) ASSERT_TRUE(s->put(key_n(i), bytes_of(key_n(i))));
      ASSERT_TRUE(s->sync());
      // One more sync leaves a journal entry after the generation file.
      ASSERT_TRUE(s->put(key_n(0), bytes_of("zero")));
      ASSERT_TRUE(s->sync());
      c.after(*s, *this);
      generation = s->generation();
      for (const std::string& k : s->keys("")) {
        if (auto v = s->get(k)) values[k] = *v;
      }
    }
    ops_->clear_reads();
    auto s = open();
    EXPECT_EQ(ops_->value_reads(), c.reads + 1);
    EXPECT_EQ(s->rollback_detected(), c.rollback);
    EXPECT_EQ(s->damaged().size(), c.damaged);
    std::vector<std::string> expected;
    for (int i = 0; i < kRecords; ++i) expected.push_back(key_n(i));
    expected.push_back("schema");
    for (const std::string& k : c.extra) expected.push_back(k);
    std::erase_if(expected, [&](const std::string& k) {
      return std::find(c.missing.begin(), c.missing.end(), k) != c.missing.end();
    });
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(s->keys(""), expected);
    for (const std::string& k : expected) EXPECT_EQ(s->get(k), values.at(k)) << k;
    // A key the store does not hold, removed or never written, costs no file read.
    ops_->clear_reads();
    for (const std::string& k : c.missing) EXPECT_EQ(s->get(k), std::nullopt) << k;
    EXPECT_EQ(s->get("never"), std::nullopt);
    EXPECT_EQ(ops_->value_reads(), 0u);
    // Every record on disk stays behind the next write's generation.
    EXPECT_GE(s->generation(), highest_on_disk());
    EXPECT_LE(s->generation(), generation);
    ASSERT_TRUE(s->put("later", bytes_of("l")));
    ASSERT_TRUE(s->sync());
    s.reset();
    ops_->clear_reads();
    s = open();
    // All settled by the last sync.
    EXPECT_EQ(ops_->value_reads(), 1u);
    EXPECT_EQ(s->get("later"), bytes_of("l"));
  }
}

// Damage that leaves a file's change time alone is not seen at open, only when the
// record is read; from then on it is handled as damage found at open is.
TEST_F(StoreOpen, ARecordDamagedInPlaceIsFoundWhenRead) {
  std::string name;
  {
    auto s = open();
    ASSERT_TRUE(s->put("contact/a", bytes_of("alice")));
    ASSERT_TRUE(s->put("contact/b", bytes_of("bob")));
    ASSERT_TRUE(s->sync());
    name = s->file_name("contact/a");
  }
  const std::string path = dir() + "/" + name;
  Bytes file = read_bytes(path);
  file[file.size() / 2] ^= 0x10;
  write_bytes(path, file);  // the twin's clock does not see it
  ops_->clear_reads();
  auto s = open();
  EXPECT_EQ(ops_->value_reads(), 1u);  // the schema
  EXPECT_TRUE(s->damaged().empty());
  EXPECT_EQ(s->keys("contact/"), (std::vector<std::string>{"contact/a", "contact/b"}));
  EXPECT_EQ(s->get("contact/a"), std::nullopt);
  EXPECT_EQ(s->get("contact/a"), std::nullopt);
  EXPECT_EQ(s->damaged(), std::vector<std::string>{name});
  EXPECT_EQ(s->get("contact/b"), bytes_of("bob"));
  // Kept for recovery: the next value sets the damaged file aside.
  ASSERT_TRUE(s->put("contact/a", bytes_of("again")));
  EXPECT_EQ(read_bytes(dir() + "/." + name + ".damaged"), file);
  EXPECT_EQ(s->get("contact/a"), bytes_of("again"));
}

// A store written, partly synced and then killed by the code as it was before open
// stopped reading every record: the same keys and values, both when every file counts
// as changed since the sync (all read) and when only the unsynced ones do.
TEST_F(StoreOpen, OpensAStoreWrittenBeforeTheIndexWasKept) {
  // path, then the file's bytes in hex
  static const std::pair<const char*, const char*> kFiles[] = {
      {"data/.gens", "34a6e033d96cdc299b389f6e926905d2beb4b493abc574b1f58b0d8cfa29a52cf932f2c549d143a0b03767cce6c1f4bc14db63ebf5ba23be6529bd5d632e3c6ab53e09ef24a57a1c588eca1f2e7774302454d3cefc7821cfefdb0d13420f39b126481b21db01e5b893c8965e9c91f3785351fa2d3191f406e79bc957e64067651c377d5013517d1c0931a6803d79e0c64c72e621e2f4ece2b5b7aa6be073fda3aab55b3014ec"},
      {"data/.gens.log", "0000004ba3b3788a1686ed239af5f8a98faed212c96800d93fd00c386ad79b8eb0b76a85738660281722d33c8b1cf6050add42e227d8c5d5d63d9e1b8082b89a6507b67b5681c775819384e9ca644c"},
      {"data/n3f55ceb74535c035f3595c3302bf5863148b36ef", "9719b06527e1ff40cda862098fd9a8f0c0f23067bbe0ef8510b5e12103d0bbbf6b762eb60faeacb67c926f15024f0730d2431b094d232010df22388c1cc6526c3e51"},
      {"data/n5dfbdd3015499c94bb89deecfc3bc8a42c5c6bdb", "bb687bac8e356b9f431058699ad23c07c6a90a8d39a0b8411775932686ba6bb84c7bbf185653da93e8d42423361cdd452e1709781a50462cbf100cf52c99e8e746d19be463bfb05d"},
      {"data/nb5c5d7fce4c1bc9aece1b887cd0b86fd2cfc84ab", "adc9424b1eea153f6bdf3e0e600f87e5ab94906b9f06142d3ac0c01991c9f9e5f3da4b704e2f3ebffbb3e0177d514d53"},
      {"data/nbac2ab3e5d665024697bc96fde9afa33576553c8", "868729af6fb964a03360e6917b72714d839e4868272b7cf6540de6e94d6eb771d9ff8527c2974f4a3ed47a1247b83ae916"},
      {"data/nbeaf74ca7663424eb290553ed9ef218095b2708d", "1520527456453d87f83fb0af8fa0b120fe6f1f61db6b004a22be173c28fea5796a30d9317a0fea87fea91c06"},
      {"data/nc517b04360f05035997696c209e99933b43279fb", "14f68058bd869b029bf611d1f0dee2c952f81b73c81f7e7e38f3e031add02cedec55ef64540ee7af814e5bdc"},
      {"data/ncffc10aed5b5997849c5a3d03439cd5adb49ee16", "6448f98e2afebe0df49048637ce0b13515faa6f62b9f90a321c69161225da2349a542411d22a04324affd580c8e200ef217d3a3e7876e8fac3dbb251b42ef8052406"},
      {"data/nf7fce0058fee05a2c81de264cbe3c16b9af5b9f8", "1fa4e6ff7902b970cb7d48156de0c8f8590761a7b25616d8b00b90b7725021ec1b1205ca8b568fd9e6d7b218d8df62931afeb733b5cdcc02dfb7cfc7bff58012fac49c3898ab51d2"},
      {"data.ctr", "55ef5fbb46913d36e0193d3d086237a4847be2e469309285c90ace49117ae1a4"},
  };
  for (const bool settled : {false, true}) {
    SCOPED_TRACE(settled ? "settled since the sync" : "every file changed");
    std::filesystem::remove_all(dir());
    std::filesystem::create_directories(dir());
    for (const auto& [path, hex] : kFiles) write_bytes(tmp_.sub(path), *hex_decode(hex, HexCase::Lower));
    ops_ = std::make_shared<TickOps>();
    std::string unsynced_a, unsynced_new;
    {
      // Only a store under the same key can name the files.
      TempDir other;
      auto names = FileStore::open_with_counter(other.sub("d"), key42(), std::nullopt);
      unsynced_a = (*names)->file_name("contact/a");
      unsynced_new = (*names)->file_name("after/1");
    }
    for (const std::string& f : {std::string(".gens"), std::string(".gens.log")}) {
      if (settled) ops_->touch(dir() + "/" + f);
    }
    for (const std::string& f : {unsynced_a, unsynced_new}) ops_->touch(dir() + "/" + f);
    if (!settled) {
      for (const auto& [path, hex] : kFiles) ops_->touch(tmp_.sub(path));
    }
    auto fs = open();
    ASSERT_TRUE(fs);
    EXPECT_EQ(ops_->value_reads(), settled ? 3u : 9u);  // the schema's read included
    EXPECT_FALSE(fs->rollback_detected());
    EXPECT_TRUE(fs->damaged().empty());
    EXPECT_EQ(fs->generation(), 12u);
    ShredStore s(std::move(fs));
    EXPECT_EQ(s.keys(""), (std::vector<std::string>{"after/1", "contact/a", "contact/c", "log/c/1",
                                                    "log/c/2", "mk/c/1", "mk/c/2", "schema"}));
    EXPECT_EQ(s.get("contact/a"), bytes_of("alice2"));
    EXPECT_EQ(s.get("contact/b"), std::nullopt);
    EXPECT_EQ(s.get("contact/c"), bytes_of("carol"));
    EXPECT_EQ(s.get("after/1"), bytes_of("new"));
    EXPECT_EQ(s.get("gone"), std::nullopt);
    EXPECT_EQ(s.get("log/c/1"), bytes_of("hello"));
    EXPECT_EQ(s.get("log/c/2"), bytes_of("world"));
    ASSERT_TRUE(s.put("contact/a", bytes_of("alice3")));
    EXPECT_EQ(static_cast<FileStore&>(s.inner()).generation(), 13u);
  }
}

}  // namespace
}  // namespace wxr
