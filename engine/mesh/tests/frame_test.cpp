#include "mesh/frame.h"

#include <gtest/gtest.h>

#include <string>

#include "base/wire.h"

namespace wxr::mesh {
namespace {

Id16 id_of(std::uint32_t n) {
  Id16 v{};
  for (int i = 0; i < 4; ++i) v[i] = static_cast<std::uint8_t>(n >> (8 * (3 - i)));
  v[15] = 0xaa;
  return v;
}

Frame::Hello hello_with(std::size_t tags, std::size_t have, std::size_t receipts) {
  Frame::Hello h;
  h.id = {1, 2, 3, 4, 5, 6, 7, 8};
  for (std::size_t i = 0; i < tags; ++i) h.tags.push_back(id_of(static_cast<std::uint32_t>(i)));
  for (std::size_t i = 0; i < have; ++i) h.have.push_back(id_of(0x10000u + i));
  for (std::size_t i = 0; i < receipts; ++i) {
    h.receipts.push_back({id_of(0x20000u + i), id_of(0x30000u + i)});
  }
  return h;
}

// The kind byte and body of an encoded frame.
ByteView body_of(const Bytes& encoded) { return ByteView(encoded).subspan(4); }

TEST(MeshFrame, EveryKindRoundTrips) {
  const std::vector<Frame> frames = {
      hello_with(0, 0, 0),
      hello_with(3, 5, 2),
      Frame::Bundle{Bytes(150, 0x42)},
      Frame::Bundle{},
      Frame::Receipt{id_of(1), id_of(2)},
      Frame::Realtime{3, Bytes{9, 8, 7}},
      Frame::Realtime{0, {}},
      Frame::Ping{0x0102030405060708ULL},
      Frame::Pong{~0ULL},
      Frame::Drop{Bytes(Frame::kMaxDrop, 0x11)},
      Frame::Drop{},
  };
  for (const Frame& f : frames) {
    SCOPED_TRACE(int(f.kind()));
    const Bytes enc = Frame::encode(f);
    EXPECT_EQ(enc.size(), Frame::encoded_size(f));
    EXPECT_EQ(wire::Reader(enc).u32().value(), enc.size() - 4);
    EXPECT_EQ(enc[4], f.kind());
    const auto back = Frame::decode(body_of(enc));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, f);
  }
  EXPECT_EQ(Frame::encode(hello_with(0, 0, 0)).size(), 4u + 15u);
  EXPECT_EQ(Frame::encode(hello_with(256, 1024, 1024)).size(), 4u + 53'263u);
}

TEST(MeshFrame, HelloListsBeyondTheCaps) {
  // A sender writing 300 tags (by hand: the encoder cuts at 256): the decoder keeps
  // 256 and reads `have` after all 300.
  wire::Writer w;
  w.put_u8(1).put(ByteArray<8>{});
  w.put_u16(300);
  for (std::uint32_t i = 0; i < 300; ++i) w.put(id_of(i));
  w.put_u16(1).put(id_of(777));
  w.put_u16(0);
  const auto h = Frame::decode(w.bytes());
  ASSERT_TRUE(h);
  ASSERT_EQ(h->as<Frame::Hello>().tags.size(), 256u);
  EXPECT_EQ(h->as<Frame::Hello>().tags.back(), id_of(255));
  EXPECT_EQ(h->as<Frame::Hello>().have, std::vector<Id16>{id_of(777)});

  const Bytes enc = Frame::encode(hello_with(0, 2000, 0));
  wire::Reader r(body_of(enc).subspan(1 + 8 + 2));
  EXPECT_EQ(r.u16().value(), 1024);
  const auto back = Frame::decode(body_of(enc));
  ASSERT_TRUE(back);
  const auto& have = back->as<Frame::Hello>().have;
  ASSERT_EQ(have.size(), 1024u);
  EXPECT_EQ(have.back(), id_of(0x10000u + 1023));
}

TEST(MeshFrame, MalformedBodiesGiveNothing) {
  auto cut = [](const Frame& f, std::size_t n) {
    Bytes b = Frame::encode(f);
    b.resize(4 + n);
    return Bytes(b.begin() + 4, b.end());
  };
  Bytes ping_extra = Frame::encode(Frame::Ping{5});
  ping_extra.insert(ping_extra.end(), {1, 2, 3});
  Bytes receipt_extra = Frame::encode(Frame::Receipt{id_of(3), id_of(4)});
  receipt_extra.push_back(0);
  struct Case {
    std::string name;
    Bytes body;  // kind byte and body
    bool decodes;
  };
  const std::vector<Case> cases = {
      {"empty", {}, false},
      {"kind 0", {0, 1, 2}, false},
      {"kind 8", {8}, false},
      {"hello cut to 11 bytes", cut(hello_with(0, 0, 0), 11), false},
      {"hello cut to 10 bytes", cut(hello_with(0, 0, 0), 10), false},
      {"hello tag list runs past the end", cut(hello_with(2, 0, 0), 15 + 31), false},
      {"hello receipt list runs past the end", cut(hello_with(0, 0, 1), 15 + 31), false},
      {"receipt body of 32 bytes", cut(Frame::Receipt{}, 33), true},
      {"receipt body of 31 bytes", cut(Frame::Receipt{}, 32), false},
      {"receipt with extra bytes", Bytes(receipt_extra.begin() + 4, receipt_extra.end()), true},
      {"realtime kind byte only", {4}, false},
      {"realtime hops only", {4, 2}, true},
      {"ping of 8 bytes", cut(Frame::Ping{}, 8), false},
      {"pong of 8 bytes", cut(Frame::Pong{}, 8), false},
      {"ping with extra bytes", Bytes(ping_extra.begin() + 4, ping_extra.end()), true},
      {"bundle with no bytes", {2}, true},
      {"drop of 40,960 bytes", cut(Frame::Drop{Bytes(40'960, 1)}, 40'961), true},
      {"drop of 40,961 bytes", cut(Frame::Drop{Bytes(40'961, 1)}, 40'962), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Frame::decode(c.body).has_value(), c.decodes) << c.name;
  }
  EXPECT_EQ(Frame::decode(Bytes(ping_extra.begin() + 4, ping_extra.end()))->as<Frame::Ping>().value,
            5u);
}

Bytes concat(const std::vector<Frame>& frames) {
  Bytes out;
  for (const Frame& f : frames) {
    const Bytes e = Frame::encode(f);
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

TEST(MeshFrameSplitter, OneByteAtATime) {
  const std::vector<Frame> frames = {hello_with(1, 1, 1), Frame::Ping{7}, Frame::Drop{Bytes(5, 1)}};
  const Bytes stream = concat(frames);
  Splitter s;
  std::vector<Frame> got;
  std::size_t end_of_next = Frame::encoded_size(frames[0]);
  for (std::size_t i = 0; i < stream.size(); ++i) {
    auto out = s.feed(ByteView(&stream[i], 1));
    ASSERT_TRUE(out);
    if (i + 1 == end_of_next) {
      ASSERT_EQ(out->size(), 1u) << "byte " << i;
      got.push_back((*out)[0]);
      if (got.size() < frames.size()) end_of_next += Frame::encoded_size(frames[got.size()]);
    } else {
      ASSERT_TRUE(out->empty()) << "byte " << i;
    }
  }
  EXPECT_EQ(got, frames);
  EXPECT_EQ(s.buffered(), 0u);
}

TEST(MeshFrameSplitter, TwoAndAHalfFramesInOneChunk) {
  const std::vector<Frame> frames = {Frame::Ping{1}, Frame::Receipt{id_of(1), id_of(2)},
                                     Frame::Bundle{Bytes(300, 3)}};
  const Bytes stream = concat(frames);
  const std::size_t split = stream.size() - 150;
  Splitter s;
  auto first = s.feed(ByteView(stream).first(split));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::vector<Frame>(frames.begin(), frames.begin() + 2));
  auto rest = s.feed(ByteView(stream).subspan(split));
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, std::vector<Frame>{frames[2]});
}

TEST(MeshFrameSplitter, LengthPrefixBounds) {
  {
    Splitter s;
    // The frames before a bad prefix in the same call are not delivered either.
    Bytes stream = Frame::encode(Frame::Ping{1});
    const std::uint8_t bad[] = {0x00, 0x01, 0x00, 0x01};  // 65,537
    stream.insert(stream.end(), std::begin(bad), std::end(bad));
    EXPECT_FALSE(s.feed(stream));
    EXPECT_FALSE(s.feed(Frame::encode(Frame::Ping{2})));
  }
  {
    Splitter s;
    const std::uint8_t zero[] = {0, 0, 0, 0};
    EXPECT_FALSE(s.feed(zero));
  }
  {
    Splitter s;
    Bytes big = Frame::encode(Frame::Bundle{Bytes(65'535, 9)});
    ASSERT_EQ(big.size(), 65'540u);
    auto a = s.feed(ByteView(big).first(65'539));
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->empty());
    auto b = s.feed(ByteView(big).subspan(65'539));
    ASSERT_TRUE(b);
    ASSERT_EQ(b->size(), 1u);
    EXPECT_EQ((*b)[0].as<Frame::Bundle>().bytes.size(), 65'535u);
  }
}

TEST(MeshFrameSplitter, UndecodableFramesAreSkippedInStep) {
  Bytes stream;
  const std::uint8_t kind0[] = {0, 0, 0, 3, 0, 1, 2};
  const std::uint8_t kind8[] = {0, 0, 0, 1, 8};
  stream.insert(stream.end(), std::begin(kind0), std::end(kind0));
  const Bytes ping = Frame::encode(Frame::Ping{4});
  stream.insert(stream.end(), ping.begin(), ping.end());
  stream.insert(stream.end(), std::begin(kind8), std::end(kind8));
  const Bytes drop = Frame::encode(Frame::Drop{Bytes(40'961, 1)});
  stream.insert(stream.end(), drop.begin(), drop.end());
  const Bytes pong = Frame::encode(Frame::Pong{5});
  stream.insert(stream.end(), pong.begin(), pong.end());
  Splitter s;
  auto out = s.feed(stream);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (std::vector<Frame>{Frame::Ping{4}, Frame::Pong{5}}));
}

}  // namespace
}  // namespace wxr::mesh
