// Call plans, plan options and node metrics read from any JSON text. A plan that
// reads must write valid JSON that reads back to the same hash and then to a fixed
// point; repair and failover on whatever was read must finish; options and metrics
// must give capacities and scores that are numbers.
//
// Keeps nothing between inputs.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "calls/plan.h"
#include "calls/score.h"
#include "calls/tree.h"

namespace {

using namespace wxr::calls;

void plan_round_trip(const plan::Plan& p) {
  const std::string text = p.to_json();
  const auto again = nlohmann::json::parse(text, nullptr, false);
  if (again.is_discarded()) __builtin_trap();
  const auto reread = plan::Plan::from_json(again);
  if (!reread || plan::plan_hash(*reread) != plan::plan_hash(p)) __builtin_trap();
  if (reread->depth.size() != p.depth.size() || reread->forwarders != p.forwarders) {
    __builtin_trap();
  }
  const std::string settled = reread->to_json();
  const auto third = plan::Plan::from_json(nlohmann::json::parse(settled));
  if (!third || third->to_json() != settled) __builtin_trap();
}

void repair(const plan::Plan& p) {
  const std::string dead = p.forwarders.empty() ? p.root : p.forwarders.back();
  const plan::Plan q = plan::remove_from_plan(p, dead, "fallback");
  if (q.version != p.version + 1) __builtin_trap();
  if (q.kind == plan::Kind::Tree && !q.depth.contains(q.root)) __builtin_trap();

  tree::FailoverInput in;
  in.me = p.parent.empty() ? p.root : p.parent.entries().front().first;
  in.host = p.root;
  in.now = 1000;
  for (const auto& [m, d] : p.depth) in.members.insert(m);
  for (const auto& f : p.forwarders) in.linked[f] = f.size() * 400;
  const auto f = tree::failover(p, p.root, in);
  if (f.kind == tree::Failover::Kind::Attach && (f.target == in.me || f.hedge == f.target)) {
    __builtin_trap();
  }
}

void options_and_metrics(const nlohmann::json& v) {
  const plan::PlanOptions o = plan::PlanOptions::from_json(v);
  for (const double x : {o.per_child_kbps, o.fanout_cap, o.upload_share, o.upward_kbps,
                         o.hysteresis, o.reserve_frac, o.slack, o.hop_cost_ms, o.min_fanout}) {
    if (!std::isfinite(x)) __builtin_trap();
  }
  const auto check = [&](const score::NodeMetrics& m) {
    const double c = score::capacity(m, o);
    if (!(c >= 0) || std::isinf(c)) __builtin_trap();
    (void)score::score(m, o);
  };
  check(score::NodeMetrics::from_json(v));
  if (v.is_object()) {
    for (const auto& [key, value] : v.items()) check(score::NodeMetrics::from_json(value));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded()) return 0;
  if (const auto p = plan::Plan::from_json(v)) {
    plan_round_trip(*p);
    repair(*p);
  }
  options_and_metrics(v);
  return 0;
}
