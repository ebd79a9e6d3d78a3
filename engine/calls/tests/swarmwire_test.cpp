/*
 * Pins the byte layout of the five frame kinds, the cutting of a segment into pieces and front-end
 * chunks, and the two classes that put those back together. The helpers at the top build raw
 * frames byte by byte, so decoding is checked against hand-set offsets and not against the
 * encoder. Segments for the assembler go the other way, through pieces and Frame::decode, and so
 * look like what arrives off the wire. Both joining classes hold state between calls, so the order
 * of pushes inside a test matters, and the assembler is handed its time as a plain number.
 */
#include "calls/swarmwire.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "keys/tests/test_util.h"

namespace wxr::calls::swarmwire {
namespace {

using wxr::test_util::unhex;

Bytes frame_of(std::uint8_t kind, std::size_t len, std::uint8_t fill = 0) {
  Bytes b(len, fill);
  b[0] = kMagic;
  b[1] = kind;
  return b;
}

// n is written without regard to len, so a case can let count and length disagree. They agree at 5
// + 5n bytes: 5 for an empty list, 165 for 32 entries.
Bytes have_frame(std::uint8_t n, std::size_t len) {
  Bytes b = frame_of(1, len);
  b[2] = n;
  return b;
}

// Offsets are set by hand, big-endian: layer at 6, index at 7, count at 9, total at 11. Hash and
// signature take the 96 bytes from 15 on, so data starts at 111 and a len of 120 carries 9 data
// bytes, whatever total says.
Bytes piece_frame(std::size_t len, std::uint16_t index, std::uint16_t count, std::uint32_t total,
                  std::uint8_t layer = 0) {
  Bytes b = frame_of(4, len);
  b[6] = layer;
  b[7] = static_cast<std::uint8_t>(index >> 8), b[8] = static_cast<std::uint8_t>(index);
  b[9] = static_cast<std::uint8_t>(count >> 8), b[10] = static_cast<std::uint8_t>(count);
  for (int i = 0; i < 4; ++i) b[11 + i] = static_cast<std::uint8_t>(total >> (24 - 8 * i));
  return b;
}

TEST(SwarmWire, DecodeChecksLengthsAndRanges) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
  };
  Bytes want = frame_of(2, 7), reply = frame_of(3, 10);
  Bytes want4 = want, reply3 = reply, reply_layer4 = reply;
  // Byte 6 is the layer in both frames, byte 7 the reason of a reply. The highest values accepted
  // are 3 and 2, and each variant goes one past them.
  want[6] = 3, want4[6] = 4;
  reply[7] = 2, reply3[7] = 3, reply_layer4[6] = 4;
  const Case cases[] = {
      {"have without entries", have_frame(0, 5), true},
      {"have of 32 entries", have_frame(32, 165), true},
      {"have count 33 at its own length", have_frame(33, 170), false},
      {"have count 33 at the length of 32", have_frame(33, 165), false},
      {"have cut short", have_frame(1, 9), false},
      {"have with a byte left over", have_frame(0, 6), false},
      {"have of two bytes", frame_of(1, 2), false},
      {"have with every mask bit",
       [] {
         Bytes b = have_frame(1, 10);
         b[7] = 0xFF;
         return b;
       }(),
       true},
      {"want layer 3", want, true},
      {"want layer 4", want4, false},
      {"want too long", frame_of(2, 8), false},
      {"reply reason 2", reply, true},
      {"reply reason 3", reply3, false},
      {"reply layer 4", reply_layer4, false},
      {"reply too short", frame_of(3, 9), false},
      {"piece without data", piece_frame(111, 0, 1, 0), true},
      {"piece of 16,495 bytes", piece_frame(16'495, 0, 1, 16'384), true},
      {"piece of 16,496 bytes", piece_frame(16'496, 0, 1, 16'385), false},
      {"piece of 110 bytes", piece_frame(110, 0, 1, 0), false},
      {"piece index equal to count", piece_frame(120, 2, 2, 10), false},
      {"piece total of 1 MiB", piece_frame(120, 0, 64, 1'048'576), true},
      {"piece total of 1 MiB + 1", piece_frame(120, 0, 65, 1'048'577), false},
      {"piece layer 4", piece_frame(120, 0, 1, 9, 4), false},
      {"key of 110 bytes", frame_of(5, 110), true},
      {"key of 109 bytes", frame_of(5, 109), false},
      {"key of 111 bytes", frame_of(5, 111), false},
      {"kind 0", frame_of(0, 10), false},
      {"kind 6", frame_of(6, 10), false},
      {"wrong magic",
       [] {
         Bytes b = frame_of(2, 7);
         b[0] = 0x0B;
         return b;
       }(),
       false},
      {"one byte", Bytes{kMagic}, false},
      {"empty", Bytes{}, false},
  };
  // Decode does not tie the data to total: the 1 MiB row passes with 9 data bytes in piece 0 of
  // 64. Assembler::push is where count, total and data size have to agree.
  for (const auto& c : cases) {
    EXPECT_EQ(Frame::decode(c.bytes).has_value(), c.ok) << c.name;
  }
}

TEST(SwarmWire, EveryKindRoundTrips) {
  Piece piece{70'000, 3, 1, 2, 16'390, {}, {}, Bytes{1, 2, 3, 4, 5, 6}};
  piece.hash.fill(0x11);
  piece.signature.fill(0x22);
  Key key{9, 0x0102030405060708, Secret<32>(ByteArray<32>{}), {}};
  key.base_key[0] = 0x33;
  key.signature.fill(0x44);
  // The bodies are placed in kind order, because the loop below expects the kind byte to be i + 1.
  std::vector<Frame> frames(5);
  frames[0].body = Have{{{1, 0x0F}, {0xFFFFFFFF, 0x80}}, 65'535};
  frames[1].body = Want{42, 2};
  frames[2].body = Reply{43, 1, Reason::Refused, 65'535};
  frames[3].body = std::move(piece);
  frames[4].body = std::move(key);
  const std::size_t lengths[] = {15, 7, 10, 117, 110};
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Bytes bytes = frames[i].encode();
    EXPECT_EQ(bytes.size(), lengths[i]) << i;
    EXPECT_EQ(bytes[1], i + 1);
    const auto back = Frame::decode(bytes);
    ASSERT_TRUE(back) << i;
    EXPECT_EQ(back->encode(), bytes) << i;
  }
  const auto have = std::get<Have>(Frame::decode(frames[0].encode())->body);
  EXPECT_EQ(have.entries, (std::vector<HaveEntry>{{1, 0x0F}, {0xFFFFFFFF, 0x80}}));
  EXPECT_EQ(have.delay, 65'535);
  const auto p = std::get<Piece>(Frame::decode(frames[3].encode())->body);
  EXPECT_EQ(std::tie(p.seq, p.layer, p.index, p.count, p.total),
            std::make_tuple(70'000u, 3, 1, 2, 16'390u));
  EXPECT_EQ(p.hash[31], 0x11);
  EXPECT_EQ(p.signature[63], 0x22);
  EXPECT_EQ(p.data, (Bytes{1, 2, 3, 4, 5, 6}));
  // The decoded frame needs a name here: kb refers into it and would dangle if the frame were a
  // temporary. The Have and Piece above are copied out instead.
  const auto k = Frame::decode(frames[4].encode());
  const auto& kb = std::get<Key>(k->body);
  EXPECT_EQ(kb.generation, 9u);
  EXPECT_EQ(kb.key_id, 0x0102030405060708u);
  EXPECT_EQ(kb.base_key[0], 0x33);
}

TEST(SwarmWire, HaveWritesAtMost32Entries) {
  Have h;
  for (std::uint32_t i = 0; i < 33; ++i) h.entries.push_back({i, 1});
  const Bytes bytes = Frame{h}.encode();
  // The cap applies while writing: 5 + 32 * 5 = 165 bytes. The last seq read back is 31, so it is
  // the 33rd entry that is left out, not the first.
  EXPECT_EQ(bytes.size(), 165u);
  EXPECT_EQ(bytes[2], 32);
  const auto back = Frame::decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<Have>(back->body).entries.back().seq, 31u);
}

TEST(SwarmWire, PiecesCutASegment) {
  struct Case {
    std::size_t length;
    std::vector<std::size_t> sizes;
  };
  // 187,500 is 11 * 16,384 + 7,276, hence twelve pieces. A segment of no bytes still gives one
  // empty piece, since hash and signature travel inside pieces.
  const Case cases[] = {
      {16'385, {16'384, 1}},
      {0, {0}},
      {16'384, {16'384}},
      {187'500,
       {16'384, 16'384, 16'384, 16'384, 16'384, 16'384, 16'384, 16'384, 16'384, 16'384, 16'384,
        7'276}},
  };
  ByteArray<32> hash{};
  ByteArray<64> sig{};
  hash.fill(7);
  sig.fill(9);
  for (const auto& c : cases) {
    Bytes data(c.length);
    std::iota(data.begin(), data.end(), std::uint8_t{0});
    const auto frames = pieces(77, 2, hash, sig, data);
    ASSERT_EQ(frames.size(), c.sizes.size()) << c.length;
    Bytes joined;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const auto f = Frame::decode(frames[i]);
      ASSERT_TRUE(f) << c.length << " piece " << i;
      const auto& p = std::get<Piece>(f->body);
      EXPECT_EQ(p.data.size(), c.sizes[i]);
      EXPECT_EQ(p.index, i);
      EXPECT_EQ(p.count, c.sizes.size());
      EXPECT_EQ(p.total, c.length);
      EXPECT_EQ(p.seq, 77u);
      EXPECT_EQ(p.layer, 2);
      EXPECT_EQ(p.hash, hash);
      EXPECT_EQ(p.signature, sig);
      joined.insert(joined.end(), p.data.begin(), p.data.end());
    }
    EXPECT_EQ(joined, data);
  }
}

TEST(SwarmWire, ChunksForTheFrontEnd) {
  Bytes data(2'401, 0x5A);
  data[2'400] = 0x77;
  const auto three = chunks(0xA0B0C0D0, 3, data, kChunkData);
  ASSERT_EQ(three.size(), 3u);
  const std::size_t sizes[] = {1'200, 1'200, 1};
  const std::uint8_t flags[] = {0, 0, 1};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(three[i].size(), kChunkHeader + sizes[i]);
    // The six header bytes are the seq in big-endian order, the layer and a flag that is 1 on the
    // last chunk.
    EXPECT_EQ(Bytes(three[i].begin(), three[i].begin() + 6),
              (Bytes{0xA0, 0xB0, 0xC0, 0xD0, 3, flags[i]}));
  }
  EXPECT_EQ(three[2].back(), 0x77);

  const auto ones = chunks(1, 0, Bytes{1, 2, 3}, 0);
  ASSERT_EQ(ones.size(), 3u) << "size 0 counts as 1";
  EXPECT_EQ(ones[1], (Bytes{0, 0, 0, 1, 0, 0, 2}));
  const auto empty = chunks(1, 0, {}, kChunkData);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0], (Bytes{0, 0, 0, 1, 0, 1}));
}

TEST(SwarmWire, KeyMessageBytes) {
  Bytes base(32);
  std::iota(base.begin(), base.end(), std::uint8_t{0});
  // The text parts end in a bar, while the numbers have a fixed width, big-endian: 13 + 3 + 4 + 8
  // + 32 = 60 bytes.
  const SecretBytes msg = key_msg("m1", 7, 0x0102030405060708, base);
  EXPECT_EQ(Bytes(msg.view().begin(), msg.view().end()),
            unhex("7765786d6f722d73776b65797c"  // "wexmor-swkey|"
                  "6d317c"                      // "m1|"
                  "00000007"                    // generation
                  "0102030405060708"            // key id
                  "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
  EXPECT_EQ(msg.size(), 60u);
}

TEST(SwarmWire, JoinerJoinsChunksAndPrunesOldSeqs) {
  ChunkJoiner j;
  // A buffer belongs to one pair of seq and layer, and push returns its bytes once the last chunk
  // arrives. Old seqs are pruned by a chunk that is not the last: at 19, seq 10 goes because 10 +
  // 8 is below 19, while 11 + 8 is not and 11 stays.
  EXPECT_FALSE(j.push(10, 1, false, Bytes{1}));
  EXPECT_FALSE(j.push(11, 1, false, Bytes{2}));
  EXPECT_FALSE(j.push(11, 0, false, Bytes{3}));
  EXPECT_TRUE(j.push(19, 1, true, Bytes{4})) << "a last chunk prunes nothing";
  EXPECT_TRUE(j.holds(10, 1));
  EXPECT_FALSE(j.push(19, 2, false, Bytes{5}));
  EXPECT_FALSE(j.holds(10, 1)) << "10 + 8 is below 19";
  EXPECT_TRUE(j.holds(11, 1));
  EXPECT_TRUE(j.holds(11, 0));
  const auto whole = j.push(11, 1, true, Bytes{6, 7});
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, (Bytes{2, 6, 7}));
  EXPECT_FALSE(j.holds(11, 1));
}

TEST(SwarmWire, JoinerDropsASegmentPastOneMiB) {
  ChunkJoiner j;
  const Bytes half(kMaxSegment / 2, 1);
  EXPECT_FALSE(j.push(5, 0, false, half));
  EXPECT_FALSE(j.push(5, 0, false, half));
  EXPECT_TRUE(j.holds(5, 0)) << "exactly 1 MiB is allowed";
  // One byte over the limit drops the buffer although this is a last chunk, and nothing is
  // returned. The next push then yields just its own byte.
  EXPECT_FALSE(j.push(5, 0, true, Bytes{1}));
  EXPECT_FALSE(j.holds(5, 0));
  const auto next = j.push(5, 0, true, Bytes{9});
  ASSERT_TRUE(next) << "the segment starts afresh";
  EXPECT_EQ(*next, Bytes{9});
}

TEST(SwarmWire, JoinerKeepsSeqsNearTheTopOfU32) {
  ChunkJoiner j;
  // Six seqs, and the loops end when s wraps to 0. In 32 bits 4,294,967,290 + 8 would wrap to 2
  // and look older than its neighbours, so a prune using such a sum would drop buffers still in
  // use.
  for (std::uint32_t s = 4'294'967'290u; s != 0; ++s) EXPECT_FALSE(j.push(s, 0, false, Bytes{1}));
  for (std::uint32_t s = 4'294'967'290u; s != 0; ++s) {
    EXPECT_FALSE(j.push(s, 1, false, Bytes{2}));
    EXPECT_TRUE(j.holds(4'294'967'290u, 0)) << s;
  }
  EXPECT_EQ(j.buffers(), 12u);
}

TEST(SwarmWire, JoinerHoldsABoundedNumberOfBuffers) {
  ChunkJoiner j;
  // Seqs go down, so the prune by age does not fire and the cap alone decides. The loop begins
  // kMaxBuffers + 5 buffers; once full, each new one pushes out the lowest seq held, which is the
  // one begun just before it.
  for (std::uint32_t s = 1'000; s > 1'000 - ChunkJoiner::kMaxBuffers - 5; --s) {
    EXPECT_FALSE(j.push(s, 0, false, Bytes{1}));
  }
  EXPECT_EQ(j.buffers(), ChunkJoiner::kMaxBuffers);
  EXPECT_TRUE(j.holds(1'000, 0)) << "the lowest seq held goes first";
  EXPECT_FALSE(j.holds(1'000 - ChunkJoiner::kMaxBuffers + 1, 0));
  EXPECT_TRUE(j.holds(1'000 - ChunkJoiner::kMaxBuffers - 4, 0)) << "the one just begun stays";
}

// --- Assembler ---

struct Seg {
  std::uint32_t seq;
  std::uint8_t layer;
  ByteArray<32> hash{};
  ByteArray<64> sig{};
  Bytes data;
  std::vector<Piece> parts;
};

// The hash is the tag repeated, not a digest of the data, and the assembler still completes such
// segments: it compares the hashes of pieces with each other, not with the data.
Seg make_seg(std::uint32_t seq, std::size_t len, std::uint8_t tag = 1, std::uint8_t layer = 0) {
  Seg s{seq, layer, {}, {}, Bytes(len), {}};
  for (std::size_t i = 0; i < len; ++i) s.data[i] = static_cast<std::uint8_t>(i * 31 + tag);
  s.hash.fill(tag);
  s.sig.fill(static_cast<std::uint8_t>(tag + 1));
  for (const auto& f : pieces(seq, layer, s.hash, s.sig, s.data)) {
    s.parts.push_back(std::get<Piece>(Frame::decode(f)->body));
  }
  return s;
}

TEST(SwarmAssembler, ReverseOrderCompletesAndRepeatsChangeNothing) {
  Assembler a;
  const Seg s = make_seg(5, 3 * kPieceData + 100, 1, 2);
  ASSERT_EQ(s.parts.size(), 4u);
  EXPECT_FALSE(a.push(3, 0, s.parts[3]));
  EXPECT_FALSE(a.push(3, 1, s.parts[2]));
  // Were the repeat counted, the next push would pass for the fourth of four pieces and finish the
  // segment without piece 0.
  EXPECT_FALSE(a.push(3, 2, s.parts[2])) << "a repeat";
  EXPECT_FALSE(a.push(3, 2, s.parts[1]));
  EXPECT_EQ(a.partials(), 1u);
  const auto done = a.push(3, 3, s.parts[0]);
  ASSERT_TRUE(done);
  EXPECT_EQ(std::tie(done->peer, done->seq, done->layer), std::make_tuple(3u, 5u, 2));
  EXPECT_EQ(done->hash, s.hash);
  EXPECT_EQ(done->signature, s.sig);
  EXPECT_EQ(done->data, s.data);
  EXPECT_EQ(a.partials(), 0u);
  const auto one = make_seg(6, 0);
  EXPECT_TRUE(a.push(3, 4, one.parts[0])) << "an empty segment is one piece";
}

TEST(SwarmAssembler, AnotherHashRestartsThePartial) {
  Assembler a;
  const Seg first = make_seg(5, 2 * kPieceData, 1);
  const Seg other = make_seg(5, 2 * kPieceData, 2);
  EXPECT_FALSE(a.push(0, 0, first.parts[0]));
  // Same peer, seq and layer but another hash, so the piece held for tag 1 is thrown away. If it
  // were kept, this push would fill both indexes and finish a mix of two segments.
  EXPECT_FALSE(a.push(0, 0, other.parts[1]));
  EXPECT_EQ(a.partials(), 1u);
  EXPECT_FALSE(a.push(0, 0, other.parts[1])) << "a repeat of the piece that restarted it";
  const auto done = a.push(0, 0, other.parts[0]);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->data, other.data);
}

TEST(SwarmAssembler, PiecesOfTwoPeersNeverMix) {
  Assembler a;
  const Seg s = make_seg(9, 2 * kPieceData);
  EXPECT_FALSE(a.push(1, 0, s.parts[0]));
  EXPECT_FALSE(a.push(2, 0, s.parts[1]));
  EXPECT_EQ(a.partials(), 2u);
  EXPECT_TRUE(a.push(2, 0, s.parts[0]));
  EXPECT_TRUE(a.push(1, 0, s.parts[1]));
}

TEST(SwarmAssembler, AFullMapDropsNewSegmentsUntilOneExpires) {
  Assembler a(64, 5'000);
  std::vector<Seg> segs;
  for (std::uint32_t i = 0; i < 65; ++i) segs.push_back(make_seg(i, 2 * kPieceData));
  // Four peers of 16 partials each fill the map; peer 0's are the oldest.
  for (std::uint32_t i = 0; i < 64; ++i)
    EXPECT_FALSE(a.push(i / 16, i < 16 ? 0 : 1'000, segs[i].parts[0]));
  EXPECT_EQ(a.partials(), 64u);
  // One millisecond short of the age limit nothing expires, and the newcomer is turned away.
  // Partials already held are not pushed out to make room for it.
  EXPECT_FALSE(a.push(9, 4'999, segs[64].parts[0]));
  EXPECT_FALSE(a.push(9, 4'999, segs[64].parts[1])) << "the piece was dropped, not kept";
  EXPECT_EQ(a.partials(), 64u);
  // Now 16 partials reach the age of 5,000: 64 - 16 + 1 = 49. The two completions below leave 47,
  // all begun at 1,000, which is why they go at 6,000 and not at 5,999.
  EXPECT_FALSE(a.push(9, 5'000, segs[64].parts[0]));
  EXPECT_EQ(a.partials(), 49u) << "peer 0's 16 expired to make room";
  EXPECT_TRUE(a.push(9, 5'000, segs[64].parts[1]));
  EXPECT_TRUE(a.push(1, 5'000, segs[16].parts[1])) << "younger partials stay";
  a.expire(5'999);
  EXPECT_EQ(a.partials(), 47u);
  a.expire(6'000);
  EXPECT_EQ(a.partials(), 0u);
}

TEST(SwarmAssembler, BoundsOnWhatOnePeerCanMakeItHold) {
  const Seg s = make_seg(1, 2 * kPieceData + 1);  // three pieces
  struct Case {
    const char* name;
    Piece piece;
  };
  // The spoiled copy keeps its seq, layer and hash, so it would land in the good partial if it
  // were accepted.
  auto with = [&](std::size_t i, auto change) {
    Piece p = s.parts[i];
    change(p);
    return p;
  };
  // A total of 32,769 needs pieces of 16,384, 16,384 and 1 byte. In the row past 1 MiB the count
  // of 65 does fit the total, which leaves the size limit as the reason to refuse.
  const Case refused[] = {
      {"count 3 for a 16,385-byte total", with(0, [](Piece& p) { p.total = 16'385; })},
      {"count above what the total needs", with(0, [](Piece& p) { p.count = 4; })},
      {"a short middle piece", with(1, [](Piece& p) { p.data.pop_back(); })},
      {"a long last piece", with(2, [](Piece& p) { p.data.push_back(0); })},
      {"an empty last piece", with(2, [](Piece& p) { p.data.clear(); })},
      {"index at count", with(2, [](Piece& p) { p.index = 3; })},
      {"total past 1 MiB", with(0, [](Piece& p) { p.total = 1'048'577, p.count = 65; })},
  };
  for (const auto& c : refused) {
    Assembler a;
    EXPECT_FALSE(a.push(0, 0, s.parts[0]));
    EXPECT_FALSE(a.push(0, 0, c.piece)) << c.name;
    EXPECT_EQ(a.partials(), 1u) << c.name << ": the good partial stays untouched";
    EXPECT_FALSE(a.push(0, 0, s.parts[1]));
    EXPECT_TRUE(a.push(0, 0, s.parts[2])) << c.name;
  }

  // The limit per peer works differently from the full map: at 16 partials, a peer's next segment
  // pushes out that peer's own oldest, here the one begun at time 10, and other peers lose
  // nothing.
  Assembler a;
  std::vector<Seg> segs;
  for (std::uint32_t i = 0; i < 17; ++i) segs.push_back(make_seg(100 + i, 2 * kPieceData));
  for (std::uint32_t i = 0; i < 16; ++i) EXPECT_FALSE(a.push(4, 10 + i, segs[i].parts[0]));
  EXPECT_FALSE(a.push(5, 0, s.parts[0]));
  EXPECT_FALSE(a.push(4, 30, segs[16].parts[0])) << "the 17th of one peer";
  EXPECT_EQ(a.partials(), 17u) << "peer 4 keeps 16, peer 5 its own";
  EXPECT_TRUE(a.push(4, 31, segs[1].parts[1]));
  EXPECT_TRUE(a.push(4, 31, segs[16].parts[1]));
  EXPECT_FALSE(a.push(4, 31, segs[0].parts[1])) << "the oldest went";
}

}  // namespace
}  // namespace wxr::calls::swarmwire
