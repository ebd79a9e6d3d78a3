/*
 * Answers the "offline." requests: offline_dispatch picks a handler by name, and each handler
 * reads its JSON parameters, works on the shared Offline state and gives back JSON or a coded
 * error. Starting runs in a fixed order: keys are read, the node starts behind its inbound filter,
 * the scopes go in, the node is published in the state, and then the beacon starts. Later handlers
 * take a copy of that node through require_on and reach its router through MeshNode::with. Locks
 * on the state are held for short copies or swaps and released before the node is called, and
 * start and stop exclude each other through start_lock.
 */
#include "mesh/offline_methods.h"

#include <set>

#include "base/hex.h"
#include "keys/crypto.h"
#include "mesh/ptt_methods.h"

namespace wxr::mesh {

namespace {

using api::EngineError;
using api::Json;
using Answer = std::expected<Json, EngineError>;

// Used when "port" is absent. It is a first choice, not a promise: start falls back to a free
// port, so callers must read "meshPort" from the answer.
constexpr std::uint16_t kDefaultPort = 47'900;
constexpr std::uint32_t kDefaultTtlS = 259'200;
constexpr std::uint64_t kBridgeWindowMs = 30'000;

EngineError offline_off() { return EngineError::coded("OFFLINE_OFF", "offline mode is not on"); }

// Hands out a copy of the node, so the mesh mutex is free again before the caller uses it. A
// concurrent stop can therefore end the node while a handler still holds its copy.
std::expected<MeshNode, EngineError> require_on(const OfflineRef& ref) {
  std::lock_guard lk(ref.state->mesh.m);
  if (!ref.state->mesh.value) return std::unexpected(offline_off());
  return *ref.state->mesh.value;
}

// Runs a task on the host's runtime and blocks for its result; nothing when the
// runtime went away first.
template <class T>
std::optional<T> block(const OfflineRef& ref, runtime::Task<T> task) {
  // The task and the sender are passed as arguments, not captured: a coroutine frame keeps its
  // parameters, while the captures of this temporary lambda would be gone before a later
  // resumption. If the frame is destroyed before sending, the dropped sender ends the wait with
  // nothing.
  auto [tx, rx] = runtime::make_oneshot<T>();
  runtime::spawn(ref.host->executor(),
                 [](runtime::Task<T> t, runtime::ReplySender<T> s) -> runtime::Task<void> {
                   s.send(co_await std::move(t));
                 }(std::move(task), std::move(tx)));
  return rx.wait();
}

// Gives nothing for parameters that are not an object, so callers can apply their default with
// value_or without checking the JSON shape first.
std::optional<std::uint64_t> opt_int(const Json& params, std::string_view key) {
  return params.is_object() ? api::count_member(params, key) : std::nullopt;
}

Json link_json(const LinkInfo& l) {
  return Json{{"id", l.id}, {"addr", l.addr.to_string()}, {"via", l.via}};
}

Json stats_json(const Stats& s) {
  return Json{{"txBundles", s.tx_bundles}, {"rxBundles", s.rx_bundles},  {"delivered", s.delivered},
              {"carried", s.carried},      {"duplicates", s.duplicates}, {"evicted", s.evicted},
              {"txBytes", s.tx_bytes}};
}

// The own id is copied out first, so the keys mutex is not held while the router works. Both
// router calls share one with() and one time, and retag follows set_scopes so that it sees the new
// scopes.
void install_scopes(const OfflineRef& ref, MeshNode& node, std::vector<ScopeEntry> scopes) {
  ByteArray<32> own{};
  {
    std::lock_guard lk(ref.state->keys.m);
    own = ref.state->keys.value.own_id;
  }
  const std::uint64_t now = ref.state->now();
  node.with([&](Router& r) {
    r.set_scopes(std::move(scopes), own, now);
    r.retag(now);
  });
}

Answer ports_answer(const OfflineRef& ref, const MeshNode& node) {
  return Json{{"meshPort", node.port()}, {"enginePort", ref.host->engine_port()}};
}

// Repeating the call while offline mode is on changes nothing and reports the ports of the running
// node; "port" and "relay" are then not read.
Answer start(const OfflineRef& ref, const Json& params) {
  std::lock_guard start_lk(ref.state->start_lock);
  if (auto node = require_on(ref)) return ports_answer(ref, *node);
  RouterConfig config;
  config.relay = api::flag_on(params, "relay");
  const std::uint64_t port = opt_int(params, "port").value_or(kDefaultPort);
  // Checked before the cast to 16 bits, which would otherwise turn 65,536 into 0 and bind an
  // arbitrary port.
  if (port > 65'535) return std::unexpected(EngineError::coded("INVALID", "port"));
  const EventHandler handler = mesh_event_handler(ref);
  // The filter is in place before the first accept, with the scopes given below.
  const std::vector<ScopeEntry> scopes = refresh_keys(ref);
  const AcceptFilter filter = offline_accept_filter(ref.state);
  auto started =
      block(ref, MeshNode::start(static_cast<std::uint16_t>(port), config, handler, filter));
  // A failed first attempt, for example because the port is taken, is repeated with port 0, which
  // lets the system choose a free one. After this the outer level being empty means the runtime is
  // gone, and the inner error is that of the second attempt.
  if (!started || !*started) {
    started = block(ref, MeshNode::start(0, config, handler, filter));
  }
  if (!started) return std::unexpected(EngineError::io("engine runtime stopped"));
  if (!*started) return std::unexpected(EngineError::io(started->error().text()));
  MeshNode node = **started;
  // Secret keys are duplicated explicitly through clone, so the entries are rebuilt one by one.
  std::vector<ScopeEntry> copy;
  for (const ScopeEntry& s : scopes) copy.push_back({s.scope, s.key.clone()});
  // Done before the node is published below, so a request that finds offline mode on also finds
  // the router with its scopes.
  install_scopes(ref, node, std::move(copy));
  std::optional<MeshNode> old;
  {
    std::lock_guard lk(ref.state->mesh.m);
    old = std::exchange(ref.state->mesh.value, node);
  }
  if (old) old->stop();
  // The old beacon ends before the ports change, and the new one starts after they are set,
  // because a beacon is built from these ports.
  stop_beacon(*ref.state);
  {
    std::lock_guard lk(ref.state->ports.m);
    ref.state->ports.value = {ref.host->engine_port(), node.port()};
  }
  start_beacon(ref);
  return ports_answer(ref, node);
}

// Succeeds when offline mode is already off. The node is taken out of the state first and stopped
// after the mesh mutex is released, so new requests already see offline mode as off while it shuts
// down.
Answer stop(const OfflineRef& ref) {
  std::lock_guard start_lk(ref.state->start_lock);
  std::optional<MeshNode> node;
  {
    std::lock_guard lk(ref.state->mesh.m);
    node = std::exchange(ref.state->mesh.value, std::nullopt);
  }
  if (node) node->stop();
  stop_beacon(*ref.state);
  return Json::object();
}

// Being off is a normal answer here, not the OFFLINE_OFF error other handlers give.
Answer status(const OfflineRef& ref) {
  auto node = require_on(ref);
  if (!node) return Json{{"on", false}};
  Json links = Json::array();
  for (const LinkInfo& l : node->links()) links.push_back(link_json(l));
  Json out{{"on", true}, {"meshPort", node->port()}, {"links", std::move(links)}};
  node->with([&](Router& r) {
    out["held"] = r.held().size();
    out["heldBytes"] = r.held_bytes();
    out["relay"] = r.config().relay;
    out["stats"] = stats_json(r.stats());
  });
  const std::uint64_t now = ref.state->now();
  Json nearby = Json::array();
  {
    std::lock_guard lk(ref.state->seen_peers.m);
    for (const auto& [id, entry] : ref.state->seen_peers.value) {
      // The first test keeps the unsigned subtraction from wrapping when a time lies ahead of the
      // clock. With now at 100,000, a contact seen at 75,000 is listed (age 25,000), while one
      // seen at 70,000 is not (age 30,000).
      if (entry.second > now || now - entry.second >= kSeenWindowMs) continue;
      nearby.push_back(Json{{"identity", id}, {"addr", entry.first}});
    }
  }
  out["nearbyContacts"] = std::move(nearby);
  return out;
}

// The address is parsed before the protection check, so malformed input is an error even while
// nearby contact is blocked. An empty object means the send was queued, not that a beacon went
// out.
Answer probe(const OfflineRef& ref, const Json& params) {
  auto text = api::str_param(params, "ip");
  if (!text) return std::unexpected(text.error());
  auto ip = parse_scoped_ip(*text);
  if (!ip) return std::unexpected(ip.error());
  if (ref.nearby_blocked()) return Json{{"skipped", "protected"}};
  runtime::spawn(ref.host->executor(), send_unicast_beacon(ref, *ip));
  return Json::object();
}

Answer beacon_in(const OfflineRef& ref, const Json& params) {
  auto hex = api::str_param(params, "hex");
  if (!hex) return std::unexpected(hex.error());
  auto bytes = api::unhex_vec(*hex);
  if (!bytes) return std::unexpected(bytes.error());
  auto text = api::str_param(params, "ip");
  if (!text) return std::unexpected(text.error());
  auto ip = parse_scoped_ip(*text);
  if (!ip) return std::unexpected(ip.error());
  // The bytes move into the task's own frame, so the view on_beacon receives stays valid after
  // this request has returned.
  runtime::spawn(ref.host->executor(),
                 [](OfflineRef r, Bytes b, SocketAddr from) -> runtime::Task<void> {
                   r.on_beacon(b, from);
                   co_return;
                 }(ref, std::move(*bytes), *ip));
  return Json::object();
}

// Not a pure query: building a beacon records its nonce among the last 64, so many calls push out
// the nonces of beacons built earlier.
Answer beacon_bytes(const OfflineRef& ref) {
  if (auto node = require_on(ref); !node) return std::unexpected(node.error());
  return Json{{"hex", hex_lower(ref.build_beacon())}};
}

// With a valid "peer" the message goes to that contact's scope, otherwise to the conversation's.
// "conv" must be well-formed in both cases, and a "peer" that is not a string counts as absent.
Answer send(const OfflineRef& ref, const Json& params) {
  auto node = require_on(ref);
  if (!node) return std::unexpected(node.error());
  auto conv_text = api::str_param(params, "conv");
  if (!conv_text) return std::unexpected(conv_text.error());
  auto conv = api::unhex<16>(*conv_text);
  if (!conv) return std::unexpected(conv.error());
  auto body = api::str_param(params, "body");
  if (!body) return std::unexpected(body.error());
  const std::uint64_t ttl = opt_int(params, "ttlS").value_or(kDefaultTtlS);
  std::optional<ByteArray<32>> peer;
  if (params.is_object() && params.contains("peer") && params["peer"].is_string()) {
    auto p = api::unhex<32>(params["peer"].get_ref<const std::string&>());
    if (!p) return std::unexpected(p.error());
    peer = *p;
  }
  ByteArray<32> own{};
  Secret<32> seed;
  {
    // Id and seed are copied under one lock, so a key refresh running meanwhile cannot pair the
    // old id with the new seed.
    std::lock_guard lk(ref.state->keys.m);
    own = ref.state->keys.value.own_id;
    seed = ref.state->keys.value.own_seed.clone();
  }
  // The identity wipes its secret bytes when it goes, on every path out.
  const crypto::Identity signer = crypto::Identity::from_seed(seed);
  const Scope scope = peer ? Scope(Scope::Contact{*peer}) : Scope(Scope::Conversation{*conv});
  const std::uint64_t now = ref.state->now();
  // Limits the lifetime instead of truncating it: 5,000,000,000 becomes 4,294,967,295, where a
  // plain cast would give 705,032,704.
  const auto ttl_s = static_cast<std::uint32_t>(std::min<std::uint64_t>(ttl, UINT32_MAX));
  const ByteView text(reinterpret_cast<const std::uint8_t*>(body->data()), body->size());
  const std::optional<Id16> id =
      node->with([&](Router& r) { return r.send(scope, text, &signer, own, now, ttl_s); });
  if (!id)
    return std::unexpected(EngineError::coded("NO_KEY", "no offline key for this chat (refresh)"));
  return Json{{"id", hex_lower(*id)}};
}

// The IP address of a link, IPv4-mapped addresses as IPv4.
SocketAddr link_ip(const LinkInfo& l) { return l.addr.unmapped(); }

// A joined session follows its group: members and admin, and a new channel when
// the group secret changed. Keys before the session lock.
void refresh_ptt(const OfflineRef& ref) {
  std::lock_guard keys(ref.state->keys.m);
  std::lock_guard session(ref.state->ptt.m);
  PttLive* live = ref.state->ptt.value.get();
  if (!live) return;
  const auto it = ref.state->keys.value.groups.find(live->core.conv);
  // A session whose group is no longer among the keys is left as it is; it is not closed here.
  if (it == ref.state->keys.value.groups.end()) return;
  live->core.refresh({live->core.conv, it->second.secret.clone(), it->second.members, it->second.admin});
}

// Keys and the push-to-talk session are renewed before the check for a running node, so they
// change even when the answer is OFFLINE_OFF. With a node, links that the new keys or protection
// no longer justify are dropped first, and then the router gets the new scopes.
Answer refresh(const OfflineRef& ref) {
  std::vector<ScopeEntry> scopes = refresh_keys(ref);
  refresh_ptt(ref);
  auto node = require_on(ref);
  if (!node) return std::unexpected(node.error());
  if (ref.nearby_blocked()) {
    for (const LinkInfo& l : node->links()) node->drop_link(l.id);
  }
  if (ref.state->restrict_inbound.load()) {
    const std::uint64_t now = ref.state->now();
    for (const LinkInfo& l : node->links()) {
      const SocketAddr ip = link_ip(l);
      // Loopback links come from a local bridge and have no beacon to match, so the recently-seen
      // test does not apply to them.
      if (is_loopback(ip)) continue;
      bool fresh = false;
      {
        std::lock_guard lk(ref.state->seen_peers.m);
        for (const auto& [id, entry] : ref.state->seen_peers.value) {
          if (entry.second <= now && now - entry.second >= kSeenWindowMs) continue;
          const auto a = SocketAddr::parse(entry.first);
          if (a && same_ip(a->unmapped(), ip)) {
            fresh = true;
            break;
          }
        }
      }
      if (!fresh) node->drop_link(l.id);
    }
    std::set<std::string> known;
    {
      std::lock_guard lk(ref.state->keys.m);
      for (const NearbyContact& c : ref.state->keys.value.contacts) known.insert(hex_lower(c.id));
    }
    // Addresses of people who are no longer contacts are collected while their entries are erased,
    // since the entry is the one place that ties the address to them. The links are dropped
    // afterwards, without the seen_peers mutex.
    std::vector<SocketAddr> gone;
    {
      std::lock_guard lk(ref.state->seen_peers.m);
      auto& seen = ref.state->seen_peers.value;
      for (auto it = seen.begin(); it != seen.end();) {
        if (known.contains(it->first)) {
          ++it;
          continue;
        }
        if (const auto a = SocketAddr::parse(it->second.first)) gone.push_back(a->unmapped());
        it = seen.erase(it);
      }
    }
    for (const LinkInfo& l : node->links()) {
      const SocketAddr ip = link_ip(l);
      if (std::any_of(gone.begin(), gone.end(),
                      [&](const SocketAddr& g) { return same_ip(g, ip); })) {
        node->drop_link(l.id);
      }
    }
  }
  ByteArray<32> own{};
  {
    std::lock_guard lk(ref.state->keys.m);
    own = ref.state->keys.value.own_id;
  }
  const std::uint64_t now = ref.state->now();
  node->with([&](Router& r) {
    r.set_scopes(std::move(scopes), own, now);
    r.retag(now);
    r.refresh();
  });
  return Json::object();
}

// Blocks the requesting thread until the connection attempt ends. An empty outer result means the
// runtime stopped; an inner error means the attempt itself failed.
Answer connect(const OfflineRef& ref, const Json& params) {
  auto node = require_on(ref);
  if (!node) return std::unexpected(node.error());
  if (ref.nearby_blocked()) {
    return std::unexpected(
        EngineError::coded("PROTECTED", "nearby links need nearby consent for a contact"));
  }
  auto text = api::str_param(params, "addr");
  if (!text) return std::unexpected(text.error());
  const auto addr = SocketAddr::parse(*text);
  if (!addr) return std::unexpected(EngineError::invalid("addr"));
  std::string via = "ip";
  if (params.is_object() && params.contains("via") && params["via"].is_string()) {
    via = params["via"].get<std::string>();
  }
  auto r = block(ref, node->connect(*addr, via));
  if (!r) return std::unexpected(EngineError::io("engine runtime stopped"));
  if (!*r) return std::unexpected(EngineError::coded("CONNECT_FAILED", r->error().text()));
  return Json{{"link", **r}};
}

// Answers with the requested value even when offline mode is off. Nothing is stored then, as the
// next start takes relaying from its own "relay" parameter.
Answer set_relay(const OfflineRef& ref, const Json& params) {
  const bool on = api::flag_on(params, "on");
  if (auto node = require_on(ref)) node->with([&](Router& r) { r.set_relay(on); });
  return Json{{"relay", on}};
}

// Replaces an earlier expectation instead of adding to it: 3 followed by 2 leaves 2 connections,
// with the window counted anew from the second call. A count beyond 32 bits is taken as 1, and
// offline mode need not be on.
Answer bridge_expect(const OfflineRef& ref, const Json& params) {
  std::uint64_t count = opt_int(params, "count").value_or(1);
  if (count > UINT32_MAX) count = 1;
  const std::uint64_t now = ref.state->now();
  std::lock_guard lk(ref.state->bridge_expect.m);
  BridgeExpect& b = ref.state->bridge_expect.value;
  b.remaining = static_cast<std::uint32_t>(count);
  b.armed = true;
  b.until = now + kBridgeWindowMs;
  return Json::object();
}

Answer drop_send(const OfflineRef& ref, const Json& params) {
  auto node = require_on(ref);
  if (!node) return std::unexpected(node.error());
  auto hex = api::str_param(params, "hex");
  if (!hex) return std::unexpected(hex.error());
  auto data = api::unhex_vec(*hex);
  if (!data) return std::unexpected(data.error());
  const std::optional<std::uint64_t> link = opt_int(params, "link");
  return Json{{"links", node->send_drop(link, *data)}};
}

}  // namespace

std::expected<Json, EngineError> offline_dispatch(const OfflineRef& ref, std::string_view method,
                                                  const Json& params) {
  if (method == "offline.start") return start(ref, params);
  if (method == "offline.stop") return stop(ref);
  if (method == "offline.status") return status(ref);
  if (method == "offline.probe") return probe(ref, params);
  if (method == "offline.beacon") return beacon_in(ref, params);
  if (method == "offline.beaconBytes") return beacon_bytes(ref);
  if (method == "offline.send") return send(ref, params);
  if (method == "offline.refresh") return refresh(ref);
  if (method == "offline.connect") return connect(ref, params);
  if (method == "offline.allowed") return Json{{"ok", !ref.nearby_blocked()}};
  if (method == "offline.setRelay") return set_relay(ref, params);
  if (method == "offline.bridgeExpect") return bridge_expect(ref, params);
  if (method == "offline.drop.send") return drop_send(ref, params);
  // Names not matched above are offered to the push-to-talk table; an empty result means it does
  // not know the name either.
  if (auto r = ptt_dispatch(ref, method, params)) return std::move(*r);
  return std::unexpected(EngineError::coded("UNKNOWN_METHOD", method));
}

void offline_refresh_call(const OfflineRef& ref) {
  ref.state->refresh_calls.fetch_add(1);
  // Checked here because the refresh handler would read the client's keys before noticing that
  // offline mode is off.
  if (!require_on(ref)) return;
  (void)offline_dispatch(ref, "offline.refresh", Json::object());
}

// Push-to-talk is left first, while the node is still running.
void offline_shutdown(const OfflineRef& ref) {
  (void)ptt_dispatch(ref, "ptt.leave", Json::object());
  (void)stop(ref);
}

}  // namespace wxr::mesh
