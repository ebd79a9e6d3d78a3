#include "mesh/bundle.h"

#include <gtest/gtest.h>

#include <string>

#include "keys/blake3.h"

namespace wxr::mesh {
namespace {

ScopeKey key_of(std::uint8_t kind, std::uint8_t fill) {
  ByteArray<32> k;
  k.fill(fill);
  return {kind, Secret<32>(k)};
}

crypto::Identity identity(std::uint8_t fill) {
  ByteArray<32> s;
  s.fill(fill);
  return crypto::Identity::from_seed(Secret<32>(s));
}

constexpr std::uint64_t kNow = 1'790'000'000'000;

struct Made {
  ScopeKey key;
  crypto::Identity who;
  Bundle bundle;
};

Made make(std::uint8_t kind, ByteView message = {}, std::uint8_t hop_limit = 12) {
  Made m{key_of(kind, 7), identity(3), {}};
  auto b = Bundle::create(m.key, m.who.public_key(), &m.who, message, kNow, 3600, hop_limit, 8);
  EXPECT_TRUE(b);
  m.bundle = std::move(*b);
  return m;
}

TEST(MeshBundle, CreateEncodeDecodeOpen) {
  const Bytes msg = {'h', 'i'};
  for (std::uint8_t kind : {1, 2}) {
    SCOPED_TRACE(int(kind));
    Made m = make(kind, msg);
    const Bytes enc = m.bundle.encode();
    EXPECT_EQ(enc.size(), m.bundle.encoded_size());
    EXPECT_TRUE(std::equal(enc.begin(), enc.begin() + 82, m.bundle.aad().begin()));
    auto back = Bundle::decode(enc);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->hops, 0);
    EXPECT_EQ(back->priority, kind == 1 ? 2 : 1);
    EXPECT_EQ(back->copies, 8);
    EXPECT_EQ(back->tag, m.key.tag_for_day(kNow / kDayMs));
    auto opened = back->open(m.key);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->body, msg);
    EXPECT_EQ(opened->sender, m.who.public_key());
    EXPECT_FALSE(back->open(key_of(kind, 8)));               // another key
    EXPECT_FALSE(back->open(key_of(kind == 1 ? 2 : 1, 7)));  // the key under another kind
  }
  EXPECT_EQ(make(1).bundle.encode().size(), 149u);
  EXPECT_EQ(make(2).bundle.encode().size(), 213u);
}

TEST(MeshBundle, MessageSizeLimits) {
  const ScopeKey key = key_of(2, 1);
  const auto who = identity(2);
  const Bytes max(Bundle::kMaxMessage, 0x5a);
  auto b = Bundle::create(key, who.public_key(), &who, max, kNow, 60, 3, 1);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body.size(), Bundle::kMaxSealed);
  auto back = Bundle::decode(b->encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->open(key)->body, max);
  const Bytes over(Bundle::kMaxMessage + 1, 0x5a);
  EXPECT_FALSE(Bundle::create(key, who.public_key(), &who, over, kNow, 60, 3, 1));
}

TEST(MeshBundle, HopChain) {
  for (std::uint8_t limit : {0, 3}) {
    SCOPED_TRACE(int(limit));
    Made m = make(1, {}, limit);
    if (limit == 0) {
      EXPECT_EQ(m.bundle.hop_anchor, m.bundle.hop_cursor);
    }
    for (int advances = 0; advances <= limit + 1; ++advances) {
      auto back = Bundle::decode(m.bundle.encode());
      if (advances <= limit) {
        ASSERT_TRUE(back) << advances;
        EXPECT_EQ(back->hops, advances);
        EXPECT_TRUE(back->open(m.key)) << "the cursor lies outside the seal";
      } else {
        EXPECT_FALSE(back) << advances;
      }
      m.bundle.hop_cursor = hop_tag(m.bundle.hop_cursor);
    }
  }
  // A hop limit of 65 never decodes, even with a consistent chain.
  Made m = make(1, {}, 0);
  m.bundle.hop_limit = 65;
  Id16 seed = m.bundle.hop_cursor;
  for (int i = 0; i < 65; ++i) m.bundle.hop_anchor = hop_tag(m.bundle.hop_anchor);
  ASSERT_EQ(hop_count(m.bundle.hop_anchor, seed, 65), 0);
  EXPECT_FALSE(Bundle::decode(m.bundle.encode()));
  EXPECT_FALSE(Bundle::create(m.key, m.who.public_key(), nullptr, {}, kNow, 60, 65, 1));
}

TEST(MeshBundle, EveryAssociatedByteIsBound) {
  for (std::uint8_t kind : {1, 2}) {
    Made m = make(kind, Bytes{1, 2, 3});
    const Bytes enc = m.bundle.encode();
    for (std::size_t i = 0; i < Bundle::kAad; ++i) {
      Bytes bad = enc;
      bad[i] ^= 0x01;
      auto b = Bundle::decode(bad);
      EXPECT_TRUE(!b || !b->open(m.key)) << "kind " << int(kind) << " byte " << i;
    }
    Bytes copies = enc;
    copies[98] ^= 0xff;
    copies[99] ^= 0x0f;
    auto b = Bundle::decode(copies);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->copies, 0xff07);
    EXPECT_TRUE(b->open(m.key));

    Bytes prio = enc;
    prio[4] = 9;
    auto p = Bundle::decode(prio);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->priority, 3);
    EXPECT_FALSE(p->open(m.key));
  }
}

TEST(MeshBundle, RefusedInputs) {
  const ScopeKey k1 = key_of(1, 4), k2 = key_of(2, 4);
  const auto who = identity(5), other = identity(6);
  // Signing: kind 2 needs a signer that is the sender; kind 1 ignores it.
  EXPECT_FALSE(Bundle::create(k2, who.public_key(), nullptr, {}, kNow, 60, 3, 1));
  EXPECT_FALSE(Bundle::create(k2, who.public_key(), &other, {}, kNow, 60, 3, 1));
  auto one = Bundle::create(k1, who.public_key(), &other, {}, kNow, 60, 3, 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->copies, 1);
  EXPECT_EQ(one->body.size(), 49u);
  EXPECT_FALSE(Bundle::create(key_of(0, 4), who.public_key(), &who, {}, kNow, 60, 3, 1));

  // A group bundle sealed with the right key but flags 0 (no signature).
  Bundle unsigned_group = *Bundle::create(k2, who.public_key(), &who, {}, kNow, 60, 3, 1);
  Bytes plain(who.public_key().begin(), who.public_key().end());
  plain.push_back(0);
  plain.insert(plain.end(), {'x', 'y'});
  ByteArray<12> nonce;
  std::copy(unsigned_group.id.begin(), unsigned_group.id.begin() + 12, nonce.begin());
  unsigned_group.body = seal(k2.aead_key(), nonce, unsigned_group.aad(), plain);
  auto decoded = Bundle::decode(unsigned_group.encode());
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->open(k2));
  // The same plaintext under kind 1 opens: one-to-one bundles carry no signature.
  unsigned_group.scope = 1;
  unsigned_group.body = seal(k1.aead_key(), nonce, unsigned_group.aad(), plain);
  EXPECT_TRUE(Bundle::decode(unsigned_group.encode())->open(k1));

  const Bytes good = one->encode();
  struct Case {
    std::string name;
    std::size_t at;
    std::uint8_t value;
  };
  for (const Case& c : std::vector<Case>{{"magic", 0, 'X'},
                                         {"version", 2, 1},
                                         {"scope 0", 3, 0},
                                         {"scope 4", 3, 4},
                                         {"hop limit 65", 65, 65}}) {
    Bytes bad = good;
    bad[c.at] = c.value;
    EXPECT_FALSE(Bundle::decode(bad)) << c.name;
  }
  for (std::size_t n : {0u, 1u, 2u, 97u, 98u, 99u, 148u}) {
    EXPECT_FALSE(Bundle::decode(ByteView(good).first(n))) << n;
  }
  Bytes long_body = good;
  long_body.resize(Bundle::kHeader + Bundle::kMaxSealed + 1);
  EXPECT_FALSE(Bundle::decode(long_body));
}

TEST(MeshBundle, TagsChangeAtUtcMidnightOnly) {
  const ScopeKey k = key_of(1, 9);
  const auto who = identity(1);
  const std::uint64_t midnight = (kNow / kDayMs + 1) * kDayMs;
  auto tag_at = [&](std::uint64_t t) {
    return Bundle::create(k, who.public_key(), nullptr, {}, t, 60, 1, 1)->tag;
  };
  EXPECT_EQ(tag_at(midnight - kDayMs), tag_at(midnight - 1));
  EXPECT_NE(tag_at(midnight - 1), tag_at(midnight));
  EXPECT_EQ(tag_at(midnight), tag_at(midnight + kDayMs - 1));
  EXPECT_EQ(tag_at(midnight), k.tag_for_day(midnight / kDayMs));
  EXPECT_NE(k.tag_for_day(5), key_of(1, 10).tag_for_day(5));
}

TEST(MeshBundle, AckSecretMatchesOnlyItsBundle) {
  Made m = make(1);
  Made other = make(1);
  auto hash16 = [](const Id16& secret) {
    const auto h = blake3::hash(secret);
    Id16 out;
    std::copy(h.begin(), h.begin() + 16, out.begin());
    return out;
  };
  EXPECT_EQ(hash16(m.key.ack_secret(m.bundle.id)), m.bundle.ack_hash);
  EXPECT_NE(hash16(m.key.ack_secret(other.bundle.id)), m.bundle.ack_hash);
  EXPECT_NE(hash16(key_of(1, 8).ack_secret(m.bundle.id)), m.bundle.ack_hash);
}

}  // namespace
}  // namespace wxr::mesh
