#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "calls/plan.h"
#include "calls/tests/plan_check.h"
#include "calls/tree.h"
#include "calls/util.h"

namespace wxr::calls {
namespace {

using plan::Kind;
using plan::Plan;
using tree::Failover;
using tree::FailoverInput;

void set_parents(Plan& p, std::initializer_list<std::pair<const char*, const char*>> list) {
  for (const auto& [m, parent] : list) p.parent.set(m, parent);
}
void set_depths(Plan& p, std::initializer_list<std::pair<const char*, std::uint32_t>> list) {
  for (const auto& [m, d] : list) p.depth.set(m, d);
}

// r at the top with successor s; s feeds l2 and l3, a feeds l4. Forwarders are in
// rank order (a before s) and depth in no particular order, as a caller may hand
// them back.
Plan fixture() {
  Plan p;
  p.version = 5;
  p.kind = Kind::Tree;
  p.root = "r";
  p.successor = "s";
  set_parents(p, {{"s", "r"}, {"a", "r"}, {"l1", "r"}, {"l2", "s"}, {"l3", "s"}, {"l4", "a"}});
  p.backup.set("a", "s");
  p.backup.set("l1", "s");
  p.backup.set("l2", "a");
  p.backup.set("l3", "a");
  p.backup.set("l4", "s");
  p.backups.emplace();
  p.backups->set("l2", {"r"});
  p.backups->set("l4", {"r", "s"});
  set_depths(p, {{"l4", 2}, {"r", 0}, {"s", 1}, {"a", 1}, {"l1", 1}, {"l2", 2}, {"l3", 2}});
  p.forwarders = {"r", "a", "s"};
  p.cap.emplace();
  p.cap->set("r", 4);
  return p;
}

TEST(PlanRepair, RootDiesWithALiveSuccessor) {
  const Plan p = plan::remove_from_plan(fixture(), "r", "zz");
  EXPECT_EQ(p.to_json(), R"({"version":6,"kind":"tree","root":"s","successor":"a",)"
                         R"("parent":{"a":"s","l1":"s","l2":"s","l3":"s","l4":"a"},)"
                         R"("backup":{"a":"s","l1":"s","l2":"a","l3":"a","l4":"s"},)"
                         R"("backups":{"l2":[],"l4":["s"]},)"
                         R"("depth":{"s":0,"a":1,"l1":1,"l2":1,"l3":1,"l4":2},)"
                         R"("forwarders":["s","a"],"overloaded":false,"cap":{"r":4}})");
}

TEST(PlanRepair, RootDiesWithoutASuccessor) {
  Plan none = fixture();
  none.successor.reset();
  Plan self = fixture();
  self.successor = "r";  // a successor that is the dead root counts as none
  for (const Plan& before : {none, self}) {
    const Plan p = plan::remove_from_plan(before, "r", "a");
    // s has no backup and goes below the new root; l1 moves to its backup s.
    EXPECT_EQ(p.root, "a");
    EXPECT_EQ(p.successor, "s");
    EXPECT_EQ(p.parent.entries(),
              (std::vector<std::pair<std::string, std::string>>{
                  {"s", "a"}, {"l1", "s"}, {"l2", "s"}, {"l3", "s"}, {"l4", "a"}}));
    EXPECT_EQ(p.depth.entries(),
              (std::vector<std::pair<std::string, std::uint32_t>>{
                  {"a", 0}, {"s", 1}, {"l4", 1}, {"l1", 2}, {"l2", 2}, {"l3", 2}}));
    EXPECT_EQ(p.forwarders, (std::vector<std::string>{"a", "s"}));
  }
}

TEST(PlanRepair, DeadOutsideThePlanStillRewritesOrderAndVersion) {
  const Plan before = fixture();
  const Plan p = plan::remove_from_plan(before, "nobody", "r");
  EXPECT_EQ(p.version, 6u);
  EXPECT_EQ(p.forwarders, (std::vector<std::string>{"r", "s", "a"}));  // tree order
  EXPECT_EQ(p.depth.entries().front().first, "r");                     // breadth first
  EXPECT_EQ(p.parent, before.parent);
  EXPECT_EQ(p.backup, before.backup);
  EXPECT_EQ(p.successor, "s");
  Plan same_order = before;
  same_order.version = 6;
  EXPECT_NE(plan::plan_hash(p), plan::plan_hash(same_order));  // the forwarder order counts
  same_order.forwarders = p.forwarders;
  EXPECT_EQ(plan::plan_hash(p), plan::plan_hash(same_order));

  // A mesh only loses the dead member's depth; a dead root gives way to fallbackRoot.
  Plan mesh;
  set_depths(mesh, {{"a", 0}, {"b", 0}, {"c", 0}});
  mesh.root = "a";
  const Plan m = plan::remove_from_plan(mesh, "a", "c");
  EXPECT_EQ(m.to_json(), R"({"version":2,"kind":"mesh","root":"c","parent":{},"backup":{},)"
                         R"("depth":{"b":0,"c":0},"forwarders":[],"overloaded":false})");
}

TEST(PlanRepair, OrphansInACycleGoBelowTheRoot) {
  Plan p;
  p.kind = Kind::Tree;
  p.root = "r";
  set_parents(p, {{"d", "r"}, {"x", "d"}, {"y", "x"}, {"z", "y"}, {"w", "r"}});
  p.backup.set("x", "y");  // its own child: moving there closes a cycle
  p.backups.emplace();
  p.backups->set("w", {"d"});
  set_depths(p, {{"r", 0}, {"d", 1}, {"w", 1}, {"x", 2}, {"y", 3}, {"z", 4}});
  p.forwarders = {"r", "d", "x", "y"};
  const Plan q = plan::remove_from_plan(p, "d", "r");
  EXPECT_EQ(q.to_json(), R"({"version":2,"kind":"tree","root":"r","successor":"w",)"
                         R"("parent":{"x":"r","y":"r","z":"r","w":"r"},"backup":{"x":"y"},)"
                         R"("backups":{"w":[]},"depth":{"r":0,"w":1,"x":1,"y":1,"z":1},)"
                         R"("forwarders":["r"],"overloaded":false})");
  EXPECT_EQ(plan::check::tree_shape(q, {"r", "w", "x", "y", "z"}), "");

  // An orphan's backups that are dead, itself or outside the plan are passed over.
  Plan b = fixture();
  b.backup.set("l4", "l4");
  b.backups->set("l4", {"a", "gone", "l1"});
  EXPECT_EQ(*plan::remove_from_plan(b, "a", "r").parent.find("l4"), "l1");
}

FailoverInput everyone(std::string me, std::uint64_t now = 10'000) {
  FailoverInput in;
  in.me = std::move(me);
  in.host = "h";
  in.now = now;
  in.members = {"r", "s", "a", "l1", "l2", "l3", "l4", "h"};
  return in;
}

TEST(PlanRepair, FailoverTakesOverOrAttaches) {
  const Plan p = fixture();
  EXPECT_EQ(tree::failover(p, "r", everyone("s")).kind, Failover::Kind::Root);
  // Any other child of the dead root goes to its backup, the successor.
  Failover f = tree::failover(p, "r", everyone("a"));
  EXPECT_EQ(f.kind, Failover::Kind::Attach);
  EXPECT_EQ(f.target, "s");
  EXPECT_EQ(f.hedge, "h");  // the only other fresh candidate (in the reserved set)
  EXPECT_TRUE(f.cold);
  // s only becomes root when the root died.
  f = tree::failover(p, "a", everyone("s"));
  EXPECT_EQ(f.kind, Failover::Kind::Attach);
  EXPECT_EQ(f.target, "r");

  // l4 lost a: backups s then r, then host h.
  FailoverInput in = everyone("l4");
  in.linked = {{"s", 9'500}, {"r", 9'499}};
  f = tree::failover(p, "a", in);
  EXPECT_EQ(f.target, "s");  // heard 500 ms ago: fresh
  EXPECT_EQ(f.hedge, "h");
  EXPECT_FALSE(f.cold);
  in.linked = {{"s", 9'499}};  // 501 ms: stale, after every fresh candidate
  f = tree::failover(p, "a", in);
  EXPECT_EQ(f.target, "r");
  EXPECT_EQ(f.hedge, "h");
  EXPECT_TRUE(f.cold);
  in.linked = {{"s", 20'000}};  // heard "in the future": fresh
  EXPECT_EQ(tree::failover(p, "a", in).target, "s");

  // l2 lost s: backup a is outside {successor, root, host}, so it hedges for r.
  in = everyone("l2");
  in.linked = {{"a", 0}};
  f = tree::failover(p, "s", in);
  EXPECT_EQ(f.target, "r");
  EXPECT_EQ(f.hedge, "h");
  in.linked.clear();
  f = tree::failover(p, "s", in);
  EXPECT_EQ(f.target, "a");
  EXPECT_EQ(f.hedge, "r");
}

TEST(PlanRepair, FailoverNoneAndTheWalkLimit) {
  const Plan p = fixture();
  FailoverInput in = everyone("a");
  in.members = {"a", "l4"};  // s, r and h gone from the call
  EXPECT_EQ(tree::failover(p, "r", in).kind, Failover::Kind::None);
  in = everyone("a");
  in.dead = {"s", "h"};
  EXPECT_EQ(tree::failover(p, "r", in).kind, Failover::Kind::None);

  // A chain c0 (root) .. c69: from c1, c64 is below (64 texts reach c1), c65 is not.
  Plan chain;
  chain.kind = Kind::Tree;
  chain.root = "c0";
  for (int i = 1; i < 70; ++i) {
    chain.parent.set("c" + std::to_string(i), "c" + std::to_string(i - 1));
  }
  FailoverInput me;
  me.me = "c1";
  for (int i = 0; i < 70; ++i) me.members.insert("c" + std::to_string(i));
  me.dead = {"c0"};
  chain.backup.set("c1", "c64");
  EXPECT_EQ(tree::failover(chain, "c0", me).kind, Failover::Kind::None);
  chain.backup.set("c1", "c65");
  EXPECT_EQ(tree::failover(chain, "c0", me).target, "c65");
}

TEST(PlanRepair, FailoverRanksForwardersByDepthThenMemberHash) {
  Plan p;
  p.kind = Kind::Tree;
  p.root = "r";
  const std::vector<std::string> deep = {"f1", "f2", "f3", "f4", "f5"};
  p.forwarders = {"r", "nodepth"};
  p.depth.set("r", 0);
  for (const auto& f : deep) {
    p.forwarders.push_back(f);
    p.depth.set(f, 2);
  }
  p.forwarders.push_back("f0");
  p.depth.set("f0", 1);
  FailoverInput in;
  in.me = "me";
  in.host = "r";
  in.dead = {"r"};
  in.members = {"me", "nodepth", "f0", "f1", "f2", "f3", "f4", "f5"};
  std::vector<std::string> order;
  for (Failover f = tree::failover(p, "r", in); f.kind == Failover::Kind::Attach;
       f = tree::failover(p, "r", in)) {
    order.push_back(f.target);
    in.dead.insert(f.target);
  }
  std::vector<std::string> want = deep;
  std::stable_sort(want.begin(), want.end(), [](const std::string& a, const std::string& b) {
    return util::hash32("me" + a) < util::hash32("me" + b);
  });
  want.insert(want.begin(), "f0");
  want.push_back("nodepth");  // no depth counts as 99
  EXPECT_EQ(order, want);
  EXPECT_NE(want, (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4", "f5", "nodepth"}));
}

// Members die one after another in a 300-member tree; each orphan fails over and the
// plan is repaired each time: the result is always a tree over the living.
TEST(PlanRepair, RandomDeathsKeepATree) {
  std::mt19937_64 rng(54);
  for (int round = 0; round < 4; ++round) {
    plan::PlanInput in;
    std::set<std::string> live;
    for (int i = 0; i < 300; ++i) {
      const std::string id = "n" + std::to_string(1000 + i);
      in.members.push_back(id);
      live.insert(id);
      score::NodeMetrics m;
      m.nat = rng() % 3 ? score::Nat::Open : score::Nat::Symmetric;
      m.upload_kbps = static_cast<double>(rng() % 60000);
      m.cpu_free = 0.3 + static_cast<double>(rng() % 70) / 100;
      m.battery = 1;
      m.rtt_ms = static_cast<double>(rng() % 300);
      in.metrics[id] = m;
    }
    Plan p = plan::build_plan(in);
    ASSERT_EQ(plan::check::built_tree(p, live), "");
    const std::string host = p.root;
    std::set<std::string, std::less<>> dead;
    while (live.size() > 1) {
      auto it = live.begin();
      std::advance(it, static_cast<long>(rng() % live.size()));
      const std::string victim = rng() % 8 == 0 ? p.root : *it;
      live.erase(victim);
      dead.insert(victim);

      FailoverInput fin;
      fin.host = host;
      fin.now = 1'000'000;
      fin.dead = dead;
      fin.members = {live.begin(), live.end()};
      for (const auto& [m, parent] : p.parent) {
        if (parent != victim) continue;
        fin.me = m;
        const Failover f = tree::failover(p, victim, fin);
        SCOPED_TRACE(m + " lost " + victim);
        if (f.kind == Failover::Kind::Root) {
          ASSERT_TRUE(victim == p.root && p.successor == m);
          continue;
        }
        ASSERT_EQ(f.kind, Failover::Kind::Attach);
        ASSERT_TRUE(live.contains(f.target));
        ASSERT_NE(f.target, m);
        ASSERT_FALSE(plan::check::below(p, f.target, m));
      }

      const std::string fallback = *live.begin();
      p = plan::remove_from_plan(p, victim, fallback);
      ASSERT_EQ(plan::check::tree_shape(p, live), "") << "after " << victim;
      std::set<std::string_view> parents;
      for (const auto& [m, parent] : p.parent) parents.insert(parent);
      ASSERT_EQ(parents.size(), p.forwarders.size());
    }
  }
}

}  // namespace
}  // namespace wxr::calls
