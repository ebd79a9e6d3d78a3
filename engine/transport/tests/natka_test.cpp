#include "transport/natka.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace wxr {
namespace {

constexpr std::uint64_t s(std::uint64_t seconds) { return seconds * kSecond; }
constexpr std::uint64_t kDay = s(86'400);

SocketAddr v4(std::uint8_t last, std::uint16_t port) {
  return SocketAddr::v4({203, 0, 113, last}, port);
}

struct EstCase {
  const char* name;
  Est est;
  std::uint64_t interval;
};

TEST(Est, IntervalTable) {
  const EstCase cases[] = {
      {"empty", {}, s(25)},
      {"good 10 s: floor of 25 s", {std::nullopt, s(10), 0}, s(25)},
      {"good 20 s", {std::nullopt, s(20), 0}, s(30)},
      {"good 21 s + 1 us rounds down", {std::nullopt, s(21) + 1, 0}, s(31) + 500'001},
      {"good 200 s: ceiling", {std::nullopt, s(200), 0}, s(240)},
      {"good huge: ceiling", {std::nullopt, std::numeric_limits<std::uint64_t>::max(), 0}, s(240)},
      {"loss 60 s, good 0", {s(60), 0, 0}, s(48)},
      {"loss 10 s: floor of 15 s", {s(10), 0, 0}, s(15)},
      {"loss below 1 s", {500'000, 0, 0}, s(15)},
      {"loss 0", {0, s(100), 0}, s(15)},
      {"loss 90 s, good 72 s", {s(90), s(72), 0}, s(72)},
      {"good just under the loss: loss - 1 s", {s(100), s(120), 0}, s(99)},
      {"loss 7 us rounds 4/5 down", {s(30) + 7, 0, 0}, s(24) + 5},
      {"loss huge", {std::numeric_limits<std::uint64_t>::max(), 0, 0}, s(240)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.est.interval(), c.interval) << c.name;
}

TEST(NatKa, LossesLowerGoodAndKeepTheShortestFailure) {
  struct Case {
    const char* name;
    std::uint64_t good_before;
    std::uint64_t losses[2];  // 0: no second loss
    Est after;
    std::uint64_t interval;
  };
  const Case cases[] = {
      {"loss after 60 s, good 0", 0, {s(60), 0}, {s(60), 0, 7}, s(48)},
      {"loss after 10 s", 0, {s(10), 0}, {s(10), 0, 7}, s(15)},
      {"good 100 s, loss after 90 s", s(100), {s(90), 0}, {s(90), s(72), 7}, s(72)},
      {"good equal to the loss", s(90), {s(90), 0}, {s(90), s(72), 7}, s(72)},
      {"good below the loss stays", s(30), {s(90), 0}, {s(90), s(30), 7}, s(72)},
      {"60 s then 120 s keeps 60 s", 0, {s(60), s(120)}, {s(60), 0, 7}, s(48)},
      {"120 s then 60 s lowers to 60 s", 0, {s(120), s(60)}, {s(60), 0, 7}, s(48)},
  };
  for (const auto& c : cases) {
    NatKa ka;
    ka.est_mut().good = c.good_before;
    for (auto silence : c.losses) {
      if (silence) ka.failure(silence, 7);
    }
    EXPECT_EQ(ka.current(), c.after) << c.name;
    EXPECT_EQ(ka.interval(8), c.interval) << c.name;
  }
}

TEST(NatKa, PortChangeAtTheSameIpIsALoss) {
  struct Case {
    const char* name;
    std::optional<SocketAddr> first, second;
    bool loss;
  };
  const Case cases[] = {
      {"same IP, new port", v4(5, 4000), v4(5, 4001), true},
      {"same IP and port", v4(5, 4000), v4(5, 4000), false},
      {"new IP", v4(5, 4000), v4(6, 4001), false},
      {"first observation", std::nullopt, v4(5, 4000), false},
      {"IPv4 then IPv4-mapped IPv6", v4(5, 4000), v4(5, 4001).mapped(), false},
  };
  for (const auto& c : cases) {
    NatKa ka;
    ka.observe_public(c.first, s(30), 1);
    ka.observe_public(c.second, s(50), 2);
    const Est e = ka.current();
    if (c.loss) {
      EXPECT_EQ(e.failed, s(50)) << c.name;
      EXPECT_EQ(e.last_failure, 2u) << c.name;
    } else {
      EXPECT_FALSE(e.failed) << c.name;
    }
  }
}

TEST(NatKa, NoAddressKeepsTheLastPublicOne) {
  NatKa ka;
  ka.observe_public(v4(5, 4000), s(30), 1);
  ka.observe_public(std::nullopt, s(30), 2);
  ka.observe_public(v4(5, 4001), s(40), 3);
  EXPECT_EQ(ka.current().failed, s(40));
}

TEST(NatKa, ALossIsForgottenAfterADay) {
  NatKa ka;
  ka.est_mut().good = s(20);
  ka.failure(s(60), 1'000);
  EXPECT_EQ(ka.interval(1'000 + kDay), s(48));  // exactly 24 h: still counts
  EXPECT_TRUE(ka.current().failed);
  EXPECT_EQ(ka.interval(1'000 + kDay + 1), s(30));  // back to 3/2 of good
  EXPECT_EQ(ka.current(), (Est{std::nullopt, s(20), 1'000}));
  // A clock reading before the loss does not forget it.
  ka.failure(s(60), 5 * kDay);
  EXPECT_EQ(ka.interval(0), s(48));
  EXPECT_EQ(ka.current().failed, s(60));
}

TEST(NatKa, NetworksKeepTheirOwnEstimates) {
  NatKa ka;
  EXPECT_EQ(ka.current(), Est{});
  EXPECT_EQ(ka.network(), "");
  ka.set_network("net:7");
  ka.observe_public(v4(5, 4000), s(30), 1);
  ka.failure(s(60), 2);

  ka.set_network("default");
  EXPECT_EQ(ka.current(), Est{});
  EXPECT_EQ(ka.interval(3), s(25));
  // The first observation on this network records nothing, whatever came before.
  ka.observe_public(v4(5, 4001), s(30), 4);
  EXPECT_FALSE(ka.current().failed);

  ka.set_network("net:7");
  EXPECT_EQ(ka.current(), (Est{s(60), 0, 2}));
  EXPECT_EQ(ka.interval(5), s(48));
  // The last public address was forgotten on the way: no loss for a new port now.
  ka.observe_public(v4(5, 4002), s(10), 6);
  EXPECT_EQ(ka.current().failed, s(60));
}

TEST(NatKa, CurrentCreatesNothingAndEstMutDoes) {
  NatKa ka;
  ka.set_network("net:1");
  (void)ka.current();
  ka.est_mut().good = s(100);
  EXPECT_EQ(ka.current().good, s(100));
  EXPECT_EQ(ka.interval(0), s(150));
}

}  // namespace
}  // namespace wxr
