// The Wycheproof vectors for every classical primitive behind keys/crypto.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "keys/crypto.h"
#include "keys/tests/test_util.h"

namespace wxr::crypto {
namespace {

using nlohmann::json;
using wxr::test_util::load_vectors;
using wxr::test_util::unhex;

Bytes field(const json& t, const char* name) { return unhex(t.at(name).get<std::string>()); }

template <std::size_t N>
ByteArray<N> field_array(const json& t, const char* name) {
  return wxr::test_util::unhex_array<N>(t.at(name).get<std::string>());
}

bool is_valid(const json& t) { return t.at("result") == "valid"; }

std::string trace(const json& t) {
  return "tcId " + std::to_string(t.at("tcId").get<int>()) + ": " +
         t.at("comment").get<std::string>();
}

// Calls run(group, test) for every test of the groups that pass keep(group);
// returns how many ran.
template <typename Keep, typename Run>
int for_each_test(const char* file, Keep keep, Run run) {
  const json doc = load_vectors(std::string("wycheproof/") + file);
  int ran = 0;
  for (const auto& group : doc.at("testGroups")) {
    if (!keep(group)) continue;
    for (const auto& t : group.at("tests")) {
      SCOPED_TRACE(trace(t));
      run(group, t);
      ++ran;
    }
  }
  return ran;
}

// seal(key, iv, aad, msg) -> ct||tag; open(key, iv, aad, ct||tag) -> optional plaintext.
template <typename Seal, typename Open>
int run_aead(const char* file, int key_bits, int iv_bits, Seal seal, Open open) {
  auto keep = [&](const json& g) {
    return g.at("keySize") == key_bits && g.at("ivSize") == iv_bits && g.at("tagSize") == 128;
  };
  return for_each_test(file, keep, [&](const json&, const json& t) {
    const Bytes key = field(t, "key"), iv = field(t, "iv"), aad = field(t, "aad");
    const Bytes msg = field(t, "msg");
    Bytes sealed = field(t, "ct");
    const Bytes tag = field(t, "tag");
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    const auto opened = open(key, iv, aad, sealed);
    if (is_valid(t)) {
      EXPECT_EQ(seal(key, iv, aad, msg), sealed);
      EXPECT_EQ(opened, msg);
    } else {
      EXPECT_FALSE(opened);
    }
  });
}

template <std::size_t N>
ByteArray<N> to_array(const Bytes& b) {
  ByteArray<N> a{};
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}

TEST(Wycheproof, ChaCha20Poly1305) {
  const int ran = run_aead(
      "chacha20_poly1305_test.json", 256, 96,
      [](const Bytes& k, const Bytes& iv, const Bytes& ad, const Bytes& m) {
        return chacha_seal(Secret<32>::from(k), to_array<12>(iv), ad, m);
      },
      [](const Bytes& k, const Bytes& iv, const Bytes& ad, const Bytes& s) {
        return chacha_open(Secret<32>::from(k), to_array<12>(iv), ad, s);
      });
  EXPECT_EQ(ran, 316);
}

TEST(Wycheproof, XChaCha20Poly1305) {
  const int ran = run_aead(
      "xchacha20_poly1305_test.json", 256, 192,
      [](const Bytes& k, const Bytes& iv, const Bytes& ad, const Bytes& m) {
        return xchacha_seal(Secret<32>::from(k), to_array<24>(iv), ad, m);
      },
      [](const Bytes& k, const Bytes& iv, const Bytes& ad, const Bytes& s) {
        return xchacha_open(Secret<32>::from(k), to_array<24>(iv), ad, s);
      });
  EXPECT_EQ(ran, 306);
}

TEST(Wycheproof, AesGcm128And256) {
  auto seal = [](const Bytes& k, const Bytes& iv, const Bytes& ad, const Bytes& m) {
    return aes_gcm_seal(k, to_array<12>(iv), ad, m);
  };
  auto open = [](const Bytes& k, const Bytes& iv, const Bytes& ad, const Bytes& s) {
    return aes_gcm_open(k, to_array<12>(iv), ad, s);
  };
  EXPECT_EQ(run_aead("aes_gcm_test.json", 128, 96, seal, open), 67);
  EXPECT_EQ(run_aead("aes_gcm_test.json", 256, 96, seal, open), 66);
}

// The keyed-once AES-128-GCM object on the same vectors, through its caller-buffer
// forms; a refused open leaves its output zeroed.
TEST(Wycheproof, Aes128GcmKeyObject) {
  auto seal = [](const Bytes& k, const Bytes& iv, const Bytes& ad, const Bytes& m) {
    const Aes128GcmKey key(Secret<16>::from(k));
    Bytes out(m.size() + kTagLen);
    EXPECT_EQ(key.seal_into(to_array<12>(iv), ad, m, out), out.size());
    return out;
  };
  auto open = [](const Bytes& k, const Bytes& iv, const Bytes& ad,
                 const Bytes& s) -> std::optional<Bytes> {
    const Aes128GcmKey key(Secret<16>::from(k));
    if (s.size() < kTagLen) return std::nullopt;
    Bytes out(s.size() - kTagLen, 0xAA);
    if (key.open_into(to_array<12>(iv), ad, s, out)) return out;
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; }));
    return std::nullopt;
  };
  EXPECT_EQ(run_aead("aes_gcm_test.json", 128, 96, seal, open), 67);
}

// AeadKey on the 256-bit-key vectors whose nonce has the counter layout (four zero
// bytes, then eight counter bytes), for both suites.
TEST(Wycheproof, AeadKeyOnCounterLayoutVectors) {
  for (const bool aes : {true, false}) {
    int ran = 0;
    for_each_test(
        aes ? "aes_gcm_test.json" : "chacha20_poly1305_test.json",
        [](const json& g) { return g.at("keySize") == 256 && g.at("ivSize") == 96; },
        [&](const json&, const json& t) {
          const Bytes iv = field(t, "iv");
          if (!std::all_of(iv.begin(), iv.begin() + 4, [](std::uint8_t b) { return b == 0; })) {
            return;
          }
          std::uint64_t counter = 0;
          for (std::size_t i = 4; i < 12; ++i) counter = counter << 8 | iv[i];
          const AeadKey key(aes, Secret<32>::from(field(t, "key")));
          Bytes sealed = field(t, "ct");
          const Bytes tag = field(t, "tag");
          sealed.insert(sealed.end(), tag.begin(), tag.end());
          const auto opened = key.open(counter, field(t, "aad"), sealed);
          if (is_valid(t)) {
            EXPECT_EQ(key.seal(counter, field(t, "aad"), field(t, "msg")), sealed);
            EXPECT_EQ(opened, field(t, "msg"));
          } else {
            EXPECT_FALSE(opened);
          }
          ++ran;
        });
    EXPECT_GT(ran, 0) << aes;
  }
}

TEST(Wycheproof, X25519) {
  const int ran = for_each_test(
      "x25519_test.json", [](const json&) { return true; },
      [](const json&, const json& t) {
        const DhSecret secret(Secret<32>(field_array<32>(t, "private")));
        const auto shared = secret.dh(field(t, "public"));
        const Bytes want = field(t, "shared");
        if (want == Bytes(32, 0)) {
          EXPECT_FALSE(shared);  // a low-order peer key
        } else {
          ASSERT_TRUE(shared);
          EXPECT_EQ(Bytes(shared->view().begin(), shared->view().end()), want);
        }
      });
  EXPECT_EQ(ran, 518);
}

TEST(Wycheproof, Ed25519StrictVerification) {
  int invalid = 0;
  const int ran = for_each_test(
      "ed25519_test.json", [](const json&) { return true; },
      [&](const json& g, const json& t) {
        const Bytes pub = unhex(g.at("publicKey").at("pk").get<std::string>());
        EXPECT_EQ(verify(pub, field(t, "msg"), field(t, "sig")), is_valid(t));
        invalid += !is_valid(t);
      });
  EXPECT_EQ(ran, 151);
  EXPECT_EQ(invalid, 63);
}

TEST(Wycheproof, HkdfSha256) {
  int too_long = 0;
  const int ran = for_each_test(
      "hkdf_sha256_test.json", [](const json&) { return true; },
      [&](const json&, const json& t) {
        const std::size_t size = t.at("size");
        if (!is_valid(t)) {
          // Only over-long outputs are invalid; those stop (see HkdfDeathTest).
          EXPECT_GT(size, 255u * 32);
          ++too_long;
          return;
        }
        Bytes out(size);
        hkdf_salt_into(field(t, "salt"), field(t, "ikm"), field(t, "info"), out);
        EXPECT_EQ(out, field(t, "okm"));
      });
  EXPECT_EQ(ran, 86);
  EXPECT_EQ(too_long, 3);
}

TEST(Wycheproof, HmacSha256) {
  const int ran = for_each_test(
      "hmac_sha256_test.json", [](const json&) { return true; },
      [](const json& g, const json& t) {
        const std::size_t tag_len = g.at("tagSize").get<std::size_t>() / 8;
        const auto mac = hmac_sha256(field(t, "key"), field(t, "msg"));
        EXPECT_EQ(ct_eq(ByteView(mac).first(tag_len), field(t, "tag")), is_valid(t));
      });
  EXPECT_EQ(ran, 174);
}

}  // namespace
}  // namespace wxr::crypto
