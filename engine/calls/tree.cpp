#include "calls/tree.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "calls/util.h"

namespace wxr::calls::tree {

// ---- failover -------------------------------------------------------------------

namespace {

// True when c is me or following c's parents upward reaches me within the walk.
bool below(const plan::Plan& plan, std::string_view c, std::string_view me) {
  const std::string* at = nullptr;
  std::string_view x = c;
  for (int i = 0; i < kBelowWalk; ++i) {
    if (x == me) return true;
    at = plan.parent.find(x);
    if (at == nullptr) return false;
    x = *at;
  }
  return false;
}

bool fresh(const FailoverInput& in, std::string_view c) {
  const auto it = in.linked.find(c);
  return it == in.linked.end() || it->second >= in.now || in.now - it->second <= kFreshMs;
}

// The forwarders outside the reserved set, shallow first; within a depth in an
// order of me's own, so the members of one depth do not all pick the same one.
std::vector<std::string_view> ranked_forwarders(const plan::Plan& plan, std::string_view me,
                                                const std::vector<std::string_view>& reserved) {
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string_view>> keyed;
  keyed.reserve(plan.forwarders.size());
  std::string key(me);
  for (const std::string& f : plan.forwarders) {
    if (std::ranges::find(reserved, f) != reserved.end()) continue;
    const std::uint32_t* d = plan.depth.find(f);
    key.resize(me.size());
    key += f;
    keyed.emplace_back(d ? *d : 99, util::hash32(key), f);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  });
  std::vector<std::string_view> out;
  out.reserve(keyed.size());
  for (const auto& k : keyed) out.push_back(std::get<2>(k));
  return out;
}

}  // namespace

Failover failover(const plan::Plan& plan, std::string_view dead_parent, const FailoverInput& in) {
  if (dead_parent == plan.root && plan.successor && in.me == *plan.successor) {
    Failover root;
    root.kind = Failover::Kind::Root;
    return root;
  }
  std::vector<std::string_view> reserved;
  if (plan.successor) reserved.push_back(*plan.successor);
  reserved.push_back(plan.root);
  reserved.push_back(in.host);
  const auto is_reserved = [&](std::string_view c) {
    return std::ranges::find(reserved, c) != reserved.end();
  };

  std::vector<std::string_view> kept;
  std::unordered_set<std::string_view> seen;
  const auto offer = [&](std::string_view c) {
    if (c == in.me || c == dead_parent || in.dead.contains(c) || !in.members.contains(c)) return;
    if (seen.contains(c) || below(plan, c, in.me)) return;
    seen.insert(c);
    kept.push_back(c);
  };
  if (const std::string* b = plan.backup.find(in.me)) offer(*b);
  if (plan.backups) {
    if (const auto* more = plan.backups->find(in.me)) {
      for (const std::string& b : *more) offer(b);
    }
  }
  for (const std::string_view r : reserved) offer(r);
  // The forwarders come after all of these in the list, and fresh ones only follow
  // the fresh ones here: once these hold a fresh target and a fresh hedge outside
  // the reserved set, no forwarder can change the outcome, and ranking them all
  // (a hash each) is skipped.
  const auto settled = [&] {
    std::size_t fresh_seen = 0;
    for (const std::string_view c : kept) {
      if (!fresh(in, c)) continue;
      if (fresh_seen++ > 0 && !is_reserved(c)) return true;
    }
    return false;
  };
  if (!settled()) {
    for (const std::string_view f : ranked_forwarders(plan, in.me, reserved)) offer(f);
  }

  std::stable_partition(kept.begin(), kept.end(), [&](std::string_view c) { return fresh(in, c); });
  Failover out;
  if (kept.empty()) return out;  // None
  out.kind = Failover::Kind::Attach;
  out.target = std::string(kept.front());
  for (const bool outside_reserved : {true, false}) {
    for (std::size_t k = 1; k < kept.size() && !out.hedge; ++k) {
      if (fresh(in, kept[k]) && (!outside_reserved || !is_reserved(kept[k]))) {
        out.hedge = std::string(kept[k]);
      }
    }
  }
  out.cold = !in.linked.contains(kept.front());
  return out;
}

// ---- end of failover ------------------------------------------------------------

}  // namespace wxr::calls::tree
