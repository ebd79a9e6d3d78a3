#include "transport/cookie.h"

#include <gtest/gtest.h>

#include <string>

#include "base/wire.h"
#include "transport/tests/channel_fixtures.h"

namespace wxr {
namespace {

const SocketAddr kAddr = SocketAddr::v4({192, 0, 2, 7}, 4000);
const Bytes kMsg = {'m', 's', 'g', '1'};

// Deterministic secrets: each fresh secret is a counter repeated 32 times.
CookieJar::RandomSource counting_source() {
  return [n = std::uint8_t{0}](std::span<std::uint8_t> out) mutable {
    ++n;
    std::fill(out.begin(), out.end(), n);
  };
}

CookieJar armed_jar() {
  CookieJar jar(counting_source());
  jar.set_armed(true);
  return jar;
}

Cookie retry_cookie(CookieJar& jar, std::uint64_t now, const SocketAddr& a = kAddr,
                    ByteView msg = kMsg) {
  Admission ad = jar.admit(now, a, msg, std::nullopt);
  EXPECT_FALSE(ad.admitted());
  return ad.cookie;
}

TEST(CookieJar, DisarmedAdmitsWithoutCookieOrRotation) {
  CookieJar jar(counting_source());
  EXPECT_TRUE(jar.admit(100000, kAddr, kMsg, std::nullopt).admitted());
  EXPECT_EQ(jar.period(), 0u);
}

TEST(CookieJar, RetryThenAdmittedInSameAndNextPeriod) {
  CookieJar jar = armed_jar();
  const Cookie c = retry_cookie(jar, 1000);
  EXPECT_TRUE(jar.admit(1000, kAddr, kMsg, ByteView(c)).admitted());
  EXPECT_TRUE(jar.admit(1079, kAddr, kMsg, ByteView(c)).admitted());  // still period 8
  EXPECT_TRUE(jar.admit(1080, kAddr, kMsg, ByteView(c)).admitted());  // period 9
  Admission late = jar.admit(1200, kAddr, kMsg, ByteView(c));         // period 10
  EXPECT_FALSE(late.admitted());
  EXPECT_NE(late.cookie, c);
  EXPECT_TRUE(jar.admit(1200, kAddr, kMsg, ByteView(late.cookie)).admitted());
}

TEST(CookieJar, CookieIsBoundToAddressPortAndMessage) {
  CookieJar jar = armed_jar();
  const Cookie c = retry_cookie(jar, 500);
  const ByteArray<16> mapped_octets = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7};
  struct Case {
    std::string name;
    SocketAddr addr;
    Bytes msg;
  };
  const Case cases[] = {
      {"other port", SocketAddr::v4({192, 0, 2, 7}, 4001), kMsg},
      {"other address", SocketAddr::v4({192, 0, 2, 8}, 4000), kMsg},
      {"other message", kAddr, Bytes{'m', 's', 'g', '2'}},
      {"empty message", kAddr, Bytes{}},
      {"same IPv4 address, mapped into IPv6", SocketAddr::v6(mapped_octets, 4000), kMsg},
  };
  for (const Case& k : cases) {
    EXPECT_FALSE(jar.check(500, k.addr, k.msg, c)) << k.name;
    EXPECT_FALSE(jar.admit(500, k.addr, k.msg, ByteView(c)).admitted()) << k.name;
  }
  // Flow label and scope id are not part of the cookie.
  const SocketAddr v6 = SocketAddr::v6(mapped_octets, 4000);
  const Cookie c6 = retry_cookie(jar, 500, v6);
  EXPECT_TRUE(jar.check(500, SocketAddr::v6(mapped_octets, 4000, 77, 3), kMsg, c6));
  EXPECT_TRUE(jar.check(500, kAddr, kMsg, c));
}

TEST(CookieJar, LifetimeEndsWithTheFollowingPeriod) {
  {
    CookieJar jar = armed_jar();
    const Cookie c = retry_cookie(jar, 239);       // period 1
    EXPECT_TRUE(jar.check(359, kAddr, kMsg, c));   // period 2
    EXPECT_FALSE(jar.check(360, kAddr, kMsg, c));  // period 3
  }
  {  // without the call at 359 the jump from 1 to 3 refreshes both secrets
    CookieJar jar = armed_jar();
    const Cookie c = retry_cookie(jar, 239);
    EXPECT_FALSE(jar.check(360, kAddr, kMsg, c));
  }
}

TEST(CookieJar, PauseOrClockGoingBackRefreshesBothSecrets) {
  {
    CookieJar jar = armed_jar();
    const Cookie c = retry_cookie(jar, 1000);                 // period 8
    EXPECT_FALSE(jar.check(1000 + 2 * 120, kAddr, kMsg, c));  // period 10, no call at 9
  }
  {
    CookieJar jar = armed_jar();
    const Cookie older = retry_cookie(jar, 1000);  // period 8
    const Cookie c = retry_cookie(jar, 1120);      // period 9
    EXPECT_TRUE(jar.check(1120, kAddr, kMsg, older));
    EXPECT_FALSE(jar.check(1000, kAddr, kMsg, c));  // back to 8: all fresh
    EXPECT_FALSE(jar.check(1000, kAddr, kMsg, older));
  }
}

TEST(CookieJar, OnlySixteenByteCookiesAreAccepted) {
  CookieJar jar = armed_jar();
  const Cookie c = retry_cookie(jar, 10);
  Bytes longer(c.begin(), c.end());
  longer.push_back(0);
  EXPECT_FALSE(jar.check(10, kAddr, kMsg, ByteView(c).first(15)));
  EXPECT_FALSE(jar.check(10, kAddr, kMsg, longer));
  EXPECT_FALSE(jar.check(10, kAddr, kMsg, {}));
  EXPECT_FALSE(jar.admit(10, kAddr, kMsg, ByteView(longer)).admitted());
  EXPECT_TRUE(jar.check(10, kAddr, kMsg, c));
}

// Expected cookies from an independent implementation; the IPv4-mapped form is
// hashed as its 16 bytes, not as the IPv4 address.
TEST(CookieJar, MacMatchesIndependentFixture) {
  const auto& fx = testing::ChannelFixtures::get();
  const Secret<32> key = fx.secret<32>("cookie.secret");
  const Bytes msg = fx["cookie.message"];
  const ByteArray<16> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7};
  const Cookie v4 = CookieJar::mac(key, kAddr, msg);
  const Cookie v6 = CookieJar::mac(key, SocketAddr::v6(mapped, 4000), msg);
  EXPECT_EQ(hex_lower(v4), hex_lower(fx["cookie.v4_192.0.2.7_4000"]));
  EXPECT_EQ(hex_lower(v6), hex_lower(fx["cookie.mapped_192.0.2.7_4000"]));
}

}  // namespace
}  // namespace wxr
