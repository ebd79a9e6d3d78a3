#include "keys/keccak.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "keys/keccak_x4.h"
#include "keys/simd.h"

namespace wxr::keccak {
namespace {

// OpenSSL's one-shot digest as the reference.
Bytes openssl_digest(const EVP_MD* md, ByteView in, std::size_t out_len, bool xof) {
  Bytes out(out_len);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, in.data(), in.size()), 1);
  if (xof) {
    EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  } else {
    unsigned int n = 0;
    EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &n), 1);
    EXPECT_EQ(n, out_len);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return b;
}

struct Function {
  std::string name;
  const EVP_MD* (*md)();
  std::function<Bytes(ByteView, std::size_t)> ours;
  bool xof;
  std::vector<std::size_t> out_lens;
};

std::vector<Function> functions() {
  return {
      {"SHA3-256",
       EVP_sha3_256,
       [](ByteView in, std::size_t) {
         auto d = sha3_256(in);
         return Bytes(d.begin(), d.end());
       },
       false,
       {32}},
      {"SHA3-512",
       EVP_sha3_512,
       [](ByteView in, std::size_t) {
         auto d = sha3_512(in);
         return Bytes(d.begin(), d.end());
       },
       false,
       {64}},
      {"SHAKE128",
       EVP_shake128,
       [](ByteView in, std::size_t n) {
         Bytes out(n);
         shake128(in, out);
         return out;
       },
       true,
       {1, 16, 32, 167, 168, 169, 337, 1000}},
      {"SHAKE256",
       EVP_shake256,
       [](ByteView in, std::size_t n) {
         Bytes out(n);
         shake256(in, out);
         return out;
       },
       true,
       {1, 32, 64, 135, 136, 137, 273, 1000}},
  };
}

TEST(Keccak, OneShotMatchesOpenSslForEveryInputLengthUpTo300) {
  const Bytes input = pattern(300);
  for (const auto& f : functions()) {
    for (std::size_t len = 0; len <= 300; ++len) {
      const ByteView in(input.data(), len);
      for (std::size_t out_len : f.out_lens) {
        ASSERT_EQ(f.ours(in, out_len), openssl_digest(f.md(), in, out_len, f.xof))
            << f.name << " input " << len << " output " << out_len;
      }
    }
  }
}

TEST(Keccak, AbsorbInPiecesEqualsOneAbsorb) {
  const Bytes input = pattern(1000);
  Bytes whole(64);
  shake256(input, whole);
  for (std::size_t piece : {1, 7, 135, 136, 137, 500}) {
    Sponge s = shake256();
    for (std::size_t i = 0; i < input.size(); i += piece) {
      s.absorb(ByteView(input).subspan(i, std::min(piece, input.size() - i)));
    }
    Bytes out(64);
    s.squeeze(out);
    EXPECT_EQ(out, whole) << "piece " << piece;
  }
}

TEST(Keccak, SqueezeInPiecesEqualsOneLargeSqueeze) {
  const Bytes input = pattern(50);
  constexpr std::size_t kTotal = 5000;
  for (auto make : {+[] { return shake128(); }, +[] { return shake256(); }}) {
    Bytes whole(kTotal);
    make().absorb(input).squeeze(whole);
    for (std::size_t piece : {1, 7, 168, 500}) {
      Sponge s = make();
      s.absorb(input);
      Bytes out(kTotal);
      for (std::size_t i = 0; i < kTotal; i += piece) {
        s.squeeze(std::span(out).subspan(i, std::min(piece, kTotal - i)));
      }
      EXPECT_EQ(out, whole) << "piece " << piece;
    }
  }
}

TEST(Keccak, MixedSqueezeSizesKeepOneStream) {
  Bytes whole(2000);
  shake128(as_bytes("stream"), whole);
  Sponge s = shake128();
  s.absorb(as_bytes("stream"));
  Bytes out(2000);
  std::size_t i = 0;
  for (std::size_t step = 1; i < out.size(); step = step * 3 % 257 + 1) {
    const std::size_t n = std::min(step, out.size() - i);
    s.squeeze(std::span(out).subspan(i, n));
    i += n;
  }
  EXPECT_EQ(out, whole);
}

TEST(KeccakDeathTest, AbsorbAfterSqueezeStops) {
  EXPECT_DEATH(
      {
        Sponge s = shake128();
        std::uint8_t b[1];
        s.squeeze(b);
        s.absorb(b);
      },
      "absorb after squeeze");
}

// Each of the four streams equals SHAKE of its own input, at the rate and length
// edges (the longest input leaves one byte for the padding).
TEST(KeccakX4, StreamsMatchOpenSslShake) {
  for (const std::size_t rate : {std::size_t{168}, std::size_t{136}}) {
    for (const std::size_t prefix_len : {std::size_t{0}, std::size_t{32}, rate - 3}) {
      for (const std::size_t suffix_len : {std::size_t{0}, std::size_t{2}}) {
        SCOPED_TRACE(testing::Message() << rate << "/" << prefix_len << "/" << suffix_len);
        const Bytes prefix = pattern(prefix_len);
        std::array<Bytes, 4> suffixes;
        for (std::size_t k = 0; k < 4; ++k) {
          suffixes[k] = Bytes(suffix_len, static_cast<std::uint8_t>(0x10 * k + 1));
        }
        ShakeX4 x4(rate, prefix, {suffixes[0], suffixes[1], suffixes[2], suffixes[3]});
        std::array<Bytes, 4> out;
        for (auto& o : out) o.resize(3 * rate);
        x4.squeeze_blocks({out[0].data(), out[1].data(), out[2].data(), out[3].data()}, 1);
        x4.squeeze_blocks({out[0].data() + rate, out[1].data() + rate, out[2].data() + rate,
                           out[3].data() + rate},
                          2);
        for (std::size_t k = 0; k < 4; ++k) {
          Bytes input = prefix;
          input.insert(input.end(), suffixes[k].begin(), suffixes[k].end());
          EXPECT_EQ(out[k], openssl_digest(rate == 168 ? EVP_shake128() : EVP_shake256(), input,
                                           3 * rate, true))
              << k;
        }
      }
    }
  }
}

// The AVX2 permutation against four runs of the scalar one, whichever path the
// process has chosen.
TEST(KeccakX4, Avx2PermutationEqualsScalar) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 on this CPU";
  StateX4 st;
  std::array<State, 4> one;
  for (std::size_t i = 0; i < 25; ++i) {
    for (std::size_t k = 0; k < 4; ++k) {
      st.s[i][k] = one[k][i] = 0x9e3779b97f4a7c15ULL * (i * 4 + k + 1);
    }
  }
  avx2::f1600_x4(st);
  for (std::size_t k = 0; k < 4; ++k) {
    f1600(one[k]);
    for (std::size_t i = 0; i < 25; ++i) EXPECT_EQ(st.s[i][k], one[k][i]) << k << "/" << i;
  }
}

// A run_x4 job that keeps the first `blocks` blocks of its stream.
struct Collected {
  Bytes out;
  std::size_t rate = 0, blocks = 0;
  static bool take(void* ctx, const std::uint8_t* block) {
    auto& c = *static_cast<Collected*>(ctx);
    c.out.insert(c.out.end(), block, block + c.rate);
    return c.out.size() == c.blocks * c.rate;
  }
};

// More jobs than lanes, of different rates, domains, input lengths (around the block
// edges, split between head and tail at odd places) and stream lengths: each stream
// equals the sponge's on its own input, and lanes that finish early take the next
// job with a clean state. Run on both code paths.
TEST(KeccakX4, LaneJobsMatchTheirSponges) {
  struct Case {
    std::size_t rate;
    std::uint8_t domain;
    std::size_t head, tail, blocks;
  };
  const Case cases[] = {
      {136, 0x06, 1184, 0, 1},  {168, 0x1f, 32, 2, 3}, {168, 0x1f, 32, 2, 5},
      {136, 0x1f, 32, 1088, 1}, {136, 0x1f, 0, 0, 2},  {136, 0x1f, 135, 0, 1},
      {136, 0x1f, 100, 36, 1},  {136, 0x06, 1, 136, 2}, {72, 0x06, 64, 8, 1},
      {168, 0x1f, 0, 167, 4},   {168, 0x1f, 168, 168, 1}, {136, 0x1f, 33, 0, 1},
  };
  for (const bool portable : {false, true}) {
    simd::testing::force_portable(portable);
    std::vector<Bytes> inputs;
    std::vector<Collected> got(std::size(cases));
    std::vector<LaneJob> jobs;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      inputs.push_back(pattern(c.head + c.tail));
      if (!inputs.back().empty()) inputs.back()[0] ^= static_cast<std::uint8_t>(i);  // distinct
      got[i].rate = c.rate;
      got[i].blocks = c.blocks;
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const ByteView in(inputs[i]);
      jobs.push_back({in.first(cases[i].head), in.subspan(cases[i].head), cases[i].rate,
                      cases[i].domain, &Collected::take, &got[i]});
    }
    run_x4(jobs);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      Bytes want(c.blocks * c.rate);
      Sponge(c.rate, c.domain).absorb(inputs[i]).squeeze(want);
      EXPECT_EQ(got[i].out, want) << "case " << i << (portable ? " portable" : " vector");
    }
  }
  simd::testing::force_portable(false);
}

TEST(KeccakX4DeathTest, InputsThatDoNotFitOneBlockStop) {
  const Bytes a(2), b(1);
  EXPECT_DEATH(ShakeX4(168, Bytes(166), {a, a, a, a}), "x4 input");
  EXPECT_DEATH(ShakeX4(136, {}, {a, a, b, a}), "x4 input");
  const LaneJob odd_rate{a, {}, 140, 0x1f, nullptr, nullptr};
  EXPECT_DEATH(run_x4(std::span(&odd_rate, 1)), "x4 job");
}

}  // namespace
}  // namespace wxr::keccak
