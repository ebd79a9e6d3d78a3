#include "calls/score.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "calls/plan.h"

namespace wxr::calls::score {
namespace {

using J = nlohmann::json;

NodeMetrics read(const char* text) { return NodeMetrics::from_json(J::parse(text)); }

TEST(NodeMetrics, FromJsonTakesOnlyItsOwnKindsOfValue) {
  const NodeMetrics m = read(
      R"({"coord":[1,2,3],"uploadKbps":-5,"downloadKbps":7.5,"battery":3,"cpuFree":0.5,
          "rttMs":40,"charging":true,"desktop":true,"metered":true,"relayOff":true,"nat":"cone"})");
  ASSERT_TRUE(m.coord);
  EXPECT_EQ(*m.coord, std::pair(1.0, 2.0));
  EXPECT_EQ(m.upload_kbps, -5);  // not clamped
  EXPECT_EQ(m.download_kbps, 7.5);
  EXPECT_EQ(m.battery, 3);
  EXPECT_EQ(m.cpu_free, 0.5);
  EXPECT_EQ(m.rtt_ms, 40);
  EXPECT_TRUE(m.charging && m.desktop && m.metered && m.relay_off);
  EXPECT_EQ(m.nat, Nat::Cone);

  const NodeMetrics wrong = read(
      R"({"coord":[1.5],"uploadKbps":"10000","battery":"0.9","charging":1,"desktop":"true",
          "nat":0})");
  EXPECT_EQ(wrong, NodeMetrics{});
  EXPECT_FALSE(read(R"({"coord":[1,"x"]})").coord);
  EXPECT_FALSE(read(R"({"coord":[]})").coord);
  EXPECT_FALSE(read(R"({"coord":{"0":1,"1":2}})").coord);
  EXPECT_EQ(NodeMetrics::from_json(J::array({1, 2})), NodeMetrics{});
  EXPECT_EQ(NodeMetrics::from_json(J()), NodeMetrics{});

  // A number the reader could only give as infinite counts as absent.
  J inf = J::parse(R"({"uploadKbps":1,"coord":[0,0]})");
  inf["uploadKbps"] = std::numeric_limits<double>::infinity();
  inf["coord"][1] = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(NodeMetrics::from_json(inf), NodeMetrics{});

  EXPECT_EQ(NodeMetrics::fallback().nat, Nat::Symmetric);
  EXPECT_EQ(capacity(NodeMetrics::fallback(), plan::PlanOptions{}), 0);
}

TEST(NodeMetrics, NatParseIsByteExact) {
  EXPECT_EQ(Nat::parse("open"), Nat::Open);
  EXPECT_EQ(Nat::parse("cone"), Nat::Cone);
  for (const char* t : {"OPEN", "open ", "Cone", "", "symmetric", "opens"}) {
    EXPECT_EQ(Nat::parse(t), Nat::Symmetric) << t;
  }
  EXPECT_EQ(Nat::parse(std::string_view("open\0", 5)), Nat::Symmetric);
}

TEST(NodeMetrics, CapacityAndScoreTable) {
  // Each case edits the strong member below (capacity 2, score 2 under the defaults).
  const char* strong = R"({"uploadKbps":10000,"cpuFree":1,"battery":1,"nat":"open"})";
  struct Case {
    const char* name;
    std::function<void(J&)> edit;
    double capacity;
    double score;
  };
  const Case cases[] = {
      {"as given", [](J&) {}, 2, 2},
      {"desktop", [](J& j) { j["desktop"] = true; }, 2, 3},
      {"rtt 150", [](J& j) { j["rttMs"] = 150; }, 2, 1},
      {"cone", [](J& j) { j["nat"] = "cone"; }, 2, 1.6},
      {"OPEN", [](J& j) { j["nat"] = "OPEN"; }, 0, 0},
      {"open with a space", [](J& j) { j["nat"] = "open "; }, 0, 0},
      {"no nat", [](J& j) { j.erase("nat"); }, 0, 0},
      {"metered", [](J& j) { j["metered"] = true; }, 0, 0},
      {"relay off", [](J& j) { j["relayOff"] = true; }, 0, 0},
      {"battery 0.2", [](J& j) { j["battery"] = 0.2; }, 0, 0},
      // Charging passes the battery rule and skips the battery factor.
      {"battery 0.2 charging",
       [](J& j) {
         j["battery"] = 0.2;
         j["charging"] = true;
       },
       2, 2},
      {"battery 0.5", [](J& j) { j["battery"] = 0.5; }, 2, 2 * 0.7},
      {"cpuFree 0.24", [](J& j) { j["cpuFree"] = 0.24; }, 0, 0},
      // Processor limit floor(0.375 × 16) = 6 stays above the bandwidth limit.
      {"cpuFree 0.25", [](J& j) { j["cpuFree"] = 0.25; }, 2, 2 * 0.625},
      {"upload below the reserve", [](J& j) { j["uploadKbps"] = 100; }, 0, 0},
      {"upload 6375 reaches one child", [](J& j) { j["uploadKbps"] = 6375; }, 1, 1},
      {"upload 6374 does not", [](J& j) { j["uploadKbps"] = 6374; }, 0, 0},
      {"large upload meets the fan-out cap", [](J& j) { j["uploadKbps"] = 1e9; }, 16, 16},
      {"processor limit",
       [](J& j) {
         j["uploadKbps"] = 1e9;
         j["cpuFree"] = 0.5;
       },
       12, 12 * 0.75},
  };
  const plan::PlanOptions o;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    J j = J::parse(strong);
    c.edit(j);
    const NodeMetrics m = NodeMetrics::from_json(j);
    EXPECT_EQ(capacity(m, o), c.capacity);
    EXPECT_DOUBLE_EQ(score(m, o), c.score);
  }
}

TEST(NodeMetrics, FractionalFanoutCapsAndDegenerateOptions) {
  const NodeMetrics big = read(R"({"uploadKbps":1e9,"cpuFree":1,"battery":1,"nat":"open"})");
  plan::PlanOptions o;
  o.fanout_cap = 0.5;  // the processor limit is raised to 1, and 0.5 is taken as it stands
  EXPECT_EQ(capacity(big, o), 0.5);
  o.fanout_cap = 2.5;
  EXPECT_EQ(capacity(big, o), 2);
  o.fanout_cap = -3;
  EXPECT_EQ(capacity(big, o), 0);

  // A zero per-child cost: an infinite bandwidth limit is capped by the fan-out, and
  // 0 ÷ 0 gives no children rather than a capacity that is not a number.
  o = plan::PlanOptions{};
  o.per_child_kbps = 0;
  EXPECT_EQ(capacity(big, o), 16);
  NodeMetrics exact = big;
  exact.upload_kbps = 0;
  o.upward_kbps = 0;
  EXPECT_EQ(capacity(exact, o), 0);
  EXPECT_EQ(score(exact, o), 0);
}

}  // namespace
}  // namespace wxr::calls::score
