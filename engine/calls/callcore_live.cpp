// The live swarm and edge methods of the call core.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "base/hex.h"
#include "calls/callcore_live.h"
#include "calls/edgenode.h"
#include "calls/edgewire.h"
#include "calls/json_read.h"
#include "calls/util.h"

namespace wxr::calls::callcore {

namespace {

using json_read::member;
using namespace read;
using Result = std::expected<Json, CallError>;

constexpr double kMaxKbps = 10'000'000;

// Nothing comes back when the field is absent, is not a text or is not read by hex_array as 32
// bytes; callers turn that into an error or skip the entry.
std::optional<ByteArray<32>> hex32(const Json& params, std::string_view name) {
  const std::string* t = json_read::text(params, name);
  if (!t) return std::nullopt;
  return hex_array<32>(*t, HexCase::Either);
}

double number(const Json& params, std::string_view name, double dflt) {
  const Json* m = member(params, name);
  return m && m->is_number() ? m->get<double>() : dflt;
}

// A negative rate becomes 0 and one above kMaxKbps becomes kMaxKbps, so 20000000 reads as
// 10000000. The default passes through the same clamp.
double kbps(const Json& params, std::string_view name, double dflt) {
  return std::clamp(number(params, name, dflt), 0.0, kMaxKbps);
}

// "epoch": a count that must fit in 32 bits (its low bits alone would name another
// generation).
std::expected<std::uint32_t, CallError> epoch(const Json& params) {
  const std::uint64_t e = count(params, "epoch");
  if (e > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(bad("epoch"));
  return static_cast<std::uint32_t>(e);
}

std::uint64_t audience(const Json& params) {
  const double a = std::max(number(params, "audience", 2), 2.0);
  // The literal rounds to 2^64 as a double, which no longer fits the result type; converting such
  // a value would be undefined, so it saturates first.
  if (a >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(a);
}

// Two more than the base-2 logarithm of the audience rounded up, held between 8 and 24. An
// audience of 64 gives 6 + 2 = 8, 65 gives bit_width(64) = 7 and so 9, and 1000000 gives 20 + 2 =
// 22; above 2097152 the result stays at 24.
std::uint64_t neighbours_for(std::uint64_t audience) {
  const std::uint64_t log2 = audience <= 1 ? 0 : std::bit_width(audience - 1);
  return std::min<std::uint64_t>(std::max<std::uint64_t>(log2 + 2, 8), 24);
}

// The returned shared pointer keeps the swarm alive for the rest of the call even if another
// thread replaces or closes it in the slots meanwhile.
std::expected<std::shared_ptr<swarmnet::SwarmNet>, CallError> find_swarm(CallCore& core,
                                                                         const Json& params) {
  auto id = text(params, "meetingId");
  if (!id) return std::unexpected(id.error());
  auto s = core.live().swarm(*id);
  if (!s) return std::unexpected(CallError::coded("NO_SWARM", "not open"));
  return s;
}

std::expected<std::shared_ptr<edgenet::EdgeNet>, CallError> find_edge(CallCore& core) {
  auto e = core.live().edge();
  if (!e) return std::unexpected(CallError::coded("NO_EDGE", "live.edge.open first"));
  return e;
}

// Parameters are read and checked before anything is opened, so a refused call leaves the swarm
// already held for this meeting in place.
Result swarm_open(CallCore& core, const Json& params, const std::optional<Context>& ctx) {
  if (!ctx || !ctx->executor || !ctx->poster) {
    return std::unexpected(CallError::coded("NO_ENGINE", "live.swarm.open needs the engine"));
  }
  auto id = text(params, "meetingId");
  if (!id) return std::unexpected(id.error());
  const std::string* role = json_read::text(params, "role");
  swarmnet::Params p;
  p.meeting_id = *id;
  // A seed derives the host key from its own callSeed; any other role, or none, must be given the
  // host's key in hostSigPub.
  if (role && *role == "seed") {
    const auto seed = hex32(params, "callSeed");
    if (!seed) return std::unexpected(bad("callSeed"));
    p.call_seed.emplace(*seed);
    p.host_key = util::Identity::from_seed(*seed).public_key();
  } else {
    const auto host = hex32(params, "hostSigPub");
    if (!host) return std::unexpected(bad("hostSigPub"));
    p.host_key = *host;
  }
  if (member(params, "baseKey")) {
    auto k = key(params, "baseKey");
    if (!k || k->size() != 32) return std::unexpected(bad("baseKey"));
    p.base_key = std::move(*k);
  }
  p.metered = flag(params, "metered");
  p.desktop = flag(params, "desktop");
  const Json* relay = member(params, "relaySetting");
  // Only an explicit false turns relays off; an absent setting or one of another type leaves
  // relay_off false.
  p.relay_off = relay && relay->is_boolean() && !relay->get<bool>();
  p.upload_kbps = kbps(params, "uploadKbps", 0);
  p.download_kbps = kbps(params, "downKbps", 2'000);
  const std::uint64_t n = neighbours_for(audience(params));
  p.key_id = count(params, "kid");
  const auto gen = epoch(params);
  if (!gen) return std::unexpected(gen.error());
  p.generation = *gen;
  p.device_key = ctx->me;

  swarmnet::Hooks h{ctx->poster, ctx->clock_ms, ctx->ledger, ctx->ticker};
  // The new swarm opens while an older one for the same meeting is still in its slot, so a failure
  // here leaves the older one held.
  auto net = swarmnet::SwarmNet::open(*ctx->executor, std::move(h), std::move(p));
  if (!net) return std::unexpected(CallError::io(net.error().message()));
  const Json stats = (*net)->stats();
  Json out{{"port", (*net)->port()},
           {"relays", stats["relays"]},
           {"neighbours", n},
           {"tier", stats["tier"]}};
  // The replaced swarm closes here, outside the map's lock.
  (void)core.live().put_swarm(*id, std::move(*net));
  return out;
}

Result swarm_key(CallCore& core, const Json& params) {
  auto s = find_swarm(core, params);
  if (!s) return std::unexpected(s.error());
  auto k = key(params, "baseKey");
  if (!k) return std::unexpected(k.error());
  const auto gen = epoch(params);
  if (!gen) return std::unexpected(gen.error());
  return Json{{"ok", (*s)->rekey(*gen, *k, count(params, "kid"))}};
}

Result swarm_peers(CallCore& core, const Json& params) {
  auto s = find_swarm(core, params);
  if (!s) return std::unexpected(s.error());
  std::vector<swarmnet::State::Add> add;
  if (const Json* a = member(params, "add"); a && a->is_array()) {
    for (const Json& e : *a) {
      const auto id = hex32(e, "id");
      // An entry without a readable id is passed over; the rest of the list still counts.
      if (!id) continue;
      const Json* rtt = member(e, "rttMs");
      const auto r = rtt ? as_count(*rtt) : std::nullopt;
      // A round trip that is missing or not a count is taken as 100, and larger ones stop at 65535
      // to fit 16 bits: 70000 would otherwise wrap to 4464.
      add.push_back({*id, static_cast<std::uint16_t>(r ? std::min<std::uint64_t>(*r, 65'535) : 100),
                     flag(e, "relays"), flag(e, "seed")});
    }
  }
  std::vector<PeerId> drop;
  for (const std::string& t : strs(params, "drop")) {
    if (const auto id = hex_array<32>(t, HexCase::Either)) drop.push_back(*id);
  }
  // A peer is a neighbour of at most one swarm, so that its frames have one home.
  const auto id = text(params, "meetingId");
  // This runs before set_peers_inner, so one busy peer refuses the whole request, drops included.
  // The dereference of id is covered by find_swarm, which has already read the same field.
  for (const auto& other : core.live().others(*id)) {
    for (const auto& a : add) {
      if (other->is_neighbour(a.key)) {
        return std::unexpected(CallError::coded("PEER_BUSY", hex_lower(a.key)));
      }
    }
  }
  return Json{{"neighbours", (*s)->set_peers_inner(add, drop)}};
}

Result swarm_want(CallCore& core, const Json& params) {
  auto s = find_swarm(core, params);
  if (!s) return std::unexpected(s.error());
  const Json* m = member(params, "maxTier");
  const auto t = m ? as_count(*m) : std::nullopt;
  // A missing or unreadable maxTier means 3, and higher values are cut to 3 before the narrowing
  // cast, so 256 gives 3 rather than 0.
  const auto tier = static_cast<std::uint8_t>(t ? std::min<std::uint64_t>(*t, 3) : 3);
  return Json{{"tier", (*s)->set_max_tier(tier)}};
}

Result swarm_stats(CallCore& core, const Json& params) {
  auto s = find_swarm(core, params);
  if (!s) return std::unexpected(s.error());
  Json j = (*s)->stats();
  j["bridgeCalls"] = core.calls();
  j["unrouted"] = core.live().unrouted();
  return j;
}

// Unlike the methods that use find_swarm, closing a meeting that has no swarm succeeds, so a
// second close gives the same empty reply.
Result swarm_close(CallCore& core, const Json& params) {
  auto id = text(params, "meetingId");
  if (!id) return std::unexpected(id.error());
  (void)core.live().put_swarm(*id, nullptr);
  return Json::object();
}

// The slot holds a single edge network, so opening a second one replaces the first whatever its
// meeting.
Result edge_open(CallCore& core, const Json& params, const std::optional<Context>& ctx) {
  if (!ctx || !ctx->executor || !ctx->poster) {
    return std::unexpected(CallError::coded("NO_ENGINE", "live.edge.open needs the engine"));
  }
  auto id = text(params, "meetingId");
  if (!id) return std::unexpected(id.error());
  const auto host = hex32(params, "inviteHostSigPub");
  if (!host) return std::unexpected(bad("inviteHostSigPub"));
  edgenode::EdgeConfig c;
  if (const Json* u = member(params, "uploadShare"); u && u->is_number()) {
    c.upload_share = u->get<double>();
  }
  c.me = hex_lower(ctx->me);
  c.meeting = *id;
  if (const std::string* h = json_read::text(params, "inviteHostId")) c.host_id = *h;
  if (const std::string* i = json_read::text(params, "identityId")) c.identity = *i;
  c.host_sig_pub = *host;
  c.upload_kbps = kbps(params, "uploadKbps", 0);
  const Json* silent = member(params, "silentMs");
  const auto ms = silent ? as_count(*silent) : std::nullopt;
  // A given value is held to 200 to 60000 milliseconds, so 50 becomes 200; a missing or unreadable
  // one takes the default without the clamp.
  c.silent_ms = ms ? std::clamp<std::uint64_t>(*ms, 200, 60'000) : edgenode::kSilentDefaultMs;
  c.metered = flag(params, "metered");
  c.super_relay = flag(params, "superRelay");
  c.low = flag(params, "low");
  c.core = flag(params, "core");
  edgenet::Hooks h{ctx->poster, ctx->emit, ctx->media, ctx->clock_ms};
  auto net = edgenet::EdgeNet::open(ctx->executor, std::move(h),
                                    edgenode::EdgeNode(std::move(c), edgewire::Dh::random()));
  // A replaced edge network sends no byes; it ends here, outside the slot's lock.
  (void)core.live().put_edge(std::move(net));
  return Json::object();
}

Result edge_join(CallCore& core, const Json& params) {
  auto e = find_edge(core);
  if (!e) return std::unexpected(e.error());
  (*e)->join(strs(params, "entries"));
  return Json::object();
}

// The key text read by pairs: a pair that is not two hexadecimal digits is skipped.
SecretBytes lenient_hex(const std::string& t) {
  // Pairs start at even offsets and are not realigned after a skip: "0g1f" gives the single byte
  // 1f. A last odd digit is ignored, so "a1b" gives a1. The result can therefore be shorter than
  // the text suggests, even empty, with no error.
  Bytes out;
  for (std::size_t i = 0; i + 1 < t.size(); i += 2) {
    const int hi = hex_digit(t[i]);
    const int lo = hex_digit(t[i + 1]);
    if (hi >= 0 && lo >= 0) out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  SecretBytes s(out);
  std::fill(out.begin(), out.end(), 0);
  return s;
}

// A missing or non-array keys list yields an empty map, while an entry with a bad epoch, index or
// key type fails the whole read.
std::expected<edgewire::EpochKeys, CallError> epoch_keys(const Json& params) {
  edgewire::EpochKeys keys;
  const Json* list = member(params, "keys");
  if (!list || !list->is_array()) return keys;
  for (const Json& el : *list) {
    const Json* e = member(el, "e");
    // The parser keeps non-negative integers as unsigned, so a value above 9223372036854775807 has
    // to be caught here before it turns negative in the int64_t conversion below. Negative epochs
    // are accepted.
    if (!e || !e->is_number_integer() ||
        (e->is_number_unsigned() &&
         e->get<std::uint64_t>() > std::uint64_t{std::numeric_limits<std::int64_t>::max()})) {
      return std::unexpected(bad("e"));
    }
    edgewire::KeyIds ids;
    if (const Json* k = member(el, "k"); k && k->is_array()) {
      for (const Json& pair : *k) {
        const auto index = pair.is_array() && !pair.empty() ? as_count(pair[0]) : std::nullopt;
        if (!index) return std::unexpected(bad("index"));
        if (pair.size() < 2 || !pair[1].is_string()) return std::unexpected(bad("key"));
        ids.insert_or_assign(*index, lenient_hex(pair[1].get<std::string>()));
      }
    }
    // A repeated epoch replaces the earlier key set outright, the two are not merged; an entry
    // without a k array stores an empty set.
    keys.insert_or_assign(e->get<std::int64_t>(), std::move(ids));
  }
  return keys;
}

Result edge_source(CallCore& core, const Json& params) {
  auto e = find_edge(core);
  if (!e) return std::unexpected(e.error());
  const Json& card = object(params, "card");
  auto c = text(card, "c");
  if (!c) return std::unexpected(c.error());
  auto s = text(card, "s");
  if (!s) return std::unexpected(s.error());
  // An unreadable chain counts as an empty one, whereas unreadable keys end the call below.
  // set_source runs only after all of this is read, so a failed call leaves the previous source as
  // it was.
  edgewire::Chain chain = certs(params, "chain").value_or(edgewire::Chain{});
  auto keys = epoch_keys(params);
  if (!keys) return std::unexpected(keys.error());
  (*e)->set_source({std::move(*c), std::move(*s)}, std::move(chain), std::move(*keys),
                   strs(params, "peers"));
  return Json::object();
}

Result edge_stats(CallCore& core) {
  auto e = find_edge(core);
  if (!e) return std::unexpected(e.error());
  return (*e)->stats();
}

Result edge_close(CallCore& core) {
  auto e = find_edge(core);
  if (!e) return std::unexpected(e.error());
  (*e)->leave();  // the byes go out before the slot lets go
  (void)core.live().put_edge(nullptr);
  return Json::object();
}

}  // namespace

// Names are compared exactly. Only the two open methods receive the context, since they alone need
// the executor and poster; the UNKNOWN_METHOD error carries the unmatched name.
Result live_method(CallCore& core, std::string_view m, const Json& params,
                   const std::optional<Context>& ctx) {
  if (m == "live.swarm.open") return swarm_open(core, params, ctx);
  if (m == "live.swarm.key") return swarm_key(core, params);
  if (m == "live.swarm.peers") return swarm_peers(core, params);
  if (m == "live.swarm.want") return swarm_want(core, params);
  if (m == "live.swarm.stats") return swarm_stats(core, params);
  if (m == "live.swarm.close") return swarm_close(core, params);
  if (m == "live.edge.open") return edge_open(core, params, ctx);
  if (m == "live.edge.join") return edge_join(core, params);
  if (m == "live.edge.source") return edge_source(core, params);
  if (m == "live.edge.stats") return edge_stats(core);
  if (m == "live.edge.close") return edge_close(core);
  return std::unexpected(CallError::coded("UNKNOWN_METHOD", m));
}

// ---------------------------------------------------------------------------------

std::shared_ptr<swarmnet::SwarmNet> MemorySlots::swarm(std::string_view id) {
  std::lock_guard lk(swarms_m_);
  const auto it = swarms_.find(id);
  return it == swarms_.end() ? nullptr : it->second;
}

// A snapshot: callers can call into the swarms without holding swarms_m_, though the map may
// change meanwhile.
std::vector<std::shared_ptr<swarmnet::SwarmNet>> MemorySlots::others(std::string_view except) {
  std::vector<std::shared_ptr<swarmnet::SwarmNet>> out;
  std::lock_guard lk(swarms_m_);
  for (const auto& [id, s] : swarms_) {
    if (id != except) out.push_back(s);
  }
  return out;
}

// One function adds, replaces and removes: a null s erases the entry, or does nothing when there
// is none. The former swarm is handed back rather than dropped here, so that its destructor, if
// this was the last reference, runs in the caller after the lock is released.
std::shared_ptr<swarmnet::SwarmNet> MemorySlots::put_swarm(std::string_view id,
                                                           std::shared_ptr<swarmnet::SwarmNet> s) {
  std::shared_ptr<swarmnet::SwarmNet> old;
  std::lock_guard lk(swarms_m_);
  const auto it = swarms_.find(id);
  if (it != swarms_.end()) {
    old = std::move(it->second);
    if (s) {
      it->second = std::move(s);
    } else {
      swarms_.erase(it);
    }
  } else if (s) {
    swarms_.emplace(std::string(id), std::move(s));
  }
  return old;
}

std::shared_ptr<edgenet::EdgeNet> MemorySlots::edge() {
  std::lock_guard lk(edge_m_);
  return edge_;
}

std::shared_ptr<edgenet::EdgeNet> MemorySlots::put_edge(std::shared_ptr<edgenet::EdgeNet> e) {
  std::lock_guard lk(edge_m_);
  // The exchange returns the former network, null if there was none; a null e empties the slot.
  return std::exchange(edge_, std::move(e));
}

}  // namespace wxr::calls::callcore
