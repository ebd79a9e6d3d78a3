// The call core's costs: a 64-certificate chain with 8 successors each next to its
// 64 bare signature checks (what the chain adds over its signatures), a stage
// verified through that chain, "call.plan" for 1,000 members through dispatch next
// to build_plan of the same input (what the JSON costs), and "call.evict" from 8
// threads at once.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "calls/callcore.h"
#include "calls/chain.h"
#include "calls/plan.h"
#include "calls/stage.h"
#include "calls/util.h"

namespace {

using namespace wxr::calls;
using Json = nlohmann::json;

constexpr const char* kM = "live-bench";

struct Fixture {
  std::vector<util::Identity> ids;
  std::vector<chain::SuccCert> chain;
  std::vector<wxr::Bytes> bodies, sigs, keys;
  std::string stage_body, stage_sig;

  Fixture() {
    for (std::uint8_t i = 0; i < 10; ++i)
      ids.push_back(util::Identity::from_seed(wxr::Bytes(32, i + 1)));
    for (int i = 0; i < 64; ++i) {
      const util::Identity& who = ids[i % 2];
      chain::SuccCert c;
      c.m = kM;
      c.v = i;
      for (int k = 0; k < 8; ++k) {
        const util::Identity& n = ids[k == 0 ? (i + 1) % 2 : k + 1];
        c.s.push_back(n.id());
        c.p.push_back(util::b64(n.public_key()));
      }
      c.signer = who.id();
      const std::string body = chain::cert_body(c);
      bodies.emplace_back(body.begin(), body.end());
      const auto sig = who.sign(bodies.back());
      sigs.emplace_back(sig.begin(), sig.end());
      keys.emplace_back(who.public_key().begin(), who.public_key().end());
      c.sig = util::b64(sig);
      chain.push_back(std::move(c));
    }
    // The holder (ids[1]) signs the stage.
    stage_body = std::string(R"({"m":"live-bench","h":")") + ids[1].id() +
                 R"(","p":[["a",1,"cam"],["b",2,"mic"]],"v":3})";
    stage_sig = util::b64(ids[1].sign(stage::signed_text(stage_body)));
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_VerifyChain64x8(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto r = chain::verify_chain(f.chain, kM, f.ids[0].public_key());
    if (!r) state.SkipWithError("chain did not verify");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_VerifyChain64x8);

void BM_RawVerify64(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    bool all = true;
    for (std::size_t i = 0; i < f.bodies.size(); ++i) {
      all = util::verify(f.keys[i], f.bodies[i], f.sigs[i]) && all;
    }
    if (!all) state.SkipWithError("a signature did not verify");
    benchmark::DoNotOptimize(all);
  }
}
BENCHMARK(BM_RawVerify64);

void BM_VerifyStageThroughChain(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto r = stage::verify_stage(f.stage_body, f.stage_sig, kM, f.ids[0].public_key(), f.chain);
    if (!r) state.SkipWithError("stage did not verify");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_VerifyStageThroughChain);

struct PlanFixture {
  Json params{{"members", Json::array()}, {"metrics", Json::object()}};
  plan::PlanInput in;

  PlanFixture() {
    in.opts = plan::PlanOptions{};
    for (int i = 0; i < 1000; ++i) {
      const std::string id = "member-" + std::to_string(i);
      const Json m{{"uploadKbps", 5000.0 + (i * 37) % 40000},
                   {"downloadKbps", 50000.0},
                   {"nat", i % 3 == 2 ? "symmetric" : (i % 3 ? "cone" : "open")},
                   {"battery", 0.3 + (i % 7) / 10.0},
                   {"charging", i % 2 == 0},
                   {"cpuFree", 0.3 + (i % 5) / 10.0},
                   {"rttMs", 10.0 + i % 90},
                   {"desktop", i % 4 == 0},
                   {"coord", {double(i % 31), double(i % 17)}}};
      params["members"].push_back(id);
      params["metrics"][id] = m;
      in.members.push_back(id);
      in.metrics.insert_or_assign(id, score::NodeMetrics::from_json(m));
    }
  }
};

const PlanFixture& plan_fixture() {
  static const PlanFixture f;
  return f;
}

void BM_DispatchPlan1000(benchmark::State& state) {
  const PlanFixture& f = plan_fixture();
  CallCore core;
  for (auto _ : state) {
    auto r = core.dispatch("call.plan", f.params);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DispatchPlan1000)->Unit(benchmark::kMillisecond);

void BM_BuildPlan1000(benchmark::State& state) {
  const PlanFixture& f = plan_fixture();
  for (auto _ : state) {
    auto p = plan::build_plan(f.in);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_BuildPlan1000)->Unit(benchmark::kMillisecond);

CallCore& shared_core() {
  static CallCore core;
  return core;
}

// Each thread evicts in a meeting of its own; the table's one lock is shared.
void BM_EvictDispatch(benchmark::State& state) {
  CallCore& core = shared_core();
  const std::string meeting = "m" + std::to_string(state.thread_index());
  std::uint64_t now = 0;
  for (auto _ : state) {
    Json p{{"meetingId", meeting},
           {"id", "x" + std::to_string(now % 5)},
           {"now", now},
           {"suspectsLeft", now % 4}};
    auto r = core.dispatch("call.evict", std::move(p));
    benchmark::DoNotOptimize(r);
    now += 300;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvictDispatch)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
