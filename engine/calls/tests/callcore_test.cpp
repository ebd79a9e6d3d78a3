/*
 * Checks the call methods of CallCore by sending JSON and comparing the whole answer as text.
 * Plans and failovers are compared with the result of calling the plan and tree functions directly
 * on equivalent input, while the other methods have their answers written out in tables. Eviction
 * windows and ban lists are kept per meeting inside the core, so the rows of those tables are
 * steps that build on each other. The last test runs such requests from several threads and
 * compares them with a serial replay.
 */
#include "calls/callcore.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "calls/plan.h"
#include "calls/stage.h"
#include "calls/tests/chain_fixture.h"
#include "calls/tree.h"
#include "calls/util.h"

namespace wxr::calls {
namespace {

using callcore::Json;
using test::cert;
using test::identity;

constexpr const char* kM = "meet-1";

// The answer as compact JSON, or the error as "{code}: {message}" / "io: {text}".
std::string ask(CallCore& core, std::string_view method, const Json& params) {
  // Dispatched without a context, which the call methods do not need.
  const auto r = core.dispatch(method, params);
  // dump() writes object keys in byte order and without spaces, so answers can be compared as
  // exact strings.
  if (r) return r->dump();
  if (r.error().kind == callcore::CallError::Kind::Io) return "io: " + r.error().text;
  return r.error().code + ": " + r.error().text;
}
std::string ask_text(CallCore& core, std::string_view method, std::string_view params) {
  // Json::parse throws on malformed text, so params must be valid JSON even in tests of bad
  // requests.
  return ask(core, method, Json::parse(params));
}

Json chain_of(const std::vector<chain::SuccCert>& c) { return chain::chain_to_json(c); }

std::string stage_body(std::string_view h) {
  // Written by hand with "m" before "h", while answers come back with "h" first. A signature made
  // over this text therefore verifies only if the core uses the text as received and not a fresh
  // dump of it.
  return std::string(R"({"m":"meet-1","h":")") + std::string(h) +
         R"(","p":[["alice",2,"cam"]],"r":["bob"],"v":7})";
}
std::string stage_sig(const util::Identity& who, std::string_view body) {
  // The signature covers what signed_text makes of the body, not the bare body, and travels as
  // base64.
  return util::b64(who.sign(stage::signed_text(body)));
}

TEST(CallCore, NamesAreMatchedExactly) {
  CallCore core;
  for (const char* name : {"call.plan ", "Call.plan", "call.", "", "call.chain.verify.x",
                           "live.card.verify ", "live.swarm.x"}) {
    // The name comes back unchanged in the error, trailing space included, so a name is neither
    // trimmed nor folded in case.
    EXPECT_EQ(ask_text(core, name, "{}"), "UNKNOWN_METHOD: " + std::string(name));
  }
  // The live names, without a context or parameters.
  const std::pair<const char*, const char*> live[] = {
      {"live.swarm.open", "NO_ENGINE: live.swarm.open needs the engine"},
      {"live.swarm.key", "BAD: meetingId"},
      {"live.swarm.peers", "BAD: meetingId"},
      {"live.swarm.want", "BAD: meetingId"},
      {"live.swarm.stats", "BAD: meetingId"},
      {"live.swarm.close", "BAD: meetingId"},
      {"live.edge.open", "NO_ENGINE: live.edge.open needs the engine"},
      {"live.edge.join", "NO_EDGE: live.edge.open first"},
      {"live.edge.source", "NO_EDGE: live.edge.open first"},
      {"live.edge.stats", "NO_EDGE: live.edge.open first"},
      {"live.edge.close", "NO_EDGE: live.edge.open first"}};
  // The two opens answer NO_ENGINE although "{}" also lacks a meetingId, so the context is checked
  // before the parameters.
  for (const auto& [name, want] : live) EXPECT_EQ(ask_text(core, name, "{}"), want) << name;
  // Seven unknown names and eleven live ones make 18: requests that fail are counted as well.
  EXPECT_EQ(core.calls(), 18u);
}

// Metrics for n members "m0".. of which every third is a good forwarder, as JSON
// and as the planner's input.
std::pair<Json, plan::PlanInput> ten_members(int n) {
  Json p{{"members", Json::array()}, {"metrics", Json::object()}};
  plan::PlanInput in;
  in.opts = plan::PlanOptions{};
  // Member 4, for example, gets 21000 up, a cone NAT, cpuFree 0.66 and a round trip of 24. cpuFree
  // stays at or below 1 only for n up to 13.
  for (int i = 0; i < n; ++i) {
    const std::string id = "m" + std::to_string(i);
    const Json m{{"uploadKbps", 20000.0 + 1000 * (i % 3)},
                 {"downloadKbps", 50000.0},
                 {"nat", i % 3 ? "cone" : "open"},
                 {"battery", 1.0},
                 {"charging", true},
                 {"cpuFree", 0.5 + 0.04 * i},
                 {"rttMs", 20.0 + i},
                 {"desktop", i % 2 == 0},
                 {"coord", {1.0 * i, 2.0}}};
    p["members"].push_back(id);
    p["metrics"][id] = m;
    in.members.push_back(id);
    // Read from the same JSON that goes into the request, so both sides start from equal metrics.
    in.metrics.insert_or_assign(id, score::NodeMetrics::from_json(m));
  }
  return {p, std::move(in)};
}

std::string plan_answer(const plan::Plan& p) {
  // The plan's text is parsed back into a value to get the key order of a dispatched answer. The
  // hash is taken from the plan itself and does not depend on that text.
  return Json{{"plan", Json::parse(p.to_json())}, {"hash", plan::plan_hash(p)}}.dump();
}

TEST(CallCore, PlanMethodsAnswerThePlanAndItsHash) {
  CallCore core;
  const std::string empty = plan_answer(plan::build_plan(plan::PlanInput{}));
  EXPECT_EQ(ask_text(core, "call.plan", "{}"), empty);
  EXPECT_NE(empty.find(R"("kind":"mesh")"), std::string::npos);
  // A previous plan that cannot be read, options that are no object and parameters that are an
  // array are all ignored, and the answer is that of an empty request.
  for (const char* p : {R"({"prev":5})", R"({"prev":{"version":"x"}})", "[]", R"({"opts":7})"}) {
    EXPECT_EQ(ask_text(core, "call.plan", p), empty) << p;
  }

  auto [params, in] = ten_members(10);
  // "heavy" is not a number and 4 is not a text, so both are skipped. That is why the direct input
  // below gets only the weight of m1 and the exclusion of m3.
  params["weights"] = {{"m1", 2.0}, {"m2", "heavy"}};
  params["exclude"] = {"m3", 4};
  // A meshMax of 4 is below the nine members left after the exclusion, which leads to a tree. The
  // removal and failover checks further down need one.
  params["opts"] = {{"meshMax", 4}};
  in.weights["m1"] = 2.0;
  in.exclude.insert("m3");
  in.opts = plan::PlanOptions::from_json(params["opts"]);
  const plan::Plan want = plan::build_plan(in);
  ASSERT_EQ(want.kind, plan::Kind::Tree);
  const auto got = core.dispatch("call.plan", params);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->dump(), plan_answer(want));
  EXPECT_EQ((*got)["hash"], plan::plan_hash(want));
  // The plan travels as a value: its keys in byte order, not as to_json wrote them.
  EXPECT_NE((*got)["plan"].dump(), want.to_json());
  // Read back, its maps come in key order, which the hash does not see.
  const auto back = plan::Plan::from_json((*got)["plan"]);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(plan::plan_hash(*back), plan::plan_hash(want));

  // A previous plan is read and carried on.
  params["prev"] = (*got)["plan"];
  // Set only after the first plan was built, since that one must not see a previous plan.
  in.prev = back;
  EXPECT_EQ(ask(core, "call.plan", params), plan_answer(plan::build_plan(in)));

  const Json tree = (*got)["plan"];
  // back() needs at least one forwarder, which the check for a tree above is there to secure.
  const std::string dead = want.forwarders.back();
  EXPECT_EQ(ask(core, "call.removeFromPlan",
                Json{{"plan", tree}, {"dead", dead}, {"fallbackRoot", "m0"}}),
            plan_answer(plan::remove_from_plan(want, dead, "m0")));
  struct Bad {
    Json params;
    const char* want;
  };
  // Each row leaves out or spoils one field, and the error names it.
  const Bad bad_remove[] = {
      {Json{{"dead", dead}, {"fallbackRoot", "m0"}}, "BAD: plan"},
      {Json{{"plan", 1}, {"dead", dead}, {"fallbackRoot", "m0"}}, "BAD: plan"},
      {Json{{"plan", tree}, {"fallbackRoot", "m0"}}, "BAD: dead"},
      {Json{{"plan", tree}, {"dead", dead}}, "BAD: fallbackRoot"},
  };
  for (const auto& b : bad_remove) {
    EXPECT_EQ(ask(core, "call.removeFromPlan", b.params), b.want) << b.params.dump();
  }

  // Failover of a member whose feeder died.
  std::string child, parent;
  // Looks for a member fed by someone other than the root, so that its feeder can die while the
  // root is still there to attach to. The assertion after the loop fails if the tree has only one
  // level.
  for (const auto& [c, par] : want.parent) {
    if (par != want.root) {
      child = c;
      parent = par;
      break;
    }
  }
  ASSERT_FALSE(child.empty());
  // The values 1.5 and -1 in "linked" are not counts and are dropped, which leaves the root as the
  // only link, as in the direct input below.
  Json fo{{"plan", tree},
          {"dead", {parent}},
          {"members", params["members"]},
          {"linked", {{want.root, 900}, {"m9", 1.5}, {"m8", -1}}},
          {"me", child},
          {"host", "m0"},
          {"now", 1000},
          {"deadParent", parent}};
  tree::FailoverInput fin;
  fin.me = child;
  fin.host = "m0";
  fin.now = 1000;
  fin.dead = {parent};
  for (const auto& m : in.members) fin.members.insert(m);
  fin.linked = {{want.root, 900}};
  const tree::Failover f = tree::failover(want, parent, fin);
  ASSERT_EQ(f.kind, tree::Failover::Kind::Attach);
  // An absent hedge is written as null and not left out, so the answer has the same keys either
  // way.
  EXPECT_EQ(ask(core, "call.failover", fo), Json({{"kind", "attach"},
                                                  {"target", f.target},
                                                  {"hedge", f.hedge ? Json(*f.hedge) : Json()},
                                                  {"cold", f.cold}})
                                                .dump());
  // Each lambda copies the good request and breaks a single field, so nothing else can cause the
  // error.
  const Bad bad_failover[] = {
      {[&] {
         Json j = fo;
         j.erase("deadParent");
         return j;
       }(),
       "BAD: deadParent"},
      {[&] {
         Json j = fo;
         j["deadParent"] = 1;
         return j;
       }(),
       "BAD: deadParent"},
      {[&] {
         Json j = fo;
         j.erase("me");
         return j;
       }(),
       "BAD: me"},
      {[&] {
         Json j = fo;
         j.erase("host");
         return j;
       }(),
       "BAD: host"},
      {[&] {
         Json j = fo;
         j["plan"] = "x";
         return j;
       }(),
       "BAD: plan"},
  };
  for (const auto& b : bad_failover) {
    EXPECT_EQ(ask(core, "call.failover", b.params), b.want);
  }
  Json none = fo;
  // With the child as the only member nobody is left to attach to. The root is still listed under
  // "linked", but a link to a non-member does not make a candidate.
  none["members"] = Json::array({child});
  none["dead"] = Json::array();
  EXPECT_EQ(ask(core, "call.failover", none), R"({"kind":"none"})");
}

TEST(CallCore, ReadsCountsAndNonObjectParameters) {
  CallCore core;
  struct Case {
    const char* now;
    std::uint64_t hold;
  };
  // "now" is a count: only a non-negative JSON integer is read.
  const Case cases[] = {{"3", 1503},
                        {"3.0", 1500},
                        {"-1", 1500},
                        {"\"3\"", 1500},
                        {"3e0", 1500},
                        {"null", 1500},
                        {"18446744073709551615", UINT64_MAX}};
  int n = 0;
  for (const auto& c : cases) {
    // A new meeting for each row, since an open window would otherwise keep the holdUntil of the
    // row before.
    const std::string meeting = "m" + std::to_string(n++);
    const std::string params =
        R"({"meetingId":")" + meeting + R"(","id":"a","suspectsLeft":1,"now":)" + c.now + "}";
    // The answer is now plus 1500, and an unreadable now counts as 0: "3" gives 1503, "3.0" gives
    // 1500. The largest 64-bit value stays at UINT64_MAX instead of wrapping round to a small
    // number.
    EXPECT_EQ(ask_text(core, "call.evict", params),
              R"({"holdUntil":)" + std::to_string(c.hold) + "}")
        << c.now;
  }
  // Parameters that are not an object have no members.
  for (const char* p : {"[]", "\"meetingId\"", "7", "null"}) {
    // With no members to read, each error names the field that its method checks first.
    EXPECT_EQ(ask_text(core, "call.evict", p), "BAD: meetingId") << p;
    EXPECT_EQ(ask_text(core, "call.ban", p), "BAD: meetingId") << p;
    EXPECT_EQ(ask_text(core, "call.chain.verify", p), "BAD: chain") << p;
    EXPECT_EQ(ask_text(core, "call.stage.verify", p), "BAD: c") << p;
    // This method has no required field, so such parameters give the same defaults as an empty
    // object.
    EXPECT_EQ(ask_text(core, "call.commitKind", p), ask_text(core, "call.commitKind", "{}")) << p;
  }
}

TEST(CallCore, KeysAreHexOrLenientBase64) {
  CallCore core;
  const auto root = identity(1);
  const ByteView pub = root.public_key();
  const std::string lower = util::hex(pub);
  std::string upper = lower;
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string b64 = util::b64(pub);
  // 32 bytes make 43 base64 characters and one "=", so cutting to 43 below removes exactly the
  // padding.
  ASSERT_EQ(b64.size(), 44u);
  const auto verify = [&](const Json& key) {
    // With an empty chain the invite key itself is the host, so the answer shows how the key was
    // read.
    return ask(core, "call.chain.verify",
               Json{{"chain", Json::array()}, {"meetingId", kM}, {"inviteHostSigPub", key}});
  };
  const std::string want = R"({"host":")" + root.id() + R"(","keys":{")" + root.id() + R"(":")" +
                           b64 + R"("},"succ":[]})";
  EXPECT_EQ(verify(lower), want);
  EXPECT_EQ(verify(upper), want);
  EXPECT_EQ(verify(b64), want);
  EXPECT_EQ(verify(b64.substr(0, 43)), want) << "padding is optional";
  // 64 hexadecimal digits are hex even though they are base64 too.
  const std::string zeros(64, '0');
  const Bytes zero32(32, 0);
  // Read as base64, these 64 digits would be 48 bytes with another key id; the answer has to show
  // 32 zero bytes.
  EXPECT_EQ(verify(zeros), R"({"host":")" + chain::key_id(zero32) + R"(","keys":{")" +
                               chain::key_id(zero32) + R"(":")" + util::b64(zero32) +
                               R"("},"succ":[]})");
  // 63 or 65 digits are not hex: base64 of another length.
  EXPECT_NE(verify(zeros.substr(1)).find(chain::key_id(*util::unb64(zeros.substr(1)))),
            std::string::npos);
  // Leniency ends at foreign characters: a leading space spoils an otherwise good key, and values
  // that are no text are refused.
  for (const Json& k : {Json("%%"), Json(" " + b64), Json(7), Json(nullptr)}) {
    EXPECT_EQ(verify(k), "BAD: inviteHostSigPub") << k.dump();
  }
  EXPECT_EQ(ask(core, "call.chain.verify", Json{{"chain", Json::array()}, {"meetingId", kM}}),
            "BAD: inviteHostSigPub");

  // A 10-byte key fails verification cleanly.
  const Bytes short_key(10, 9);
  chain::SuccCert by_short;
  by_short.m = kM;
  by_short.v = 1;
  // The signer is the id of the short key itself, so the certificate gets past the check of who
  // may sign and fails at the signature.
  by_short.signer = chain::key_id(short_key);
  by_short.sig = util::b64(Bytes(64, 1));
  EXPECT_EQ(ask(core, "call.chain.verify",
                Json{{"chain", chain_of({by_short})},
                     {"meetingId", kM},
                     {"inviteHostSigPub", util::b64(short_key)}}),
            "BAD_CHAIN: BadSignature");
  // The body is properly signed by the root but checked against the 10-byte key, so it has to come
  // out as a bad stage.
  const std::string body = stage_body(root.id());
  EXPECT_EQ(ask(core, "call.stage.verify",
                Json{{"card", {{"c", body}, {"s", stage_sig(root, body)}}},
                     {"meetingId", kM},
                     {"inviteHostSigPub", util::b64(short_key)}}),
            "BAD_STAGE: bad stage");
}

TEST(CallCore, EvictBatchesPerMeeting) {
  CallCore core;
  struct Step {
    const char* params;
    const char* want;
  };
  // One window per meeting. x opens at 0 and holds until 1500; the request at 1000 does not extend
  // it, and at 1600 "a" is committed. y would hold until 1600 but commits at 200, as no suspects
  // are left. z commits at exactly 1510, so the end of the window belongs to the commit.
  const Step steps[] = {
      {R"({"meetingId":"new","suspectsLeft":0})", R"({"commit":[]})"},
      {R"({"meetingId":"x","id":"a","now":0,"suspectsLeft":1})", R"({"holdUntil":1500})"},
      {R"({"meetingId":"y","id":"b","now":100,"suspectsLeft":1})", R"({"holdUntil":1600})"},
      {R"({"meetingId":"x","id":7,"now":1000,"suspectsLeft":1})", R"({"holdUntil":1500})"},
      {R"({"meetingId":"x","now":1600,"suspectsLeft":1})", R"({"commit":["a"]})"},
      {R"({"meetingId":"y","id":"c","now":200,"suspectsLeft":0})", R"({"commit":["b","c"]})"},
      {R"({"id":"a","now":0})", "BAD: meetingId"},
      {R"({"meetingId":5})", "BAD: meetingId"},
      // Without "id" a window opens at now, and an empty list commits after it.
      {R"({"meetingId":"z","now":10,"suspectsLeft":2})", R"({"holdUntil":1510})"},
      {R"({"meetingId":"z","now":1510,"suspectsLeft":2})", R"({"commit":[]})"},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(ask_text(core, "call.evict", s.params), s.want) << s.params;
  }
}

TEST(CallCore, BanOpsChangeOnlyTheirMeetingsList) {
  CallCore core;
  struct Step {
    const char* params;
    const char* want;
  };
  // Adding an id again moves it to the end. An unknown or missing op only lists, and a refused add
  // or remove changes nothing. Loading skips values that are no text but keeps duplicates, and
  // removing "x" then takes out both copies. Loading without a list empties it.
  const Step steps[] = {
      {R"({"meetingId":"m","op":"add","id":"a"})", R"({"ban":["a"]})"},
      {R"({"meetingId":"m","op":"add","id":"b"})", R"({"ban":["a","b"]})"},
      {R"({"meetingId":"m","op":"add","id":"a"})", R"({"ban":["b","a"]})"},
      {R"({"meetingId":"m"})", R"({"ban":["b","a"]})"},
      {R"({"meetingId":"m","op":"list","id":"zz"})", R"({"ban":["b","a"]})"},
      {R"({"meetingId":"m","op":"zap","id":"a"})", R"({"ban":["b","a"]})"},
      {R"({"meetingId":"m","op":7})", R"({"ban":["b","a"]})"},
      {R"({"meetingId":"m","op":"add"})", "BAD: id"},
      {R"({"meetingId":"m","op":"remove","id":3})", "BAD: id"},
      {R"({"meetingId":"m"})", R"({"ban":["b","a"]})"},
      {R"({"meetingId":"other","op":"add","id":"q"})", R"({"ban":["q"]})"},
      {R"({"meetingId":"m","op":"remove","id":"b"})", R"({"ban":["a"]})"},
      {R"({"meetingId":"m","op":"load","list":[1,"x","y","x"]})", R"({"ban":["x","y","x"]})"},
      {R"({"meetingId":"m","op":"remove","id":"x"})", R"({"ban":["y"]})"},
      {R"({"meetingId":"m","op":"load"})", R"({"ban":[]})"},
      {R"({"meetingId":"fresh","op":"add"})", "BAD: id"},
      {R"({"meetingId":"fresh"})", R"({"ban":[]})"},
      {R"({"op":"add","id":"a"})", "BAD: meetingId"},
      {R"({"meetingId":"other"})", R"({"ban":["q"]})"},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(ask_text(core, "call.ban", s.params), s.want) << s.params;
  }
}

TEST(CallCore, CommitKindOverItsFlags) {
  CallCore core;
  struct Case {
    const char* params;
    const char* want;
  };
  // One silent leave in a tree patches the plan and defers the rekey. A second leave that is not
  // silent forces a rebuild and a rekey at once. A pending rekey goes along with a join, but if it
  // is the only reason for the commit the plan is kept and sendLagMs is 8000.
  const Case cases[] = {
      {"{}", R"({"deferRekey":false,"deferredOnly":false,"plan":"rebuild","rekey":false,)"
             R"("removalRekey":false,"sendLagMs":null,"silentOnly":false})"},
      {R"({"forceRekey":true,"rekeyPending":true})",
       R"({"deferRekey":false,"deferredOnly":true,"plan":"keep","rekey":true,)"
       R"("removalRekey":true,"sendLagMs":8000,"silentOnly":false})"},
      {R"({"leaves":["a",1],"silent":["a"],"tree":true})",
       R"({"deferRekey":true,"deferredOnly":false,"plan":"patch","rekey":false,)"
       R"("removalRekey":false,"sendLagMs":null,"silentOnly":true})"},
      {R"({"leaves":["a","b"],"silent":["a"],"tree":true})",
       R"({"deferRekey":false,"deferredOnly":false,"plan":"rebuild","rekey":true,)"
       R"("removalRekey":true,"sendLagMs":null,"silentOnly":false})"},
      {R"({"joins":2,"rekeyPending":true})",
       R"({"deferRekey":false,"deferredOnly":false,"plan":"rebuild","rekey":true,)"
       R"("removalRekey":true,"sendLagMs":null,"silentOnly":false})"},
      // Not a count and not flags: the defaults.
      {R"({"joins":2.0,"forceRekey":"true","rekeyPending":1})",
       R"({"deferRekey":false,"deferredOnly":false,"plan":"rebuild","rekey":false,)"
       R"("removalRekey":false,"sendLagMs":null,"silentOnly":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ask_text(core, "call.commitKind", c.params), c.want) << c.params;
  }
}

TEST(CallCore, ChainVerifyAndCompare) {
  CallCore core;
  const auto root = identity(1);
  const auto a = identity(2);
  const auto b = identity(3);
  const std::string rk = util::hex(root.public_key());
  const auto verify = [&](const Json& chain) {
    return ask(core, "call.chain.verify",
               Json{{"chain", chain}, {"meetingId", kM}, {"inviteHostSigPub", rk}});
  };
  // The root names a and b, then a signs version 2 naming only b. The answer has a as host and b
  // as successor, and the root's key no longer appears.
  const std::vector<chain::SuccCert> good = {cert(root, kM, 1, {&a, &b}), cert(a, kM, 2, {&b})};
  // The text puts a's key before b's. Since the answer is sorted, this holds only while the id of
  // identity 2 sorts before that of identity 3.
  EXPECT_EQ(verify(chain_of(good)), R"({"host":")" + a.id() + R"(","keys":{")" + a.id() + R"(":")" +
                                        util::b64(a.public_key()) + R"(",")" + b.id() + R"(":")" +
                                        util::b64(b.public_key()) + R"("},"succ":[")" + b.id() +
                                        R"("]})");

  chain::SuccCert bad_sig = cert(root, kM, 1);
  // "***" is not base64 and fails on decoding. The 63 bytes below do decode, so they are reported
  // as a bad signature instead.
  bad_sig.sig = "***";
  chain::SuccCert short_sig = cert(root, kM, 1);
  short_sig.sig = util::b64(Bytes(63, 0));
  chain::SuccCert bad_p = cert(root, kM, 1, {&a});
  bad_p.p[0] = util::b64(b.public_key());
  // Signed again after the change. Otherwise the old signature would no longer match and the
  // mismatch of id and key would not be what is tested.
  test::sign(bad_p, root);
  std::vector<chain::SuccCert> long_chain(65, cert(root, kM, 1));
  struct Case {
    const char* name;
    std::vector<chain::SuccCert> chain;
  };
  // Each chain breaks one rule, and the row's name is the error expected: another meeting's
  // certificate, a version that goes down, a signer nobody appointed.
  const Case errors[] = {
      {"Shape", long_chain},
      {"CertShape", {cert(root, "meet-2", 1)}},
      {"Rollback", {cert(root, kM, 2), cert(root, kM, 1)}},
      {"SignerNotAuthorised", {cert(a, kM, 1)}},
      {"SigEncoding", {bad_sig}},
      {"BadSignature", {short_sig}},
      {"IdKeyMismatch", {bad_p}},
  };
  for (const auto& e : errors) {
    EXPECT_EQ(verify(chain_of(e.chain)), std::string("BAD_CHAIN: ") + e.name);
  }
  Json not_cert = chain_of(good);
  // A certificate without its "sig" makes the whole chain unreadable, which is BAD and not
  // BAD_CHAIN: nothing was verified yet.
  not_cert[1].erase("sig");
  for (const Json& c : {not_cert, Json::object(), Json("[]"), Json(nullptr)}) {
    EXPECT_EQ(verify(c), "BAD: chain") << c.dump();
  }
  EXPECT_EQ(ask(core, "call.chain.verify", Json{{"chain", Json::array()}}), "BAD: meetingId");

  // x is the beginning of xa, so the comparison ranks the longer chain higher: -1 one way, 1 the
  // other and 0 against itself.
  const Json x = chain_of({good[0]});
  const Json xa = chain_of(good);
  const auto cmp = [&](const Json& p) { return ask(core, "call.chain.compare", p); };
  EXPECT_EQ(cmp(Json{{"a", x}, {"b", xa}}), R"({"cmp":-1})");
  EXPECT_EQ(cmp(Json{{"a", xa}, {"b", x}}), R"({"cmp":1})");
  EXPECT_EQ(cmp(Json{{"a", xa}, {"b", xa}}), R"({"cmp":0})");
  EXPECT_EQ(cmp(Json::object()), "BAD: a");
  // "a" is checked before "b", so its absence is reported although "b" is unreadable as well.
  EXPECT_EQ(cmp(Json{{"b", 1}}), "BAD: a");
  EXPECT_EQ(cmp(Json{{"a", x}, {"b", not_cert}}), "BAD: b");
}

TEST(CallCore, StageVerifyUnderBothNamesAnswersAlike) {
  CallCore core;
  const auto root = identity(1);
  const auto a = identity(2);
  const std::string rk = util::b64(root.public_key());
  const Json to_a = chain_of({cert(root, kM, 1, {&a})});
  const std::string by_a = stage_body(a.id());
  const std::string by_root = stage_body(root.id());
  const auto params = [&](const std::string& body, const std::string& sig, const Json& chain) {
    Json p{{"card", {{"c", body}, {"s", sig}}}, {"meetingId", kM}, {"inviteHostSigPub", rk}};
    // A null stands for leaving the field out altogether, not for sending a null chain.
    if (!chain.is_null()) p["chain"] = chain;
    return p;
  };
  // A good certificate followed by one that has only "m". The first must not count on its own.
  Json junk = to_a;
  junk.push_back(Json{{"m", kM}});
  // The verified body as a value, with its keys sorted, so it differs from the text that was
  // signed.
  const std::string ok_a =
      R"({"h":")" + a.id() + R"(","m":"meet-1","p":[["alice",2,"cam"]],"r":["bob"],"v":7})";
  const std::string ok_root =
      R"({"h":")" + root.id() + R"(","m":"meet-1","p":[["alice",2,"cam"]],"r":["bob"],"v":7})";
  struct Case {
    const char* name;
    Json params;
    std::string want;
  };
  // The body need not name its signer: the root may sign a stage with a as "h". Unlike
  // call.chain.verify, a chain that cannot be read is no error here. The fields are checked in the
  // order c, s, meetingId, inviteHostSigPub, so the row without "s" may lack the key too.
  const Case cases[] = {
      {"signed by the successor the chain names", params(by_a, stage_sig(a, by_a), to_a), ok_a},
      {"signed by the root, no chain", params(by_root, stage_sig(root, by_root), nullptr), ok_root},
      {"a successor without a chain", params(by_a, stage_sig(a, by_a), nullptr),
       "BAD_STAGE: bad stage"},
      // An element that is not a certificate makes no chain: the root alone verifies.
      {"a junk chain, the successor", params(by_a, stage_sig(a, by_a), junk),
       "BAD_STAGE: bad stage"},
      {"a junk chain, the root", params(by_a, stage_sig(root, by_a), junk), ok_a},
      {"a chain that is not an array", params(by_root, stage_sig(root, by_root), "x"), ok_root},
      {"no card", Json{{"meetingId", kM}, {"inviteHostSigPub", rk}}, "BAD: c"},
      {"a card that is not an object",
       Json{{"card", "x"}, {"meetingId", kM}, {"inviteHostSigPub", rk}}, "BAD: c"},
      {"no s", Json{{"card", {{"c", by_root}}}, {"meetingId", kM}}, "BAD: s"},
      {"no meeting", Json{{"card", {{"c", by_root}, {"s", "x"}}}}, "BAD: meetingId"},
      {"no key", Json{{"card", {{"c", by_root}, {"s", "x"}}}, {"meetingId", kM}},
       "BAD: inviteHostSigPub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both names run on the same core one after the other, so the first request must not influence
    // the second.
    EXPECT_EQ(ask(core, "call.stage.verify", c.params), c.want);
    EXPECT_EQ(ask(core, "live.card.verify", c.params), c.want);
  }
}

TEST(CallCore, ConcurrentEvictAndBanMatchASerialReplay) {
  constexpr int kThreads = 8;
  constexpr int kEach = 1000;
  // Threads 0-3 evict in meetings 0-3, threads 4-7 ban in the same meetings: each
  // table entry has one writer, so a serial replay of its thread must agree.
  const auto request = [](int t, int i) {
    const std::string meeting = "m" + std::to_string(t % 4);
    // 7 and 23 have no common factor, so any 23 requests in a row use each id once. Thread 2 at
    // request 5 gets 37 % 23, which is "id14".
    const std::string id = "id" + std::to_string((i * 7 + t) % 23);
    if (t < 4) {
      // Time moves on by 100 per request, and every fifth one has no suspects left and commits.
      // Batches are thus closed by the zero, well before a window of 1500 could run out.
      Json p{{"meetingId", meeting}, {"now", i * 100}, {"suspectsLeft", i % 5}};
      // Signed C++ integers count as counts when not negative.
      if (i % 3) p["id"] = id;
      return std::pair{std::string("call.evict"), p};
    }
    const char* ops[] = {"add", "add", "remove", "list", "load"};
    Json p{{"meetingId", meeting}, {"op", ops[i % 5]}, {"id", id}};
    // A load replaces the list with two entries, one of them unique to this request, so a lost or
    // misplaced load would show in later answers.
    if (i % 5 == 4) p["list"] = Json::array({id, "x" + std::to_string(i)});
    return std::pair{std::string("call.ban"), p};
  };
  CallCore shared;
  // Sized before the threads start. Each thread appends only to its own inner vector, so the
  // answers need no lock.
  std::vector<std::vector<std::string>> answers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const auto [m, p] = request(t, i);
        answers[t].push_back(ask(shared, m, p));
      }
    });
  }
  // Joining comes before the count and the answers are read, as both are still changing until
  // then.
  for (auto& th : threads) th.join();
  // All 8000 requests must be there: a counter that loses increments under contention would fall
  // short.
  EXPECT_EQ(shared.calls(), std::uint64_t{kThreads * kEach});

  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    // A fresh core for each replayed thread. Its answers can match only if the other threads'
    // meetings and tables had no effect on this one's.
    CallCore alone;
    for (int i = 0; i < kEach; ++i) {
      const auto [m, p] = request(t, i);
      ASSERT_EQ(ask(alone, m, p), answers[t][i]) << i;
    }
    // What is left in each table agrees too.
    const Json meeting{{"meetingId", "m" + std::to_string(t % 4)}};
    // The last request is 999. In the evict threads the ids of requests 997 and 998 are then still
    // waiting; in the ban threads it was a load, so thread 4 leaves "id5" and "x999". The probe
    // has something to compare in both tables.
    const char* probe = t < 4 ? "call.evict" : "call.ban";
    EXPECT_EQ(ask(shared, probe, meeting), ask(alone, probe, meeting));
  }
}

}  // namespace
}  // namespace wxr::calls
