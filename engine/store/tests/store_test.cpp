#include "store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "base/wire.h"
#include "store/tests/temp_dir.h"

namespace wxr {
namespace {

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(MemStore, KeysAreSortedByBytesAndFilteredByPrefix) {
  MemStore s;
  for (const char* k : {"log/b", "log/a", "logx", "identity", "log/", "lo"}) {
    ASSERT_TRUE(s.put(k, b(k)));
  }
  EXPECT_EQ(s.keys("log/"), (std::vector<std::string>{"log/", "log/a", "log/b"}));
  EXPECT_EQ(s.keys("").size(), 6u);
  EXPECT_EQ(s.get("log/a"), b("log/a"));
  ASSERT_TRUE(s.del("log/a"));
  EXPECT_EQ(s.get("log/a"), std::nullopt);
}

TEST(MemStore, RefusesKeysAFileStoreCannotHold) {
  MemStore s;
  EXPECT_EQ(s.put(std::string(65536, 'k'), b("v")).error(), StoreError::BadKey);
  EXPECT_EQ(s.put("bad\xff", b("v")).error(), StoreError::BadKey);
  EXPECT_TRUE(s.put(std::string(65535, 'k'), b("v")));
  s.set_fail_writes(true);
  EXPECT_EQ(s.put("a", b("v")).error(), StoreError::Io);
  EXPECT_EQ(s.get("a"), std::nullopt);
}

TEST(StoreUtf8, WellFormedOnly) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {{"", true},
               {"abc", true},
               {"\xc3\xa9", true},
               {"\xf0\x9f\x98\x80", true},
               {"\xc0\xaf", false},
               {"\xed\xa0\x80", false},
               {"\xf4\x90\x80\x80", false},
               {"\xe2\x82", false},
               {"\x80", false}};
  for (const Case& c : cases) EXPECT_EQ(store::is_utf8(as_bytes(c.text)), c.ok) << c.text;
  EXPECT_EQ(store::utf8_lossy(as_bytes("a\xff"
                                       "b")),
            "a\xef\xbf\xbd"
            "b");
}

TEST(StoreMigrate, MovesOutKeysToOutboxAndLeavesLaterSchemasAlone) {
  MemStore s;
  ASSERT_TRUE(s.put("schema", Bytes{0, 0, 0, 1}));
  ASSERT_TRUE(s.put("out/aa", b("one")));
  ASSERT_TRUE(s.put("out/bb", b("two")));
  ASSERT_TRUE(store::migrate(s));
  EXPECT_EQ(s.keys("out/"), std::vector<std::string>{});
  EXPECT_EQ(s.get("outbox/aa"), b("one"));
  EXPECT_EQ(s.get("outbox/bb"), b("two"));
  EXPECT_EQ(s.get("schema"), (Bytes{0, 0, 0, 2}));

  MemStore later;
  ASSERT_TRUE(later.put("schema", Bytes{0, 0, 0, 3}));
  ASSERT_TRUE(later.put("out/aa", b("one")));
  ASSERT_TRUE(store::migrate(later));
  EXPECT_EQ(later.get("out/aa"), b("one"));
  EXPECT_EQ(later.get("schema"), (Bytes{0, 0, 0, 3}));
}

// ---- FileStore ----

using testing::bytes_of;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

Secret<32> test_key() {
  ByteArray<32> k;
  k.fill(0x42);
  return Secret<32>(k);
}

// A file sealed the way the store seals its own: 8 nonce bytes, then the AEAD output.
Bytes seal_as_store(std::string_view ad, ByteView plaintext) {
  const crypto::AeadKey key(false, test_key());
  Bytes out{0, 0, 0, 0, 0, 0, 0, 9};
  const Bytes ct = key.seal(9, as_bytes(ad), plaintext);
  out.insert(out.end(), ct.begin(), ct.end());
  return out;
}

Bytes be64(std::uint64_t v) {
  Bytes out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  return out;
}

class FileStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<FileStore> open(std::shared_ptr<fileops::FileOps> ops = nullptr) {
    auto s = FileStore::open_with_counter(dir(), test_key(), counter(), std::move(ops));
    if (!s) ADD_FAILURE() << "open failed";
    return s ? std::move(*s) : nullptr;
  }
  [[nodiscard]] std::string dir() const { return tmp_.sub("data"); }
  [[nodiscard]] std::string counter() const { return tmp_.sub("data.ctr"); }
  [[nodiscard]] std::string file_of(const FileStore& s, std::string_view key) const {
    return dir() + "/" + s.file_name(key);
  }
  [[nodiscard]] std::vector<std::string> dir_names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir tmp_;
};

TEST_F(FileStoreTest, RollbackOverReopen) {
  struct Case {
    const char* name;
    std::optional<Bytes> counter_plaintext;
    std::optional<Bytes> gens_plaintext;
    bool rollback;
  };
  const std::map<std::string, std::uint64_t, std::less<>> none;
  const Case cases[] = {
      {"fresh directory", std::nullopt, std::nullopt, false},
      {"counter 0, no generation file", be64(0), std::nullopt, false},
      {"counter 5, no generation file", be64(5), std::nullopt, true},
      {"counter 7, generation file 7", be64(7), store::gens_plaintext(7, none), false},
      {"counter 7, generation file 6", be64(7), store::gens_plaintext(6, none), true},
      {"counter 7, generation file 9", be64(7), store::gens_plaintext(9, none), false},
      // A counter or generation file that is there but unreadable proves nothing
      // about the store's age: it counts as a rollback.
      {"counter of 9 bytes", Bytes(9, 0xff), std::nullopt, true},
      {"short generation file, counter 1", be64(1), Bytes{1, 2, 3}, true},
      {"short generation file, counter 0", be64(0), Bytes{1, 2, 3}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir());
    std::filesystem::remove(counter());
    std::filesystem::create_directories(dir());
    if (c.counter_plaintext)
      write_bytes(counter(), seal_as_store("wxr/v3/counter", *c.counter_plaintext));
    if (c.gens_plaintext)
      write_bytes(dir() + "/.gens", seal_as_store("wxr/v3/gens", *c.gens_plaintext));
    auto s = open();
    EXPECT_EQ(s->rollback_detected(), c.rollback);
    EXPECT_EQ(s->get("schema"), (Bytes{0, 0, 0, 2}));
  }
}

TEST_F(FileStoreTest, FreshStoreWritesSchemaTwiceThenSyncRoundTrips) {
  auto s = open();
  EXPECT_EQ(s->generation(), 2u);  // "schema" = 1, then 2
  ASSERT_TRUE(s->put("a", bytes_of("1")));
  EXPECT_EQ(s->generation(), 3u);
  ASSERT_TRUE(s->sync());
  s.reset();
  s = open();
  EXPECT_FALSE(s->rollback_detected());
  EXPECT_EQ(s->generation(), 3u);
  EXPECT_EQ(s->get("a"), bytes_of("1"));
}

TEST_F(FileStoreTest, RefusesStaleAndMisplacedValueFiles) {
  auto s = open();
  ASSERT_TRUE(s->put("k", bytes_of("old")));
  const Bytes old_file = read_bytes(file_of(*s, "k"));
  ASSERT_TRUE(s->put("k", bytes_of("new")));

  // An older copy of the same key's file.
  write_bytes(file_of(*s, "k"), old_file);
  EXPECT_EQ(s->get("k"), std::nullopt);
  EXPECT_EQ(s->keys("k"), std::vector<std::string>{"k"});  // the live index still lists it
  ASSERT_TRUE(s->sync());
  s = open();
  EXPECT_EQ(s->get("k"), std::nullopt);
  EXPECT_EQ(s->keys("k"), std::vector<std::string>{});

  // Deleted, then its old file restored: the marker refuses every generation.
  ASSERT_TRUE(s->put("d", bytes_of("gone")));
  const Bytes deleted_file = read_bytes(file_of(*s, "d"));
  ASSERT_TRUE(s->del("d"));
  write_bytes(file_of(*s, "d"), deleted_file);
  EXPECT_EQ(s->get("d"), std::nullopt);
  ASSERT_TRUE(s->sync());
  s = open();
  EXPECT_EQ(s->get("d"), std::nullopt);
  EXPECT_EQ(s->keys("d"), std::vector<std::string>{});

  // Written, deleted and written again.
  ASSERT_TRUE(s->put("w", bytes_of("1")));
  ASSERT_TRUE(s->del("w"));
  ASSERT_TRUE(s->put("w", bytes_of("2")));
  EXPECT_EQ(s->get("w"), bytes_of("2"));
  ASSERT_TRUE(s->sync());
  s = open();
  EXPECT_EQ(s->get("w"), bytes_of("2"));

  // One key's file moved onto another key's name.
  ASSERT_TRUE(s->put("x", bytes_of("x-value")));
  ASSERT_TRUE(s->put("y", bytes_of("y-value")));
  std::filesystem::rename(file_of(*s, "x"), file_of(*s, "y"));
  EXPECT_EQ(s->get("y"), std::nullopt);
  ASSERT_TRUE(s->sync());
  s = open();
  EXPECT_EQ(s->get("y"), std::nullopt);
  EXPECT_EQ(s->keys("x"), std::vector<std::string>{});  // its own name holds nothing
  EXPECT_EQ(s->keys("y"), std::vector<std::string>{});
}

TEST_F(FileStoreTest, KeysAreSortedAndIgnoreTemporaryFiles) {
  const std::vector<std::string> keys = {"b", "a/2", "a/10", "\xc3\xa9", "Z", "a/"};
  for (bool plaintext : {false, true}) {
    SCOPED_TRACE(plaintext ? "plaintext" : "sealed");
    std::filesystem::remove_all(dir());
    auto s = plaintext ? std::move(*FileStore::open_plaintext_for_tests(dir())) : open();
    for (const auto& k : keys) ASSERT_TRUE(s->put(k, bytes_of(k)));
    write_bytes(dir() + "/." + s->file_name("q") + ".tmp", bytes_of("half"));
    write_bytes(dir() + "/.gens.tmp", bytes_of("half"));
    ASSERT_TRUE(s->sync());
    s.reset();
    s = plaintext ? std::move(*FileStore::open_plaintext_for_tests(dir())) : open();
    std::vector<std::string> expected = keys;
    expected.push_back("schema");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(s->keys(""), expected);
    EXPECT_EQ(s->keys("a/"), (std::vector<std::string>{"a/", "a/10", "a/2"}));
    EXPECT_EQ(s->get("a/10"), bytes_of("a/10"));
  }
}

TEST_F(FileStoreTest, SchemaOneOutKeysMoveToOutboxOnOpen) {
  {
    auto s = open();
    ASSERT_TRUE(s->put("schema", Bytes{0, 0, 0, 1}));
    ASSERT_TRUE(s->put("out/0102", bytes_of("first")));
    ASSERT_TRUE(s->put("out/0304", bytes_of("second")));
    ASSERT_TRUE(s->sync());
  }
  auto s = open();
  EXPECT_EQ(s->keys("out/"), std::vector<std::string>{});
  EXPECT_EQ(s->keys("outbox/"), (std::vector<std::string>{"outbox/0102", "outbox/0304"}));
  EXPECT_EQ(s->get("outbox/0304"), bytes_of("second"));
  EXPECT_EQ(s->get("schema"), (Bytes{0, 0, 0, 2}));
}

TEST_F(FileStoreTest, DirectoryLayoutHidesKeysAndIsPrivate) {
  auto ops = std::make_shared<fileops::FaultOps>();
  auto s = open(ops);
  const std::string secret_key = "contact/secret-name";
  ASSERT_TRUE(s->put(secret_key, bytes_of("value text")));
  ops->clear_log();
  ASSERT_TRUE(s->sync());

  // The counter is written through its temporary beside it, after ".gens".
  std::vector<std::string> touched;
  for (const auto& e : ops->log()) touched.push_back(e.path);
  EXPECT_EQ(touched, (std::vector<std::string>{dir() + "/.gens.tmp", dir() + "/.gens",
                                               tmp_.sub("data.tmp"), counter()}));

  struct stat st {};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(counter().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const std::string& name : dir_names()) {
    SCOPED_TRACE(name);
    if (name != ".gens") {
      ASSERT_EQ(name.size(), 41u);
      EXPECT_EQ(name[0], 'n');
      EXPECT_TRUE(std::all_of(name.begin() + 1, name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      }));
    }
    ASSERT_EQ(::stat((dir() + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const Bytes content = read_bytes(dir() + "/" + name);
    for (std::string_view needle : {std::string_view(secret_key), std::string_view("value text")}) {
      EXPECT_EQ(std::search(content.begin(), content.end(), needle.begin(), needle.end()),
                content.end());
    }
  }
  EXPECT_EQ(s->file_name(secret_key), s->file_name(secret_key));
  EXPECT_NE(s->file_name("a"), s->file_name("b"));
}

// Files made by an independent implementation (Python with the cryptography
// package and b3sum) under the store key 0x42 * 32: value records of the current
// and the earlier layout, the generation file (G 7, "contact/ab" at 7, "gone"
// deleted) and a counter of 8. Pins names, labels, nonces and field order.
TEST_F(FileStoreTest, ReadsFilesWrittenByAnIndependentImplementation) {
  struct File {
    std::string name;
    std::string_view hex;
  };
  const File files[] = {
      {"n7675953a3e072f5cdf24d0715b724ee262282859",  // "contact/ab", generation 7, "hello"
       "010203040506070806c47713a6d1827bfcac0ae5a11256e29db9d1c8ae0b699cb74aa26e4f3a040051f932f1"
       "b1a4112e61"},
      {"n50564b8e7d6ac5cb7b36dce43ed9488cc76f45c0",  // "identity", earlier layout, "seed"
       "11121314151617184d8734fa5aede122d39703fde571fd9128e36bc6a7dab8357b156370f8a4"},
      {"na937d0ba5a3bdbe39999a75ccf23bb20df93ed3d",  // "gone", generation 3, "old"
       "4142434445464748207b2481e615ac8b210085a588c5bd11ab5c2bc8d302fc0b32b0f1b3361b7e4ce2"},
      {".gens",
       "2122232425262728935a210b22544aced0dd10d5aff234e4a5885e84453c0487eec5bdb1dac4d85f0e59adf5"
       "7afa5e901318bf45d9f1b66d8ccb389ca0c91a74f4e3"},
  };
  auto unhex = [](std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
      out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    }
    return out;
  };
  std::filesystem::create_directories(dir());
  for (const File& f : files) write_bytes(dir() + "/" + f.name, unhex(f.hex));
  write_bytes(counter(), unhex("313233343536373845ce22e18711f8a78c015dd66ea5b939b9d6a3c5fc4c591f"));

  auto s = open();
  EXPECT_EQ(s->file_name("contact/ab"), files[0].name);
  EXPECT_EQ(s->get("contact/ab"), bytes_of("hello"));
  EXPECT_EQ(s->get("identity"), bytes_of("seed"));
  EXPECT_EQ(s->get("gone"), std::nullopt);  // the deleted marker of the generation file
  EXPECT_TRUE(s->rollback_detected());      // counter 8 is ahead of generation 7
  EXPECT_EQ(s->keys(""), (std::vector<std::string>{"contact/ab", "identity", "schema"}));
  EXPECT_EQ(s->generation(), 9u);  // 7, then "schema" twice
}

TEST_F(FileStoreTest, FirstLayoutFileIsMigratedAndRemoved) {
  { auto s = open(); }
  const std::string key = "identity";
  const std::string old_name = hex_lower(as_bytes(key));
  const crypto::AeadKey aead(false, test_key());
  Bytes file = {0, 0, 0, 0, 0, 0, 0, 3};
  const Bytes ct = aead.seal(3, as_bytes(key), bytes_of("seed bytes"));
  file.insert(file.end(), ct.begin(), ct.end());
  write_bytes(dir() + "/" + old_name, file);
  write_bytes(dir() + "/" + hex_lower(as_bytes("bogus")), bytes_of("not sealed"));

  auto s = open();
  EXPECT_EQ(s->get(key), bytes_of("seed bytes"));
  EXPECT_FALSE(std::filesystem::exists(dir() + "/" + old_name));
  EXPECT_TRUE(std::filesystem::exists(file_of(*s, key)));
  EXPECT_TRUE(std::filesystem::exists(dir() + "/" + hex_lower(as_bytes("bogus"))));  // left alone
  EXPECT_EQ(s->keys(""), (std::vector<std::string>{"identity", "schema"}));
}

// ---- durability through the file-operation layer ----

TEST_F(FileStoreTest, OnlyKeyRecordsAreFlushed) {
  auto ops = std::make_shared<fileops::FaultOps>();
  auto s = open(ops);
  ops->clear_log();
  ASSERT_TRUE(s->put("contact/1", bytes_of("v")));
  EXPECT_EQ(ops->count(fileops::Op::Write), 1u);
  EXPECT_EQ(ops->flushed_writes(), 0u);
  EXPECT_EQ(ops->count(fileops::Op::SyncDir), 0u);
  ops->clear_log();
  ASSERT_TRUE(s->put("mk/1", bytes_of("k")));
  EXPECT_EQ(ops->flushed_writes(), 1u);
  EXPECT_EQ(ops->count(fileops::Op::SyncDir), 1u);
  ops->clear_log();
  ASSERT_TRUE(s->del("mk/1"));  // shredding must reach the disk too
  EXPECT_EQ(ops->count(fileops::Op::Unlink), 1u);
  EXPECT_EQ(ops->count(fileops::Op::SyncDir), 1u);
}

TEST_F(FileStoreTest, FailedPutKeepsThePreviousValue) {
  const fileops::Op failing[] = {fileops::Op::Write, fileops::Op::Rename};
  for (fileops::Op op : failing) {
    SCOPED_TRACE(static_cast<int>(op));
    std::filesystem::remove_all(dir());
    auto ops = std::make_shared<fileops::FaultOps>();
    auto s = open(ops);
    ASSERT_TRUE(s->put("k", bytes_of("before")));
    const std::uint64_t gen = s->generation();
    ops->fail_nth(op, 0);
    EXPECT_EQ(s->put("k", bytes_of("after")).error(), StoreError::Io);
    EXPECT_EQ(s->get("k"), bytes_of("before"));
    EXPECT_EQ(s->generation(), gen);
    ASSERT_TRUE(s->sync());
    s.reset();
    s = open();
    EXPECT_EQ(s->get("k"), bytes_of("before"));
    EXPECT_FALSE(s->rollback_detected());
    for (const std::string& name : dir_names()) EXPECT_FALSE(name.ends_with(".tmp")) << name;
  }
}

TEST_F(FileStoreTest, FailedSyncIsReportedAndRetried) {
  auto ops = std::make_shared<fileops::FaultOps>();
  auto s = open(ops);
  ASSERT_TRUE(s->put("k", bytes_of("v")));
  ops->fail_nth(fileops::Op::Rename, 0);
  EXPECT_EQ(s->sync().error(), StoreError::Io);
  ops->clear_log();
  ASSERT_TRUE(s->sync());
  EXPECT_EQ(ops->count(fileops::Op::Rename), 2u);  // ".gens" and the counter, written again
  ops->clear_log();
  ASSERT_TRUE(s->sync());
  EXPECT_EQ(ops->count(fileops::Op::Write), 0u);  // nothing changed since
}

TEST_F(FileStoreTest, FailedMkDirectoryFlushIsNotDurable) {
  auto ops = std::make_shared<fileops::FaultOps>();
  auto s = open(ops);
  ops->fail_nth(fileops::Op::SyncDir, 0);
  EXPECT_EQ(s->put("mk/a", bytes_of("k")).error(), StoreError::NotDurable);
  EXPECT_EQ(s->get("mk/a"), bytes_of("k"));
}

TEST_F(FileStoreTest, UnopenableDirectoryIsAnError) {
  write_bytes(tmp_.sub("file"), bytes_of("x"));
  EXPECT_EQ(
      FileStore::open_with_counter(tmp_.sub("file") + "/data", test_key(), std::nullopt).error(),
      StoreError::Io);
  EXPECT_EQ(FileStore::counter_path_for("/p/data//"), "/p/data.ctr");
  EXPECT_EQ(store::counter_temp_path("/p/data.ctr"), "/p/data.tmp");
  EXPECT_EQ(store::counter_temp_path("/p.d/data"), "/p.d/data.tmp");
  EXPECT_EQ(store::counter_temp_path("/p/x.tmp"), "/p/x.tmp.tmp");
}

// After the first whole generation file, a sync adds only what changed to the
// journal, and a reopened store holds the same generations as the one that wrote
// them: a deleted or replaced record put back from an old copy stays refused.
TEST_F(FileStoreTest, JournalCarriesGenerationsAcrossReopens) {
  auto ops = std::make_shared<fileops::FaultOps>();
  auto s = open(ops);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(s->put("log/" + std::to_string(i), bytes_of("v")));
  ASSERT_TRUE(s->put("k", bytes_of("old")));
  ASSERT_TRUE(s->put("gone", bytes_of("was")));
  ASSERT_TRUE(s->sync());
  const Bytes old_k = read_bytes(file_of(*s, "k"));
  const Bytes old_gone = read_bytes(file_of(*s, "gone"));
  const std::string k_path = file_of(*s, "k"), gone_path = file_of(*s, "gone");

  ops->clear_log();
  ASSERT_TRUE(s->put("k", bytes_of("new")));
  ASSERT_TRUE(s->del("gone"));
  ASSERT_TRUE(s->sync());
  EXPECT_EQ(ops->count(fileops::Op::Append), 1u);
  EXPECT_EQ(ops->count(fileops::Op::Rename), 2u);  // the record and the counter, not ".gens"
  ASSERT_TRUE(s->put("later", bytes_of("x")));
  ASSERT_TRUE(s->sync());
  const std::uint64_t gen = s->generation();
  s.reset();

  write_bytes(k_path, old_k);
  write_bytes(gone_path, old_gone);
  s = open();
  EXPECT_FALSE(s->rollback_detected());
  EXPECT_EQ(s->generation(), gen);
  EXPECT_EQ(s->get("k"), std::nullopt);
  EXPECT_EQ(s->get("gone"), std::nullopt);
  EXPECT_EQ(s->get("later"), bytes_of("x"));
  EXPECT_EQ(s->get("log/7"), bytes_of("v"));
}

// The journal's entries are sealed, numbered and tied to one generation file: a
// missing entry is a rollback; a torn tail left by a failed write is not, and the
// next sync replaces both files.
TEST_F(FileStoreTest, JournalTamperingIsARollbackAndATornTailIsNot) {
  enum class Cut { LastEntry, MiddleEntry, TornTail, StaleJournal };
  struct Case {
    const char* name;
    Cut cut;
    bool rollback;
  } cases[] = {{"last entry removed", Cut::LastEntry, true},
               {"middle entry removed", Cut::MiddleEntry, true},
               {"torn tail of a failed append", Cut::TornTail, false},
               {"journal of an older generation file", Cut::StaleJournal, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir());
    std::filesystem::remove(counter());
    auto ops = std::make_shared<fileops::FaultOps>();
    auto s = open(ops);
    ASSERT_TRUE(s->put("a", bytes_of("1")));
    ASSERT_TRUE(s->sync());
    std::vector<std::size_t> ends;  // the journal's length after each entry
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(s->put("a", bytes_of(std::to_string(i))));
      ASSERT_TRUE(s->sync());
      ends.push_back(read_bytes(dir() + "/.gens.log").size());
    }
    Bytes log = read_bytes(dir() + "/.gens.log");
    if (c.cut == Cut::LastEntry) log.resize(ends[1]);
    if (c.cut == Cut::MiddleEntry) log.erase(log.begin() + ends[0], log.begin() + ends[1]);
    if (c.cut == Cut::TornTail || c.cut == Cut::StaleJournal) {
      ASSERT_TRUE(s->put("b", bytes_of("2")));
      ops->fail_nth(fileops::Op::Append, 0);
      EXPECT_EQ(s->sync().error(), StoreError::Io);
      log = read_bytes(dir() + "/.gens.log");
      EXPECT_GT(log.size(), ends[2]);
    }
    if (c.cut == Cut::StaleJournal) {
      // A whole new generation file whose journal could not be removed, as after a
      // crash between the two.
      ops->fail_nth(fileops::Op::Unlink, 0);
      ASSERT_TRUE(s->sync());
      ASSERT_TRUE(std::filesystem::exists(dir() + "/.gens.log"));
    }
    const std::uint64_t gen = s->generation();
    s.reset();
    write_bytes(dir() + "/.gens.log", log);
    s = open(ops);
    EXPECT_EQ(s->rollback_detected(), c.rollback);
    if (c.rollback) continue;
    EXPECT_EQ(s->generation(), gen);
    EXPECT_EQ(s->get("a"), bytes_of("2"));
    EXPECT_EQ(s->get("b"), bytes_of("2"));
    // Whatever the journal's tail held, the next sync starts clean files.
    ops->clear_log();
    ASSERT_TRUE(s->put("c", bytes_of("3")));
    ASSERT_TRUE(s->sync());
    {
      EXPECT_EQ(ops->count(fileops::Op::Append), 0u);
      EXPECT_FALSE(std::filesystem::exists(dir() + "/.gens.log"));
    }
    s.reset();
    s = open();
    EXPECT_FALSE(s->rollback_detected());
    EXPECT_EQ(s->get("c"), bytes_of("3"));
  }
}

// A journal that outgrows its bound is folded into a whole generation file.
TEST_F(FileStoreTest, LongJournalIsFoldedIntoTheGenerationFile) {
  auto ops = std::make_shared<fileops::FaultOps>();
  auto s = open(ops);
  ASSERT_TRUE(s->put("seed", bytes_of("v")));
  ASSERT_TRUE(s->sync());
  const std::string big(60000, 'k');
  int appends = 0;
  for (int i = 0; i < 40 && !ops->count(fileops::Op::Unlink); ++i) {
    ASSERT_TRUE(s->put(big + std::to_string(i % 10), bytes_of("v")));
    ops->clear_log();
    ASSERT_TRUE(s->sync());
    appends += static_cast<int>(ops->count(fileops::Op::Append));
  }
  EXPECT_EQ(ops->count(fileops::Op::Unlink), 1u);  // the journal, after ".gens" was renamed
  EXPECT_GT(appends, 10);
  EXPECT_FALSE(std::filesystem::exists(dir() + "/.gens.log"));
  const std::uint64_t gen = s->generation();
  s.reset();
  s = open();
  EXPECT_FALSE(s->rollback_detected());
  EXPECT_EQ(s->generation(), gen);
}

TEST(StoreGens, LenientParseStopsAtTheFirstMisfit) {
  std::map<std::string, std::uint64_t, std::less<>> map = {{"a", 1}, {"bb", 2}};
  Bytes pt = store::gens_plaintext(9, map);
  auto full = store::parse_gens(pt);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->generation, 9u);
  EXPECT_EQ(full->map, map);
  pt.pop_back();  // the last entry no longer fits
  auto cut = store::parse_gens(pt);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->map.size(), 1u);
  Bytes bad = store::gens_plaintext(1, {{"x", 3}});
  bad[10] = 0xff;
  EXPECT_EQ(store::parse_gens(bad)->map.begin()->first, "\xef\xbf\xbd");
  EXPECT_EQ(store::parse_gens(Bytes(7, 0)), std::nullopt);
}

}  // namespace
}  // namespace wxr
