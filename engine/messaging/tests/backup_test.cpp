#include "messaging/backup.h"

#include <gtest/gtest.h>

#include "base/wire.h"
#include "store/shred.h"
#include "store/tests/temp_dir.h"

namespace wxr {
namespace {

using testing::bytes_of;
using testing::TempDir;

BackupSecret secret_of(BackupSecret::Kind kind, std::uint8_t fill = 0x33) {
  ByteArray<32> b;
  b.fill(fill);
  return BackupSecret{kind, Secret<32>(b)};
}

Bytes content_of(std::size_t n) {
  Bytes c(n);
  for (std::size_t i = 0; i < n; ++i) c[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return c;
}

Bytes view_bytes(const SecretBytes& s) { return Bytes(s.view().begin(), s.view().end()); }

TEST(BackupSeal, SegmentSizes) {
  const auto rec = secret_of(BackupSecret::Kind::Recovery);
  struct Case {
    std::size_t content;
    std::size_t blob;
  } cases[] = {
      {0, 97},
      {1, 77 + 4 + 1 + 16},
      {1048576, 77 + 4 + 1048576 + 16},
      {1048577, 77 + 4 + 1048576 + 16 + 4 + 1 + 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const Bytes content = content_of(c.content);
    auto blob = backup::seal(content, rec);
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->size(), c.blob);
    EXPECT_EQ((*blob)[5], 3);  // recovery mode
    auto opened = backup::open(*blob, rec);
    ASSERT_TRUE(opened);
    EXPECT_EQ(view_bytes(*opened), content);
  }
  auto transfer = backup::seal({}, secret_of(BackupSecret::Kind::Transfer));
  EXPECT_EQ((*transfer)[5], 2);
}

// Blobs made by an independent implementation (Python with the cryptography
// package) around the snapshot "WXKV" {"k": "v"}, under 0x33 * 32: a transfer blob
// cut into two segments (3 and 5 bytes) and a recovery blob of one segment.
TEST(BackupOpen, OpensBlobsSealedIndependently) {
  auto unhex = [](std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
      out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    }
    return out;
  };
  const Bytes transfer = unhex(
      "5758424b0202101112131415161718191a1b1c1d1e1ff659211f6e1ffa4a7a3df8b4c791308bdaaf9a5e28cae0"
      "6d0b4ebe5ebd775a377bb4822335556b33116351d8c73c7336a1a2a3a4a5a6a70000001377f38ee61ccd89dc3e"
      "349029f4baa01a20dce5000000151613ffac14500d2fa252c883f606cc3f2d36349831");
  const Bytes recovery = unhex(
      "5758424b0203202122232425262728292a2b2c2d2e2f0ea39b6a0787644dc64c54c6c60464f3449719d50284e6"
      "8a83af82594ebd246a7ea0b5b2458f8e53e5cf3378002cf954b1b2b3b4b5b6b7000000187db11dba89c913cc24"
      "410cd7c8bff1adcd03764a77e91c56");
  const Bytes content = {'W', 'X', 'K', 'V', 1, 'k', 1, 'v'};
  for (const auto& [blob, kind] : {std::pair{transfer, BackupSecret::Kind::Transfer},
                                   std::pair{recovery, BackupSecret::Kind::Recovery}}) {
    auto opened = backup::open(blob, secret_of(kind));
    ASSERT_TRUE(opened);
    EXPECT_EQ(view_bytes(*opened), content);
    auto records = backup::parse_snapshot(opened->view());
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ((*records)[0].key, "k");
  }
}

TEST(BackupOpen, DamageIsReportedByKind) {
  using Kind = BackupSecret::Kind;
  const auto rec = secret_of(Kind::Recovery);
  const Bytes two = *backup::seal(content_of(1048577), rec);
  const Bytes one = *backup::seal(content_of(10), rec);
  auto changed = [](Bytes b, std::size_t at, std::uint8_t x) {
    b[at] ^= x;
    return b;
  };
  auto cut = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + n); };
  Bytes mode_swapped = one;
  mode_swapped[5] = 2;
  Bytes oversized = two;  // one segment claiming everything after the header
  const std::size_t rest = two.size() - 81;
  for (int i = 0; i < 4; ++i) oversized[77 + i] = static_cast<std::uint8_t>(rest >> (24 - 8 * i));
  Bytes trailing = one;
  trailing.push_back(0);
  const std::size_t first_segment_end = 77 + 4 + 1048576 + 16;
  struct Case {
    const char* name;
    Bytes blob;
    Kind kind;
    std::uint8_t fill;
    BackupError error;
  } cases[] = {
      {"other secret kind", one, Kind::Transfer, 0x33, BackupError::WrongSecret},
      {"other secret bytes", one, Kind::Recovery, 0x34, BackupError::WrongSecret},
      {"mode byte changed", mode_swapped, Kind::Transfer, 0x33, BackupError::WrongSecret},
      {"salt changed", changed(one, 10, 1), Kind::Recovery, 0x33, BackupError::WrongSecret},
      {"wrapped key changed", changed(one, 40, 1), Kind::Recovery, 0x33, BackupError::WrongSecret},
      {"nonce prefix changed", changed(one, 72, 1), Kind::Recovery, 0x33, BackupError::Truncated},
      {"ciphertext changed", changed(one, 90, 1), Kind::Recovery, 0x33, BackupError::Truncated},
      {"last segment removed", cut(two, first_segment_end), Kind::Recovery, 0x33,
       BackupError::Truncated},
      {"length past the end", changed(two, 77, 0x80), Kind::Recovery, 0x33, BackupError::Truncated},
      {"cut inside a length", cut(two, first_segment_end + 2), Kind::Recovery, 0x33,
       BackupError::Truncated},
      {"segment over 1 MiB", oversized, Kind::Recovery, 0x33, BackupError::Truncated},
      {"trailing byte", trailing, Kind::Recovery, 0x33, BackupError::Truncated},
      {"80 bytes", cut(one, 80), Kind::Recovery, 0x33, BackupError::Truncated},
      {"76 bytes", cut(one, 76), Kind::Recovery, 0x33, BackupError::BadBackup},
      {"magic", changed(one, 0, 1), Kind::Recovery, 0x33, BackupError::BadBackup},
      {"version", changed(one, 4, 1), Kind::Recovery, 0x33, BackupError::BadBackup},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = backup::open(c.blob, secret_of(c.kind, c.fill));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

Bytes snapshot_of(std::initializer_list<std::pair<std::string_view, std::string_view>> records) {
  wire::Writer w;
  w.put(as_bytes("WXKV"));
  for (const auto& [k, v] : records) w.vbytes(as_bytes(k)).vbytes(as_bytes(v));
  return std::move(w).finish();
}

TEST(BackupSnapshot, DecodeCases) {
  const std::string long_key(4097, 'k');
  const std::string max_key(4096, 'k');
  Bytes partial = snapshot_of({{"a", "1"}, {"b", "22"}});
  partial.pop_back();
  Bytes bad_utf8 = snapshot_of({{"a\xff", "1"}});
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<std::size_t> records;  // nothing: BadBackup
  } cases[] = {
      {"empty snapshot", snapshot_of({}), 0},
      {"two records", snapshot_of({{"a", "1"}, {"b", ""}}), 2},
      {"4,096-byte key", snapshot_of({{max_key, "v"}}), 1},
      {"4,097-byte key", snapshot_of({{long_key, "v"}}), std::nullopt},
      {"key not UTF-8", bad_utf8, std::nullopt},
      {"partial final record", partial, std::nullopt},
      {"key without value",
       [] {
         Bytes b = snapshot_of({});
         b.push_back(1);
         b.push_back('a');
         return b;
       }(),
       std::nullopt},
      {"other magic", bytes_of("WXKW"), std::nullopt},
      {"too short", bytes_of("WXK"), std::nullopt},
      {"value over 64 MiB",
       [] {
         Bytes b = snapshot_of({});
         b.push_back(1);
         b.push_back('a');
         wire::Writer w;
         w.varint(67108865);
         b.insert(b.end(), w.bytes().begin(), w.bytes().end());
         return b;
       }(),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = backup::parse_snapshot(c.bytes);
    if (c.records) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->size(), *c.records);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), BackupError::BadBackup);
    }
  }
}

TEST(BackupSnapshot, SkipsMachineLocalStateAndRefusesUnrestorableRecords) {
  MemStore s;
  for (const char* k :
       {"contact/1", "dht_nodes", "hold/x", "holdc/x/0", "dl/1", "ml_nodes", "relay_budget",
        "lroutes", "restore/pending", "port", "mk/1", "identity", "portable"}) {
    ASSERT_TRUE(s.put(k, bytes_of(k)));
  }
  auto snap = backup::snapshot(s);
  ASSERT_TRUE(snap);
  auto records = backup::parse_snapshot(snap->view());
  ASSERT_TRUE(records);
  std::vector<std::string> keys;
  for (const auto& r : *records) keys.emplace_back(r.key);
  // "portable" begins with "port": the prefixes are plain prefixes.
  EXPECT_EQ(keys, (std::vector<std::string>{"contact/1", "identity"}));

  ASSERT_TRUE(s.put(std::string(4097, 'k'), bytes_of("v")));
  EXPECT_EQ(backup::snapshot(s).error(), BackupError::BadBackup);
  MemStore big;
  ASSERT_TRUE(big.put("v", Bytes(backup::kMaxValueLen + 1, 0)));
  EXPECT_EQ(backup::snapshot(big).error(), BackupError::BadBackup);
}

TEST(BackupStage, CountsConversationsAndMessages) {
  const std::string c1(32, 'a'), c2(32, 'b');
  const Bytes snap = snapshot_of({{"log/" + c1 + "/m1", "x"},
                                  {"log/" + c1 + "/m2", "x"},
                                  {"log/" + c1 + "/m3", "x"},
                                  {"log/" + c2 + "/m1", "x"},
                                  {"log/" + c2, "x"},
                                  {"contact/1", "c"},
                                  {"log/short", "s"}});
  const auto rec = secret_of(BackupSecret::Kind::Recovery);
  const Bytes blob = *backup::seal(snap, rec);
  MemStore s;
  auto counts = backup::stage(s, blob, rec);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->records, 7u);
  EXPECT_EQ(counts->messages, 6u);
  EXPECT_EQ(counts->conversations, 2u);
  EXPECT_EQ(s.get("restore/pending"), snap);

  EXPECT_EQ(backup::stage(s, blob, secret_of(BackupSecret::Kind::Transfer)).error(),
            BackupError::WrongSecret);
  const Bytes not_snapshot = *backup::seal(bytes_of("junk"), rec);
  EXPECT_EQ(backup::stage(s, not_snapshot, rec).error(), BackupError::BadBackup);
  s.set_fail_writes(true);
  EXPECT_EQ(backup::stage(s, blob, rec).error(), BackupError::Io);
}

TEST(BackupApply, ReplacesTheStoreAndSkipsExcludedRecords) {
  MemStore s;
  EXPECT_EQ(backup::apply_pending(s), false);
  for (const char* k : {"dht_nodes", "port", "contact/old", "hold/1"})
    ASSERT_TRUE(s.put(k, bytes_of("old")));
  ASSERT_TRUE(s.put("restore/pending", snapshot_of({{"contact/new", "n"},
                                                    {"dl/1", "excluded"},
                                                    {"mk/1", "excluded"},
                                                    {"restore/other", "excluded"},
                                                    {"identity", "i"}})));
  EXPECT_EQ(backup::apply_pending(s), true);
  EXPECT_EQ(s.keys(""), (std::vector<std::string>{"contact/new", "identity"}));
  EXPECT_EQ(s.get("identity"), bytes_of("i"));
  EXPECT_EQ(s.sync_count(), 1u);

  // An undecodable staged snapshot is dropped and nothing else changes.
  ASSERT_TRUE(s.put("restore/pending", bytes_of("WXKV\x05")));
  EXPECT_EQ(backup::apply_pending(s), false);
  EXPECT_EQ(s.keys(""), (std::vector<std::string>{"contact/new", "identity"}));

  // A failed write keeps the staged snapshot for the next start.
  ASSERT_TRUE(s.put("restore/pending", snapshot_of({{"contact/x", "x"}})));
  s.set_fail_writes(true);
  EXPECT_EQ(backup::apply_pending(s).error(), BackupError::Io);
  s.set_fail_writes(false);
  EXPECT_TRUE(s.get("restore/pending"));
  EXPECT_EQ(backup::apply_pending(s), true);
  EXPECT_EQ(s.keys(""), std::vector<std::string>{"contact/x"});
}

Secret<32> store_key(std::uint8_t fill) {
  ByteArray<32> k;
  k.fill(fill);
  return Secret<32>(k);
}

std::unique_ptr<ShredStore> open_shred(const std::string& dir, std::uint8_t key,
                                       std::shared_ptr<fileops::FileOps> ops = nullptr) {
  auto fs =
      FileStore::open_with_counter(dir, store_key(key), FileStore::counter_path_for(dir), ops);
  if (!fs) return nullptr;
  return std::make_unique<ShredStore>(std::move(*fs));
}

std::map<std::string, Bytes> contents(const Store& s) {
  std::map<std::string, Bytes> out;
  for (const auto& k : s.keys("")) out[k] = *s.get(k);
  return out;
}

TEST(BackupRoundTrip, StoreToBlobToAnotherStore) {
  TempDir tmp;
  const std::string conv(32, 'c');
  auto a = open_shred(tmp.sub("a"), 1);
  ASSERT_TRUE(a->put("identity", bytes_of("seed-a")));
  ASSERT_TRUE(a->put("contact/" + std::string(64, 'e'), bytes_of("alice")));
  ASSERT_TRUE(a->put("log/" + conv + "/m1", bytes_of("first body")));
  ASSERT_TRUE(a->put("log/" + conv + "/m2", bytes_of("second body")));
  ASSERT_TRUE(a->put("dht_nodes", bytes_of("local")));
  ASSERT_TRUE(a->put("hold/1", bytes_of("local")));
  const auto transfer = secret_of(BackupSecret::Kind::Transfer, 9);
  auto snap = backup::snapshot(*a);
  ASSERT_TRUE(snap);
  const Bytes blob = *backup::seal(snap->view(), transfer);

  auto b = open_shred(tmp.sub("b"), 2);
  ASSERT_TRUE(b->put("identity", bytes_of("seed-b")));
  ASSERT_TRUE(b->put("port", bytes_of("4242")));
  ASSERT_TRUE(b->put("log/" + std::string(32, 'd') + "/m9", bytes_of("b's own")));
  auto counts = backup::stage(*b, blob, transfer);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->messages, 2u);
  EXPECT_EQ(counts->conversations, 1u);
  ASSERT_TRUE(b->sync());
  b.reset();

  b = open_shred(tmp.sub("b"), 2);  // the next start applies it
  EXPECT_EQ(backup::apply_pending(*b), true);
  std::map<std::string, Bytes> expected = contents(*a);
  for (auto it = expected.begin(); it != expected.end();) {
    it = backup::is_excluded(it->first) ? expected.erase(it) : std::next(it);
  }
  std::map<std::string, Bytes> got = contents(*b);
  for (auto it = got.begin(); it != got.end();) {
    it = it->first.starts_with("mk/") ? got.erase(it) : std::next(it);
  }
  EXPECT_EQ(got, expected);
  // Log records are shredded again under B's own key records.
  const std::string m1 = "log/" + conv + "/m1";
  const auto raw = b->inner().get(m1);
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::string(raw->begin(), raw->begin() + 4), "WSH1");
  EXPECT_TRUE(b->inner().get("mk/" + conv + "/m1"));
  b.reset();
  b = open_shred(tmp.sub("b"), 2);
  EXPECT_EQ(b->get(m1), bytes_of("first body"));
  EXPECT_EQ(backup::apply_pending(*b), false);
}

TEST(BackupApply, CrashAnywhereIsAppliedAgainAtTheNextStart) {
  TempDir tmp;
  const std::string dir = tmp.sub("s");
  const std::string log_key = "log/" + std::string(32, 'a') + "/1";
  const Bytes snap =
      snapshot_of({{"contact/1", "c1"}, {log_key, "body"}, {"port", "excluded"}, {"z", "last"}});
  const std::map<std::string, Bytes> expected = {
      {"contact/1", bytes_of("c1")}, {log_key, bytes_of("body")}, {"z", bytes_of("last")}};
  bool crashed = true;
  std::size_t crash = 0;
  for (; crashed; ++crash) {
    SCOPED_TRACE(crash);
    ASSERT_LT(crash, 500u);
    std::filesystem::remove_all(dir);
    std::filesystem::remove(FileStore::counter_path_for(dir));
    {
      auto s = open_shred(dir, 5);
      ASSERT_TRUE(s->put("contact/old", bytes_of("old")));
      ASSERT_TRUE(s->put("dht_nodes", bytes_of("local")));
      ASSERT_TRUE(s->put("log/" + std::string(32, 'b') + "/1", bytes_of("old body")));
      ASSERT_TRUE(s->put("restore/pending", snap));
      ASSERT_TRUE(s->sync());
    }
    {
      auto ops = std::make_shared<fileops::FaultOps>();
      auto s = open_shred(dir, 5, ops);
      ops->crash_after(crash);
      (void)backup::apply_pending(*s);
      crashed = ops->crashed();
    }
    auto s = open_shred(dir, 5);
    EXPECT_FALSE(s->rollback_detected());
    ASSERT_TRUE(backup::apply_pending(*s));
    std::map<std::string, Bytes> got;
    for (const auto& k : s->keys("")) {
      if (!k.starts_with("mk/") && k != "schema") got[k] = *s->get(k);
    }
    EXPECT_EQ(got, expected);
  }
  EXPECT_GT(crash, 20u);  // every delete and write of the restore was a crash point
}

TEST(BackupPasscode, TrimsWhiteSpace) {
  const Bytes salt = bytes_of("12345678");
  auto plain = backup::passcode_hash("correct horse", salt);
  ASSERT_TRUE(plain);
  for (const char* padded : {"  correct horse\t",
                             "\xe3\x80\x80"
                             "correct horse\xc2\xa0\n",
                             "\xe2\x80\x8a"
                             "correct horse"}) {
    auto h = backup::passcode_hash(padded, salt);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->array(), plain->array()) << padded;
  }
  EXPECT_NE(backup::passcode_hash("correct horse", bytes_of("12345679"))->array(), plain->array());
  EXPECT_NE(backup::passcode_hash("correct  horse", salt)->array(), plain->array());
  EXPECT_EQ(backup::trim_white_space(" \xe2\x80\x8b"
                                     "a "),
            "\xe2\x80\x8b"
            "a");  // U+200B is not white space
}

// A salt under 8 bytes is lengthened with the fixed text; from 8 bytes it is used as
// given. Checked against the Argon2id binding with the salt written out.
TEST(BackupPasscode, PadsShortSaltsWithTheFixedText) {
  const auto direct = [](std::string_view salt) {
    Secret<32> out;
    EXPECT_TRUE(backup::argon2id({2, 19456, 1}, bytes_of("correct horse"), bytes_of(salt), {}, {},
                                 out.span()));
    return out.array();
  };
  const struct {
    const char* salt;
    const char* used;
  } cases[] = {
      {"", "vintry-lockword"},
      {"abc", "abcvintry-lockword"},
      {"1234567", "1234567vintry-lockword"},
      {"12345678", "12345678"},
  };
  for (const auto& c : cases) {
    auto h = backup::passcode_hash(" correct horse ", bytes_of(c.salt));
    ASSERT_TRUE(h) << c.salt;
    EXPECT_EQ(h->array(), direct(c.used)) << c.salt;
  }
  EXPECT_NE(backup::passcode_hash("correct horse", bytes_of("abc"))->array(),
            backup::passcode_hash("correct horse", bytes_of("abd"))->array());
}

TEST(BackupPasscode, Rfc9106Argon2idVector) {
  const Bytes password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
  ByteArray<32> tag{};
  ASSERT_TRUE(backup::argon2id({3, 32, 4}, password, salt, secret, ad, tag));
  EXPECT_EQ(hex_lower(tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

}  // namespace
}  // namespace wxr
