#include "keys/mldsa.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <string>

#include "keys/crypto.h"
#include "keys/keccak.h"
#include "keys/pqsig.h"
#include "keys/tests/test_util.h"
#include "base/wire.h"

namespace wxr::mldsa {
namespace {

using nlohmann::json;
using test_util::load_vectors;
using test_util::unhex;

Bytes field(const json& t, const char* name) {
  return t.contains(name) && t[name].is_string() ? unhex(t[name].get<std::string>()) : Bytes{};
}
std::string_view text(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

bool has_flag(const json& t, const char* flag) {
  for (const auto& f : t["flags"])
    if (f == flag) return true;
  return false;
}

const ByteArray<32> kZeroRnd{};

// Deterministic signatures from the seed: key, mu and signature as listed; the
// 256-byte context is refused. Contexts below 255 bytes also go through RootPq.
TEST(MlDsaVectors, WycheproofSignFromSeed) {
  const json v = load_vectors("wycheproof/mldsa_65_sign_seed_test.json");
  int checked = 0;
  for (const auto& g : v["testGroups"]) {
    const Bytes seed = field(g, "privateSeed");
    if (seed.size() != 32) {  // the fixed-size seed type cannot hold these
      for (const auto& t : g["tests"]) EXPECT_EQ(t["result"], "invalid");
      continue;
    }
    const auto xi = Secret<32>::from(seed);
    const SigningKey key(xi);
    ASSERT_EQ(Bytes(key.public_key().begin(), key.public_key().end()), field(g, "publicKey"));
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE(t["tcId"].get<int>());
      const bool many_steps = has_flag(t, "ManySteps");
#ifdef WXR_SANITIZE
      if (many_steps) continue;  // long rejection loops: the normal build runs them
#endif
      ByteArray<32> rnd{};
      if (t.contains("rnd")) {
        const Bytes r = field(t, "rnd");
        std::copy(r.begin(), r.end(), rnd.begin());
      }
      const Bytes want = field(t, "sig");
      const bool valid = t["result"] == "valid";
      if (!t.contains("msg")) {  // external mu
        Mu mu;
        const Bytes m = field(t, "mu");
        std::copy(m.begin(), m.end(), mu.begin());
        const auto sig = key.sign_mu(mu, rnd);
        EXPECT_EQ(Bytes(sig.begin(), sig.end()), want);
        EXPECT_TRUE(verify_mu(key.public_key(), mu, sig));
        ++checked;
        continue;
      }
      const Bytes msg = field(t, "msg"), ctx = field(t, "ctx");
      const auto sig = key.sign(msg, ctx, rnd);
      ASSERT_EQ(sig.has_value(), valid);
      if (!valid) continue;
      EXPECT_EQ(Bytes(sig->begin(), sig->end()), want);
      const auto mu = message_representative(key.tr(), msg, ctx);
      EXPECT_EQ(Bytes(mu->begin(), mu->end()), field(t, "mu"));
      EXPECT_TRUE(verify(key.public_key(), msg, ctx, *sig));
      if (ctx.size() < 255 && !t.contains("rnd") && !many_steps) {
        EXPECT_EQ(crypto::RootPq::from_xi(xi).sign(msg, text(ctx)), want);
      }
      ++checked;
    }
  }
#ifndef WXR_SANITIZE
  EXPECT_GT(checked, 90);
#endif
}

// Every case through the engine's pq_verify: wrong sizes, bit flips, malformed
// hint encodings, out-of-range z and over-long contexts are all false.
TEST(MlDsaVectors, WycheproofVerify) {
  const json v = load_vectors("wycheproof/mldsa_65_verify_test.json");
  int checked = 0;
  for (const auto& g : v["testGroups"]) {
    const Bytes pk = field(g, "publicKey");
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE(t["tcId"].get<int>());
      const Bytes msg = field(t, "msg"), ctx = field(t, "ctx"), sig = field(t, "sig");
      EXPECT_EQ(crypto::pq_verify(pk, msg, sig, text(ctx)), t["result"] == "valid") << t["comment"];
      ++checked;
    }
  }
  EXPECT_EQ(checked, v["numberOfTests"].get<int>());
}

// Seeds from one SHAKE128 stream; keys and deterministic signatures of the empty
// message hashed into another.
std::string accumulated(int iterations) {
  auto seeds = keccak::shake128();
  auto acc = keccak::shake128();
  for (int i = 0; i < iterations; ++i) {
    Secret<32> xi;
    seeds.squeeze(xi.span());
    const SigningKey key(xi);
    const auto sig = key.sign({}, {}, kZeroRnd);
    acc.absorb(key.public_key()).absorb(*sig);
    if (!verify(key.public_key(), {}, {}, *sig)) return "verify failed at " + std::to_string(i);
  }
  ByteArray<32> out;
  acc.squeeze(out);
  return hex_lower(out);
}

TEST(MlDsaVectors, Accumulated100) {
  EXPECT_EQ(accumulated(100), "8358a1843220194417cadbc2651295cd8fc65125b5a5c1a239a16dc8b57ca199");
}

TEST(MlDsaVectors, Accumulated10000) {
#ifdef WXR_SANITIZE
  GTEST_SKIP() << "too slow under the sanitizers";
#endif
  if (std::getenv("WXR_CI") == nullptr) GTEST_SKIP() << "set WXR_CI for the long run";
  EXPECT_EQ(accumulated(10000), "5ff5e196f0b830c3b10a9eb5358e7c98a3a20136cb677f3ae3b90175c3ace329");
}

// The exhaustive field vector of the accumulated tests: for every r in [0, q) the
// centred value, Power2Round and the rounding functions for both values of
// gamma2. The gamma2 = (q-1)/88 lines (a parameter set we do not build) come from
// a plain transcription of the definitions.
struct Rounded {
  std::int32_t high, hinted, low;
};
Rounded rounding_88(std::int32_t r) {
  constexpr std::int32_t g2 = (field::kQ - 1) / 88, m = 44;
  std::int32_t r0 = r % (2 * g2);
  if (r0 > g2) r0 -= 2 * g2;
  std::int32_t r1 = (r - r0) / (2 * g2);
  if (r - r0 == field::kQ - 1) {
    r1 = 0;
    r0 -= 1;
  }
  return {r1, r0 > 0 ? (r1 + 1) % m : (r1 - 1 + m) % m, r0};
}

TEST(MlDsaField, ExhaustiveAccumulated) {
#ifdef WXR_SANITIZE
  GTEST_SKIP() << "8.4 million values: too slow under the sanitizers";
#endif
  constexpr std::int32_t q = field::kQ;
  auto h = keccak::shake128();
  std::string buf;
  buf.reserve(1 << 20);
  auto line = [&](std::int32_t x) {
    char tmp[16];
    auto end = std::to_chars(tmp, tmp + sizeof(tmp), x).ptr;
    buf.append(tmp, end);
    buf.push_back('\n');
  };
  for (std::int32_t r = 0; r < q; ++r) {
    const std::int32_t centred = r > (q - 1) / 2 ? r - q : r;
    line(centred);
    line(centred < 0 ? -centred : centred);
    const auto p2 = field::power2round(r);
    line(p2.high);
    line(p2.low < 0 ? p2.low + q : p2.low);
    const auto r88 = rounding_88(r);
    line(r88.high);
    line(r88.hinted);
    line(r88.low);
    line(r88.low < 0 ? -r88.low : r88.low);
    const auto d = field::decompose(r);
    ASSERT_EQ(field::use_hint(false, r), d.high);
    line(d.high);
    line(field::use_hint(true, r));
    line(d.low);
    line(d.low < 0 ? -d.low : d.low);
    if (buf.size() > (1 << 20) - 256) {
      h.absorb(as_bytes(buf));
      buf.clear();
    }
  }
  h.absorb(as_bytes(buf));
  ByteArray<32> out;
  h.squeeze(out);
  EXPECT_EQ(hex_lower(out), "f930663417278156ab05d940294a77210a809c924d8ab63ec72f4526247602c7");
}

}  // namespace
}  // namespace wxr::mldsa
