#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "calls/plan.h"
#include "calls/score.h"
#include "calls/tests/plan_check.h"

namespace wxr::calls::plan {
namespace {

using score::Nat;
using score::NodeMetrics;

// An open, idle, fully charged member whose capacity under the default options is k.
NodeMetrics with_cap(int k, double rtt_ms = 0) {
  NodeMetrics m;
  m.nat = Nat::Open;
  m.cpu_free = 1;
  m.battery = 1;
  m.rtt_ms = rtt_ms;
  m.upload_kbps = 2875 + 3500 * k + 100;
  return m;
}

// A member that cannot forward but reports where it is.
NodeMetrics placed_at(double x, double y) {
  NodeMetrics m;
  m.coord = std::pair{x, y};
  return m;
}

std::vector<std::string> names(std::initializer_list<const char*> list) {
  return {list.begin(), list.end()};
}

std::string parent_of(const Plan& p, const char* m) {
  const std::string* got = p.parent.find(m);
  return got ? *got : "(none)";
}

// Root a (capacity 5, room 4), forwarder x (capacity 4, room 3), five leaves.
PlanInput two_forwarders() {
  PlanInput in;
  in.members = names({"l1", "x", "l2", "a", "l3", "l4", "l5"});
  in.metrics["a"] = with_cap(5);
  in.metrics["x"] = with_cap(4);
  return in;
}

TEST(PlanBuild, MeshUpToMeshMaxAndTreeAbove) {
  PlanInput in;
  in.members = names({"f", "b", "e", "a", "d", "c", "b"});
  Plan p = build_plan(in);
  EXPECT_EQ(p.to_json(),
            R"({"version":1,"kind":"mesh","root":"a","parent":{},"backup":{},)"
            R"("depth":{"a":0,"b":0,"c":0,"d":0,"e":0,"f":0},"forwarders":[],"overloaded":false})");
  in.prev = p;
  in.prev->version = 41;
  EXPECT_EQ(build_plan(in).version, 42u);

  in.members.push_back("g");
  in.prev.reset();
  p = build_plan(in);
  EXPECT_EQ(p.kind, Kind::Tree);
  EXPECT_EQ(p.version, 1u);

  EXPECT_EQ(build_plan(PlanInput{}).to_json(),
            R"({"version":1,"kind":"mesh","root":"","parent":{},"backup":{},)"
            R"("depth":{},"forwarders":[],"overloaded":false})");
}

TEST(PlanBuild, TwoForwardersWorkedThrough) {
  const Plan p = build_plan(two_forwarders());
  // The leaves fill the root first (cost 0), then x; x is the root's forwarder child
  // and so the successor, which is the first backup of the root's other children.
  EXPECT_EQ(p.to_json(), R"({"version":1,"kind":"tree","root":"a","successor":"x",)"
                         R"("parent":{"x":"a","l1":"a","l2":"a","l3":"a","l4":"x","l5":"x"},)"
                         R"("backup":{"l1":"x","l2":"x","l3":"x","l4":"a","l5":"a"},"backups":{},)"
                         R"("depth":{"a":0,"x":1,"l1":1,"l2":1,"l3":1,"l4":2,"l5":2},)"
                         R"("forwarders":["a","x"],"overloaded":false,"cap":{"a":5,"x":4}})");

  PlanInput in = two_forwarders();
  in.opts = PlanOptions{};
  in.opts->backups = 0;  // only the successor, for the root's children
  const Plan none = build_plan(in);
  EXPECT_EQ(none.backup.entries(), (std::vector<std::pair<std::string, std::string>>{
                                       {"l1", "x"}, {"l2", "x"}, {"l3", "x"}}));
  EXPECT_EQ(none.parent, p.parent);
}

TEST(PlanBuild, NoCapacityAnywhereMakesTheFirstMemberTheOnlyForwarder) {
  PlanInput in;
  in.members = names({"g", "f", "e", "d", "c", "b", "a"});
  in.metrics["c"] = NodeMetrics::from_json(nlohmann::json::parse(R"({"uploadKbps":1e9})"));
  Plan p = build_plan(in);
  EXPECT_EQ(p.root, "a");
  EXPECT_EQ(p.forwarders, names({"a"}));
  EXPECT_TRUE(p.overloaded);
  EXPECT_EQ(p.depth.size(), 7u);
  for (const auto& [m, parent] : p.parent) EXPECT_EQ(parent, "a") << m;
  EXPECT_EQ(p.cap->entries(), (std::vector<std::pair<std::string, double>>{{"a", 0}}));

  for (const char* m : {"a", "b", "c", "d", "e", "f", "g"}) in.weights[m] = 0.1;
  p = build_plan(in);  // a total weight of 0.7 fits the root's one slot
  EXPECT_EQ(p.root, "a");
  EXPECT_FALSE(p.overloaded);
}

TEST(PlanBuild, WeightsAndExclusions) {
  PlanInput in = two_forwarders();
  in.metrics["l1"] = with_cap(16);  // would forward, but a weight above 1 rules it out
  in.weights["l1"] = 1.5;
  Plan p = build_plan(in);
  EXPECT_EQ(p.forwarders, names({"a", "x"}));
  EXPECT_FALSE(p.cap->contains("l1"));
  // l1 takes 1.5 of the root's 3 free slots, so l3 no longer fits there.
  EXPECT_EQ(parent_of(p, "l1"), "a");
  EXPECT_EQ(parent_of(p, "l2"), "a");
  EXPECT_EQ(parent_of(p, "l3"), "x");
  EXPECT_EQ(parent_of(p, "l4"), "x");
  EXPECT_EQ(parent_of(p, "l5"), "x");
  EXPECT_FALSE(p.overloaded);
  in.weights.erase("l1");
  in.metrics.erase("l1");
  EXPECT_EQ(parent_of(build_plan(in), "l3"), "a");

  in = two_forwarders();
  in.exclude.insert("a");
  p = build_plan(in);
  EXPECT_EQ(p.root, "x");
  EXPECT_EQ(p.forwarders, names({"x"}));
  EXPECT_EQ(parent_of(p, "a"), "x");
  EXPECT_TRUE(p.overloaded);
}

TEST(PlanBuild, HysteresisAndCapacityHold) {
  PlanInput in;
  in.members = names({"p", "q", "l1", "l2", "l3", "l4", "l5"});
  in.metrics["p"] = with_cap(4);
  in.metrics["q"] = with_cap(5, 3);  // score 5 ÷ 1.02, below 1.25 × 4
  Plan prev;
  prev.kind = Kind::Tree;
  prev.root = "gone";
  prev.forwarders = names({"p"});
  in.prev = prev;
  EXPECT_EQ(build_plan(in).forwarders, names({"p", "q"}));
  in.metrics["q"] = with_cap(6);
  EXPECT_EQ(build_plan(in).forwarders, names({"q", "p"}));
  in.prev.reset();
  in.metrics["q"] = with_cap(5, 3);
  EXPECT_EQ(build_plan(in).forwarders, names({"q", "p"}));

  // A capacity within max(0.25 × previous, 1) of the previous one is held, whatever
  // the hysteresis option says.
  prev.cap.emplace();
  prev.cap->set("q", 4);
  in.prev = prev;
  in.opts = PlanOptions{};
  in.opts->hysteresis = 0;
  in.metrics["q"] = with_cap(5);
  EXPECT_EQ(*build_plan(in).cap->find("q"), 4);
  in.metrics["q"] = with_cap(6);
  EXPECT_EQ(*build_plan(in).cap->find("q"), 6);
  in.metrics["q"] = with_cap(3);
  EXPECT_EQ(*build_plan(in).cap->find("q"), 4);
}

TEST(PlanBuild, PreviousRootStaysWhileAForwarder) {
  PlanInput in;
  for (int i = 0; i < 18; ++i) in.members.push_back("m" + std::to_string(100 + i));
  in.members.push_back("p");
  in.members.push_back("q");
  in.metrics["p"] = with_cap(10);
  in.metrics["q"] = with_cap(16);
  EXPECT_EQ(build_plan(in).root, "q");
  Plan prev;
  prev.kind = Kind::Tree;
  prev.root = "p";
  in.prev = prev;
  const Plan p = build_plan(in);
  EXPECT_EQ(p.root, "p");
  EXPECT_EQ(p.forwarders, names({"q", "p"}));
  EXPECT_EQ(p.successor, "q");
  in.prev->kind = Kind::Mesh;  // a previous mesh gives nothing to keep
  EXPECT_EQ(build_plan(in).root, "q");
}

// Root a, forwarders x and y (room 3 each), five leaves; the previous tree had y
// below x and l1 below y.
PlanInput layered() {
  PlanInput in;
  in.members = names({"a", "x", "y", "l1", "l2", "l3", "l4", "l5"});
  in.metrics["a"] = with_cap(5);
  in.metrics["x"] = with_cap(4);
  in.metrics["y"] = with_cap(4);
  Plan prev;
  prev.kind = Kind::Tree;
  prev.root = "a";
  prev.successor = "x";
  prev.forwarders = names({"a", "x", "y"});
  prev.parent.set("x", "a");
  prev.parent.set("y", "x");
  prev.parent.set("l5", "y");
  prev.depth.set("a", 0);
  prev.depth.set("x", 1);
  prev.depth.set("y", 2);
  prev.depth.set("l5", 3);
  in.prev = prev;
  return in;
}

TEST(PlanBuild, PreviousParentsAndMaxDepth) {
  PlanInput in = layered();
  Plan p = build_plan(in);
  EXPECT_EQ(parent_of(p, "y"), "x");   // x has room and depth 1 ≤ maxDepth − 2
  EXPECT_EQ(parent_of(p, "l5"), "y");  // y has room and depth 2 < maxDepth
  EXPECT_EQ(*p.depth.find("l5"), 3u);
  EXPECT_EQ(p.successor, "x");  // the root's only forwarder child
  in.prev->successor = "y";
  EXPECT_EQ(build_plan(in).successor, "x");
  in.prev->successor = "x";

  in.opts = PlanOptions{};
  // With maxDepth 0 or 1 a forwarder never keeps its previous parent ("maxDepth − 2"
  // is below every depth, not a wrapped large limit), nor does a leaf with 0.
  for (const std::uint32_t depth : {0u, 1u}) {
    SCOPED_TRACE(depth);
    in.opts->max_depth = depth;
    p = build_plan(in);
    EXPECT_EQ(parent_of(p, "y"), "a");
    EXPECT_EQ(parent_of(p, "l5"), "x");
    EXPECT_EQ(p.successor, "x");  // the previous successor, though y ranks alike
    EXPECT_EQ(check::built_tree(p, {in.members.begin(), in.members.end()}), "");
  }
  in.prev->successor = "y";
  EXPECT_EQ(build_plan(in).successor, "y");
}

TEST(PlanBuild, ParentChoiceByCostThenRoomThenPlacement) {
  PlanInput in = layered();
  in.prev.reset();
  const Plan p = build_plan(in);
  // x and y sit below a; a takes l1 and l2; then x and y cost the same: l3 goes to x
  // (equal room, placed first), l4 to y (more room), l5 to x (equal again).
  EXPECT_EQ(parent_of(p, "x"), "a");
  EXPECT_EQ(parent_of(p, "y"), "a");
  EXPECT_EQ(parent_of(p, "l1"), "a");
  EXPECT_EQ(parent_of(p, "l2"), "a");
  EXPECT_EQ(parent_of(p, "l3"), "x");
  EXPECT_EQ(parent_of(p, "l4"), "y");
  EXPECT_EQ(parent_of(p, "l5"), "x");

  // Coordinates: leaves next to x prefer it (60 + 10) over the far root (1000) while
  // maxDepth allows depth 2; with maxDepth 1 they try the root alone first.
  in = two_forwarders();
  in.metrics["a"].coord = std::pair{0.0, 0.0};
  in.metrics["x"].coord = std::pair{1000.0, 0.0};
  for (const char* l : {"l1", "l2", "l3", "l4", "l5"}) in.metrics[l] = placed_at(1000, 10);
  Plan near = build_plan(in);
  EXPECT_EQ(parent_of(near, "l1"), "x");
  EXPECT_EQ(parent_of(near, "l3"), "x");
  EXPECT_EQ(parent_of(near, "l4"), "a");
  in.opts = PlanOptions{};
  in.opts->max_depth = 1;
  near = build_plan(in);
  EXPECT_EQ(parent_of(near, "l1"), "a");
  EXPECT_EQ(parent_of(near, "l3"), "a");
  EXPECT_EQ(parent_of(near, "l4"), "x");
}

// Random members, metrics, weights, exclusions, options and a previous plan.
struct RandomCase {
  PlanInput in;
  std::set<std::string> members;
};

RandomCase random_case(std::mt19937_64& rng) {
  const auto uniform = [&](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  };
  const auto chance = [&](double p) { return uniform(0, 1) < p; };
  RandomCase c;
  const int n = 7 + static_cast<int>(rng() % 294);
  for (int i = 0; i < n; ++i) {
    std::string id = "m" + std::to_string(rng() % 100000);
    if (!c.members.insert(id).second) continue;
    c.in.members.push_back(id);
    if (chance(0.1)) c.in.members.push_back(id);  // listed twice
    if (chance(0.85)) {
      NodeMetrics m;
      m.nat = chance(0.6) ? Nat::Open : chance(0.5) ? Nat::Cone : Nat::Symmetric;
      m.upload_kbps = uniform(0, 70000);
      m.cpu_free = uniform(0, 1);
      m.battery = uniform(0, 1);
      m.rtt_ms = uniform(0, 400);
      m.charging = chance(0.3);
      m.desktop = chance(0.3);
      m.metered = chance(0.05);
      m.relay_off = chance(0.05);
      if (chance(0.5)) m.coord = std::pair{uniform(-200, 200), uniform(-200, 200)};
      c.in.metrics[id] = m;
    }
    if (chance(0.1)) c.in.weights[id] = chance(0.5) ? uniform(0.1, 1) : uniform(1, 3);
    if (chance(0.05)) c.in.exclude.insert(id);
  }
  if (chance(0.5)) {
    PlanOptions o;
    o.max_depth = static_cast<std::uint32_t>(rng() % 5);
    o.backups = rng() % 4;
    o.min_fanout = uniform(0, 6);
    o.slack = uniform(0, 0.5);
    c.in.opts = o;
  }
  if (chance(0.7)) {
    // The previous plan: one built over a changed membership with changed metrics.
    PlanInput before = c.in;
    before.prev.reset();
    std::shuffle(before.members.begin(), before.members.end(), rng);
    before.members.resize(before.members.size() * 3 / 4);
    for (int i = 0; i < 20; ++i) before.members.push_back("m" + std::to_string(rng() % 100000));
    for (auto& [id, m] : before.metrics) m.upload_kbps *= uniform(0.7, 1.3);
    c.in.prev = build_plan(before);
  }
  return c;
}

TEST(PlanBuild, RandomInputsGiveSoundDeterministicTrees) {
  std::mt19937_64 rng(20261228);
  for (int round = 0; round < 1000; ++round) {
    SCOPED_TRACE(round);
    RandomCase c = random_case(rng);
    const Plan p = build_plan(c.in);
    ASSERT_EQ(check::built_tree(p, c.members), "");
    EXPECT_EQ(p.version, c.in.prev ? c.in.prev->version + 1 : 1);

    PlanInput shuffled = c.in;
    std::shuffle(shuffled.members.begin(), shuffled.members.end(), rng);
    const std::string text = p.to_json();
    ASSERT_EQ(build_plan(shuffled).to_json(), text);

    const auto reread = Plan::from_json(nlohmann::json::parse(text));
    ASSERT_TRUE(reread);
    ASSERT_EQ(plan_hash(*reread), plan_hash(p));
  }
}

}  // namespace
}  // namespace wxr::calls::plan
