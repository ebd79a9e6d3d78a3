#include "calls/callcore.h"

#include <algorithm>
#include <array>
#include <set>
#include <span>
#include <utility>

#include "base/hex.h"
#include "calls/callcore_live.h"
#include "calls/json_read.h"
#include "calls/plan.h"
#include "calls/stage.h"
#include "calls/tree.h"
#include "calls/util.h"

namespace wxr::calls {

using callcore::CallError;
using callcore::Context;
using callcore::Json;
using Result = std::expected<Json, CallError>;

namespace callcore::read {

using json_read::member;

CallError bad(std::string_view name) { return CallError::coded("BAD", name); }

std::expected<std::string, CallError> text(const Json& params, std::string_view name) {
  const std::string* t = json_read::text(params, name);
  if (!t) return std::unexpected(bad(name));
  return *t;
}

// A non-negative JSON integer, or nothing (3.0 and "3" included). A value built in
// the program from a signed C++ integer counts when it is not negative (read from
// text, such a number is always the unsigned kind).
std::optional<std::uint64_t> as_count(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (!v.is_number_integer()) return std::nullopt;
  const auto s = v.get<std::int64_t>();
  return s >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(s)) : std::nullopt;
}

std::uint64_t count(const Json& params, std::string_view name, std::uint64_t dflt) {
  const Json* m = member(params, name);
  return m ? as_count(*m).value_or(dflt) : dflt;
}

bool flag(const Json& params, std::string_view name) {
  const Json* m = member(params, name);
  return m && m->is_boolean() && m->get<bool>();
}

const Json& object(const Json& params, std::string_view name) {
  static const Json kEmpty = Json::object();
  const Json* m = member(params, name);
  return m && m->is_object() ? *m : kEmpty;
}

std::set<std::string> as_set(std::vector<std::string> v) {
  return std::set<std::string>(std::make_move_iterator(v.begin()),
                               std::make_move_iterator(v.end()));
}

// The certificates at params[name]; nothing when absent, not an array, or any
// element is not a certificate.
std::optional<std::vector<chain::SuccCert>> certs(const Json& params, std::string_view name) {
  const Json* m = member(params, name);
  return m ? chain::chain_json(*m) : std::nullopt;
}

}  // namespace callcore::read

namespace {

using json_read::member;
using namespace callcore::read;

Json decision_json(const tree::BatchDecision& d) {
  if (const auto* hold = std::get_if<tree::Hold>(&d)) return Json{{"holdUntil", hold->until}};
  return Json{{"commit", std::get<tree::Commit>(d).ids}};
}

Json stage_json(const stage::StageBody& st) {
  Json p = Json::array();
  for (const auto& [a, n, b] : st.p) p.push_back(Json::array({a, n, b}));
  return Json{{"m", st.m}, {"v", st.v}, {"h", st.h}, {"p", std::move(p)}, {"r", st.r}};
}

}  // namespace

namespace callcore {

std::expected<Bytes, CallError> key(const Json& params, std::string_view name) {
  const auto t = text(params, name);
  if (!t) return std::unexpected(t.error());
  if (t->size() == 64) {
    if (const auto h = hex_decode(*t, HexCase::Either)) return *h;
  }
  auto b = util::unb64(*t);
  if (!b) return std::unexpected(bad(name));
  return std::move(*b);
}

std::vector<std::string> strs(const Json& params, std::string_view name) {
  std::vector<std::string> out;
  const Json* m = member(params, name);
  if (!m || !m->is_array()) return out;
  for (const auto& e : *m) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace callcore

// The methods, with access to the call core's tables.
struct CallMethods {
  static Result evict(CallCore& core, const Json& p) {
    const auto meeting = text(p, "meetingId");
    if (!meeting) return std::unexpected(meeting.error());
    const std::uint64_t now = count(p, "now");
    const std::uint64_t suspects = count(p, "suspectsLeft");
    std::lock_guard lk(core.evictions_m_);
    auto& batcher = core.evictions_.try_emplace(*meeting).first->second;
    const Json* id = member(p, "id");
    const tree::BatchDecision d = id && id->is_string()
                                      ? batcher.confirmed(id->get<std::string>(), now, suspects)
                                      : batcher.check(now, suspects);
    return decision_json(d);
  }

  static Result ban(CallCore& core, const Json& p) {
    std::lock_guard lk(core.bans_m_);
    const auto meeting = text(p, "meetingId");
    if (!meeting) return std::unexpected(meeting.error());
    auto& list = core.bans_.try_emplace(*meeting).first->second;
    const Json* op_member = member(p, "op");
    const std::string op =
        op_member && op_member->is_string() ? op_member->get<std::string>() : std::string("list");
    if (op == "add" || op == "remove") {
      const auto id = text(p, "id");
      if (!id) return std::unexpected(id.error());
      if (op == "add") {
        list.ban(*id);
      } else {
        list.unban(*id);
      }
    } else if (op == "load") {
      list = chain::BanList::from_vec(callcore::strs(p, "list"));
    }
    return Json{{"ban", list.ids()}};
  }
};

namespace {

Result commit_kind(const Json& p) {
  const auto silent = as_set(callcore::strs(p, "silent"));
  const auto leaves = callcore::strs(p, "leaves");
  const tree::CommitKind k =
      tree::classify_commit(leaves, silent, count(p, "joins"), flag(p, "forceRekey"),
                            flag(p, "rekeyPending"), flag(p, "tree"));
  return Json{{"silentOnly", k.silent_only},
              {"removalRekey", k.removal_rekey},
              {"rekey", k.rekey},
              {"deferredOnly", k.deferred_only},
              {"deferRekey", k.defer_rekey},
              {"plan", tree::plan_text(k.plan)},
              {"sendLagMs", k.send_lag_ms ? Json(*k.send_lag_ms) : Json(nullptr)}};
}

// {"plan": the plan's JSON text read back as a value, "hash": plan_hash of the plan}.
Json plan_answer(const plan::Plan& plan) {
  return Json{{"plan", Json::parse(plan.to_json(), nullptr, false)},
              {"hash", plan::plan_hash(plan)}};
}

std::optional<plan::Plan> plan_of(const Json& p, std::string_view name) {
  const Json* m = member(p, name);
  return m ? plan::Plan::from_json(*m) : std::nullopt;
}

Result build(const Json& p) {
  plan::PlanInput in;
  in.prev = plan_of(p, "prev");
  for (const auto& [id, v] : object(p, "metrics").items()) {
    in.metrics.insert_or_assign(id, score::NodeMetrics::from_json(v));
  }
  for (const auto& [id, v] : object(p, "weights").items()) {
    if (v.is_number()) in.weights.insert_or_assign(id, v.get<double>());
  }
  in.members = callcore::strs(p, "members");
  for (auto& id : callcore::strs(p, "exclude")) in.exclude.insert(std::move(id));
  const Json* opts = member(p, "opts");
  in.opts = plan::PlanOptions::from_json(opts ? *opts : Json());
  return plan_answer(plan::build_plan(in));
}

Result remove_from_plan(const Json& p) {
  const auto plan = plan_of(p, "plan");
  if (!plan) return std::unexpected(bad("plan"));
  const auto dead = text(p, "dead");
  if (!dead) return std::unexpected(dead.error());
  const auto fallback = text(p, "fallbackRoot");
  if (!fallback) return std::unexpected(fallback.error());
  return plan_answer(plan::remove_from_plan(*plan, *dead, *fallback));
}

Result failover(const Json& p) {
  const auto plan = plan_of(p, "plan");
  if (!plan) return std::unexpected(bad("plan"));
  tree::FailoverInput in;
  for (auto& id : callcore::strs(p, "dead")) in.dead.insert(std::move(id));
  for (auto& id : callcore::strs(p, "members")) in.members.insert(std::move(id));
  for (const auto& [id, v] : object(p, "linked").items()) {
    if (const auto at = as_count(v)) in.linked.insert_or_assign(id, *at);
  }
  auto me = text(p, "me");
  if (!me) return std::unexpected(me.error());
  auto host = text(p, "host");
  if (!host) return std::unexpected(host.error());
  in.me = std::move(*me);
  in.host = std::move(*host);
  in.now = count(p, "now");
  const auto dead_parent = text(p, "deadParent");
  if (!dead_parent) return std::unexpected(dead_parent.error());
  const tree::Failover f = tree::failover(*plan, *dead_parent, in);
  switch (f.kind) {
    case tree::Failover::Kind::Root:
      return Json{{"kind", "root"}};
    case tree::Failover::Kind::None:
      return Json{{"kind", "none"}};
    case tree::Failover::Kind::Attach:
      break;
  }
  return Json{{"kind", "attach"},
              {"target", f.target},
              {"hedge", f.hedge ? Json(*f.hedge) : Json(nullptr)},
              {"cold", f.cold}};
}

Result chain_verify(const Json& p) {
  const auto chain = certs(p, "chain");
  if (!chain) return std::unexpected(bad("chain"));
  const auto meeting = text(p, "meetingId");
  if (!meeting) return std::unexpected(meeting.error());
  const auto root = callcore::key(p, "inviteHostSigPub");
  if (!root) return std::unexpected(root.error());
  const auto v = chain::verify_chain(*chain, *meeting, *root);
  if (!v) return std::unexpected(CallError::coded("BAD_CHAIN", chain::name(v.error())));
  Json keys = Json::object();
  for (const auto& [id, k] : v->authorised) keys[id] = util::b64(k);
  return Json{{"host", v->holder}, {"succ", v->successors}, {"keys", std::move(keys)}};
}

Result chain_compare(const Json& p) {
  const auto a = certs(p, "a");
  if (!a) return std::unexpected(bad("a"));
  const auto b = certs(p, "b");
  if (!b) return std::unexpected(bad("b"));
  return Json{{"cmp", chain::compare_chains(*a, *b)}};
}

Result stage_verify(const Json& p) {
  const Json& card = object(p, "card");
  const auto c = text(card, "c");
  if (!c) return std::unexpected(c.error());
  const auto s = text(card, "s");
  if (!s) return std::unexpected(s.error());
  const auto chain = certs(p, "chain").value_or(std::vector<chain::SuccCert>{});
  const auto meeting = text(p, "meetingId");
  if (!meeting) return std::unexpected(meeting.error());
  const auto root = callcore::key(p, "inviteHostSigPub");
  if (!root) return std::unexpected(root.error());
  const auto st = stage::verify_stage(*c, *s, *meeting, *root, chain);
  if (!st) return std::unexpected(CallError::coded("BAD_STAGE", "bad stage"));
  return stage_json(*st);
}

template <Result (*F)(const Json&)>
Result pure(CallCore&, const Json& p) {
  return F(p);
}

using Method = Result (*)(CallCore&, const Json&);

struct Entry {
  std::string_view name;
  Method run;  // null: a live method (callcore_live.cpp), which takes the context
};

// Every name the call core answers; matched exactly.
constexpr std::array kMethods = {
    Entry{"call.plan", pure<build>},
    Entry{"call.removeFromPlan", pure<remove_from_plan>},
    Entry{"call.failover", pure<failover>},
    Entry{"call.evict", CallMethods::evict},
    Entry{"call.ban", CallMethods::ban},
    Entry{"call.commitKind", pure<commit_kind>},
    Entry{"call.chain.verify", pure<chain_verify>},
    Entry{"call.chain.compare", pure<chain_compare>},
    Entry{"call.stage.verify", pure<stage_verify>},
    Entry{"live.card.verify", pure<stage_verify>},
    Entry{"live.swarm.open", nullptr},
    Entry{"live.swarm.key", nullptr},
    Entry{"live.swarm.peers", nullptr},
    Entry{"live.swarm.want", nullptr},
    Entry{"live.swarm.stats", nullptr},
    Entry{"live.swarm.close", nullptr},
    Entry{"live.edge.open", nullptr},
    Entry{"live.edge.join", nullptr},
    Entry{"live.edge.source", nullptr},
    Entry{"live.edge.stats", nullptr},
    Entry{"live.edge.close", nullptr},
};

}  // namespace

std::expected<Json, CallError> CallCore::dispatch(std::string_view method, Json params,
                                                  std::optional<Context> context) {
  calls_.fetch_add(1);
  const auto it = std::find_if(kMethods.begin(), kMethods.end(),
                               [&](const Entry& e) { return e.name == method; });
  if (it == kMethods.end()) return std::unexpected(CallError::coded("UNKNOWN_METHOD", method));
  if (!it->run) return callcore::live_method(*this, method, params, context);
  return it->run(*this, params);
}

}  // namespace wxr::calls
