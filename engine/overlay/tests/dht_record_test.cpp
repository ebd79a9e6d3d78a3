#include "overlay/dht_record.h"

#include <gtest/gtest.h>

#include <string>

#include "keys/tests/test_util.h"
#include "base/wire.h"
#include "overlay/tests/dht_fixture.h"

namespace wxr::dht {
namespace {

using namespace testing;
using test_util::unhex;
using test_util::unhex_array;

// Computed outside this code base: Ed25519 over the signing bytes with Node's
// crypto (checked again with the openssl CLI), the key with b3sum.
constexpr std::string_view kGoldenPub =
    "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8";
constexpr std::string_view kGoldenKey =
    "4cb25308969899318ac23e2a9f686da156eecd9396b7252f63e5ee9efe51ae4a";
constexpr std::string_view kGoldenBody =
    "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8"
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"
    "0000000000000007000000006b49d200117765786d6f722064687420676f6c64656e"
    "e2d38cda6a5d0fe8faac98094d392084fa5278dfd988a39bfdf2f8e958a040d3"
    "921a3cbac933ada7d820f0b3a7f780ef2c0f030b42009e95ac450b0b85555b00";

crypto::Identity golden_key() {
  ByteArray<32> seed;
  for (std::size_t i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(i);
  return crypto::Identity::from_seed(Secret<32>(seed));
}

ByteArray<32> golden_name() {
  ByteArray<32> n;
  for (std::size_t i = 0; i < 32; ++i) n[i] = static_cast<std::uint8_t>(0xa0 + i);
  return n;
}

Bytes body_of(const Record& r) {
  wire::Writer w;
  Record::write_body(r, w);
  return std::move(w).finish();
}

wire::Result<Record> read(ByteView b) {
  wire::Reader r(b);
  return Record::read_body(r);
}

TEST(DhtRecord, GoldenSignedRecord) {
  const auto id = golden_key();
  ASSERT_EQ(hex_lower(id.public_key()), kGoldenPub);
  auto rec = Record::sign(id, golden_name(), 7, 1'800'000'000, as_bytes("wexmor dht golden"));
  ASSERT_TRUE(rec);
  EXPECT_EQ(hex_lower(body_of(*rec)), kGoldenBody);
  EXPECT_EQ(hex_lower(rec->key()), kGoldenKey);

  const Bytes golden = unhex(kGoldenBody);
  auto back = read(golden);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *rec);
  EXPECT_TRUE(back->verify(1'800'000'000));
}

TEST(DhtRecord, SigningBytesLayout) {
  const Bytes sb = Record::signing_bytes(golden_name(), 0x0102, 0x0304, as_bytes("ab"));
  ASSERT_EQ(sb.size(), 17u + 32 + 8 + 8 + 1 + 2);
  EXPECT_EQ(std::string(sb.begin(), sb.begin() + 17), "wxr/v1/dht-record");
  EXPECT_EQ(hex_lower(ByteView(sb).subspan(49)),
            "0000000000000102000000000000030402"
            "6162");
  // A 64-byte value takes a two-byte length.
  const Bytes long_value(64, 'x');
  EXPECT_EQ(Record::signing_bytes(golden_name(), 0, 0, long_value).size(), 17u + 48 + 2 + 64);
}

TEST(DhtRecord, ValueSizeLimit) {
  const auto k = key(1);
  const Bytes max(RECORD_MAX_VALUE, 0x5a);
  auto rec = Record::sign(k, name(1), 1, kNow + 60, max);
  ASSERT_TRUE(rec);
  auto back = read(body_of(*rec));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->verify(kNow));

  const Bytes over(RECORD_MAX_VALUE + 1, 0x5a);
  EXPECT_EQ(Record::sign(k, name(1), 1, kNow + 60, over).error(), RecordError::ValueTooLong);
  Record big = *rec;
  big.value = over;
  big.signature = k.sign(Record::signing_bytes(big.name, big.seq, big.expiry, big.value));
  EXPECT_FALSE(big.verify(kNow));
  EXPECT_EQ(read(body_of(big)).error(), WireError::Invalid);
}

TEST(DhtRecord, EmptyValueBodyIs145Bytes) {
  auto rec = Record::sign(key(1), name(1), 1, kNow, {});
  ASSERT_TRUE(rec);
  EXPECT_EQ(body_of(*rec).size(), 145u);
  EXPECT_TRUE(rec->verify(kNow));
}

TEST(DhtRecord, ExpiryGraceAndLifetime) {
  const auto k = key(1);
  struct Case {
    const char* what;
    std::uint64_t expiry;
    std::uint64_t now;
    bool verifies;
    bool acceptable;
  };
  const Case cases[] = {
      {"expired 299 s ago", kNow - 299, kNow, true, true},
      {"last second of grace", kNow, kNow + 299, true, true},
      {"grace over", kNow, kNow + 300, false, false},
      {"furthest allowed expiry", kNow + MAX_LIFETIME_S, kNow, true, true},
      {"one second too far", kNow + MAX_LIFETIME_S + 1, kNow, true, false},
      {"expiry 0 at time 299", 0, 299, true, true},
      {"expiry 0 at time 300", 0, 300, false, false},
      // expiry + 300 would wrap to a small number; the record must not look lapsed.
      {"expiry at 2^64 - 1", UINT64_MAX, kNow, true, false},
      {"expiry at 2^64 - 300", UINT64_MAX - 299, UINT64_MAX - 1, true, true},
  };
  for (const auto& c : cases) {
    const Record r = record(k, 1, 1, c.expiry);
    EXPECT_EQ(r.verify(c.now), c.verifies) << c.what;
    EXPECT_EQ(r.acceptable(c.now), c.acceptable) << c.what;
    EXPECT_EQ(r.lapsed(c.now), !c.verifies) << c.what;
  }
}

TEST(DhtRecord, AnyChangedFieldBreaksTheSignature) {
  const Record good = record(key(1), 1, 5, kNow + 60, "value");
  ASSERT_TRUE(good.verify(kNow));
  struct Case {
    const char* what;
    void (*mutate)(Record&);
  };
  const Case cases[] = {
      {"public key", [](Record& r) { r.public_key = key(2).public_key(); }},
      {"name", [](Record& r) { r.name[31] ^= 1; }},
      {"seq", [](Record& r) { ++r.seq; }},
      {"expiry", [](Record& r) { --r.expiry; }},
      {"value", [](Record& r) { r.value[0] ^= 1; }},
      {"value extended", [](Record& r) { r.value.push_back(0); }},
      {"signature", [](Record& r) { r.signature[10] ^= 1; }},
      {"signature S + group order",
       [](Record& r) {
         // Adding L to S gives a non-canonical encoding of the same scalar.
         static constexpr std::uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                                 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                                 0,    0,    0,    0,    0,    0,    0,    0,
                                                 0,    0,    0,    0,    0,    0,    0,    0x10};
         unsigned carry = 0;
         for (int i = 0; i < 32; ++i) {
           carry += r.signature[32 + i] + kL[i];
           r.signature[32 + i] = static_cast<std::uint8_t>(carry);
           carry >>= 8;
         }
       }},
  };
  for (const auto& c : cases) {
    Record r = good;
    c.mutate(r);
    EXPECT_FALSE(r.verify(kNow)) << c.what;
  }
}

TEST(DhtRecord, ShortBodiesAreTruncatedAndTrailingBytesStayUnread) {
  const Bytes body = body_of(record(key(1), 1, 1, kNow, "hello"));
  for (std::size_t n = 0; n < body.size(); ++n) {
    EXPECT_EQ(read(ByteView(body).first(n)).error(), WireError::Truncated) << n;
  }
  Bytes more = body;
  more.insert(more.end(), {1, 2, 3});
  wire::Reader r(more);
  ASSERT_TRUE(Record::read_body(r));
  EXPECT_EQ(r.remaining(), 3u);
}

TEST(DhtRecord, KeysSeparatePublishersAndNames) {
  const auto a = key(1).public_key();
  const auto b = key(2).public_key();
  EXPECT_NE(Record::key_for(a, name(1)), Record::key_for(b, name(1)));
  EXPECT_NE(Record::key_for(a, name(1)), Record::key_for(a, name(2)));
  EXPECT_EQ(Record::key_for(a, name(1)), Record::key_for(a, name(1)));
}

TEST(DhtRecord, SequenceComparison) {
  const auto k = key(1);
  const Record held = record(k, 1, 5, kNow + 60, "a");
  struct Case {
    const char* what;
    Record offered;
    Versus want;
  };
  const Case cases[] = {
      {"higher seq", record(k, 1, 6, kNow + 60, "b"), Versus::Newer},
      {"identical", held, Versus::Identical},
      {"same seq, other value", record(k, 1, 5, kNow + 60, "b"), Versus::Refused},
      {"same seq, other expiry", record(k, 1, 5, kNow + 61, "a"), Versus::Refused},
      {"lower seq", record(k, 1, 4, kNow + 60, "a"), Versus::Refused},
  };
  for (const auto& c : cases) EXPECT_EQ(compare(held, c.offered), c.want) << c.what;
}

TEST(DhtRecord, LookupKeepsTheHighestVerifiedSeq) {
  const auto k = key(1);
  const Record first = record(k, 1, 3);
  const Key target = first.key();
  Record forged = record(k, 1, 9);
  forged.value = {'z'};
  struct Case {
    const char* what;
    std::optional<Record> best;
    Record found;
    bool improves;
  };
  const Case cases[] = {
      {"first match", std::nullopt, first, true},
      {"higher seq", first, record(k, 1, 4), true},
      {"equal seq", first, record(k, 1, 3, kNow + 7200), false},
      {"lower seq", first, record(k, 1, 2), false},
      {"another slot", std::nullopt, record(k, 2, 5), false},
      {"another publisher", std::nullopt, record(key(2), 1, 5), false},
      {"bad signature", first, forged, false},
      {"lapsed", std::nullopt, record(k, 1, 5, kNow - 300), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(improves(c.best, c.found, target, kNow), c.improves) << c.what;
}

}  // namespace
}  // namespace wxr::dht
