#include "calls/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "calls/util.h"

namespace wxr::calls::plan {
namespace {

std::string sha_hex(std::string_view text) {
  return util::hex(
      util::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

Plan example_mesh() {
  Plan p;
  p.version = 1;
  p.kind = Kind::Mesh;
  p.root = "a";
  p.depth.set("a", 0);
  p.depth.set("b", 0);
  return p;
}

// A tree with every optional part, written in an insertion order that is not key order.
Plan example_tree() {
  Plan p;
  p.version = 7;
  p.kind = Kind::Tree;
  p.root = "r";
  p.successor = "s";
  p.parent.set("s", "r");
  p.parent.set("a\"", "s");
  p.parent.set("b", "r");
  p.backup.set("b", "s");
  p.backup.set("a\"", "r");
  p.backups.emplace();
  p.backups->set("b", {});
  p.backups->set("a\"", {"x", "r"});
  p.depth.set("r", 0);
  p.depth.set("s", 1);
  p.depth.set("a\"", 2);
  p.depth.set("b", 1);
  p.forwarders = {"s", "r"};
  p.overloaded = true;
  p.cap.emplace();
  p.cap->set("s", 2.5);
  p.cap->set("r", 3);
  return p;
}

TEST(PlanOrderedMap, KeepsInsertionOrderThroughGrowthReplacementAndErase) {
  // Checked against a plain list searched from the front.
  OrderedMap<int> map;
  std::vector<std::pair<std::string, int>> want;
  const auto put = [&](const std::string& k, int v) {
    map.set(k, v);
    const auto it = std::ranges::find(want, k, &std::pair<std::string, int>::first);
    if (it != want.end()) {
      it->second = v;
    } else {
      want.emplace_back(k, v);
    }
  };
  std::uint32_t x = 1;
  for (int i = 0; i < 3000; ++i) {
    x = x * 1103515245u + 12345u;
    const std::string key = "k" + std::to_string(x % 700);
    if (x % 7 == 0) {
      const auto it = std::ranges::find(want, key, &std::pair<std::string, int>::first);
      EXPECT_EQ(map.erase(key), it != want.end());
      if (it != want.end()) want.erase(it);
    } else {
      put(key, i);
    }
  }
  ASSERT_EQ(map.entries(), want);
  for (const auto& [k, v] : want) EXPECT_EQ(*map.find(k), v);
  EXPECT_EQ(map.find("absent"), nullptr);
  EXPECT_FALSE(map.erase("absent"));

  OrderedMap<int> copy = map;  // copies stay independent
  copy.set("k1", -1);
  EXPECT_NE(copy, map);
  OrderedMap<int> moved = std::move(copy);
  EXPECT_EQ(*moved.find("k1"), -1);
  copy.set("again", 1);  // a moved-from map can be used again
  EXPECT_EQ(*copy.find("again"), 1);
}

TEST(PlanJson, MeshExampleWritesAsPrintedAndHashesToItsVector) {
  const Plan p = example_mesh();
  EXPECT_EQ(p.to_json(), R"({"version":1,"kind":"mesh","root":"a","parent":{},"backup":{},)"
                         R"("depth":{"a":0,"b":0},"forwarders":[],"overloaded":false})");
  const char* canonical =
      R"({"v":1,"k":"mesh","r":"a","s":null,"o":false,"f":[],"p":[],"b":[],"bs":[]})";
  EXPECT_EQ(sha_hex(canonical), "dd951f0250d2f6d71a314dd8c8f6bcab85cc5f73de55e10ce33190f70e4bc12b");
  EXPECT_EQ(plan_hash(p), "dd951f0250d2f6d71a314dd8c8f6bcab85cc5f73de55e10ce33190f70e4bc12b");
}

TEST(PlanJson, TreeWritesFixedKeyOrderAndHashesSortedPairs) {
  const Plan p = example_tree();
  EXPECT_EQ(p.to_json(),
            R"({"version":7,"kind":"tree","root":"r","successor":"s",)"
            R"("parent":{"s":"r","a\"":"s","b":"r"},"backup":{"b":"s","a\"":"r"},)"
            R"("backups":{"b":[],"a\"":["x","r"]},"depth":{"r":0,"s":1,"a\"":2,"b":1},)"
            R"("forwarders":["s","r"],"overloaded":true,"cap":{"s":2.5,"r":3}})");
  // Written out by hand: pair maps sorted by key, forwarders as listed.
  const char* canonical = R"({"v":7,"k":"tree","r":"r","s":"s","o":true,"f":["s","r"],)"
                          R"("p":[["a\"","s"],["b","r"],["s","r"]],"b":[["a\"","r"],["b","s"]],)"
                          R"("bs":[["a\"",["x","r"]],["b",[]]]})";
  EXPECT_EQ(plan_hash(p), sha_hex(canonical));
  const auto reread = Plan::from_json(nlohmann::json::parse(p.to_json()));
  ASSERT_TRUE(reread);
  EXPECT_EQ(plan_hash(*reread), plan_hash(p));
}

TEST(PlanJson, HashIgnoresDepthCapAndInsertionOrderButNotForwarderOrder) {
  const Plan p = example_tree();
  Plan q;
  q.version = 7;
  q.kind = Kind::Tree;
  q.root = "r";
  q.successor = "s";
  q.parent.set("b", "r");
  q.parent.set("s", "r");
  q.parent.set("a\"", "s");
  q.backup.set("a\"", "r");
  q.backup.set("b", "s");
  q.backups.emplace();
  q.backups->set("a\"", {"x", "r"});
  q.backups->set("b", {});
  q.depth.set("zz", 9);  // depth and cap do not count
  q.forwarders = {"s", "r"};
  q.overloaded = true;
  EXPECT_EQ(plan_hash(q), plan_hash(p));
  EXPECT_NE(q.to_json(), p.to_json());

  q.forwarders = {"r", "s"};
  EXPECT_NE(plan_hash(q), plan_hash(p));
  q.forwarders = {"s", "r"};
  q.backups->set("a\"", {"r", "x"});  // a list keeps its stored order
  EXPECT_NE(plan_hash(q), plan_hash(p));

  // Absent and empty backups hash alike, although their texts differ.
  Plan absent = example_mesh();
  Plan empty = absent;
  empty.backups.emplace();
  EXPECT_EQ(plan_hash(absent), plan_hash(empty));
  EXPECT_EQ(empty.to_json().find("\"backups\":{}") != std::string::npos, true);
  EXPECT_EQ(absent.to_json().find("backups"), std::string::npos);
}

// A valid plan text that each case below edits one way.
nlohmann::json base_plan() {
  return nlohmann::json::parse(
      R"({"version":4,"kind":"tree","root":"r","successor":"s","parent":{"s":"r","a":"s"},)"
      R"("backup":{"a":"r"},"backups":{"a":["s"]},"depth":{"r":0,"s":1,"a":2},)"
      R"("forwarders":["r","s"],"overloaded":false,"cap":{"r":2,"s":1.5}})");
}

TEST(PlanJson, FromJsonTable) {
  using J = nlohmann::json;
  struct Case {
    const char* name;
    std::function<void(J&)> edit;
    // The text the plan writes back, or nothing when the plan is rejected.
    std::optional<std::string> writes;
  };
  const std::string tail =
      R"("depth":{"a":2,"r":0,"s":1},"forwarders":["r","s"],"overloaded":false,"cap":{"r":2,"s":1.5}})";
  const std::string whole =
      R"({"version":4,"kind":"tree","root":"r","successor":"s","parent":{"a":"s","s":"r"},)"
      R"("backup":{"a":"r"},"backups":{"a":["s"]},)" +
      tail;
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string s = whole;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const Case cases[] = {
      {"as given", [](J&) {}, whole},
      {"kind in capitals", [](J& j) { j["kind"] = "TREE"; }, with("\"tree\"", "\"mesh\"")},
      {"kind not a string", [](J& j) { j["kind"] = 1; }, std::nullopt},
      {"version 3.0", [](J& j) { j["version"] = 3.0; }, std::nullopt},
      {"version -1", [](J& j) { j["version"] = J::parse("-1"); }, std::nullopt},
      {"version text", [](J& j) { j["version"] = "1"; }, std::nullopt},
      {"version 2^64", [](J& j) { j["version"] = J::parse("18446744073709551616"); }, std::nullopt},
      {"version 2^64-1", [](J& j) { j["version"] = J::parse("18446744073709551615"); },
       with("4,", "18446744073709551615,")},
      {"version built as a signed 0", [](J& j) { j["version"] = std::int64_t{0}; },
       with("4,", "0,")},
      {"successor null", [](J& j) { j["successor"] = nullptr; }, with(R"("successor":"s",)", "")},
      {"successor a number", [](J& j) { j["successor"] = 5; }, with(R"("successor":"s",)", "")},
      {"no successor", [](J& j) { j.erase("successor"); }, with(R"("successor":"s",)", "")},
      {"parent object in key order",
       [](J& j) {
         j["parent"] = J{{"s", "r"}, {"a", "s"}};
       },
       whole},
      {"parent pairs in array order",
       [](J& j) { j["parent"] = J::parse(R"([["s","r"],["a","s"]])"); },
       with(R"({"a":"s","s":"r"})", R"({"s":"r","a":"s"})")},
      {"repeated pair keeps its first place with the later value",
       [](J& j) { j["parent"] = J::parse(R"([["s","x"],["a","s"],["s","r"]])"); },
       with(R"({"a":"s","s":"r"})", R"({"s":"r","a":"s"})")},
      {"depth pairs", [](J& j) { j["depth"] = J::parse(R"([["a",2],["r",0],["s",1]])"); }, whole},
      {"pair of one element", [](J& j) { j["depth"] = J::parse(R"([["a"]])"); }, std::nullopt},
      {"pair with more elements",
       [](J& j) { j["depth"] = J::parse(R"([["a",2,"x"],["r",0],["s",1,[]]])"); }, whole},
      {"pair key not a string", [](J& j) { j["depth"] = J::parse(R"([[1,2]])"); }, std::nullopt},
      {"pair not an array", [](J& j) { j["depth"] = J::parse(R"(["a"])"); }, std::nullopt},
      {"depth 2^32 keeps its low 32 bits", [](J& j) { j["depth"]["a"] = J::parse("4294967298"); },
       whole},
      {"depth negative", [](J& j) { j["depth"]["a"] = J::parse("-2"); }, std::nullopt},
      {"depth fractional", [](J& j) { j["depth"]["a"] = 2.0; }, std::nullopt},
      {"parent value a number", [](J& j) { j["parent"]["a"] = 1; }, std::nullopt},
      {"parent a string", [](J& j) { j["parent"] = "a"; }, std::nullopt},
      {"backups list with a number", [](J& j) { j["backups"]["a"] = J::parse(R"(["s",1])"); },
       std::nullopt},
      {"backups null", [](J& j) { j["backups"] = nullptr; }, std::nullopt},
      {"backups absent", [](J& j) { j.erase("backups"); }, with(R"("backups":{"a":["s"]},)", "")},
      {"backups as pairs", [](J& j) { j["backups"] = J::parse(R"([["a",["s"]]])"); }, whole},
      {"forwarders with a number", [](J& j) { j["forwarders"] = J::parse(R"(["r",1])"); },
       std::nullopt},
      {"overloaded a number", [](J& j) { j["overloaded"] = 1; }, std::nullopt},
      {"cap absent", [](J& j) { j.erase("cap"); }, with(R"(,"cap":{"r":2,"s":1.5})", "")},
      {"cap of any number kind", [](J& j) { j["cap"] = J::parse(R"({"r":-1,"s":1e2})"); },
       with(R"({"r":2,"s":1.5})", R"({"r":-1,"s":100})")},
      {"cap a string", [](J& j) { j["cap"]["r"] = "2"; }, std::nullopt},
      {"cap infinite", [](J& j) { j["cap"]["r"] = std::numeric_limits<double>::infinity(); },
       std::nullopt},
      {"cap not a number", [](J& j) { j["cap"]["r"] = std::nan(""); }, std::nullopt},
      {"not an object", [](J& j) { j = J::array(); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    J j = base_plan();
    c.edit(j);
    const auto p = Plan::from_json(j);
    ASSERT_EQ(p.has_value(), c.writes.has_value());
    if (p) {
      EXPECT_EQ(p->to_json(), *c.writes);
    }
  }
  for (const char* key :
       {"version", "kind", "root", "parent", "backup", "depth", "forwarders", "overloaded"}) {
    SCOPED_TRACE(key);
    J j = base_plan();
    j.erase(key);
    EXPECT_FALSE(Plan::from_json(j));
  }
}

TEST(PlanJson, NumWritesPlainShortestText) {
  struct Case {
    double x;
    const char* text;
  };
  const Case cases[] = {
      {3.0, "3"},
      {-2.0, "-2"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {-0.0, "0"},
      {999999999999999.0, "999999999999999"},
      {1e15, "1000000000000000"},
      {1e16, "10000000000000000"},
      {123456789.125, "123456789.125"},
      {-1e-7, "-0.0000001"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(num(c.x), c.text) << c.text;

  const std::string tiny = num(5e-324);
  EXPECT_EQ(tiny, "0." + std::string(323, '0') + "5");
  EXPECT_EQ(std::strtod(tiny.c_str(), nullptr), 5e-324);
  const std::string huge = num(std::numeric_limits<double>::max());
  EXPECT_EQ(huge.size(), 309u);
  EXPECT_EQ(nlohmann::json::parse(huge).get<double>(), std::numeric_limits<double>::max());
}

TEST(PlanOptions, FromJsonTakesOnlyNumbersAndSaturatesCounts) {
  using J = nlohmann::json;
  const PlanOptions d;
  EXPECT_EQ(d.per_child_kbps, 2800);
  EXPECT_EQ(d.max_depth, 3u);
  EXPECT_EQ(PlanOptions::from_json(J()), d);
  EXPECT_EQ(PlanOptions::from_json(J::array({1, 2})), d);
  EXPECT_EQ(PlanOptions::from_json(J("maxDepth")), d);

  auto o = PlanOptions::from_json(J::parse(R"({"maxDepth": -2, "meshMax": 6.9, "slack": "x"})"));
  EXPECT_EQ(o.max_depth, 0u);
  EXPECT_EQ(o.mesh_max, 6u);
  EXPECT_EQ(o.slack, 0.15);

  o = PlanOptions::from_json(J::parse(
      R"({"maxDepth": 5e9, "backups": 1e30, "meshMax": -0.5, "hopCostMs": -3,
          "perChildKbps": 100, "fanoutCap": 2.5, "uploadShare": 1, "upwardKbps": 0,
          "hysteresis": 0, "reserveFrac": 0.5, "minFanout": 2, "slack": 1, "other": 1})"));
  EXPECT_EQ(o.max_depth, 4294967295u);
  EXPECT_EQ(o.backups, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(o.mesh_max, 0u);
  EXPECT_EQ(o.hop_cost_ms, -3);
  EXPECT_EQ(o.per_child_kbps, 100);
  EXPECT_EQ(o.fanout_cap, 2.5);
  EXPECT_EQ(o.upload_share, 1);
  EXPECT_EQ(o.upward_kbps, 0);
  EXPECT_EQ(o.hysteresis, 0);
  EXPECT_EQ(o.reserve_frac, 0.5);
  EXPECT_EQ(o.min_fanout, 2);
  EXPECT_EQ(o.slack, 1);

  o = PlanOptions::from_json(
      J::parse(R"({"maxDepth": 4294967296, "backups": 18446744073709551615, "meshMax": 9})"));
  EXPECT_EQ(o.max_depth, 4294967295u);
  EXPECT_EQ(o.backups, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(o.mesh_max, 9u);

  // Infinite numbers (only a built value can hold one) count as absent.
  J inf = J::object();
  inf["slack"] = std::numeric_limits<double>::infinity();
  inf["maxDepth"] = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(PlanOptions::from_json(inf), d);
}

}  // namespace
}  // namespace wxr::calls::plan
