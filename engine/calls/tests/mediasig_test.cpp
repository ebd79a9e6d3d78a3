#include "calls/mediasig.h"

#include <gtest/gtest.h>

#include "calls/sframe.h"

namespace wxr::calls::mediasig {
namespace {

const OriginId kOrigin = {1, 2, 3, 4, 5, 6, 7, 8};
const OriginId kStranger = {8, 7, 6, 5, 4, 3, 2, 1};

// origin || four bytes || flag byte (clear) || one byte || SFrame header || payload.
Bytes packet(const OriginId& origin, std::uint64_t kid, std::size_t payload = 20) {
  Bytes p(origin.begin(), origin.end());
  p.insert(p.end(), {0xA0, 0xA1, 0xA2, 0xA3, 0x01, 0x00});
  const Bytes h = sframe::encode_header(kid, 77);
  p.insert(p.end(), h.begin(), h.end());
  p.insert(p.end(), payload, 0x33);
  return p;
}

Bytes signed_packet(const util::Identity& id, Bytes p) {
  sign_packet(id, p);
  return p;
}

TEST(MediaSig, SignPacketAndUnsignedView) {
  const auto id = util::Identity::from_seed(Bytes(32, 1));
  Bytes short13(13, 0x11);
  sign_packet(id, short13);
  EXPECT_EQ(short13, Bytes(13, 0x11));

  const Bytes p14(14, 0x11);
  Bytes s = p14;
  sign_packet(id, s);
  ASSERT_EQ(s.size(), 78u);
  EXPECT_TRUE(s[kFlagByte] & kSignedFlag);
  EXPECT_EQ(unsigned_view(s), p14);
  // The signature covers the context and the packet with its flag set.
  Bytes input(kContext.begin(), kContext.end());
  input.insert(input.end(), s.begin(), s.end() - 64);
  EXPECT_TRUE(util::verify(id.public_key(), input, ByteView(s).last(64)));

  Bytes p77(77, 0x22);
  p77[kFlagByte] |= kSignedFlag;
  EXPECT_EQ(unsigned_view(p77), p77);  // too short to carry a signature
  const Bytes plain = packet(kOrigin, 0x500);
  EXPECT_EQ(unsigned_view(plain), plain);
}

TEST(MediaSig, CardCheckOutcomes) {
  const auto sender = util::Identity::from_seed(Bytes(32, 2));
  const auto other = util::Identity::from_seed(Bytes(32, 3));
  MediaCard cards;
  cards.put(kOrigin, Card{5, sender.public_key()});
  const MediaCard none;

  Bytes flipped = signed_packet(sender, packet(kOrigin, 0x510));
  flipped[30] ^= 1;
  Bytes short_signed(77, 0);
  std::copy(kOrigin.begin(), kOrigin.end(), short_signed.begin());
  short_signed[kFlagByte] |= kSignedFlag;
  Bytes cut = packet(kOrigin, 0, 0);
  cut.resize(kMinPacket);
  cut.insert(cut.end(), {0x90, 0x12});  // KID field says two bytes, one is there

  struct Case {
    const char* name;
    const MediaCard* cards;
    Bytes packet;
    CardCheck want;
    bool verifies;  // whether a signature check is spent on it
  };
  const Case cases[] = {
      {"13 bytes", &cards, Bytes(13, 0), CardCheck::Malformed, false},
      {"empty card set", &none, signed_packet(sender, packet(kOrigin, 0x500)), CardCheck::NoCard,
       false},
      {"unknown origin", &cards, signed_packet(sender, packet(kStranger, 0x500)), CardCheck::NoCard,
       false},
      {"flag clear", &cards, packet(kOrigin, 0x500, 80), CardCheck::Unsigned, false},
      {"77 signed bytes", &cards, short_signed, CardCheck::Unsigned, false},
      {"another key", &cards, signed_packet(other, packet(kOrigin, 0x500)),
       CardCheck::BadCardSignature, true},
      {"changed after signing", &cards, flipped, CardCheck::BadCardSignature, true},
      {"cut SFrame header", &cards, signed_packet(sender, cut), CardCheck::Malformed, true},
      {"no SFrame header", &cards, signed_packet(sender, Bytes(cut.begin(), cut.begin() + 14)),
       CardCheck::Malformed, true},
      {"KID 0x500", &cards, signed_packet(sender, packet(kOrigin, 0x500)), CardCheck::Valid, true},
      {"KID 0x5FF", &cards, signed_packet(sender, packet(kOrigin, 0x5FF)), CardCheck::Valid, true},
      {"KID 0x600", &cards, signed_packet(sender, packet(kOrigin, 0x600)), CardCheck::WrongKid,
       true},
      {"KID 0x4FF", &cards, signed_packet(sender, packet(kOrigin, 0x4FF)), CardCheck::WrongKid,
       true},
  };
  for (const auto& c : cases) {
    const std::uint64_t before = mediasig_testing::verifications();
    EXPECT_EQ(c.cards->check(c.packet), c.want) << c.name;
    EXPECT_EQ(mediasig_testing::verifications() - before, c.verifies ? 1u : 0u) << c.name;
  }

  // Cards are replaced per origin.
  cards.put(kOrigin, Card{6, other.public_key()});
  EXPECT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards.check(signed_packet(other, packet(kOrigin, 0x600))), CardCheck::Valid);
}

// The two modules together as a meeting uses them: the sender seals a frame behind
// its 14-byte packet head and signs; the receiver checks the card, strips the
// signature and opens the frame with the key its KID names.
TEST(MediaSig, SignedFrameChecksThenOpens) {
  const auto sender = util::Identity::from_seed(Bytes(32, 4));
  const auto key = sframe::SFrameKey::derive(Bytes(16, 9), 0x5A7);
  MediaCard cards;
  cards.put(kOrigin, Card{5, sender.public_key()});

  const Bytes media(900, 0x6d);
  Bytes p(kOrigin.begin(), kOrigin.end());
  p.resize(kMinPacket, 0);
  const Bytes frame = key.encrypt(0x5A7, 31, media);
  p.insert(p.end(), frame.begin(), frame.end());
  sign_packet(sender, p);

  ASSERT_EQ(cards.check(p), CardCheck::Valid);
  const Bytes plain = unsigned_view(p);
  const auto opened = key.decrypt(ByteView(plain).subspan(kMinPacket));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->kid, 0x5A7u);
  EXPECT_EQ(opened->ctr, 31u);
  EXPECT_EQ(opened->plaintext, media);
  // The signature does not stand in for the frame's tag, nor the tag for it.
  Bytes forged = p;
  forged[kMinPacket + 5] ^= 1;
  EXPECT_EQ(cards.check(forged), CardCheck::BadCardSignature);
  EXPECT_FALSE(key.decrypt(ByteView(unsigned_view(forged)).subspan(kMinPacket)));
}

}  // namespace
}  // namespace wxr::calls::mediasig
