// Call plans: building a plan against the previous one for calls of 7 to 10,000
// members; writing, hashing and reading a 1,000-member plan, with the JSON library's
// own parse and dump of the same text as the anchor; and the repair after a
// forwarder with 16 children drops (remove_from_plan, then failover for each orphan),
// whole and in its two parts.
// A plan is built on an engine request thread, so these are request latencies.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "calls/plan.h"
#include "calls/score.h"
#include "calls/tree.h"

namespace {

using namespace wxr::calls;

// n members, a third of them able to forward, spread over a coordinate plane.
plan::PlanInput members(int n, std::uint64_t seed, double upload_scale = 1) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  plan::PlanInput in;
  for (int i = 0; i < n; ++i) {
    const std::string id = "member-" + std::to_string(100000 + i);
    in.members.push_back(id);
    score::NodeMetrics m;
    m.nat = unit(rng) < 0.35  ? score::Nat::Open
            : unit(rng) < 0.5 ? score::Nat::Cone
                              : score::Nat::Symmetric;
    m.upload_kbps = (5000 + 55000 * unit(rng)) * upload_scale;
    m.cpu_free = 0.3 + 0.7 * unit(rng);
    m.battery = unit(rng);
    m.charging = unit(rng) < 0.5;
    m.desktop = unit(rng) < 0.3;
    m.rtt_ms = 20 + 200 * unit(rng);
    m.coord = std::pair{100 * unit(rng), 100 * unit(rng)};
    in.metrics[id] = m;
  }
  return in;
}

// The input with a previous plan made from slightly different reports.
plan::PlanInput with_prev(int n) {
  plan::PlanInput in = members(n, 72);
  in.prev = plan::build_plan(members(n, 72, 1.1));
  return in;
}

void BM_BuildPlan(benchmark::State& state) {
  const plan::PlanInput in = with_prev(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(plan::build_plan(in));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildPlan)->Arg(7)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

const plan::Plan& plan_1000() {
  static const plan::Plan p = plan::build_plan(with_prev(1000));
  return p;
}

void BM_PlanToJsonAndHash(benchmark::State& state) {
  const plan::Plan& p = plan_1000();
  for (auto _ : state) {
    benchmark::DoNotOptimize(p.to_json());
    benchmark::DoNotOptimize(plan::plan_hash(p));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(p.to_json().size()));
}
BENCHMARK(BM_PlanToJsonAndHash)->Unit(benchmark::kMicrosecond);

void BM_PlanFromJson(benchmark::State& state) {
  const nlohmann::json v = nlohmann::json::parse(plan_1000().to_json());
  for (auto _ : state) benchmark::DoNotOptimize(plan::Plan::from_json(v));
}
BENCHMARK(BM_PlanFromJson)->Unit(benchmark::kMicrosecond);

// Anchors: the JSON library on the same 1,000-member plan text.
void BM_NlohmannParsePlanText(benchmark::State& state) {
  const std::string text = plan_1000().to_json();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_NlohmannParsePlanText)->Unit(benchmark::kMicrosecond);

void BM_NlohmannDumpPlanValue(benchmark::State& state) {
  const nlohmann::json v = nlohmann::json::parse(plan_1000().to_json());
  for (auto _ : state) benchmark::DoNotOptimize(v.dump());
}
BENCHMARK(BM_NlohmannDumpPlanValue)->Unit(benchmark::kMicrosecond);

// A tree whose forwarders take 16 children each (nothing held back), and one of
// them, not the root, with exactly 16.
struct Dropped {
  plan::Plan plan;
  std::string forwarder;
  std::vector<std::string> orphans;
  tree::FailoverInput in;
};

Dropped dropped(int n) {
  plan::PlanInput in = members(n, 54, 3);
  in.opts = plan::PlanOptions{};
  in.opts->reserve_frac = 0;
  Dropped d{plan::build_plan(in), {}, {}, {}};
  for (const std::string& f : d.plan.forwarders) {
    if (f == d.plan.root) continue;
    std::vector<std::string> children;
    for (const auto& [m, parent] : d.plan.parent) {
      if (parent == f) children.push_back(m);
    }
    if (children.size() == 16) {
      d.forwarder = f;
      d.orphans = std::move(children);
      break;
    }
  }
  d.in.host = d.plan.root;
  d.in.now = 1'000'000;
  d.in.dead = {d.forwarder};
  for (const auto& [m, depth] : d.plan.depth) {
    if (m != d.forwarder) d.in.members.insert(m);
  }
  return d;
}

void BM_RepairForwarderDrop(benchmark::State& state) {
  Dropped d = dropped(static_cast<int>(state.range(0)));
  if (d.orphans.size() != 16) {
    state.SkipWithError("no forwarder with 16 children");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(plan::remove_from_plan(d.plan, d.forwarder, d.plan.root));
    for (const std::string& o : d.orphans) {
      d.in.me = o;
      benchmark::DoNotOptimize(tree::failover(d.plan, d.forwarder, d.in));
    }
  }
}
BENCHMARK(BM_RepairForwarderDrop)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The two parts of that repair apart: the plan's repair, and one orphan's failover.
void BM_RemoveFromPlan(benchmark::State& state) {
  const Dropped d = dropped(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(plan::remove_from_plan(d.plan, d.forwarder, d.plan.root));
  }
}
BENCHMARK(BM_RemoveFromPlan)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_Failover(benchmark::State& state) {
  Dropped d = dropped(static_cast<int>(state.range(0)));
  if (d.orphans.empty()) {
    state.SkipWithError("no forwarder with 16 children");
    return;
  }
  d.in.me = d.orphans.back();
  for (auto _ : state) benchmark::DoNotOptimize(tree::failover(d.plan, d.forwarder, d.in));
}
BENCHMARK(BM_Failover)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
