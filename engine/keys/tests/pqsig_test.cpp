#include "keys/pqsig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "keys/crypto.h"
#include "keys/mldsa.h"

namespace wxr::crypto {
namespace {

constexpr std::string_view kDeviceList = "wxr/v2/device-list";
// Signature layout: c~ (48), z (5 x 640), hint indexes (55), hint counts (6).
constexpr std::size_t kHints = 48 + 5 * 640;
constexpr std::size_t kCounts = kHints + 55;

Secret<32> seed(std::uint8_t b) {
  ByteArray<32> a;
  a.fill(b);
  return Secret<32>(a);
}

struct Signed {
  RootPq key = RootPq::from_root_seed(seed(7));
  Bytes message = Bytes{'l', 'i', 's', 't'};
  Bytes sig = key.sign(message, kDeviceList);
};

TEST(RootPq, SignsDeterministicallyUnderItsContext) {
  const Signed s;
  ASSERT_EQ(s.key.public_key().size(), kPqPublicLen);
  ASSERT_EQ(s.sig.size(), kPqSignatureLen);
  EXPECT_EQ(s.key.sign(s.message, kDeviceList), s.sig);
  EXPECT_EQ(RootPq::from_root_seed(seed(7)).public_key(), s.key.public_key());
  EXPECT_NE(RootPq::from_root_seed(seed(8)).public_key(), s.key.public_key());
  // The root seed is not used as xi directly.
  EXPECT_NE(RootPq::from_xi(seed(7)).public_key(), s.key.public_key());
  EXPECT_TRUE(pq_verify(s.key.public_key(), s.message, s.sig, kDeviceList));
}

TEST(PqVerify, FalseForAnythingElse) {
  const Signed s;
  const ByteView pk = s.key.public_key(), sig = s.sig;
  Bytes long_pk(pk.begin(), pk.end()), long_sig(sig.begin(), sig.end());
  long_pk.push_back(0);
  long_sig.push_back(0);
  const Bytes other_msg = {'l', 'i', 's', 'u'};
  const auto other_key = RootPq::from_root_seed(seed(8));
  struct Case {
    const char* name;
    ByteView pk, msg, sig;
    std::string_view ctx;
  };
  const Case cases[] = {
      {"1,951-byte key", pk.first(1951), s.message, sig, kDeviceList},
      {"1,953-byte key", long_pk, s.message, sig, kDeviceList},
      {"3,308-byte signature", pk, s.message, sig.first(3308), kDeviceList},
      {"3,310-byte signature", pk, s.message, long_sig, kDeviceList},
      {"empty signature", pk, s.message, {}, kDeviceList},
      {"empty context", pk, s.message, sig, ""},
      {"other context", pk, s.message, sig, "wxr/v2/device-lis"},
      {"other message", pk, other_msg, sig, kDeviceList},
      {"other key", other_key.public_key(), s.message, sig, kDeviceList},
  };
  for (const auto& c : cases) EXPECT_FALSE(pq_verify(c.pk, c.msg, c.sig, c.ctx)) << c.name;
}

// Hint sections that a lenient decoder could read as the same hints, or read out
// of bounds; and z coefficients outside the allowed range.
TEST(PqVerify, RefusesMalformedHintsAndZ) {
  const Signed s;
  const std::size_t total = s.sig[kCounts + 5];
  ASSERT_LT(total, 55u) << "pick another message: every hint slot is used";
  ASSERT_GT(s.sig[kCounts + 0], 0u) << "pick another message: no hint in the first row";
  struct Case {
    const char* name;
    void (*edit)(Bytes&);
  };
  const Case cases[] = {
      {"non-zero padding", [](Bytes& b) { b[kHints + 54] = 1; }},
      {"count past omega", [](Bytes& b) { b[kCounts + 5] = 56; }},
      {"count of 255", [](Bytes& b) { b[kCounts + 0] = 255; }},
      {"counts going backwards", [](Bytes& b) { b[kCounts + 1] = b[kCounts + 0] - 1; }},
      {"repeated index", [](Bytes& b) { b[kHints + 1] = b[kHints + 0]; }},
      {"z equal to gamma1", [](Bytes& b) { b[48] = b[49] = 0, b[50] &= 0xf0; }},
      {"z at gamma1 - beta",
       [](Bytes& b) {
         // 20-bit field of z[0][0] holds gamma1 - z; z = gamma1 - 196 encodes as 196.
         b[48] = 196, b[49] = 0, b[50] &= 0xf0;
       }},
  };
  for (const auto& c : cases) {
    Bytes bad = s.sig;
    c.edit(bad);
    EXPECT_FALSE(pq_verify(s.key.public_key(), s.message, bad, kDeviceList)) << c.name;
  }
}

TEST(RootPq, ContextOf254BytesSigns) {
  const Signed s;
  const std::string ctx(254, 'c');
  EXPECT_TRUE(pq_verify(s.key.public_key(), s.message, s.key.sign(s.message, ctx), ctx));
}

TEST(RootPqDeathTest, ContextOf255BytesStops) {
  const Signed s;
  const std::string ctx(255, 'c');
  EXPECT_DEATH((void)s.key.sign(s.message, ctx), "ctx < 255 B");
}

// The expanded signing key lives as long as the RootPq and is wiped when it is
// dropped, not by each signature; a signature wipes its per-attempt scratch.
struct Wipe {
  const void* p;
  std::size_t n;
};
std::vector<Wipe> g_wipes;
void record_wipe(const void* p, std::size_t n) { g_wipes.push_back({p, n}); }
Wipe largest(const std::vector<Wipe>& w) {
  return *std::max_element(w.begin(), w.end(),
                           [](const Wipe& a, const Wipe& b) { return a.n < b.n; });
}

TEST(RootPq, DropWipesTheExpandedKeyAndSignWipesItsScratch) {
  auto s = std::make_unique<Signed>();
  g_wipes.clear();
  secret_testing::set_wipe_observer(record_wipe);
  (void)s->key.sign(s->message, kDeviceList);
  const std::vector<Wipe> by_sign = std::exchange(g_wipes, {});
  s.reset();
  secret_testing::set_wipe_observer(nullptr);
  // The matrix alone is 30 polynomials of 1 KiB; the scratch holds as many.
  ASSERT_FALSE(by_sign.empty());
  ASSERT_FALSE(g_wipes.empty());
  EXPECT_GE(largest(by_sign).n, 40u * 1024);
  const Wipe key = largest(g_wipes);
  EXPECT_GE(key.n, 47u * 1024);
  for (const Wipe& w : by_sign) EXPECT_FALSE(w.p == key.p && w.n == key.n);
}

}  // namespace
}  // namespace wxr::crypto
