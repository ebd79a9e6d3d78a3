// Manifests, the chunk cipher, shared files and the local file source and sink.
#include "messaging/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "keys/blake3.h"
#include "messaging/tests/files_fixture.h"
#include "store/tests/temp_dir.h"

namespace wxr::files {
namespace {

using testing::hash_from_hex;
using testing::MemSource;
using testing::pattern;
using testing::share_bytes;
using testing::test_key;

Bytes encoded(const Manifest& m) {
  wire::Writer w;
  m.encode(w);
  return std::move(w).finish();
}

wire::Result<Manifest> decoded(ByteView b) {
  wire::Reader r(b);
  return Manifest::decode(r);
}

Manifest sample(bool keyed, std::uint64_t size = 70000) {
  Manifest m;
  m.size = size;
  for (std::size_t i = 0; i < 32; ++i) m.root[i] = static_cast<std::uint8_t>(0xa0 + i);
  if (keyed) m.key = test_key();
  return m;
}

TEST(Manifest, RoundTripsBothVersions) {
  const Manifest v1 = sample(false), v2 = sample(true);
  const Bytes b1 = encoded(v1), b2 = encoded(v2);
  ASSERT_EQ(b1.size(), 45u);
  ASSERT_EQ(b2.size(), 77u);
  EXPECT_EQ(b1[0], 1);
  EXPECT_EQ(b2[0], 2);
  EXPECT_EQ(Bytes(b1.begin() + 9, b1.begin() + 13), (Bytes{0, 1, 0, 0}));
  // The decoder leaves the reader just after the manifest.
  Bytes with_tail = b2;
  with_tail.push_back(0x55);
  wire::Reader r(with_tail);
  auto back = Manifest::decode(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v2);
  EXPECT_EQ(r.remaining(), 1u);
  auto plain = decoded(b1);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->key.has_value());
  EXPECT_EQ(plain->id(), v2.id());  // version and key are not part of the id
  EXPECT_NE(sample(false, 70001).id(), v1.id());
}

TEST(Manifest, DecodeErrors) {
  auto with = [](std::size_t at, std::initializer_list<std::uint8_t> bytes, bool keyed = false) {
    Bytes b = encoded(sample(keyed));
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  auto cut = [](bool keyed) {
    Bytes b = encoded(sample(keyed));
    b.pop_back();
    return b;
  };
  struct Case {
    const char* name;
    Bytes input;
    std::optional<WireError> error;
  } cases[] = {
      {"empty", {}, WireError::Truncated},
      {"version 0", with(0, {0}), WireError::Malformed},
      {"version 3", with(0, {3}), WireError::Malformed},
      {"size 2^36", with(1, {0, 0, 0, 0x10, 0, 0, 0, 0}), std::nullopt},
      {"size 2^36 + 1", with(1, {0, 0, 0, 0x10, 0, 0, 0, 1}), WireError::Malformed},
      {"size 2^64 - 1", with(1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
       WireError::Malformed},
      {"chunk size 65,535", with(9, {0, 0, 0xff, 0xff}), WireError::Malformed},
      {"chunk size 131,072", with(9, {0, 2, 0, 0}), WireError::Malformed},
      {"v1 cut in the root", cut(false), WireError::Truncated},
      {"v2 without key", encoded(sample(false)) /* patched below */, WireError::Truncated},
      {"v2 cut in the key", cut(true), WireError::Truncated},
      {"cut in the size", Bytes{1, 0, 0}, WireError::Truncated},
      {"cut in the chunk size", Bytes{1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 1}, WireError::Truncated},
  };
  cases[9].input[0] = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = decoded(c.input);
    if (c.error) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error(), *c.error);
    } else {
      EXPECT_TRUE(m);
    }
  }
}

TEST(ChunkCipher, MatchesIndependentKeyStreamAndInverts) {
  // b3sum --keyed over "wxr/v2/chunk" || BE64(5), 65,536 bytes of output.
  Bytes zeros(65536, 0);
  chunk_xor(test_key(), 5, zeros);
  EXPECT_EQ(hex_lower(ByteView(zeros).first(16)), "58b033fb22f4b4200790271f5e83ff66");
  EXPECT_EQ(blake3::hash(zeros),
            hash_from_hex("a36c363a889e73273b4f287e3b2d6ebff4e3cb578f7a8c49371d2db755ddd6f5"));

  const Bytes plain = pattern(5000);
  Bytes b = plain;
  chunk_xor(test_key(), 9, b);
  EXPECT_NE(b, plain);
  Bytes other = b;
  chunk_xor(test_key(), 9, b);
  EXPECT_EQ(b, plain);
  chunk_xor(test_key(), 10, other);
  EXPECT_NE(other, plain);
}

// Roots and ids of whole files, plain and encrypted, computed independently.
TEST(Shared, ManifestsMatchIndependentValues) {
  struct Case {
    std::uint64_t size;
    bool keyed;
    const char* root;
    const char* id;
  } cases[] = {
      {0, false, "b78a8c3bb86c074ba0aa9a7ff7d35d154b7bfc330b4ecc36006103cc27283c35",
       "8b613100f1a5a59529f599f7e43737c18fbaa707d2925786e251dbb626f0d392"},
      {65536, false, "a1e74ec98956469b86953671c6efa8ea663a15c178d002f96028a51109198411",
       "a12677d8a83372f1c47e00c352027db77c00bbf4f59557d4bbc6792e6478b85f"},
      {65537, false, "2fbbab10db09ffc4bb508061176ca6517681efd76129696d3d45f78cf22cc3d8",
       "8171d278f3abfc4c760391b16c2cdc58a81b1f74daa53ed9287f9cabfd010848"},
      {589841, false, "6672342855a69f9f97878ff7891e20db12be6610c42128311b4e02bbd7a99e56",
       "8b6c0a457c2e32040ab4d1cd28d29e4b2ed1112a665ad3af67cfba9fb61df009"},
      {0, true, "b78a8c3bb86c074ba0aa9a7ff7d35d154b7bfc330b4ecc36006103cc27283c35",
       "8b613100f1a5a59529f599f7e43737c18fbaa707d2925786e251dbb626f0d392"},
      {65537, true, "7ba23ed4b8a64300a3a4ee1da422fda5335e9aa7438f4e652ec7a2c4f14bee04",
       "65878f56e24c19b6f9f6cc687edbe488d20aaa5b66412b76049fed760cf5ffbe"},
      {196608, true, "9486b22129b13342585f153b61e2a93ae3bfcc2596c2a5e922198da78bc67c57",
       "d50c8e1c1b005eb23c81193631781317fcaed4017292263d174902eb4cb0910f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.keyed ? " keyed" : ""));
    const Shared s =
        share_bytes(pattern(c.size), c.keyed ? std::optional(test_key()) : std::nullopt);
    EXPECT_EQ(s.root(), hash_from_hex(c.root));
    EXPECT_EQ(s.manifest().id(), hash_from_hex(c.id));
    EXPECT_EQ(s.leaves().size(), chunk_count(c.size));
    EXPECT_TRUE(leaves_match(s.manifest(), s.leaves()));
  }
}

TEST(Shared, ServesChunksThatVerify) {
  const Bytes plain = pattern(200000);
  const Shared s = share_bytes(plain, test_key());
  for (std::uint64_t i = 0; i < 4; ++i) {
    auto c = s.chunk_with_proof(i);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->bytes.size(), chunk_len(200000, i));
    EXPECT_TRUE(verify_proof(s.root(), 4, i, leaf_hash(i, c->bytes), c->proof));
    chunk_xor(*s.manifest().key, i, c->bytes);
    EXPECT_EQ(c->bytes, Bytes(plain.begin() + i * kChunkSize,
                              plain.begin() + i * kChunkSize + chunk_len(200000, i)));
  }
  EXPECT_EQ(s.wire_chunk(4).error(), FileError::BadChunk);
}

TEST(Shared, NewEncryptedDrawsFreshKeys) {
  auto a = Shared::new_encrypted(std::make_unique<MemSource>(pattern(10)));
  auto b = Shared::new_encrypted(std::make_unique<MemSource>(pattern(10)));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->manifest().key && b->manifest().key);
  EXPECT_NE(a->manifest().key->array(), b->manifest().key->array());
  EXPECT_NE(a->manifest().id(), b->manifest().id());
}

class HugeSource final : public ChunkSource {
 public:
  [[nodiscard]] std::uint64_t len() const override { return kMaxFileSize + 1; }
  FileResult<Bytes> read_chunk(std::uint64_t) override { return Bytes(kChunkSize); }
};

class ShortSource final : public ChunkSource {
 public:
  [[nodiscard]] std::uint64_t len() const override { return 100000; }
  FileResult<Bytes> read_chunk(std::uint64_t) override { return Bytes(10); }
};

TEST(Shared, BuildFailures) {
  auto failing = Shared::new_with(std::make_unique<MemSource>(pattern(300000), 2), std::nullopt);
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error(), FileError::Io);
  // No manifest a peer would refuse (over 64 GiB) is ever made.
  auto huge = Shared::new_with(std::make_unique<HugeSource>(), std::nullopt);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), FileError::TooLarge);
  auto cut = Shared::new_with(std::make_unique<ShortSource>(), std::nullopt);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), FileError::Changed);
}

TEST(LeavesMatch, RefusesWrongCountsAndRoots) {
  const Shared s = share_bytes(pattern(3 * 65536));
  std::vector<Hash> leaves = s.leaves();
  EXPECT_TRUE(leaves_match(s.manifest(), leaves));
  // Two leaves whose root is that of a smaller file of the same root.
  Manifest small = s.manifest().clone();
  small.root = root_of(std::span(leaves).first(2));
  EXPECT_FALSE(leaves_match(small, std::span(leaves).first(2)));
  EXPECT_FALSE(leaves_match(s.manifest(), std::span(leaves).first(2)));
  leaves[2][0] ^= 1;
  EXPECT_FALSE(leaves_match(s.manifest(), leaves));
}

TEST(FileSource, ReadsChunksAndNoticesAShrunkFile) {
  testing::TempDir dir;
  const std::string path = dir.sub("f");
  testing::write_bytes(path, pattern(65537));
  auto src = FileSource::open(path);
  ASSERT_TRUE(src);
  EXPECT_EQ((*src)->len(), 65537u);
  EXPECT_EQ((*src)->read_chunk(1)->size(), 1u);
  EXPECT_TRUE((*src)->read_chunk(2)->empty());
  auto shared = Shared::new_with(std::move(*src), std::nullopt);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->root(), share_bytes(pattern(65537)).root());
  ASSERT_EQ(::truncate(path.c_str(), 100), 0);
  EXPECT_EQ(shared->wire_chunk(1).error(), FileError::Changed);
  EXPECT_EQ(shared->wire_chunk(0).error(), FileError::Changed);
}

TEST(FileSource, RefusesWhatIsNotARegularFile) {
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.sub("pipe").c_str(), 0600), 0);
  struct Case {
    std::string path;
    FileError error;
  } cases[] = {{dir.sub("missing"), FileError::NotFound},
               {dir.path(), FileError::NotRegular},
               {dir.sub("pipe"), FileError::NotRegular}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto s = FileSource::open(c.path);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.error);
  }
  // A sparse file one byte over the limit: no manifest could describe it.
  testing::write_bytes(dir.sub("huge"), {});
  if (::truncate(dir.sub("huge").c_str(), static_cast<off_t>(kMaxFileSize + 1)) != 0) return;
  EXPECT_EQ(FileSource::open(dir.sub("huge")).error(), FileError::TooLarge);
}

TEST(FileSink, CreatesSizesAndKeepsExistingBytes) {
  testing::TempDir dir;
  const std::string path = dir.sub("out");
  {
    auto sink = FileSink::open(path, 70000);
    ASSERT_TRUE(sink);
    EXPECT_TRUE((*sink)->fresh());
    EXPECT_EQ(std::filesystem::file_size(path), 70000u);
    ASSERT_TRUE((*sink)->write_chunk(1, pattern(70000 - 65536)));
    ASSERT_TRUE((*sink)->flush());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  }
  auto again = FileSink::open(path, 70000);  // reopening must not truncate
  ASSERT_TRUE(again);
  EXPECT_FALSE((*again)->fresh());
  const Bytes on_disk = testing::read_bytes(path);
  EXPECT_EQ(Bytes(on_disk.begin() + 65536, on_disk.end()), pattern(70000 - 65536));
}

TEST(FileSink, RefusesBadChunksLinksAndDirectories) {
  testing::TempDir dir;
  auto sink = FileSink::open(dir.sub("out"), 65537);
  ASSERT_TRUE(sink);
  struct Case {
    std::uint64_t index;
    std::size_t len;
  } bad[] = {{0, 65535}, {0, 65537}, {1, 2}, {1, 0}, {2, 0}, {~std::uint64_t{0}, 1}};
  for (const auto& c : bad) {
    EXPECT_EQ((*sink)->write_chunk(c.index, Bytes(c.len)).error(), FileError::BadChunk);
  }
  EXPECT_EQ(std::filesystem::file_size(dir.sub("out")), 65537u);

  testing::write_bytes(dir.sub("victim"), pattern(10));
  std::filesystem::create_symlink(dir.sub("victim"), dir.sub("link"));
  EXPECT_EQ(FileSink::open(dir.sub("link"), 5).error(), FileError::NotRegular);
  EXPECT_EQ(testing::read_bytes(dir.sub("victim")), pattern(10));
  EXPECT_EQ(FileSink::open(dir.path(), 5).error(), FileError::NotRegular);
  EXPECT_EQ(FileSink::open(dir.sub("no/such/dir"), 5).error(), FileError::NotFound);
  EXPECT_EQ(FileSink::open(dir.sub("big"), kMaxFileSize + 1).error(), FileError::TooLarge);
}

}  // namespace
}  // namespace wxr::files
