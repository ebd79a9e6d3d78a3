/*
 * Checks how confirmed evictions are gathered into one commit and how a commit is sorted into its
 * kind. The batcher tests feed one batcher a script of steps with explicit times, so an expected
 * answer rests on the state left by the steps before it. The sorting is checked row by row against
 * written results, then for rules that hold over all 64 combinations of its inputs. There row_of
 * restates the table to tell which rule applies, so a change to the table has to be made in row_of
 * too.
 */
#include "calls/tree_evict.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wxr::calls::tree {
namespace {

using Ids = std::vector<std::string>;

struct Step {
  std::optional<std::string> id;  // nothing: a check without a member
  std::uint64_t now;
  std::uint64_t suspects;
  BatchDecision want;
};

void run(const char* name, const std::vector<Step>& steps) {
  SCOPED_TRACE(name);
  EvictBatcher b;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    const BatchDecision got =
        s.id ? b.confirmed(*s.id, s.now, s.suspects) : b.check(s.now, s.suspects);
    EXPECT_EQ(got, s.want) << "step " << i;
    // A commit must leave nothing behind, or the next id would join a window already closed. That
    // is why d at 1,700 gets a deadline of its own, 3,200.
    if (std::holds_alternative<Commit>(got)) {
      EXPECT_FALSE(b.started());
      EXPECT_TRUE(b.pending().empty());
    }
  }
}

TEST(EvictBatcher, HoldsForOneWindowThenCommitsTheBatch) {
  // The window runs from the first id and later ones do not move its end: b at 700 still gets
  // 1,500. The first call at or past the end commits, with its own id included, as c at 1,600
  // shows.
  run("a window of 1500 ms", {{"a", 0, 2, Hold{1500}},
                              {"b", 700, 1, Hold{1500}},
                              {"c", 1600, 1, Commit{Ids{"a", "b", "c"}}},
                              {"d", 1700, 1, Hold{3200}}});
  run("a repeated id is kept once",
      {{"a", 10, 1, Hold{1510}}, {"a", 20, 1, Hold{1510}}, {"b", 30, 0, Commit{Ids{"a", "b"}}}});
  run("no suspects left commits at once",
      {{"a", 5, 0, Commit{Ids{"a"}}}, {"b", 6, 0, Commit{Ids{"b"}}}});
  // b comes in at 10, before the window's start at 5,000, and the deadline stays 6,500. The end is
  // inclusive: 6,499 holds, 6,500 commits.
  run("a clock going backwards counts no time",
      {{"a", 5000, 1, Hold{6500}},
       {"b", 10, 1, Hold{6500}},
       {"c", 6499, 1, Hold{6500}},
       {std::nullopt, 6500, 1, Commit{Ids{"a", "b", "c"}}}});
  run("a check without id opens a window and commits nothing pending",
      {{std::nullopt, 100, 1, Hold{1600}},
       {std::nullopt, 1600, 1, Commit{}},
       {std::nullopt, 1700, 0, Commit{}}});
  run("a check without id commits what was confirmed",
      {{"a", 0, 1, Hold{1500}}, {std::nullopt, 1600, 1, Commit{Ids{"a"}}}});
}

struct Flags {
  Ids leaves;
  std::uint64_t joins;
  bool force, pending, tree;
};

CommitKind classify(const Flags& f, const std::set<std::string>& silent) {
  return classify_commit(f.leaves, silent, f.joins, f.force, f.pending, f.tree);
}

TEST(CommitKind, EachRowGivesItsKind) {
  const std::set<std::string> silent = {"s1", "s2"};
  struct Case {
    const char* name;
    Flags in;
    CommitKind want;
  };
  // Row numbers are those of row_of. Row 2 outranks joins and force: x is not in the silent set,
  // so s1 being silent no longer matters.
  const Case cases[] = {
      {"1 deferred only",
       {{}, 0, true, true, false},
       {false, true, true, true, false, PlanAction::Keep, kSendLagMs}},
      {"2 a leaving member is not silent",
       {{"s1", "x"}, 3, true, true, true},
       {false, true, true, false, false, PlanAction::Rebuild, std::nullopt}},
      {"3 silent leaves with joins",
       {{"s1", "s2"}, 1, false, false, true},
       {true, true, true, false, false, PlanAction::Rebuild, std::nullopt}},
      {"3 silent leaves forced",
       {{"s1"}, 0, true, false, false},
       {true, true, true, false, false, PlanAction::Rebuild, std::nullopt}},
      {"4 silent leaves, tree",
       {{"s1"}, 0, false, true, true},
       {true, false, false, false, true, PlanAction::Patch, std::nullopt}},
      {"4 silent leaves, mesh",
       {{"s1"}, 0, false, false, false},
       {true, false, false, false, true, PlanAction::Rebuild, std::nullopt}},
      {"5 joins, rekey pending",
       {{}, 2, false, true, false},
       {false, true, true, false, false, PlanAction::Rebuild, std::nullopt}},
      {"5 joins",
       {{}, 2, true, false, true},
       {false, false, true, false, false, PlanAction::Rebuild, std::nullopt}},
      {"6 nothing pending", {{}, 0, true, false, true}, {}},
      {"6 nothing at all", {{}, 0, false, true, true}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify(c.in, silent), c.want) << c.name;
  }
}

// Which row decides, by the table's conditions.
int row_of(const Flags& f, const std::set<std::string>& silent) {
  const bool l = !f.leaves.empty();
  // Starting from l keeps an empty list from passing as all silent, which would send a commit with
  // joins alone to row 3 instead of 5.
  bool s = l;
  for (const auto& id : f.leaves) s = s && silent.contains(id);
  const bool j = f.joins > 0;
  if (!l && !j && f.force && f.pending) return 1;
  if (l && !s) return 2;
  if (s && (j || f.force)) return 3;
  if (s) return 4;
  return j ? 5 : 6;
}

TEST(CommitKind, InvariantsHoldOverEveryCombination) {
  const std::set<std::string> silent = {"quiet"};
  for (int bits = 0; bits < 64; ++bits) {
    Flags f;
    if (bits & 1) f.leaves.push_back("quiet");
    if (bits & 2) f.leaves.push_back("loud");
    f.joins = (bits & 4) ? 1 : 0;
    f.force = bits & 8;
    f.pending = bits & 16;
    f.tree = bits & 32;
    SCOPED_TRACE(bits);
    const CommitKind k = classify(f, silent);
    EXPECT_EQ(k.defer_rekey, k.silent_only && !k.removal_rekey);
    EXPECT_EQ(k.send_lag_ms.has_value(), k.deferred_only);
    const int row = row_of(f, silent);
    // Flipping pending can lead into row 1 as well as out of it: force alone is row 6, and with
    // pending added it is row 1. So the rows before and after the flip are both tested.
    Flags other = f;
    other.pending = !f.pending;
    // The row may change with rekeyPending only through row 1.
    if (row != 1 && row != 5 && row_of(other, silent) != 1) {
      EXPECT_EQ(classify(other, silent), k) << "rekeyPending outside rows 1 and 5";
    }
    other = f;
    other.tree = !f.tree;
    // Row 4 alone reads tree: Patch with a tree, Rebuild for a mesh.
    if (row != 4) {
      EXPECT_EQ(classify(other, silent), k) << "tree outside row 4";
    }
  }
  EXPECT_EQ(plan_text(PlanAction::Keep), "keep");
  EXPECT_EQ(plan_text(PlanAction::Patch), "patch");
  EXPECT_EQ(plan_text(PlanAction::Rebuild), "rebuild");
}

}  // namespace
}  // namespace wxr::calls::tree
