#include "base/wire.h"

#include <gtest/gtest.h>

#include <limits>

namespace wxr::wire {
namespace {

Bytes encode_varint(std::uint64_t v) {
  Writer w;
  w.varint(v);
  return std::move(w).finish();
}

TEST(Varint, ShortestFormAtEveryBoundary) {
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, {0x00}},
      {63, {0x3f}},
      {64, {0x40, 0x40}},
      {16383, {0x7f, 0xff}},
      {16384, {0x80, 0x00, 0x40, 0x00}},
      {1073741823, {0xbf, 0xff, 0xff, 0xff}},
      {1073741824, {0xc0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
      {kVarintMax, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(encode_varint(c.value), c.bytes);
    EXPECT_EQ(varint_len(c.value), c.bytes.size());
    Reader r(c.bytes);
    EXPECT_EQ(r.varint(), c.value);
    EXPECT_TRUE(r.at_end());
  }
}

TEST(Varint, ReaderAcceptsOverlongAndReportsShortInput) {
  struct Case {
    const char* name;
    Bytes bytes;
    Result<std::uint64_t> want;
  };
  const Case cases[] = {
      {"two-byte one", {0x40, 0x01}, 1},
      {"eight-byte zero", {0xc0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"four-byte 63", {0x80, 0, 0, 0x3f}, 63},
      {"lone two-byte lead", {0x40}, std::unexpected(WireError::Truncated)},
      {"cut eight-byte", {0xc0, 0, 0, 0, 0, 0, 0}, std::unexpected(WireError::Truncated)},
      {"empty", {}, std::unexpected(WireError::Truncated)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.bytes);
    EXPECT_EQ(r.varint(), c.want);
  }
}

TEST(Vbytes, MaximumIsCheckedBeforeLength) {
  Bytes sixteen(17, 0xaa);
  sixteen[0] = 16;
  Bytes seventeen(18, 0xbb);
  seventeen[0] = 17;
  Bytes short_by_one(16, 0xcc);
  short_by_one[0] = 16;
  Bytes huge = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 1, 2, 3};

  Reader ok(sixteen);
  auto v = ok.vbytes(16);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 16u);
  EXPECT_EQ(v->data(), sixteen.data() + 1);  // a view, not a copy
  EXPECT_TRUE(ok.at_end());

  Reader over(seventeen);
  EXPECT_EQ(over.vbytes(16).error(), WireError::Invalid);
  Reader cut(short_by_one);
  EXPECT_EQ(cut.vbytes(16).error(), WireError::Truncated);
  // 2^62 - 1 announced with a maximum that lets it through: no overflow, no allocation.
  Reader giant(huge);
  EXPECT_EQ(giant.vbytes(std::numeric_limits<std::uint64_t>::max()).error(),
            WireError::Truncated);

  const Bytes empty_len = {0};
  Reader empty(empty_len);
  auto e = empty.vbytes(0);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->empty());
}

TEST(FixedWidth, BigEndianAndBounded) {
  const Bytes b = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b,
                   0x0c, 0x0d, 0x0e, 0x0f};
  Reader r(b);
  EXPECT_EQ(r.u8(), 0x01);
  EXPECT_EQ(r.u16(), 0x0203);
  EXPECT_EQ(r.u32(), 0x04050607u);
  EXPECT_EQ(r.u64(), 0x08090a0b0c0d0e0full);
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(r.u16().error(), WireError::Truncated);
}

TEST(FixedWidth, RoundTripThroughWriter) {
  Writer w;
  w.put_u8(0xfe).put_u16(0xbeef).put_u32(0xdeadbeef).put_u64(0x0102030405060708ull);
  const ByteArray<3> raw = {7, 8, 9};
  w.put(raw);
  const Bytes out = std::move(w).finish();
  ASSERT_EQ(out.size(), 1u + 2 + 4 + 8 + 3);
  Reader r(out);
  EXPECT_EQ(r.u8(), 0xfe);
  EXPECT_EQ(r.u16(), 0xbeef);
  EXPECT_EQ(r.u32(), 0xdeadbeefu);
  EXPECT_EQ(r.u64(), 0x0102030405060708ull);
  EXPECT_EQ(r.array<3>(), raw);
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(r.u8().error(), WireError::Truncated);
  EXPECT_EQ(r.bytes(1).error(), WireError::Truncated);
}

TEST(CountedList, FailsWithTheElementErrorAndYieldsNothing) {
  // Three u16 elements; the third is cut after one byte.
  const Bytes b = {3, 0x00, 0x01, 0x00, 0x02, 0x00};
  Reader r(b);
  auto count = r.u8();
  ASSERT_TRUE(count);
  auto list = read_list<std::uint16_t>(r, *count, 8, [](Reader& rr) { return rr.u16(); });
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), WireError::Truncated);

  Reader capped(b);
  auto over = read_list<std::uint16_t>(capped, 3, 2, [](Reader& rr) { return rr.u16(); });
  EXPECT_EQ(over.error(), WireError::Invalid);

  const Bytes good = {0x00, 0x05, 0x00, 0x04};
  Reader g(good);
  auto ok = read_list<std::uint16_t>(g, 2, 2, [](Reader& rr) { return rr.u16(); });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::uint16_t>{5, 4}));  // wire order kept
}

TEST(Prefix, TwoBytes) {
  EXPECT_EQ(prefix(0x30).bytes(), (Bytes{0x01, 0x30}));
}

TEST(Hex, LowercaseTwoDigitsPerByte) {
  const Bytes b = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_lower(b), "000fa0ff");
  EXPECT_EQ(hex_lower({}), "");
}

TEST(VarintDeathTest, OverflowStops) {
  EXPECT_DEATH(encode_varint(kVarintMax + 1), "varint overflow");
}

}  // namespace
}  // namespace wxr::wire
