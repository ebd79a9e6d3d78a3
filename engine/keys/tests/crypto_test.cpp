#include "keys/crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/secret.h"
#include "keys/tests/test_util.h"

namespace wxr::crypto {
namespace {

using wxr::test_util::unhex;
using wxr::test_util::unhex_array;

Secret<32> key_of(std::uint8_t first) {
  Secret<32> k;
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

Bytes bytes_of(std::size_t n, std::uint8_t seed = 7) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed * 31 + i * 13);
  return b;
}

// ---- randomness ----

TEST(Random, FillsLargeRequestsAndDiffersBetweenCalls) {
  // 1,000 bytes takes several OS requests of at most 256 bytes.
  Bytes a(1000), b(1000);
  fill_random(a);
  fill_random(b);
  EXPECT_NE(a, b);
  // A fill that stopped after the first chunk would leave a zero tail.
  EXPECT_FALSE(std::all_of(a.end() - 64, a.end(), [](std::uint8_t x) { return x == 0; }));
  EXPECT_NE(random_u64(), random_u64());
  EXPECT_NE(random_bytes<16>(), random_bytes<16>());
  fill_random({});  // an empty request is fine
}

// ---- HKDF ----

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Hkdf, Rfc5869CasesWithTheSaltAsLabel) {
  struct Case {
    const char* name;
    const char* ikm;
    const char* salt;
    const char* info;
    const char* okm;
  };
  const Case cases[] = {
      {"A.1", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"A.2",
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c"
       "2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
       "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c"
       "8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
       "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdc"
       "dddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e"
       "590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"A.3", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes want = unhex(c.okm);
    Bytes got(want.size());
    hkdf_into(text_of(unhex(c.salt)), unhex(c.ikm), unhex(c.info), got);
    EXPECT_EQ(got, want);
    Bytes by_salt(want.size());
    hkdf_salt_into(unhex(c.salt), unhex(c.ikm), unhex(c.info), by_salt);
    EXPECT_EQ(by_salt, want);
  }
}

TEST(Hkdf, EmptySecretAndPrefixConsistency) {
  // Golden value computed separately with Python's hmac and hashlib.
  EXPECT_EQ(hkdf<32>("wxr/v1/empty-ikm", {}).array(),
            unhex_array<32>("011b9ca15d073a14f7d68b24e4656a3fd88024d37277560b7f5ceb778ff0e9dc"));
  // Shorter outputs are prefixes of longer ones; the text and byte info forms agree.
  const Secret<64> long_out = hkdf<64>("wxr/v1/x", as_bytes("ikm"), "psk");
  const Secret<16> short_out = hkdf<16>("wxr/v1/x", as_bytes("ikm"), as_bytes("psk"));
  EXPECT_TRUE(std::equal(short_out.view().begin(), short_out.view().end(), long_out.data()));
  // The label is the salt, never info: swapping them changes the output.
  EXPECT_NE(hkdf<32>("wxr/v1/x", as_bytes("ikm"), "psk").array(),
            hkdf<32>("psk", as_bytes("ikm"), "wxr/v1/x").array());
}

TEST(Hkdf, OutputMayReuseTheSecretsStorage) {
  Secret<32> key = key_of(20);
  const Secret<32> want = hkdf<32>("wxr/v1/rekey", key.view(), "next");
  hkdf_into("wxr/v1/rekey", key.view(), as_bytes("next"), key.span());
  EXPECT_EQ(key.array(), want.array());
}

TEST(HkdfDeathTest, OutputLongerThanHkdfAllowsStops) {
  std::vector<std::uint8_t> out(255 * 32 + 1);
  EXPECT_DEATH(hkdf_into("wxr/v1/x", {}, {}, out), "hkdf length");
}

// ---- AEAD ----

ByteArray<12> be_nonce(std::uint64_t counter) {
  ByteArray<12> n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  return n;
}

class AeadBothSuites : public ::testing::TestWithParam<bool> {
 protected:
  bool aes() const { return GetParam(); }
  Bytes raw_seal(const Secret<32>& key, std::uint64_t counter, ByteView ad, ByteView pt) const {
    return aes() ? aes_gcm_seal(key.view(), be_nonce(counter), ad, pt)
                 : chacha_seal(key, be_nonce(counter), ad, pt);
  }
};

TEST_P(AeadBothSuites, SealIsTheRawPrimitiveWithBigEndianCounterNonce) {
  const Secret<32> key = key_of(1);
  const AeadKey k(aes(), key);
  EXPECT_EQ(k.is_aes(), aes());
  const Bytes ad = bytes_of(13, 1);
  for (std::uint64_t counter : {0ull, 1ull, 0x0102030405060708ull, ~0ull}) {
    for (std::size_t len : {0u, 1u, 16u, 1200u}) {
      SCOPED_TRACE(testing::Message() << counter << "/" << len);
      const Bytes pt = bytes_of(len);
      const Bytes sealed = k.seal(counter, ad, pt);
      ASSERT_EQ(sealed.size(), len + kTagLen);
      EXPECT_EQ(sealed, raw_seal(key, counter, ad, pt));
      EXPECT_EQ(k.open(counter, ad, sealed), pt);
    }
  }
}

TEST_P(AeadBothSuites, OpenRefusesEveryChange) {
  const AeadKey k(aes(), key_of(2));
  const Bytes ad = bytes_of(20, 2), pt = bytes_of(100, 3);
  const Bytes sealed = k.seal(41, ad, pt);
  EXPECT_FALSE(k.open(42, ad, sealed));
  EXPECT_FALSE(k.open(40, ad, sealed));
  Bytes bad_ad = ad;
  bad_ad[5] ^= 1;
  EXPECT_FALSE(k.open(41, bad_ad, sealed));
  EXPECT_FALSE(k.open(41, {}, sealed));
  for (std::size_t pos : {std::size_t{0}, pt.size() - 1, pt.size(), sealed.size() - 1}) {
    Bytes bad = sealed;
    bad[pos] ^= 0x80;
    EXPECT_FALSE(k.open(41, ad, bad)) << pos;
  }
  const AeadKey other(aes(), key_of(3));
  EXPECT_FALSE(other.open(41, ad, sealed));
  EXPECT_EQ(k.open(41, ad, sealed), pt);  // a failed open leaves the key usable
}

TEST_P(AeadBothSuites, InputShorterThanTagGivesNothing) {
  const AeadKey k(aes(), key_of(4));
  const Bytes sealed = k.seal(0, {}, {});
  ASSERT_EQ(sealed.size(), kTagLen);
  EXPECT_TRUE(k.open(0, {}, sealed));
  for (std::size_t n = 0; n < kTagLen; ++n) {
    EXPECT_FALSE(k.open(0, {}, ByteView(sealed).first(n))) << n;
  }
}

TEST_P(AeadBothSuites, OpenIntoZeroesOutputOnFailureAndWorksInPlace) {
  const AeadKey k(aes(), key_of(5));
  const Bytes pt = bytes_of(64, 4);
  Bytes sealed = k.seal(9, {}, pt);
  Bytes out(pt.size(), 0xee);
  EXPECT_FALSE(k.open_into(10, {}, sealed, out));
  EXPECT_EQ(out, Bytes(pt.size(), 0));
  Bytes small(pt.size() - 1, 0xee);
  EXPECT_FALSE(k.open_into(9, {}, sealed, small));
  EXPECT_EQ(small, Bytes(small.size(), 0));

  ASSERT_TRUE(k.open_into(9, {}, sealed, std::span(sealed).first(pt.size())));
  EXPECT_TRUE(std::equal(pt.begin(), pt.end(), sealed.begin()));
}

TEST_P(AeadBothSuites, SealIntoWorksInPlaceAndGivesTheSealedLength) {
  const AeadKey k(aes(), key_of(9));
  const Bytes ad = bytes_of(19, 5), pt = bytes_of(300, 6);
  Bytes buf = pt;
  buf.resize(pt.size() + kTagLen);
  EXPECT_EQ(k.seal_into(3, ad, std::span(buf).first(pt.size()), buf), pt.size() + kTagLen);
  EXPECT_EQ(buf, k.seal(3, ad, pt));
}

TEST_P(AeadBothSuites, SealAppendKeepsWhatIsAlreadyThere) {
  const AeadKey k(aes(), key_of(6));
  const Bytes header = {1, 2, 3};
  Bytes out = header;
  k.seal_append(7, header, bytes_of(50), out);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), header);
  EXPECT_EQ(Bytes(out.begin() + 3, out.end()), k.seal(7, header, bytes_of(50)));
}

TEST_P(AeadBothSuites, MovedKeyStillWorks) {
  AeadKey a(aes(), key_of(7));
  const Bytes sealed = a.seal(1, {}, bytes_of(10));
  AeadKey b(std::move(a));
  EXPECT_EQ(b.open(1, {}, sealed), bytes_of(10));
  AeadKey c(!aes(), key_of(8));
  c = std::move(b);
  EXPECT_EQ(c.is_aes(), aes());
  EXPECT_EQ(c.open(1, {}, sealed), bytes_of(10));
}

INSTANTIATE_TEST_SUITE_P(Suites, AeadBothSuites, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AesGcm" : "ChaCha"; });

TEST(Aead, SuitesGiveDifferentCiphertexts) {
  const Secret<32> key = key_of(9);
  const Bytes pt = bytes_of(32);
  const Bytes chacha = AeadKey(false, key).seal(5, {}, pt);
  const Bytes aes = AeadKey(true, key).seal(5, {}, pt);
  EXPECT_NE(chacha, aes);
  EXPECT_FALSE(AeadKey(true, key).open(5, {}, chacha));
  EXPECT_FALSE(AeadKey(false, key).open(5, {}, aes));
}

TEST(Aead, RawAesGcmRefusesOtherKeyLengths) {
  const Bytes key24(24, 1);
  EXPECT_FALSE(aes_gcm_open(key24, {}, {}, Bytes(32, 0)));
  EXPECT_DEATH((void)aes_gcm_seal(key24, {}, {}, {}), "aead encrypt");
}

// The keyed-once AES-128-GCM object against the one-shot form, in place, on short
// input, and across moves; dropping it frees its cipher state.
TEST(Aes128GcmKey, MatchesTheOneShotFormAndRefusesShortInput) {
  const std::size_t alive = crypto_testing::aes128_keys_alive();
  Secret<16> raw;
  for (std::size_t i = 0; i < 16; ++i) raw[i] = static_cast<std::uint8_t>(0x40 + i);
  auto key = std::make_unique<Aes128GcmKey>(raw);
  EXPECT_EQ(crypto_testing::aes128_keys_alive(), alive + 1);
  const ByteArray<12> nonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  const Bytes ad = bytes_of(5, 1), pt = bytes_of(1127, 2);

  Bytes buf = pt;
  buf.resize(pt.size() + kTagLen);
  ASSERT_EQ(key->seal_into(nonce, ad, std::span(buf).first(pt.size()), buf), buf.size());
  EXPECT_EQ(buf, aes_gcm_seal(raw.view(), nonce, ad, pt));
  const Bytes sealed = buf;
  ASSERT_TRUE(key->open_into(nonce, ad, buf, std::span(buf).first(pt.size())));
  EXPECT_TRUE(std::equal(pt.begin(), pt.end(), buf.begin()));

  Bytes out(pt.size(), 0xee);
  EXPECT_FALSE(key->open_into(nonce, {}, sealed, out));
  EXPECT_EQ(out, Bytes(pt.size(), 0));
  Bytes tiny(8, 0xee);
  EXPECT_FALSE(key->open_into(nonce, ad, ByteView(sealed).first(kTagLen - 1), tiny));
  EXPECT_EQ(tiny, Bytes(8, 0));
  Bytes small(pt.size() - 1, 0xee);
  EXPECT_FALSE(key->open_into(nonce, ad, sealed, small));
  EXPECT_DEATH((void)key->seal_into(nonce, ad, pt, small), "aead encrypt");

  Aes128GcmKey moved(std::move(*key));
  key.reset();
  EXPECT_EQ(crypto_testing::aes128_keys_alive(), alive + 1);
  ASSERT_TRUE(moved.open_into(nonce, ad, sealed, out));
  EXPECT_EQ(out, pt);
  {
    Aes128GcmKey other(Secret<16>{});
    other = std::move(moved);
    EXPECT_EQ(crypto_testing::aes128_keys_alive(), alive + 1);
  }
  EXPECT_EQ(crypto_testing::aes128_keys_alive(), alive);
}

TEST(Aead, RawChaChaVariantsRoundTripAndRefuseShortInput) {
  const Secret<32> key = key_of(10);
  const ByteArray<12> n12{1};
  const ByteArray<24> n24{2};
  const Bytes pt = bytes_of(77);
  EXPECT_EQ(chacha_open(key, n12, as_bytes("ad"), chacha_seal(key, n12, as_bytes("ad"), pt)), pt);
  EXPECT_EQ(xchacha_open(key, n24, as_bytes("ad"), xchacha_seal(key, n24, as_bytes("ad"), pt)), pt);
  EXPECT_FALSE(chacha_open(key, n12, {}, Bytes(15, 0)));
  EXPECT_FALSE(xchacha_open(key, n24, {}, Bytes(15, 0)));
  EXPECT_FALSE(aes_gcm_open(key.view(), n12, {}, Bytes(15, 0)));
}

// ---- X25519 ----

TEST(X25519, BothSidesAgree) {
  const DhSecret a = DhSecret::generate(), b = DhSecret::generate();
  const auto ab = a.dh(b.public_key()), ba = b.dh(a.public_key());
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(ab->array(), ba->array());
  EXPECT_NE(a.public_key(), b.public_key());
}

TEST(X25519, LowOrderAndMisSizedPeerKeysGiveNothing) {
  const DhSecret s = DhSecret::generate();
  const char* low_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0000000000000000000000000000000000000000000000000000000000000080",
  };
  for (const char* p : low_order) EXPECT_FALSE(s.dh(unhex(p))) << p;
  const auto pub = s.public_key();
  EXPECT_FALSE(s.dh(ByteView(pub).first(31)));
  EXPECT_FALSE(s.dh(Bytes(33, 9)));
}

TEST(X25519, StaticKeyIsHkdfOfTheIdentitySeed) {
  // Golden value computed separately with Python's hmac and hashlib.
  const DhSecret s = DhSecret::from_identity_seed(key_of(0));
  EXPECT_EQ(s.secret().array(),
            unhex_array<32>("bfdfaab686826bcbbc7cdeeed49649c95e43c9d22122a95ca13041f51266f06e"));
  EXPECT_EQ(s.public_key(),
            unhex_array<32>("18546357754e9faf2aa0e90034c0b4055b074d5315195512bfc4c46edafd8c5a"));
}

TEST(X25519, Rfc7748KeyAgreement) {
  const DhSecret alice(Secret<32>(
      unhex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")));
  const DhSecret bob(Secret<32>(
      unhex_array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb")));
  EXPECT_EQ(alice.public_key(),
            unhex_array<32>("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  const auto shared = alice.dh(bob.public_key());
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->array(),
            unhex_array<32>("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
}

// ---- Ed25519 ----

TEST(Ed25519, Rfc8032FirstVector) {
  const Identity id = Identity::from_seed(Secret<32>(
      unhex_array<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")));
  EXPECT_EQ(id.public_key(),
            unhex_array<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  const auto sig = id.sign({});
  EXPECT_EQ(sig, unhex_array<64>("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901"
                                 "555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a"
                                 "100b"));
  EXPECT_TRUE(verify(id.public_key(), {}, sig));
}

// S + L, little-endian: the same signature in a non-reduced form.
ByteArray<64> with_unreduced_s(ByteArray<64> sig) {
  static const ByteArray<32> kL =
      unhex_array<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + kL[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return sig;
}

TEST(Ed25519, StrictVerification) {
  const Identity id = Identity::generate();
  const Bytes msg = bytes_of(40);
  const auto sig = id.sign(msg);
  ASSERT_TRUE(verify(id.public_key(), msg, sig));

  Bytes other_msg = msg;
  other_msg[0] ^= 1;
  Bytes long_sig(sig.begin(), sig.end());
  long_sig.push_back(0);
  const auto pub = id.public_key();
  struct Case {
    const char* name;
    ByteView key, message, signature;
  };
  const auto unreduced = with_unreduced_s(sig);
  const auto other_key = Identity::generate().public_key();
  const Bytes small_order_key =
      unhex("0100000000000000000000000000000000000000000000000000000000000000");
  const Bytes non_canonical_key =  // y = p, which only an unreduced encoding can spell
      unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  const Case refused[] = {
      {"63-byte signature", pub, msg, ByteView(sig).first(63)},
      {"65-byte signature", pub, msg, long_sig},
      {"non-reduced S", pub, msg, unreduced},
      {"other message", pub, other_msg, sig},
      {"31-byte key", ByteView(pub).first(31), msg, sig},
      {"other key", other_key, msg, sig},
      {"small-order key", small_order_key, msg, sig},
      {"non-canonical key", non_canonical_key, msg, sig},
  };
  for (const auto& c : refused) EXPECT_FALSE(verify(c.key, c.message, c.signature)) << c.name;
}

TEST(Ed25519, SameSeedSameKeyAndCloneMatches) {
  const Secret<32> seed = key_of(11);
  const Identity a = Identity::from_seed(seed);
  const Identity b = a.clone();
  EXPECT_EQ(a.public_key(), b.public_key());
  EXPECT_EQ(a.seed().array(), seed.array());
  EXPECT_EQ(a.sign(as_bytes("m")), b.sign(as_bytes("m")));  // Ed25519 is deterministic
}

// ---- comparison ----

TEST(CtEq, Cases) {
  const Bytes abc = {1, 2, 3}, abc2 = {1, 2, 3}, abd = {1, 2, 4}, xbc = {9, 2, 3}, ab = {1, 2};
  struct Case {
    const char* name;
    ByteView a, b;
    bool equal;
  };
  const Case cases[] = {
      {"both empty", {}, {}, true},      {"equal", abc, abc2, true},
      {"last differs", abc, abd, false}, {"first differs", abc, xbc, false},
      {"prefix", abc, ab, false},        {"empty against data", {}, abc, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ct_eq(c.a, c.b), c.equal) << c.name;
    EXPECT_EQ(ct_eq(c.b, c.a), c.equal) << c.name;
  }
}

// ---- hashes ----

TEST(Hashes, KnownAnswers) {
  EXPECT_EQ(sha256(as_bytes("abc")),
            unhex_array<32>("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_EQ(sha256({}),
            unhex_array<32>("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  EXPECT_EQ(sha1(as_bytes("abc")), unhex_array<20>("a9993e364706816aba3e25717850c26c9cd0d89d"));
  // RFC 4231 case 2.
  EXPECT_EQ(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?")),
            unhex_array<32>("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
  // An empty key is the all-zero block key.
  EXPECT_EQ(hmac_sha256({}, as_bytes("m")), hmac_sha256(Bytes(32, 0), as_bytes("m")));
}

// ---- wiping ----

using wxr::test_util::Slot;
using wxr::test_util::WipeLog;

TEST(Wipe, IdentityWipesItsSecretsOnMoveAndDestruction) {
  WipeLog log;
  Slot<Identity> from, to;
  Identity& id = from.emplace(Identity::from_seed(key_of(12)));
  Identity& moved = to.emplace(std::move(id));
  EXPECT_TRUE(log.wiped(id.seed().data(), 32)) << "moved-from seed";
  EXPECT_TRUE(log.wiped_inside(from.address(), sizeof(Identity), 64)) << "moved-from signing key";
  EXPECT_TRUE(verify(moved.public_key(), as_bytes("x"), moved.sign(as_bytes("x"))));
  from.destroy();

  log.clear();
  const void* seed_at = moved.seed().data();
  to.destroy();
  EXPECT_TRUE(log.wiped(seed_at, 32)) << "destroyed seed";
  EXPECT_TRUE(log.wiped_inside(to.address(), sizeof(Identity), 64)) << "destroyed signing key";
}

TEST(Wipe, DhSecretWipesOnMoveAndDestruction) {
  WipeLog log;
  Slot<DhSecret> from, to;
  DhSecret& dh = from.emplace(DhSecret::generate());
  DhSecret& moved = to.emplace(std::move(dh));
  EXPECT_TRUE(log.wiped(dh.secret().data(), 32)) << "moved-from";
  from.destroy();
  const void* at = moved.secret().data();
  to.destroy();
  EXPECT_TRUE(log.wiped(at, 32)) << "destroyed";
}

TEST(Wipe, DerivedAndSharedSecretsWipe) {
  WipeLog log;
  const void* at = nullptr;
  {
    const Secret<32> k = hkdf<32>("wxr/v1/x", as_bytes("s"));
    at = k.data();
  }
  EXPECT_TRUE(log.wiped(at, 32)) << "derived key";
  const DhSecret a = DhSecret::generate(), b = DhSecret::generate();
  {
    const auto shared = a.dh(b.public_key());
    ASSERT_TRUE(shared);
    at = shared->data();
  }
  EXPECT_TRUE(log.wiped(at, 32)) << "shared secret";
}

}  // namespace
}  // namespace wxr::crypto
