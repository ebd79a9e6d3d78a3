// Community records: signing, editing, which candidate replaces the held record,
// and decoder errors.
#include "messaging/community.h"

#include <gtest/gtest.h>

#include "base/wire.h"
#include "messaging/tests/channel_fixture.h"

namespace wxr::channel {
namespace {

using testing::identity;

ChannelId cid(std::uint8_t fill) {
  ChannelId id;
  id.fill(fill);
  return id;
}

TEST(Community, CreateEditAndNewer) {
  const crypto::Identity owner = identity(1);
  const crypto::Identity other = identity(2);
  auto v1 = Community::create(owner, std::string(120, 'c'), {cid(1), cid(2)}, cid(1));
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->name.size(), 80u);
  EXPECT_EQ(v1->version, 1u);
  EXPECT_TRUE(v1->verify());
  auto v2 = Community::edit(*v1, owner, {cid(3)});
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->version, 2u);
  EXPECT_EQ(v2->name, v1->name);
  EXPECT_EQ(v2->id, v1->id);
  EXPECT_EQ(v2->announce, v1->announce);

  Community by_other = *v2;  // same id and owner field, re-signed by someone else
  by_other.version = 3;
  by_other.signature = other.sign(by_other.signed_bytes());
  Community claimed = by_other;  // another owner key with its own valid signature
  claimed.owner = other.public_key();
  claimed.signature = other.sign(claimed.signed_bytes());
  Community other_id = *Community::edit(*v2, owner, {});
  other_id.id[0] ^= 1;
  other_id.signature = owner.sign(other_id.signed_bytes());

  const struct {
    const char* name;
    const Community& candidate;
    bool newer;
  } cases[] = {
      {"higher version by the owner", *v2, true},
      {"equal version", *v1, false},
      {"higher version signed by another key", by_other, false},
      {"another owner", claimed, false},
      {"another id", other_id, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Community::newer(*v1, c.candidate), c.newer) << c.name;
  EXPECT_FALSE(Community::newer(*v2, *v1)) << "an older version";

  EXPECT_FALSE(Community::edit(*v1, other, {cid(4)})) << "only the owner edits";
  EXPECT_FALSE(Community::create(owner, "n", std::vector<ChannelId>(101, cid(1)), cid(1)));
  EXPECT_TRUE(Community::create(owner, "n", std::vector<ChannelId>(100, cid(1)), cid(1)));
  Community too_many = *v1;
  too_many.channels.assign(101, cid(5));
  too_many.signature = owner.sign(too_many.signed_bytes());
  EXPECT_FALSE(too_many.verify());
}

TEST(Community, EncodeRoundTripAndDecodeErrors) {
  const crypto::Identity owner = identity(1);
  const Community c = *Community::create(owner, "Gemeinde \xc3\xa4", {cid(1), cid(2)}, cid(9));
  const Bytes good = c.encode();
  auto back = Community::decode(good);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  EXPECT_TRUE(back->verify());

  auto build = [&](std::uint64_t name_len, Bytes name, std::uint16_t count, std::size_t tail) {
    wire::Writer w;
    w.put(c.id).put(c.owner).put_u64(1).varint(name_len).put(name).put_u16(count);
    w.put(Bytes(tail, 0));
    return std::move(w).finish();
  };
  Bytes nonshortest = build(0, {}, 0, 80);
  nonshortest[56] = 0x40;  // length 0 in two bytes
  nonshortest.insert(nonshortest.begin() + 57, 0);
  const struct {
    const char* name;
    Bytes input;
    WireError want;
  } cases[] = {
      {"55 bytes", Bytes(good.begin(), good.begin() + 55), WireError::Truncated},
      {"name over 400 bytes", build(401, Bytes(401, 'a'), 0, 80), WireError::Invalid},
      {"name not UTF-8", build(1, {0xff}, 0, 80), WireError::Malformed},
      {"name past the end", build(300, Bytes(10, 'a'), 0, 0), WireError::Truncated},
      {"101 channels", build(0, {}, 101, 101 * 16 + 80), WireError::Invalid},
      {"channels cut short", build(0, {}, 2, 40), WireError::Truncated},
      {"signature cut short", Bytes(good.begin(), good.end() - 1), WireError::Truncated},
      {"non-shortest name length", nonshortest, WireError::Malformed},
  };
  for (const auto& k : cases) {
    auto r = Community::decode(k.input);
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error(), k.want) << k.name;
  }
  EXPECT_TRUE(Community::decode(build(400, Bytes(400, 'a'), 100, 100 * 16 + 80)));
}

}  // namespace
}  // namespace wxr::channel
