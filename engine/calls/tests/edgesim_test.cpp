/*
 * Runs a simulated broadcast under gtest and checks the relay tree its viewers form. Broadcast
 * sets up one host and n viewers from a seed; a test then advances simulated time with run_for,
 * and may pick a relay with relay_at, kill it or make it leave, and run on before checking the
 * outcome. The checks read paths, children and the event log from the one simulator. Nodes are
 * indices there but strings in each other's records, so tests convert with index() and id().
 */
#include "calls/testing/edgesim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "calls/tests/chain_fixture.h"

namespace wxr::calls::testing {
namespace {

using edgenode::EdgeEvent;

constexpr const char* kMeeting = "live-1";

const util::Identity& root() {
  static const util::Identity id = test::identity(3);
  return id;
}

// A core host with card and keys and n viewers joining within 2 s.
struct Broadcast {
  EdgeSim sim;
  edgewire::Card card = signed_card(root(), kMeeting, 1);
  edgewire::EpochKeys keys = sim_keys(1, 3, 2);
  std::size_t host;
  std::vector<std::size_t> viewers;

  Broadcast(std::uint32_t seed, std::size_t n) : sim(seed) {
    host = sim.add_host(root(), kMeeting, 20000, card, keys);
    viewers = sim.join_viewers(host, n, 2000);
  }

  std::vector<std::size_t> alive_viewers() const {
    std::vector<std::size_t> out;
    for (auto v : viewers) {
      if (sim.alive(v)) out.push_back(v);
    }
    return out;
  }

  // The alive viewer whose subtree is largest among those at depth d with children.
  std::optional<std::size_t> relay_at(std::size_t depth) {
    std::optional<std::size_t> best;
    std::size_t best_size = 0;
    for (auto v : alive_viewers()) {
      const auto path = sim.path_to_root(v);
      // path_to_root lists ancestors from the parent up to the host, without v itself, so its
      // length is the depth: 1 for a direct child of the host, 2 for a grandchild.
      if (!path || path->size() != depth || sim.node(v).child_count() == 0) continue;
      const std::size_t size = subtree(v).size();
      // Starting from 0 with a strict comparison, ties go to the earlier viewer, and a relay with
      // no alive descendants is never chosen.
      if (size > best_size) {
        best = v;
        best_size = size;
      }
    }
    return best;
  }

  std::set<std::size_t> subtree(std::size_t top) {
    std::set<std::size_t> out;
    for (auto v : alive_viewers()) {
      const auto path = sim.path_to_root(v);
      if (path && std::find(path->begin(), path->end(), top) != path->end()) out.insert(v);
    }
    return out;
  }

  std::map<std::size_t, std::optional<std::string>> parents() {
    std::map<std::size_t, std::optional<std::string>> out;
    for (std::size_t i = 0; i < sim.size(); ++i) out[i] = sim.node(i).parent_id();
    return out;
  }

  // Every alive viewer hangs off the host through alive nodes, within 24 levels;
  // holds the card and keys; and no node holds more children than it may.
  void expect_sound_tree() {
    for (auto v : alive_viewers()) {
      auto& n = sim.node(v);
      SCOPED_TRACE("viewer " + std::to_string(v));
      EXPECT_TRUE(n.welcomed());
      const auto path = sim.path_to_root(v);
      // A failed ASSERT leaves only this function: the remaining viewers and the capacity loop are
      // skipped, but the calling test carries on.
      ASSERT_TRUE(path.has_value()) << "a cycle or a dead parent";
      ASSERT_FALSE(path->empty()) << "no parent";
      EXPECT_EQ(path->back(), host);
      EXPECT_LE(path->size(), edgenode::kMaxUp);
      EXPECT_EQ(n.card(), card);
      EXPECT_TRUE(edgewire::same_keys(n.keys(), keys));
      std::vector<std::string> up;
      for (auto p : *path) up.push_back(sim.id(p));
      EXPECT_EQ(n.up(), up);  // ancestor lists follow every move
    }
    for (std::size_t i = 0; i < sim.size(); ++i) {
      if (!sim.alive(i)) continue;
      auto& n = sim.node(i);
      const auto& c = n.config();
      edge::EdgeCapacity cap;
      cap.upload_kbps = c.upload_kbps;
      cap.metered = c.metered;
      cap.super_relay = c.super_relay;
      std::size_t audio = 0;
      // The binding is by value, so clearing lo changes a copy and not the node's own record.
      for (auto [id, child] : n.children()) {
        child.lo = false;  // a lo flag reported later may push the load past the budget
        cap.children.emplace(id, child);
        audio += child.slot == edge::Slot::Audio;
      }
      // Audio slots for failing-over joiners come on top of the child limit.
      EXPECT_LE(n.child_count() - audio, cap.max_children()) << i;
      EXPECT_LE(audio, edge::kMaxAudioChildren) << i;
      // An unmetered node may load up to its budget or 90% of its upload, whichever is greater:
      // upload_kbps 10000 allows at least 9000. For a metered node the second term is 0, so the
      // budget decides.
      EXPECT_LE(cap.load(), std::max(cap.budget(), c.metered ? 0.0 : 0.9 * c.upload_kbps)) << i;
    }
  }
};

// kind is the index of the alternative held by the event's variant. Events stamped exactly at
// after count too, so one logged at the moment of a kill is not lost.
std::size_t count_events(const EdgeSim& sim, std::size_t node, std::uint64_t after,
                         std::size_t kind) {
  std::size_t n = 0;
  for (const auto& e : sim.log()) {
    n += e.node == node && e.at >= after && e.event.kind.index() == kind;
  }
  return n;
}

TEST(EdgeSim, FiftyViewersJoinASoundTree) {
  Broadcast b(7, 50);
  b.sim.run_for(20000);
  b.expect_sound_tree();
  std::size_t relays = 0;
  for (auto v : b.viewers) relays += b.sim.node(v).child_count() > 0;
  EXPECT_GT(relays, 0u);  // the host alone cannot take 50
}

TEST(EdgeSim, OrphansReattachOutsideTheirOwnSubtree) {
  for (std::uint32_t seed : {11u, 12u, 13u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Broadcast b(seed, 60);
    b.sim.run_for(15000);
    b.expect_sound_tree();
    // Depth 2 is preferred, but a seed may give a tree with no relay there, so depth 1 is the
    // fallback.
    auto relay = b.relay_at(2);
    if (!relay) relay = b.relay_at(1);
    ASSERT_TRUE(relay.has_value());
    std::vector<std::size_t> orphans;
    for (const auto& [id, child] : b.sim.node(*relay).children())
      orphans.push_back(*b.sim.index(id));
    // Counting starts here because each orphan was already welcomed when it first joined, and that
    // event must not satisfy the check below.
    const std::uint64_t killed = b.sim.now();
    b.sim.kill(*relay);
    b.sim.run_for(10000);
    // An orphan that attached to one of its own descendants would form a cycle and so have no path
    // to the host.
    b.expect_sound_tree();
    for (auto o : orphans) {
      EXPECT_EQ(count_events(b.sim, o, killed, 1), 1u);  // one Failover each
      EXPECT_GE(count_events(b.sim, o, killed, 0), 1u);  // welcomed again
    }
  }
}

TEST(EdgeSim, KillingTheTopRelayAndThenALeafKeepsTheTreeWhole) {
  Broadcast b(21, 80);
  b.sim.run_for(15000);
  const auto top = b.relay_at(1);
  ASSERT_TRUE(top.has_value());
  ASSERT_GT(b.subtree(*top).size(), b.sim.node(*top).child_count());  // grandchildren too
  b.sim.kill(*top);
  b.sim.run_for(10000);
  b.expect_sound_tree();
  EXPECT_EQ(b.alive_viewers().size(), b.viewers.size() - 1);

  std::optional<std::size_t> leaf;
  for (auto v : b.alive_viewers()) {
    if (b.sim.node(v).child_count() == 0) leaf = v;
  }
  ASSERT_TRUE(leaf.has_value());
  const auto parent = b.sim.index(*b.sim.node(*leaf).parent_id());
  // The snapshot includes the host and dead nodes, so the comparison below notices a change in any
  // entry but the leaf's, which is erased from both maps.
  auto before = b.parents();
  b.sim.kill(*leaf);
  b.sim.run_for(5000);
  b.expect_sound_tree();
  EXPECT_EQ(b.sim.node(*parent).children().count(b.sim.id(*leaf)), 0u);  // the link closed
  before.erase(*leaf);
  auto after = b.parents();
  after.erase(*leaf);
  EXPECT_EQ(after, before);  // a leaf's death moves no one
}

TEST(EdgeSim, LeavingRelaysChildrenFailOverWhenTheByeArrives) {
  Broadcast b(31, 50);
  b.sim.run_for(15000);
  const auto relay = b.relay_at(1);
  ASSERT_TRUE(relay.has_value());
  std::vector<std::size_t> kids;
  for (const auto& [id, child] : b.sim.node(*relay).children()) kids.push_back(*b.sim.index(id));
  const std::uint64_t left = b.sim.now();
  b.sim.leave(*relay);
  b.sim.run_for(5000);
  for (auto k : kids) {
    const auto it = std::find_if(b.sim.log().begin(), b.sim.log().end(), [&](const auto& e) {
      return e.node == k && e.at >= left &&
             std::holds_alternative<EdgeEvent::Failover>(e.event.kind);
    });
    ASSERT_NE(it, b.sim.log().end()) << k;
    // The time is exact: the moment of leaving plus the delay between the two nodes.
    EXPECT_EQ(it->at, left + b.sim.delay(k, *relay)) << k;  // not after a silence
    EXPECT_NE(b.sim.node(k).parent_id(), b.sim.id(*relay));
  }
  // The node that left is no one's parent or child any more.
  for (std::size_t i = 0; i < b.sim.size(); ++i) {
    if (i == *relay) continue;
    // A node without a parent passes, since an empty optional is unequal to any string.
    EXPECT_NE(b.sim.node(i).parent_id(), b.sim.id(*relay)) << i;
    EXPECT_EQ(b.sim.node(i).children().count(b.sim.id(*relay)), 0u) << i;
  }
}

TEST(EdgeSim, RunsRepeatFromTheirSeed) {
  const auto run = [](std::uint32_t seed) {
    Broadcast b(seed, 40);
    b.sim.run_for(8000);
    if (const auto r = b.relay_at(1)) b.sim.kill(*r);
    b.sim.run_for(8000);
    // make_pair copies the log, which would otherwise die with b.
    return std::make_pair(b.sim.log(), b.parents());
  };
  const auto a = run(5);
  const auto again = run(5);
  EXPECT_EQ(a.first, again.first);
  EXPECT_EQ(a.second, again.second);
  // Guards the equalities above, which two empty logs or an ignored seed would also satisfy.
  EXPECT_NE(a.first, run(6).first);
}

}  // namespace
}  // namespace wxr::calls::testing
