/*
 * Checks the text and byte encoders, the 32-bit hash, the random sequence, and the call identity
 * with its signature check. Tables of fixed values pin the outputs, and round trips back them up
 * for base64 and JSON strings. The signature table takes its harder cases from make_forgeries,
 * which does the curve arithmetic with libsodium, since a normal signing call does not produce
 * them. The wiping test reads a log that has to be alive while an identity is built and destroyed.
 */
#include "calls/util.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <nlohmann/json.hpp>
#include <string>

#include "keys/crypto.h"
#include "keys/tests/test_util.h"

namespace wxr::calls::util {
namespace {

using wxr::test_util::unhex;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(CallUtil, Base64WritesStandardAndReadsLeniently) {
  EXPECT_EQ(b64(bytes_of("abc")), "YWJj");
  EXPECT_EQ(b64(bytes_of("ab")), "YWI=");
  EXPECT_EQ(b64(bytes_of("a")), "YQ==");
  EXPECT_EQ(b64({}), "");
  EXPECT_EQ(b64(Bytes{0xfb, 0xff, 0xbf}), "+/+/");

  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> bytes;
  };
  // Reading stops at the first =, so what is refused before it is ignored after it. Bits short of
  // a byte are dropped unchecked: YR is 011000 010001, whose first eight bits are 0x61, the letter
  // a, and the 0001 left over is no error.
  const Case cases[] = {
      {"no closing =", "YWI", "ab"},
      {"anything after the first = is ignored", "YWI=\n !*YWJj", "ab"},
      {"= at the start", "=YWJj", ""},
      {"blank before =", "YW I=", std::nullopt},
      {"line break before =", "YWI\n", std::nullopt},
      {"other character", "YW*I", std::nullopt},
      {"empty", "", ""},
      {"leftover bits dropped", "Y", ""},
      {"leftover bits dropped unchecked", "YR", "a"},
      {"URL-safe alphabet", "_-8", "\xff\xef"},
      {"standard alphabet", "/+8", "\xff\xef"},
      {"mixed alphabets", "+_-/", "\xfb\xff\xbf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = unb64(c.text);
    ASSERT_EQ(got.has_value(), c.bytes.has_value());
    if (got) {
      EXPECT_EQ(*got, bytes_of(*c.bytes));
    }
  }
  // Every length of every residue round-trips.
  Bytes data;
  // Lengths 0 to 69 cover each remainder modulo 3, that is no =, two and one.
  for (int n = 0; n < 70; ++n) {
    EXPECT_EQ(unb64(b64(data)), data) << n;
    data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

TEST(CallUtil, Hash32RunsFnv1aOverUtf16Units) {
  struct Case {
    const char* text;
    std::uint32_t hash;
  };
  // Empty text gives the starting value. Each unit is XORed in and the product taken modulo 2^32,
  // so a is (2166136261 ^ 97) * 16777619 = 3826002220.
  const Case cases[] = {
      {"", 2166136261u},
      {"a", 3826002220u},
      {"\u00e9", 1812687940u},      // one unit XORed whole, not two UTF-8 bytes
      {"\U0001F600", 3409036472u},  // two surrogates
  };
  for (const auto& c : cases) EXPECT_EQ(hash32(c.text), c.hash) << c.text;
  // Byte-wise FNV-1a over the two UTF-8 bytes of é would differ.
  std::uint32_t bytewise = 2166136261u;
  for (unsigned char b : std::string("\u00e9")) bytewise = (bytewise ^ b) * 16777619u;
  EXPECT_NE(hash32("\u00e9"), bytewise);
  // A stray byte counts as U+FFFD.
  EXPECT_EQ(hash32("\xff"), hash32("\uFFFD"));
}

TEST(CallUtil, JsEscapesExactlyTheNamedSet) {
  struct Case {
    // A std::string and not a char pointer, because one row holds a NUL byte.
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"\"\\\t\x01", R"("\"\\\t\u0001")"},
      {"\b\n\f\r", R"("\b\n\f\r")"},
      {std::string("\x00\x1f", 2), R"("\u0000\u001f")"},
      {"/", R"("/")"},
      {"\x7f", "\"\x7f\""},
      {"\u00e9\u2028", "\"\u00e9\u2028\""},
      {"\xff", "\"\xff\""},  // bytes are copied, whatever they are
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(js(c.text), c.json) << c.json;

  // Every ASCII character reads back as itself through a JSON reader.
  std::string all;
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  // A stray byte such as 0xFF stays out of this string: js would copy it, and the JSON parser
  // refuses text that is not valid UTF-8.
  all += "\u00e9\U0001F600";
  EXPECT_EQ(nlohmann::json::parse(js(all)).get<std::string>(), all);
}

TEST(CallUtil, HexIsLowercasePairs) {
  EXPECT_EQ(hex(Bytes{0x00, 0xAB, 0x1f}), "00ab1f");
  EXPECT_EQ(hex({}), "");
}

TEST(CallUtil, IdentityHashesTheSeedWithOneFirst) {
  const Bytes zero(32, 0);
  // The key is built from SHA-256 over the seed and a 01 byte, so a seed of another length works
  // too. The id is the first 8 bytes of SHA-256 over the public key, as 16 hex digits.
  const auto id = Identity::from_seed(zero);
  EXPECT_EQ(hex(id.public_key()),
            "26fd87f1820ca8ff601b03c2fbdeecaff3af2c980eaa7bd2892d8f891fbac8a5");
  EXPECT_EQ(id.id(), "3c01c5863e138014");
  EXPECT_EQ(id.id(), hex(ByteView(sha256(id.public_key())).first(8)));
  // Not the device identity of the same seed.
  const auto device = crypto::Identity::from_seed(Secret<32>{});
  EXPECT_EQ(hex(device.public_key()),
            "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29");

  const auto again = Identity::from_seed(zero);
  EXPECT_EQ(again.public_key(), id.public_key());
  EXPECT_EQ(again.id(), id.id());
  const Bytes msg = bytes_of("call");
  EXPECT_EQ(again.sign(msg), id.sign(msg));  // deterministic
  EXPECT_TRUE(verify(id.public_key(), msg, id.sign(msg)));
  // Seeds of other lengths are taken as they are.
  EXPECT_NE(Identity::from_seed(Bytes(31, 0)).public_key(), id.public_key());
  EXPECT_NE(Identity::from_seed({}).public_key(), id.public_key());
}

TEST(CallUtil, IdentityWipesSeedCopyAndDigest) {
  const Bytes seed(32, 9);
  Bytes with_one = seed;
  with_one.push_back(1);
  // Made before the log exists, so wipes done while computing it are not counted.
  const Secret<32> digest(sha256(with_one));
  // What building the device key from the digest alone wipes, for comparison.
  wxr::test_util::WipeLog log;
  { const auto device = crypto::Identity::from_seed(digest); }
  auto count = [&](std::size_t n) {
    std::size_t k = 0;
    for (const auto& r : log.ranges()) k += r.n == n && r.zero;
    return k;
  };
  // Building the device key from the same digest may wipe 32-byte ranges by itself. The call
  // identity has to show at least one more than that, for the digest it computes.
  const std::size_t device_32 = count(32);
  log.clear();
  { const auto id = Identity::from_seed(seed); }
  EXPECT_GE(count(33), 1u) << "the seed || 01 copy";
  EXPECT_GE(count(32), device_32 + 1) << "the SHA-256 digest";
}

// A valid signature by a known key, plus variants that only lax verification takes.
struct Forgeries {
  ByteArray<32> pub{};
  Bytes msg = bytes_of("media");
  ByteArray<64> good{};
  ByteArray<64> s_plus_l{};
  ByteArray<64> small_r{};
};

Forgeries make_forgeries() {
  // EXPECT and not ASSERT, because ASSERT needs a function returning void. sodium_init returns 1
  // when the library is already set up, hence the test for 0 or more.
  EXPECT_GE(sodium_init(), 0);
  Forgeries f;
  Secret<32> seed;
  seed[0] = 42;
  const auto key = crypto::Identity::from_seed(seed);
  f.pub = key.public_key();
  f.good = key.sign(f.msg);

  // S + L: the same residue, a non-canonical encoding.
  static constexpr char kL[] = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  const Bytes l = unhex(kL);
  f.s_plus_l = f.good;
  unsigned carry = 0;
  // S is the second half, low byte first, so the carry runs upwards. S is below L and the sum
  // below 2^254, so the last carry is 0.
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned v = f.s_plus_l[32 + i] + l[i] + carry;
    f.s_plus_l[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }

  // R = the identity point (small order), S = k * a: [S]B = R + [k]A holds.
  std::uint8_t h[64];
  crypto_hash_sha512(h, seed.data(), 32);
  // The clamping of Ed25519 key derivation: without it, a would not be the scalar behind f.pub and
  // the equation would fail.
  h[0] &= 248, h[31] &= 127, h[31] |= 64;
  std::uint8_t wide[64] = {}, a[32], k[32], s[32];
  // The reduction reads 64 bytes, so the 32-byte scalar is padded with zeros at its high end.
  std::copy(h, h + 32, wide);
  crypto_core_ed25519_scalar_reduce(a, wide);
  ByteArray<32> r{};
  r[0] = 1;
  // k is the hash of R, public key and message in that order; another order gives a k that no
  // verifier computes.
  Bytes kin(64 + f.msg.size());
  std::copy(r.begin(), r.end(), kin.begin());
  std::copy(f.pub.begin(), f.pub.end(), kin.begin() + 32);
  std::copy(f.msg.begin(), f.msg.end(), kin.begin() + 64);
  crypto_hash_sha512(h, kin.data(), kin.size());
  crypto_core_ed25519_scalar_reduce(k, h);
  crypto_core_ed25519_scalar_mul(s, k, a);
  std::copy(r.begin(), r.end(), f.small_r.begin());
  std::copy(s, s + 32, f.small_r.begin() + 32);
  std::uint8_t sb[32], ka[32];
  // The noclamp calls take s and k as they are. Clamping would change both scalars, and the two
  // sides would no longer match.
  EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(sb, s), 0);
  EXPECT_EQ(crypto_scalarmult_ed25519_noclamp(ka, k, f.pub.data()), 0);
  EXPECT_TRUE(std::equal(sb, sb + 32, ka)) << "the forgery must satisfy the lax equation";
  return f;
}

TEST(CallUtil, VerifyRefusesWhatOnlyLaxRulesAccept) {
  const Forgeries f = make_forgeries();
  Bytes pub(f.pub.begin(), f.pub.end());
  Bytes good(f.good.begin(), f.good.end());
  Bytes identity_point(32, 0);
  identity_point[0] = 1;
  Bytes trivial_sig(64, 0);  // R = identity, S = 0: laxly valid under the identity key
  trivial_sig[0] = 1;
  Bytes other_msg = f.msg;
  other_msg[0] ^= 1;
  Bytes not_a_point(32, 0xff);
  not_a_point[31] = 0x7f;  // y = 2^255 - 1, not below p

  // Keys and signatures are Bytes, since the rows with 31, 33, 63 and 65 bytes do not fit a
  // fixed-size array.
  struct Case {
    const char* name;
    Bytes pub;
    Bytes msg;
    Bytes sig;
    bool ok;
  };
  const Case cases[] = {
      {"valid", pub, f.msg, good, true},
      {"33-byte key",
       [&] {
         Bytes p = pub;
         p.push_back(0);
         return p;
       }(),
       f.msg, good, false},
      {"31-byte key", Bytes(pub.begin(), pub.end() - 1), f.msg, good, false},
      {"63-byte signature", pub, f.msg, Bytes(good.begin(), good.end() - 1), false},
      {"65-byte signature", pub, f.msg,
       [&] {
         Bytes s = good;
         s.push_back(0);
         return s;
       }(),
       false},
      {"other message", pub, other_msg, good, false},
      {"S + L", pub, f.msg, Bytes(f.s_plus_l.begin(), f.s_plus_l.end()), false},
      {"small-order key", identity_point, f.msg, trivial_sig, false},
      {"small-order R", pub, f.msg, Bytes(f.small_r.begin(), f.small_r.end()), false},
      {"key not a point", not_a_point, f.msg, good, false},
  };
  for (const auto& c : cases) EXPECT_EQ(verify(c.pub, c.msg, c.sig), c.ok) << c.name;
}

TEST(CallUtil, Mulberry32DrawsTheSharedSequence) {
  struct Case {
    std::uint32_t seed;
    double first;
  };
  const Case cases[] = {
      {1, 0.6270739405881613},
      {0x9E37, 0.496467053424567},
      {0x51ED, 0.0005496207159012556},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(Mulberry32(c.seed).next(), c.first) << c.seed;
  // The state wraps: a seed just below 2^32 must not overflow into undefined territory.
  Mulberry32 wrap(0xFFFFFFFFu);
  const double r = wrap.next();
  EXPECT_GE(r, 0.0);
  EXPECT_LT(r, 1.0);
  // One draw adds the step to the state modulo 2^32, which leaves 0x6D2B79F4 here.
  EXPECT_EQ(wrap.state(), 0xFFFFFFFFu + 0x6D2B79F5u);
}

}  // namespace
}  // namespace wxr::calls::util
