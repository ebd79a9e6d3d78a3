#include "calls/sframe.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/wire.h"
#include "keys/tests/test_util.h"

namespace wxr::calls::sframe {
namespace {

using sframe_testing::Material;
using wxr::test_util::unhex;

std::string hex(ByteView b) { return hex_lower(b); }

Bytes field(const nlohmann::json& v, const char* name) {
  return unhex(v.at(name).get<std::string>());
}

std::uint64_t u64_field(const nlohmann::json& v, const char* name) {
  return std::stoull(v.at(name).get<std::string>(), nullptr, 16);
}

// The RFC's frame carries metadata in its associated data; without metadata the
// same key, KID and CTR give the frame this system sends (computed independently).
TEST(SFrame, Rfc9605AppendixC4) {
  const auto v = wxr::test_util::load_vectors("sframe/rfc9605_c4.json");
  ASSERT_EQ(v.at("cipher_suite"), "0004");
  const Bytes base = field(v, "base_key");
  const std::uint64_t kid = u64_field(v, "kid"), ctr = u64_field(v, "ctr");
  const Bytes pt = field(v, "pt"), metadata = field(v, "metadata"), ct = field(v, "ct");

  const auto m = Material::derive(base, kid);
  EXPECT_EQ(hex(m.key.view()), v.at("sframe_key"));
  EXPECT_EQ(hex(m.salt.view()), v.at("sframe_salt"));
  const auto key = SFrameKey::derive(base, kid);
  EXPECT_EQ(hex(Material::nonce(key, ctr)), v.at("nonce"));
  const Bytes header = encode_header(kid, ctr);
  EXPECT_EQ(hex(header), "9901234567");
  Bytes aad = header;
  aad.insert(aad.end(), metadata.begin(), metadata.end());
  EXPECT_EQ(aad, field(v, "aad"));

  EXPECT_EQ(Material::encrypt(key, kid, ctr, metadata, pt), ct);
  const auto rfc = Material::decrypt(key, ct, metadata);
  ASSERT_TRUE(rfc);
  EXPECT_EQ(rfc->plaintext, pt);
  EXPECT_FALSE(key.decrypt(ct)) << "the RFC's metadata is not ours";

  const Bytes ours =
      unhex("9901234567b7412c2513a1b66dbb48841bbaf17f598751176ad8df84a3549f4741b50b16fea736056ced");
  EXPECT_EQ(key.encrypt(kid, ctr, pt), ours);
  const auto opened = key.decrypt(ours);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->kid, kid);
  EXPECT_EQ(opened->ctr, ctr);
  EXPECT_EQ(opened->plaintext, pt);
}

TEST(SFrame, HeaderCodecTable) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t kid, ctr;
    std::string hex;
  };
  const Case cases[] = {
      {0, 0, "00"},
      {7, 7, "77"},
      {8, 0, "8008"},
      {0, 8, "0808"},
      {0x1234, 0x0100, "9912340100"},
      {kMax, kMax, std::string(34, 'f')},  // 0xff and sixteen 0xff
  };
  for (const auto& c : cases) {
    const std::string& want = c.hex;
    EXPECT_EQ(hex(encode_header(c.kid, c.ctr)), want) << want;
    const auto h = decode_header(unhex(want + "abcdef"));  // trailing bytes are the body
    ASSERT_TRUE(h) << want;
    EXPECT_EQ(h->kid, c.kid);
    EXPECT_EQ(h->ctr, c.ctr);
    EXPECT_EQ(h->len, want.size() / 2);
  }
  // Every field width round-trips in the fewest bytes.
  for (int bits = 0; bits < 64; ++bits) {
    const std::uint64_t v = std::uint64_t{1} << bits;
    const std::size_t width = v < 8 ? 0 : static_cast<std::size_t>(bits / 8 + 1);
    const Bytes h = encode_header(v, kMax >> bits);
    const auto d = decode_header(h);
    ASSERT_TRUE(d) << bits;
    EXPECT_EQ(d->kid, v);
    EXPECT_EQ(d->ctr, kMax >> bits);
    EXPECT_EQ(h.size(), d->len);
    EXPECT_EQ(h.size(), 1 + width + ((kMax >> bits) < 8 ? 0 : (64 - bits + 7) / 8)) << bits;
  }
}

TEST(SFrame, HeaderDecodeRefusesCutFieldsAndTakesLongOnes) {
  for (const char* cut : {"", "80", "08", "9012", "f8ffffffffffffff", "8f0102"}) {
    EXPECT_FALSE(decode_header(unhex(cut))) << cut;
  }
  const auto h = decode_header(unhex("880000"));  // non-minimal: taken as it stands
  ASSERT_TRUE(h);
  EXPECT_EQ(h->kid, 0u);
  EXPECT_EQ(h->ctr, 0u);
  EXPECT_EQ(h->len, 3u);
}

TEST(SFrame, FrameBoundariesAndTampering) {
  const auto key = SFrameKey::derive(unhex("00112233445566778899aabbccddeeff"), 0x42);
  const Bytes empty = key.encrypt(0x42, 9, {});
  ASSERT_EQ(hex(ByteView(empty).first(3)), "884209");
  ASSERT_EQ(empty.size(), 3 + kTagLen);
  const auto opened = key.decrypt(empty);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->plaintext.empty());
  EXPECT_FALSE(key.decrypt(ByteView(empty).first(empty.size() - 1)));

  const Bytes pt(40, 0x5a);
  const Bytes frame = key.encrypt(0x42, 1000, pt);
  for (std::size_t i = 0; i < frame.size(); ++i) {
    Bytes bad = frame;
    bad[i] ^= 0x01;
    EXPECT_FALSE(key.decrypt(bad)) << "byte " << i;
  }
  EXPECT_FALSE(key.decrypt(Bytes(frame.begin(), frame.end() - 1)));

  // The longest header carries the largest KID and CTR.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const Bytes longest = key.encrypt(kMax, kMax, pt);
  EXPECT_EQ(longest.size(), kMaxHeaderLen + pt.size() + kTagLen);
  const auto top = key.decrypt(longest);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->kid, kMax);
  EXPECT_EQ(top->ctr, kMax);
  EXPECT_EQ(top->plaintext, pt);

  // The header's KID is returned as sent, never compared with the key's.
  const auto other_kid = key.decrypt(key.encrypt(7, 3, pt));
  ASSERT_TRUE(other_kid);
  EXPECT_EQ(other_kid->kid, 7u);
  EXPECT_EQ(other_kid->plaintext, pt);
}

TEST(SFrame, KidsSeparateKeysAndDerivationIsTotal) {
  const Bytes base = unhex("0f0e0d0c0b0a09080706050403020100");
  const auto m1 = Material::derive(base, 1), m2 = Material::derive(base, 2);
  EXPECT_NE(m1.key.array(), m2.key.array());
  EXPECT_NE(m1.salt.array(), m2.salt.array());
  const auto k1 = SFrameKey::derive(base, 1), k1b = SFrameKey::derive(base, 1);
  const auto k2 = SFrameKey::derive(base, 2);
  const Bytes pt(10, 1);
  EXPECT_EQ(k1.encrypt(1, 5, pt), k1b.encrypt(1, 5, pt));
  EXPECT_FALSE(k2.decrypt(k1.encrypt(1, 5, pt)));
  EXPECT_NE(k1.encrypt(1, 5, pt), k1.encrypt(1, 6, pt));

  const auto none = SFrameKey::derive({}, 0);  // the empty base key is a key too
  const auto back = none.decrypt(none.encrypt(0, 0, pt));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->plaintext, pt);
}

TEST(SFrame, KeyWipesFrameKeyAndSaltAndFreesItsCipher) {
  const Bytes base(16, 3);
  const std::size_t alive = crypto::crypto_testing::aes128_keys_alive();
  wxr::test_util::WipeLog log;
  wxr::test_util::Slot<SFrameKey> a;
  SFrameKey& key = a.emplace(SFrameKey::derive(base, 1));
  EXPECT_EQ(crypto::crypto_testing::aes128_keys_alive(), alive + 1);
  bool frame_key_wiped = false;
  for (const auto& r : log.ranges()) frame_key_wiped |= r.n == 16 && r.zero;
  EXPECT_TRUE(frame_key_wiped);

  // Assigning over a key wipes the old salt in place and frees the old cipher.
  log.clear();
  key = SFrameKey::derive(base, 2);
  EXPECT_TRUE(log.wiped_inside(a.address(), sizeof(SFrameKey), kSaltLen));
  EXPECT_EQ(crypto::crypto_testing::aes128_keys_alive(), alive + 1);

  log.clear();
  a.destroy();
  EXPECT_TRUE(log.wiped_inside(a.address(), sizeof(SFrameKey), kSaltLen));
  EXPECT_EQ(crypto::crypto_testing::aes128_keys_alive(), alive);
}

}  // namespace
}  // namespace wxr::calls::sframe
