// Plan building, repair and failover on members, metrics, weights, options and deaths
// drawn from the input. Every tree built must be sound (one entry per member, depths
// one below the parent, only forwarders as parents, backups never the parent, the
// member, below it or deeper than its parent) and independent of the member order;
// after each death the repaired plan must still be a tree over the living, and every
// orphan must find a live feeder that is not below it while the root lives.
//
// Keeps nothing between inputs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "calls/plan.h"
#include "calls/score.h"
#include "calls/tests/plan_check.h"
#include "calls/tree.h"

namespace {

using namespace wxr::calls;

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}
  std::uint8_t u8() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  double unit() { return u8() / 255.0; }
  bool empty() const { return n_ == 0; }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

plan::PlanOptions options(Reader& r) {
  plan::PlanOptions o;
  o.max_depth = r.u8() % 6;
  o.backups = r.u8() % 5;
  o.mesh_max = r.u8() % 10;
  o.min_fanout = r.u8() / 32.0;
  o.slack = r.unit();
  o.reserve_frac = r.unit();
  o.hysteresis = r.unit() - 0.5;
  o.hop_cost_ms = r.u8() - 64.0;
  o.fanout_cap = r.u8() / 8.0;
  o.per_child_kbps = 500 + r.u8() * 40.0;
  return o;
}

score::NodeMetrics metrics(Reader& r, std::uint8_t kind) {
  score::NodeMetrics m;
  m.nat = static_cast<score::Nat::Value>(kind % 3);
  m.upload_kbps = r.u8() * 300.0;
  m.cpu_free = r.unit();
  m.battery = r.unit();
  m.rtt_ms = r.u8() * 2.0;
  m.charging = kind & 0x40;
  m.desktop = kind & 0x80;
  if (kind & 0x20) m.coord = std::pair{r.u8() * 1.0, r.u8() * 1.0};
  return m;
}

void check_mesh(const plan::Plan& p, const std::set<std::string>& members) {
  if (p.depth.size() != members.size() || !p.parent.empty() || !p.forwarders.empty()) {
    __builtin_trap();
  }
  if (!members.empty() && p.root != *members.begin()) __builtin_trap();
}

std::uint32_t max_depth(const plan::Plan& p) {
  std::uint32_t d = 0;
  for (const auto& [m, depth] : p.depth) d = std::max(d, depth);
  return d;
}

// Members die in the order the rest of the input gives.
void deaths(Reader& r, plan::Plan p, std::set<std::string> live) {
  std::set<std::string, std::less<>> dead;
  const std::string host = p.root;
  while (live.size() > 1 && !r.empty()) {
    auto it = live.begin();
    std::advance(it, r.u8() % live.size());
    const std::string victim = *it;
    live.erase(it);
    dead.insert(victim);

    tree::FailoverInput in;
    in.host = host;
    in.now = 5000;
    in.dead = dead;
    in.members = {live.begin(), live.end()};
    for (const auto& m : live) {
      if (r.u8() & 1) in.linked[m] = r.u8() * 20;
    }
    const bool walk_covers = max_depth(p) < tree::kBelowWalk;
    for (const auto& [m, parent] : p.parent) {
      if (parent != victim) continue;
      in.me = m;
      const tree::Failover f = tree::failover(p, victim, in);
      if (f.kind == tree::Failover::Kind::Root) {
        if (victim != p.root || p.successor != m) __builtin_trap();
      } else if (f.kind == tree::Failover::Kind::Attach) {
        if (!live.contains(f.target) || f.target == m) __builtin_trap();
        if (walk_covers && plan::check::below(p, f.target, m)) __builtin_trap();
      } else if (victim != p.root) {
        __builtin_trap();  // the live root is always a candidate
      }
    }
    p = plan::remove_from_plan(p, victim, *live.begin());
    if (!plan::check::tree_shape(p, live).empty()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader r(data, size);
  const std::uint8_t flags = r.u8();
  plan::PlanInput in;
  if (flags & 1) in.opts = options(r);
  const int n = 1 + r.u8() % 120;
  std::set<std::string> members;
  for (int i = 0; i < n; ++i) {
    const std::string id = "m" + std::to_string(r.u8());
    members.insert(id);
    in.members.push_back(id);
    const std::uint8_t kind = r.u8();
    if (kind & 0x08) in.metrics[id] = metrics(r, kind);
    if (kind & 0x10) in.weights[id] = r.u8() / 64.0;
    if ((kind & 0x07) == 0x07) in.exclude.insert(id);
  }
  if (flags & 2) {
    plan::PlanInput before = in;
    before.members.resize(before.members.size() / 2 + 1);
    in.prev = plan::build_plan(before);
  }

  const plan::Plan p = plan::build_plan(in);
  if (p.kind == plan::Kind::Mesh) {
    check_mesh(p, members);
    return 0;
  }
  if (!plan::check::built_tree(p, members).empty()) __builtin_trap();
  plan::PlanInput reversed = in;
  std::reverse(reversed.members.begin(), reversed.members.end());
  if (plan::build_plan(reversed).to_json() != p.to_json()) __builtin_trap();
  deaths(r, p, members);
  return 0;
}
