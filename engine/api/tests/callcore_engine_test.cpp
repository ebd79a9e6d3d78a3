// The call core through the engine driver process: the same answers as the call
// library gives in process, and the engine's own name matching in front of it.
#include <gtest/gtest.h>

#include <string>

#include "api/testing/engine_process.h"
#include "api/tests/engine_fixture.h"
#include "calls/chain.h"
#include "calls/plan.h"
#include "calls/tests/chain_fixture.h"
#include "calls/util.h"
#include "transport/tests/netns.h"

namespace wxr::api {
namespace {

using namespace wxr::api::testing;
using calls::test::cert;
using calls::test::identity;

// The same ten members go to the driver as JSON and to build_plan in process as typed values, so
// any difference between the two answers comes from the driver's side of the call.
TEST(CallCoreEngine, DriverAnswersPlansChainsAndUnknownNames) {
  WXR_IN_NETNS([]() -> std::string {
    TempDir t;
    Fails f;
    EngineProcess::write_key_file(t.sub("key"), std::string(64, 'c'));
    auto e = EngineProcess::start(t.sub("d"), t.sub("key"), "{}");
    if (!e || !e->ready()) return "engine not ready";

    Json params{{"members", Json::array()}, {"metrics", Json::object()}};
    calls::plan::PlanInput in;
    in.opts = calls::plan::PlanOptions{};
    for (int i = 0; i < 10; ++i) {
      const std::string id = "n" + std::to_string(i);
      // One JSON object feeds both inputs, which keeps them from drifting apart. Uploads rise from
      // 15000 for n0 to 21300 for n9, and nat alternates, starting with open at n0.
      const Json m{{"uploadKbps", 15000.0 + 700 * i},
                   {"nat", i % 2 ? "cone" : "open"},
                   {"battery", 1.0},
                   {"cpuFree", 0.9},
                   {"rttMs", 30.0 + i},
                   {"coord", {0.5 * i, 1.0}}};
      params["members"].push_back(id);
      params["metrics"][id] = m;
      in.members.push_back(id);
      in.metrics.insert_or_assign(id, calls::score::NodeMetrics::from_json(m));
    }
    const calls::plan::Plan want = calls::plan::build_plan(in);
    const auto plan = e->request(1, "call.plan", params);
    if (!plan) return "no answer to call.plan";
    f.eq((*plan)["result"]["hash"], Json(calls::plan::plan_hash(want)), "plan hash");
    // The expected text is parsed before comparing, so spacing in the output of to_json does not
    // matter.
    f.eq((*plan)["result"]["plan"], Json::parse(want.to_json()), "plan");

    const auto root = identity(1);
    const auto a = identity(2);
    const auto b = identity(3);
    // Root's certificate lists a and b as successors, and the second is made with b and lists
    // none. The verified holder is therefore b, although a is listed first, and the successor list
    // is empty.
    const std::vector<calls::chain::SuccCert> chain = {cert(root, "live-1", 1, {&a, &b}),
                                                       cert(b, "live-1", 2)};
    const auto verified =
        e->request(2, "call.chain.verify",
                   Json{{"chain", calls::chain::chain_to_json(chain)},
                        {"meetingId", "live-1"},
                        {"inviteHostSigPub", calls::util::hex(root.public_key())}});
    if (!verified) return "no answer to call.chain.verify";
    f.eq((*verified)["result"]["host"], Json(b.id()), "holder");
    f.eq((*verified)["result"]["succ"], Json::array(), "successors");

    // The name differs from call.plan only in its capital, so this shows that names match by exact
    // case. The error repeats the name as it was sent.
    const auto unknown = e->request(3, "Call.plan", Json::object());
    f.eq(unknown ? (*unknown)["error"] : Json(), Json("UNKNOWN_METHOD: Call.plan"), "Call.plan");
    const auto bad = e->request(4, "call.failover", Json::object());
    f.eq(bad ? (*bad)["error"] : Json(), Json("BAD: plan"), "call.failover");
    // The driver ends when its input closes, so this must come before wait_exit.
    e->close_input();
    f.eq(e->wait_exit(), std::optional<int>(0), "ends on EOF");
    return f.out;
  });
}

}  // namespace
}  // namespace wxr::api
