// The download state machine: request choice, time-outs, endgame, chunk checks and
// writing, resuming, and a whole file moved between a serving and a receiving side.
#include "messaging/download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "messaging/tests/files_fixture.h"
#include "store/tests/temp_dir.h"

namespace wxr::files {
namespace {

using testing::MemSink;
using testing::pattern;
using testing::share_bytes;
using Req = Download::Request;

constexpr std::uint64_t kSec = 1'000'000;

// One shared file and a download of it into memory.
struct Fixture {
  explicit Fixture(std::uint64_t size, bool keyed = false, ByteView have = {})
      : data(pattern(size)),
        shared(share_bytes(data, keyed ? std::optional(testing::test_key()) : std::nullopt)),
        sink(std::make_shared<MemSink::State>()),
        dl(Download::resume(shared.manifest().clone(), std::make_unique<MemSink>(sink), have)) {}

  ChunkOutcome deliver(std::uint64_t now, std::uint32_t src, std::uint64_t i) {
    auto c = shared.chunk_with_proof(i);
    return dl.on_chunk(now, src, i, c->bytes, c->proof);
  }

  Bytes data;
  Shared shared;
  std::shared_ptr<MemSink::State> sink;
  Download dl;
};

Bytes all_but(std::uint64_t n, std::initializer_list<std::uint64_t> missing) {
  Bytes b((n + 7) / 8, 0);
  for (std::uint64_t i = 0; i < n; ++i) b[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  for (auto i : missing) b[i / 8] &= static_cast<std::uint8_t>(~(1u << (i % 8)));
  return b;
}

TEST(Download, OneChunkOneSource) {
  Fixture f(100);
  f.dl.add_source(3);
  EXPECT_EQ(f.dl.next_requests(0), (std::vector<Req>{{3, 0}}));
  EXPECT_TRUE(f.dl.next_requests(1).empty());
  EXPECT_EQ(f.deliver(2, 3, 0), ChunkOutcome::Accepted);
  EXPECT_TRUE(f.dl.complete());
  EXPECT_EQ(testing::joined(*f.sink), f.data);
  EXPECT_EQ(f.dl.received(), 100u);
}

TEST(Download, TwoSourcesWithoutAvailAlternateUntilWindowsFill) {
  Fixture f(40 * kChunkSize);
  f.dl.add_source(0);
  f.dl.add_source(1);
  const auto reqs = f.dl.next_requests(0);
  ASSERT_EQ(reqs.size(), 16u);
  for (std::uint64_t k = 0; k < reqs.size(); ++k)
    EXPECT_EQ(reqs[k], (Req{std::uint32_t(k % 2), k}));
  EXPECT_TRUE(f.dl.next_requests(1).empty());
  // Each delivery widens its source's window by one.
  EXPECT_EQ(f.deliver(2, 0, 0), ChunkOutcome::Accepted);
  EXPECT_EQ(f.dl.next_requests(3), (std::vector<Req>{{0, 16}, {0, 17}}));
}

TEST(Download, FirstChunksInOrderThenRarestFirst) {
  // 21 chunks, 0 to 13 held. Source 0 has all but 16, 18 and 19; source 1 only 17.
  Fixture f(21 * kChunkSize, false, all_but(21, {14, 15, 16, 17, 18, 19, 20}));
  f.dl.set_avail(0, ByteView(all_but(21, {16, 18, 19})));
  Bytes only17(3, 0);
  only17[2] = 1 << 1;
  f.dl.set_avail(1, ByteView(only17));
  // Order 14, 15, 20 (one source), 17 (two); 16, 18 and 19 nobody has. Once nothing
  // is wanted the endgame doubles 17 at source 0.
  EXPECT_EQ(f.dl.next_requests(0), (std::vector<Req>{{0, 14}, {1, 17}, {0, 15}, {0, 20}, {0, 17}}));

  Fixture g(21 * kChunkSize, false, all_but(21, {16, 17, 18, 19, 20}));
  g.dl.set_avail(0, ByteView(all_but(21, {})));
  g.dl.set_avail(1, ByteView(all_but(21, {20})));
  g.dl.set_avail(2, ByteView(all_but(21, {20, 18})));
  g.dl.remove_source(1);
  g.dl.remove_source(2);
  g.dl.set_avail(7, ByteView(all_but(21, {20, 18, 16})));
  // Counts: 16, 18 and 20 → 1; 17 and 19 → 2. Rarest first, then by index; the
  // endgame doubles 17 at source 0, whose four requests then stop it doubling 19.
  EXPECT_EQ(g.dl.next_requests(0),
            (std::vector<Req>{{0, 16}, {7, 17}, {0, 18}, {7, 19}, {0, 20}, {0, 17}}));
}

TEST(Download, DeliveryPostponesTheTimeOut) {
  Fixture f(4 * kChunkSize);
  f.dl.add_source(0);
  const std::uint64_t t = 100 * kSec;
  ASSERT_EQ(f.dl.next_requests(t).size(), 4u);
  EXPECT_EQ(f.deliver(t + 4 * kSec, 0, 0), ChunkOutcome::Accepted);
  f.dl.on_timeout(t + 6 * kSec);
  EXPECT_EQ(f.dl.inflight().size(), 3u);
  f.dl.on_timeout(t + 9 * kSec - 1);
  EXPECT_EQ(f.dl.inflight().size(), 3u);
  f.dl.on_timeout(t + 9 * kSec);
  EXPECT_TRUE(f.dl.inflight().empty());
  EXPECT_EQ(f.dl.sources()[0].failures, 3u);
  EXPECT_EQ(f.dl.sources()[0].inflight, 0u);
  EXPECT_EQ(f.dl.next_requests(t + 10 * kSec).size(), 3u);  // wanted again
}

TEST(Download, EndgameDuplicatesOnce) {
  Fixture f(10 * kChunkSize, false, all_but(10, {7}));
  f.dl.add_source(0);
  EXPECT_EQ(f.dl.next_requests(0), (std::vector<Req>{{0, 7}}));
  f.dl.add_source(1);
  EXPECT_EQ(f.dl.next_requests(1), (std::vector<Req>{{1, 7}}));
  EXPECT_TRUE(f.dl.next_requests(2).empty());
  // The duplicate answers first; the original's late answer is then unsolicited.
  EXPECT_EQ(f.deliver(3, 1, 7), ChunkOutcome::Accepted);
  EXPECT_TRUE(f.dl.inflight().empty() && f.dl.dups().empty());
  EXPECT_EQ(f.dl.sources()[0].inflight, 0u);
  EXPECT_EQ(f.deliver(4, 0, 7), ChunkOutcome::Ignored);
  EXPECT_EQ(f.sink->writes, 1u);
}

TEST(Download, ChunkChecks) {
  struct Case {
    const char* name;
    std::uint64_t index;
    std::size_t len;
    bool with_leaves;
    ChunkOutcome outcome;
  } cases[] = {
      {"last chunk of 1 byte", 1, 1, false, ChunkOutcome::Accepted},
      {"last chunk full size", 1, 65536, false, ChunkOutcome::WrongLength},
      {"last chunk empty", 1, 0, false, ChunkOutcome::WrongLength},
      {"first chunk short", 0, 65535, false, ChunkOutcome::WrongLength},
      {"one past the end", 2, 65536, false, ChunkOutcome::Mismatch},
      {"one past the end, leaves kept", 2, 65536, true, ChunkOutcome::Mismatch},
      {"far past the end", ~std::uint64_t{0}, 65536, true, ChunkOutcome::Mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(65537);
    f.dl.add_source(0);
    if (c.with_leaves) {
      ASSERT_TRUE(f.dl.set_leaves(f.shared.leaves()));
    }
    Bytes bytes(c.len, 0);
    std::vector<Hash> proof;
    if (c.index < 2) {
      auto good = f.shared.chunk_with_proof(c.index);
      std::copy_n(good->bytes.begin(), std::min(good->bytes.size(), c.len), bytes.begin());
      proof = good->proof;
    }
    EXPECT_EQ(f.dl.on_chunk(0, 0, c.index, bytes, proof), c.outcome);
    const bool ok = c.outcome == ChunkOutcome::Accepted;
    EXPECT_EQ(f.dl.sources()[0].failures, ok ? 0u : 1u);
    EXPECT_EQ(f.dl.have_count(), ok ? 1u : 0u);
  }
}

TEST(Download, BadChunksAreRefusedAndAskedAgain) {
  Fixture f(3 * kChunkSize, true);
  f.dl.add_source(0);
  ASSERT_EQ(f.dl.next_requests(0).size(), 3u);
  auto c = f.shared.chunk_with_proof(1);
  Bytes flipped = c->bytes;
  flipped[100] ^= 1;
  EXPECT_EQ(f.dl.on_chunk(1, 0, 1, flipped, c->proof), ChunkOutcome::Mismatch);
  EXPECT_EQ(f.dl.on_chunk(1, 0, 2, c->bytes, c->proof), ChunkOutcome::Mismatch);  // other index
  auto no_proof = f.dl.on_chunk(1, 0, 0, f.shared.wire_chunk(0).value(), {});
  EXPECT_EQ(no_proof, ChunkOutcome::Mismatch);
  EXPECT_EQ(f.dl.sources()[0].failures, 3u);
  EXPECT_TRUE(f.dl.inflight().empty());
  EXPECT_EQ(f.sink->writes, 0u);
  EXPECT_EQ(f.dl.next_requests(2), (std::vector<Req>{{0, 0}, {0, 1}, {0, 2}}));
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(f.deliver(3, 0, i), ChunkOutcome::Accepted);
  EXPECT_EQ(testing::joined(*f.sink), f.data);  // decrypted on the way to the sink
}

TEST(Download, LeavesLetChunksComeWithoutProofs) {
  Fixture f(5 * kChunkSize);
  f.dl.add_source(0);
  auto wrong = f.shared.leaves();
  wrong.pop_back();
  EXPECT_FALSE(f.dl.set_leaves(wrong));
  EXPECT_FALSE(f.dl.leaves());
  EXPECT_TRUE(f.dl.set_leaves(f.shared.leaves()));
  EXPECT_TRUE(f.dl.set_leaves(wrong));  // already kept; the new list is dropped
  EXPECT_EQ(*f.dl.leaves(), f.shared.leaves());
  Bytes c3 = f.shared.wire_chunk(3).value();
  EXPECT_EQ(f.dl.on_chunk(0, 0, 3, c3, {}), ChunkOutcome::Accepted);
  Bytes c4 = f.shared.wire_chunk(4).value();
  c4[0] ^= 1;
  EXPECT_EQ(f.dl.on_chunk(0, 0, 4, c4, f.shared.tree().proof(4)), ChunkOutcome::Mismatch);
}

TEST(Download, WriteFailureLeavesTheChunkWanted) {
  Fixture f(3 * kChunkSize);
  f.sink->fail.insert(2);
  f.dl.add_source(0);
  ASSERT_EQ(f.dl.next_requests(0).size(), 3u);
  EXPECT_EQ(f.deliver(1, 0, 2), ChunkOutcome::WriteFailed);
  EXPECT_FALSE(f.dl.has(2));
  EXPECT_EQ(f.dl.sources()[0].failures, 1u);
  EXPECT_EQ(f.dl.inflight().size(), 2u);
  f.sink->fail.clear();
  EXPECT_EQ(f.dl.next_requests(2), (std::vector<Req>{{0, 2}}));
  EXPECT_EQ(f.deliver(3, 0, 2), ChunkOutcome::Accepted);
}

TEST(Download, DuplicatesAndStrangersChangeNothing) {
  Fixture f(2 * kChunkSize);
  f.dl.add_source(0);
  f.dl.add_source(1);
  // Two sources, two chunks: one each, then each doubled at the other.
  ASSERT_EQ(f.dl.next_requests(0), (std::vector<Req>{{0, 0}, {1, 1}, {1, 0}, {0, 1}}));
  EXPECT_EQ(f.deliver(1, 0, 0), ChunkOutcome::Accepted);
  EXPECT_EQ(f.deliver(1, 0, 0), ChunkOutcome::Ignored);  // held, not asked
  EXPECT_EQ(f.deliver(1, 9, 0), ChunkOutcome::Ignored);  // not a source
  EXPECT_EQ(f.sink->writes, 1u);
  EXPECT_EQ(f.dl.sources()[1].inflight, 1u);  // its duplicate of chunk 0 was cleared
  // A bad chunk from a stranger, or from a listed source nobody asked, leaves source
  // 1's request and record alone; the listed sender takes the blame.
  f.dl.add_source(2);
  auto c = f.shared.chunk_with_proof(1);
  c->bytes[0] ^= 1;
  EXPECT_EQ(f.dl.on_chunk(2, 9, 1, c->bytes, c->proof), ChunkOutcome::Mismatch);
  EXPECT_EQ(f.dl.on_chunk(2, 2, 1, c->bytes, c->proof), ChunkOutcome::Mismatch);
  EXPECT_EQ(f.dl.inflight().at(1).first, 1u);
  EXPECT_EQ(f.dl.sources()[1].failures, 0u);
  EXPECT_EQ(f.dl.sources()[2].failures, 1u);
  // A good answer from another peer is credited to the source that was asked.
  EXPECT_EQ(f.deliver(3, 9, 1), ChunkOutcome::Accepted);
  EXPECT_EQ(f.dl.sources()[1].delivered, 1u);
  EXPECT_EQ(f.dl.sources()[1].inflight, 0u);
  EXPECT_TRUE(f.dl.complete());
}

TEST(Download, ResumeAndBytesHave) {
  Fixture zero(0, false, Bytes{0xff});
  EXPECT_TRUE(zero.dl.complete());
  EXPECT_EQ(zero.dl.bytes_have(), 0u);
  EXPECT_EQ(zero.dl.bitfield(), Bytes{1});

  Fixture f(65537 + 65536, false, Bytes{0xfe, 0xff, 0xff});  // bits past 3 chunks ignored
  EXPECT_EQ(f.dl.have_count(), 2u);
  EXPECT_EQ(f.dl.bitfield(), Bytes{0x06});
  EXPECT_EQ(f.dl.bytes_have(), 65536u + 1);
  f.dl.add_source(0);
  EXPECT_EQ(f.dl.next_requests(0), (std::vector<Req>{{0, 0}}));

  Fixture cut(20 * kChunkSize, false, Bytes{0xff});  // a short bitfield: the rest is missing
  EXPECT_EQ(cut.dl.have_count(), 8u);
}

TEST(Download, RemoveSourceMakesItsChunksWanted) {
  Fixture f(6 * kChunkSize);
  f.dl.add_source(0);
  f.dl.set_max_window(3);
  ASSERT_EQ(f.dl.next_requests(0).size(), 3u);
  f.dl.add_source(1);
  ASSERT_EQ(f.dl.next_requests(1).size(), 3u);
  f.dl.remove_source(0);
  EXPECT_EQ(f.dl.inflight().size(), 3u);
  ASSERT_EQ(f.deliver(2, 1, 3), ChunkOutcome::Accepted);
  EXPECT_EQ(f.dl.next_requests(2), (std::vector<Req>{{1, 0}}));
}

// Many rounds of unreliable sources: answers reordered, repeated, lost, cut short
// and corrupted. The file must arrive whole, each chunk written once.
TEST(Download, SurvivesDisorderlySources) {
  for (bool keyed : {false, true}) {
    SCOPED_TRACE(keyed);
    Fixture f(37 * kChunkSize + 1234, keyed);
    for (std::uint32_t s = 0; s < 3; ++s) f.dl.add_source(s);
    std::mt19937_64 rng(42 + keyed);
    std::uint64_t now = 0;
    for (int round = 0; round < 400 && !f.dl.complete(); ++round) {
      now += kSec;
      f.dl.on_timeout(now);
      auto reqs = f.dl.next_requests(now);
      std::shuffle(reqs.begin(), reqs.end(), rng);
      for (const auto& r : reqs) {
        auto c = f.shared.chunk_with_proof(r.index);
        const auto roll = rng() % 10;
        if (roll == 0) continue;  // lost
        if (roll == 1) c->bytes[rng() % c->bytes.size()] ^= 0x40;
        if (roll == 2) c->bytes.pop_back();
        if (roll == 3) c->proof.push_back(Hash{});
        const auto out = f.dl.on_chunk(now, r.source, r.index, c->bytes, c->proof);
        const bool spoiled = roll >= 1 && roll <= 3;
        // A request answered already by another source is no longer asked: ignored.
        if (out == ChunkOutcome::Ignored) continue;
        EXPECT_EQ(out == ChunkOutcome::Accepted, !spoiled);
        if (roll == 2) {
          EXPECT_EQ(out, ChunkOutcome::WrongLength);
        }
        if (roll == 4) f.dl.on_chunk(now, r.source, r.index, c->bytes, c->proof);  // repeated
      }
    }
    ASSERT_TRUE(f.dl.complete());
    EXPECT_EQ(testing::joined(*f.sink), f.data);
    EXPECT_EQ(f.sink->writes, f.dl.chunks());
    EXPECT_EQ(f.dl.received(), f.data.size());
    EXPECT_EQ(f.dl.bytes_have(), f.data.size());
  }
}

// Half a download into a real file, flushed and recorded; the process "restarts":
// the sink is reopened and the download resumed from the record.
TEST(Download, ResumesIntoTheSameFileAfterReopen) {
  testing::TempDir dir;
  const std::string path = dir.sub("dest");
  const Bytes data = pattern(9 * kChunkSize + 77);
  const Shared shared = share_bytes(data, testing::test_key());
  Bytes record;
  {
    auto sink = FileSink::open(path, data.size());
    ASSERT_TRUE(sink);
    Download dl(shared.manifest().clone(), std::move(*sink));
    dl.add_source(0);
    for (auto r : dl.next_requests(0)) {
      if (r.index % 2 == 1) continue;
      auto c = shared.chunk_with_proof(r.index);
      ASSERT_EQ(dl.on_chunk(1, 0, r.index, c->bytes, c->proof), ChunkOutcome::Accepted);
    }
    ASSERT_TRUE(dl.flush());
    record = dl.bitfield();
  }
  auto sink = FileSink::open(path, data.size());
  ASSERT_TRUE(sink);
  EXPECT_FALSE((*sink)->fresh());
  Download dl = Download::resume(shared.manifest().clone(), std::move(*sink), record);
  EXPECT_EQ(dl.have_count(), 4u);
  dl.add_source(0);
  auto reqs = dl.next_requests(10);
  for (auto r : reqs) {
    EXPECT_TRUE(r.index % 2 == 1 || r.index == 8);
    auto c = shared.chunk_with_proof(r.index);
    ASSERT_EQ(dl.on_chunk(11, 0, r.index, c->bytes, c->proof), ChunkOutcome::Accepted);
  }
  ASSERT_TRUE(dl.complete());
  EXPECT_EQ(testing::read_bytes(path), data);

  // A destination that vanished comes back fresh: its record must not be trusted.
  std::filesystem::remove(path);
  auto again = FileSink::open(path, data.size());
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->fresh());
}

// A file shared from disk by one side and fetched to disk by the other. The sharer
// serves with proofs and then goes away; a holder that keeps the encrypted chunks
// for someone else serves without proofs, checked against the leaf list.
TEST(Download, SharedFileEndToEnd) {
  testing::TempDir dir;
  const Bytes data = pattern(21 * kChunkSize + 5);
  testing::write_bytes(dir.sub("original"), data);
  auto source = FileSource::open(dir.sub("original"));
  ASSERT_TRUE(source);
  auto offered = Shared::new_encrypted(std::move(*source));
  ASSERT_TRUE(offered);

  // What travels in the offer envelope.
  wire::Writer w;
  offered->manifest().encode(w);
  wire::Reader r(w.bytes());
  auto manifest = Manifest::decode(r);
  ASSERT_TRUE(manifest && r.at_end());
  ASSERT_EQ(manifest->id(), offered->manifest().id());

  std::map<std::uint64_t, Bytes> holder;  // chunks as they travel, no proofs
  for (std::uint64_t i = 0; i < offered->manifest().chunks(); ++i) {
    holder[i] = offered->wire_chunk(i).value();
  }

  auto sink = FileSink::open(dir.sub("received"), manifest->size);
  ASSERT_TRUE(sink);
  Download dl(std::move(*manifest), std::move(*sink));
  dl.add_source(0);               // the sharer: has everything
  dl.set_avail(1, std::nullopt);  // the holder, likewise
  std::uint64_t now = 0;
  int holder_answers = 0;
  while (!dl.complete() && now < 100 * kSec) {
    now += kSec;
    if (now == 2 * kSec) {
      dl.remove_source(0);
      ASSERT_TRUE(dl.set_leaves(offered->leaves()));
    }
    dl.on_timeout(now);
    for (const auto& req : dl.next_requests(now)) {
      if (req.source == 0) {
        auto c = offered->chunk_with_proof(req.index);
        ASSERT_TRUE(c);
        EXPECT_EQ(dl.on_chunk(now, 0, req.index, c->bytes, c->proof), ChunkOutcome::Accepted);
      } else if (dl.leaves()) {
        ++holder_answers;
        EXPECT_EQ(dl.on_chunk(now, 1, req.index, holder.at(req.index), {}), ChunkOutcome::Accepted);
      }
    }
  }
  ASSERT_TRUE(dl.complete());
  EXPECT_GT(holder_answers, 0);
  ASSERT_TRUE(dl.flush());
  EXPECT_EQ(testing::read_bytes(dir.sub("received")), data);
}

}  // namespace
}  // namespace wxr::files
