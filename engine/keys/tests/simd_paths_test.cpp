// The vector and portable code paths give the same bytes: keys, ciphertexts,
// shared secrets (the implicit-rejection one included) and signatures, for 64
// random seeds, both paths run in this one process.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "keys/mldsa.h"
#include "keys/mlkem.h"
#include "keys/pqsig.h"
#include "keys/simd.h"

namespace wxr {
namespace {

constexpr int kSeeds = 64;

template <std::size_t N>
ByteArray<N> random_bytes(std::mt19937_64& rng) {
  ByteArray<N> out;
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Everything one seed produces, as bytes.
struct Outputs {
  std::vector<Bytes> parts;
  friend bool operator==(const Outputs&, const Outputs&) = default;
};

void add(Outputs& o, ByteView b) { o.parts.emplace_back(b.begin(), b.end()); }

Outputs run_kem(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const auto d = random_bytes<32>(rng), z = random_bytes<32>(rng), m = random_bytes<32>(rng);
  ByteArray<mlkem::kEncapsKeyLen> ek;
  ByteArray<mlkem::kDecapsKeyLen> dk;
  ByteArray<mlkem::kCiphertextLen> c;
  ByteArray<mlkem::kSharedLen> k, k_dec, k_seed, k_bad;
  mlkem::keygen_internal(d, z, ek, dk);
  mlkem::encaps_internal(ek, m, k, c);
  mlkem::decaps_internal(dk, c, k_dec);
  mlkem::decaps_from_seed(d, z, c, k_seed);
  auto bad = c;
  bad[rng() % bad.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
  mlkem::decaps_internal(dk, bad, k_bad);
  EXPECT_EQ(k, k_dec);
  EXPECT_EQ(k, k_seed);
  EXPECT_NE(k, k_bad);
  Outputs o;
  for (ByteView b : {ByteView(ek), ByteView(dk), ByteView(c), ByteView(k), ByteView(k_bad)}) {
    add(o, b);
  }
  return o;
}

Outputs run_dsa(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const Secret<32> xi(random_bytes<32>(rng));
  const auto mu = random_bytes<64>(rng);
  const auto rnd = random_bytes<32>(rng);
  const auto message = random_bytes<48>(rng);
  const mldsa::SigningKey key(xi);
  const auto sig = key.sign_mu(mu, rnd);
  const auto pure = key.sign(message, {}, ByteArray<32>{});
  EXPECT_TRUE(mldsa::verify_mu(key.public_key(), mu, sig));
  EXPECT_TRUE(pure && mldsa::verify(key.public_key(), message, {}, *pure));
  auto bad = sig;
  bad[rng() % 48] ^= 1;  // in c~: must fail the final check on both paths
  EXPECT_FALSE(mldsa::verify_mu(key.public_key(), mu, bad));
  const auto pk_only = mldsa::public_key(xi);
  const Bytes root_sig = crypto::RootPq::from_xi(xi).sign(message, "wxr/v2/test");
  Outputs o;
  for (ByteView b : {ByteView(key.public_key()), ByteView(pk_only), ByteView(sig),
                     ByteView(*pure), ByteView(root_sig)}) {
    add(o, b);
  }
  return o;
}

struct Case {
  const char* name;
  Outputs (*run)(std::uint64_t);
};

class SimdPaths : public testing::TestWithParam<Case> {};

TEST_P(SimdPaths, VectorAndPortableGiveTheSameBytes) {
  if (!simd::avx2()) GTEST_SKIP() << "no AVX2 path here (CPU or WXR_NO_AVX2)";
  std::mt19937_64 seeds(0x5eed'0051);
  for (int i = 0; i < kSeeds; ++i) {
    const std::uint64_t seed = seeds();
    const Outputs vec = GetParam().run(seed);
    simd::testing::force_portable(true);
    ASSERT_FALSE(simd::avx2());
    const Outputs portable = GetParam().run(seed);
    simd::testing::force_portable(false);
    ASSERT_EQ(vec.parts.size(), portable.parts.size());
    for (std::size_t p = 0; p < vec.parts.size(); ++p) {
      ASSERT_EQ(vec.parts[p], portable.parts[p]) << "seed " << i << ", output " << p;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pq, SimdPaths,
                         testing::Values(Case{"MlKem768", run_kem}, Case{"MlDsa65", run_dsa}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wxr
