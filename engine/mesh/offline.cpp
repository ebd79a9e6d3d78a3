/*
 * Finds peers on the local network by UDP beacon and decides who may open inbound links while
 * access is restricted. A sending task broadcasts a beacon every few seconds and a receiving task
 * passes what it hears to on_beacon, which matches it against the contacts' keys, may answer,
 * links the mesh node to the sender and records recognised contacts for the accept filter.
 * refresh_keys supplies the keys this matching needs, and the event handler turns router events
 * into JSON for the host. Shared state sits in small cells with a lock each, mostly taken one at a
 * time and released before the host is called.
 */
#include "mesh/offline.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <asio/ip/address.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <unordered_map>

#include "base/hex.h"
#include "keys/blake3.h"
#include "keys/crypto.h"
#include "mesh/beacon.h"
#include "transport/udp.h"

namespace wxr::mesh {

namespace {

using Udp = asio::ip::udp;

// Compares only the IP, so a contact that dials in from another port than the recorded one still
// counts. A record stamped later than now has age 0 rather than a wrapped, huge one.
bool seen_recently(const Offline& offline, const SocketAddr& ip, std::uint64_t now) {
  std::lock_guard lk(offline.seen_peers.m);
  for (const auto& [id, entry] : offline.seen_peers.value) {
    const auto& [text, seen] = entry;
    const std::uint64_t age = now > seen ? now - seen : 0;
    if (age >= kSeenWindowMs) continue;
    const auto parsed = SocketAddr::parse(text);
    if (parsed && same_ip(*parsed, ip)) return true;
  }
  return false;
}

// Unarmed, it admits everything. Armed, each admission uses up one of remaining, and until itself
// is still in time: with remaining 1, the first call by then passes and the second fails.
bool take_bridge(Offline& offline, std::uint64_t now) {
  std::lock_guard lk(offline.bridge_expect.m);
  BridgeExpect& b = offline.bridge_expect.value;
  if (!b.armed) return true;
  if (b.remaining == 0 || now > b.until) return false;
  --b.remaining;
  return true;
}

// Keyed BLAKE3 of the sender's identity under the contact's nearby secret.
std::vector<Secret<32>> beacon_keys(const Keys& keys, bool own) {
  // Entry i belongs to contact i. on_beacon relies on this order to turn a match index back into a
  // contact id.
  std::vector<Secret<32>> out;
  out.reserve(keys.contacts.size());
  for (const NearbyContact& c : keys.contacts) {
    out.push_back(beacon::key(c.nearby_secret, own ? keys.own_id : c.id));
  }
  return out;
}

// The length of the beacon built for n contacts.
std::size_t beacon_length(std::size_t contacts) {
  // The entry count is rounded up to 8, 32 or 160, so the length shows only a size class: 3
  // contacts give 8 entries, 9 give 32 and 33 give 160.
  const std::size_t n = std::min(contacts, beacon::kMaxKeys);
  const std::size_t count = n <= 8 ? 8 : n <= 32 ? 32 : 160;
  return beacon::kHeader + beacon::kEntry * count;
}

// Records the reply to source at now unless one went within 5,000 ms; true when
// a reply is due. Keeps the table at its bound: stale entries go first, then the
// oldest.
bool reply_due(Offline& offline, const SocketAddr& source, std::uint64_t now) {
  std::lock_guard lk(offline.beacon_replies.m);
  auto& last = offline.beacon_replies.value.last;
  const auto it = last.find(source);
  if (it != last.end() && now - std::min(now, it->second) <= BeaconReplies::kSpacingMs) {
    return false;
  }
  // Only a new source can grow the table, so a known one skips the clean-up. min(now, time) keeps
  // the age at 0 when the clock has stepped back, where a plain subtraction would wrap and make
  // the entry look stale.
  if (it == last.end() && last.size() >= BeaconReplies::kMax) {
    std::erase_if(last, [&](const auto& e) {
      return now - std::min(now, e.second) > BeaconReplies::kSpacingMs;
    });
    if (last.size() >= BeaconReplies::kMax) {
      last.erase(std::min_element(last.begin(), last.end(), [](const auto& a, const auto& b) {
        return a.second < b.second;
      }));
    }
  }
  last[source] = now;
  return true;
}

// Scope ids by bare IPv6 address, written by parse_scoped_ip and read through recorded_scope. They
// are kept here because the address parse_scoped_ip returns does not carry its scope.
struct ScopeTable {
  std::mutex m;
  std::map<ByteArray<16>, std::uint32_t> ids;
};
ScopeTable& scope_ids() {
  static ScopeTable* t = new ScopeTable;  // process-wide, never destroyed
  return *t;
}

constexpr std::size_t kMaxScopes = 1'024;

// Takes decimal digits with at most one leading plus: "7" and "+7" give 7. Empty text, an
// interface name, trailing characters such as "7a" and values above 4,294,967,295 give nullopt.
std::optional<std::uint32_t> parse_scope(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The prefix match of a against b over the first bits of their octets.
bool same_prefix(ByteView a, ByteView b, unsigned bits) {
  for (std::size_t i = 0; i < a.size() && bits > 0; ++i) {
    const unsigned take = std::min(bits, 8u);
    // take is 1 to 8, so the shift stays within 0 to 7. For 20 bits the three rounds take 8, 8 and
    // 4, and the last mask is 0xf0.
    const std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - take));
    if ((a[i] & mask) != (b[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

unsigned mask_bits(ByteView mask) {
  unsigned bits = 0;
  for (std::uint8_t b : mask) bits += static_cast<unsigned>(__builtin_popcount(b));
  return bits;
}

// Gives back the slot on_beacon took in connects, whether or not the link came up. The slot stays
// taken for the whole dial, so a slow peer counts against the limit until its timeout.
runtime::Task<void> connect_task(OfflineRef ref, MeshNode node, SocketAddr addr) {
  (void)co_await node.connect(addr, "lan");
  ref.state->connects.fetch_sub(1);
}

// Socket, bytes and address are taken by value so that they live in the coroutine frame until the
// send completes. An error ends in ec and the datagram is simply lost; the next beacon makes up
// for it.
runtime::Task<void> send_to(std::shared_ptr<Udp::socket> s, Bytes bytes, SocketAddr to) {
  std::error_code ec;
  co_await s->async_send_to(asio::buffer(bytes.data(), bytes.size()), udp::to_endpoint<Udp>(to),
                            asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

bool admit_inbound(Offline& offline, const SocketAddr& ip, std::uint64_t now) {
  const SocketAddr a = ip.unmapped();
  if (!offline.restrict_inbound.load()) return true;
  if (is_loopback(a)) return take_bridge(offline, now);
  return seen_recently(offline, a, now);
}

AcceptFilter offline_accept_filter(std::shared_ptr<Offline> offline) {
  return [offline = std::move(offline)](const SocketAddr& ip) {
    return admit_inbound(*offline, ip, offline->now());
  };
}

// True only when inbound access is restricted and there is no contact that could recognise a
// beacon; the sending task then stays silent.
bool OfflineRef::nearby_blocked() const {
  if (!state->restrict_inbound.load()) return false;
  std::lock_guard lk(state->keys.m);
  return state->keys.value.contacts.empty();
}

// Everything is read and derived before the keys lock is taken, which is then held only to swap in
// the new set, so readers never see contacts of one read beside the identity of another. The
// returned scopes hold their own copies of the secrets and are left to the caller to install.
std::vector<ScopeEntry> refresh_keys(const OfflineRef& ref) {
  ClientKeys read = ref.host->read_keys();
  ref.state->restrict_inbound.store(ref.host->ip_protect());
  std::vector<ScopeEntry> scopes;
  for (const NearbyContact& c : read.contacts) {
    // The secret is cloned because read.contacts is moved into the shared state further down.
    scopes.push_back({Scope::Contact{c.id}, ScopeKey{1, c.nearby_secret.clone()}});
  }
  std::map<Id16, OfflineGroup> groups;
  for (auto& [id, g] : read.groups) {
    static constexpr std::string_view kGroup = "group";
    // The scope key is derived from the group secret, not equal to it. This must happen before g
    // is moved into the map.
    const ByteArray<32> k = blake3::keyed_hash(
        g.secret, ByteView(reinterpret_cast<const std::uint8_t*>(kGroup.data()), kGroup.size()));
    scopes.push_back({Scope::Conversation{id}, ScopeKey{2, Secret<32>(k)}});
    groups.insert_or_assign(id, std::move(g));
  }
  {
    std::lock_guard lk(ref.state->keys.m);
    Keys& k = ref.state->keys.value;
    k.contacts = std::move(read.contacts);
    k.groups = std::move(groups);
    k.own_id = read.own_id;
    k.own_seed = std::move(read.own_seed);
  }
  for (ScopeEntry& room : ref.host->event_room_scopes()) scopes.push_back(std::move(room));
  return scopes;
}

// The id is hashed as eight big-endian bytes, so the key does not depend on the machine's byte
// order: link 258 is hashed as 00 00 00 00 00 00 01 02.
ByteArray<32> drop_link_key(std::uint64_t link) {
  ByteArray<8> be{};
  for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(link >> (56 - 8 * i));
  const Secret<32> k = blake3::derive_key("wxr/v1/drop-link", be);
  ByteArray<32> out{};
  std::copy(k.data(), k.data() + 32, out.begin());
  return out;
}

std::optional<api::Json> event_json(const Event& event, const ByteArray<32>& own_id,
                                    const OfflineHost& host, std::uint64_t now) {
  if (event.is<Event::Message>()) {
    const auto& m = event.as<Event::Message>();
    Id16 conv{};
    if (const auto* c = std::get_if<Scope::Conversation>(&m.scope.v)) {
      conv = c->id;
    } else {
      // A message scope must be a conversation or a contact; std::get throws on anything else. For
      // a contact the conversation id comes from the host, out of both identities, which is why
      // own_id has to be filled in for messages.
      conv = host.direct_conv(own_id, std::get<Scope::Contact>(m.scope.v).id);
    }
    return api::Json{{"type", "mesh.message"},
                     {"conv", hex_lower(conv)},
                     {"id", hex_lower(m.id)},
                     {"from", hex_lower(m.from)},
                     {"kind", m.kind},
                     {"body", api::utf8_text(m.body)},
                     {"hops", m.hops},
                     {"ts", m.created},
                     {"latencyMs", now > m.created ? now - m.created : 0}};
  }
  if (event.is<Event::Receipt>()) {
    return api::Json{{"type", "mesh.receipt"}, {"id", hex_lower(event.as<Event::Receipt>().id)}};
  }
  if (event.is<Event::Drop>()) {
    const auto& d = event.as<Event::Drop>();
    return api::Json{{"type", "mesh.drop"},
                     {"link", d.link},
                     {"linkKey", hex_lower(drop_link_key(d.link))},
                     {"hex", hex_lower(d.payload)}};
  }
  return std::nullopt;  // real-time payloads are push-to-talk input
}

// Holds only weak references, so a handler kept by the node does not keep the state or host alive.
// Once either is gone, events are dropped.
EventHandler mesh_event_handler(const OfflineRef& ref) {
  std::weak_ptr<Offline> weak_state = ref.state;
  std::weak_ptr<OfflineHost> weak_host = ref.host;
  return [weak_state, weak_host](const Event& event) {
    const auto state = weak_state.lock();
    const auto host = weak_host.lock();
    if (!state || !host) return;
    if (event.is<Event::Realtime>()) {
      // Mesh packets carry no connection peer: the channel's own checks apply.
      OfflineRef{state, host}.on_ptt(event.as<Event::Realtime>().payload, nullptr);
      return;
    }
    // The identity is copied out so that the keys lock is free again when event_json and emit call
    // the host. Other events do not use it and get zeros.
    ByteArray<32> own{};
    if (event.is<Event::Message>()) {
      std::lock_guard lk(state->keys.m);
      own = state->keys.value.own_id;
    }
    if (auto j = event_json(event, own, *host, state->now())) host->emit(*j);
  };
}

// The scope runs from the first percent sign to the next one, if there is one: "fe80::1%4%x" gives
// address fe80::1 and scope 4. On an IPv4 address the scope text is ignored, without being
// checked. The result has port 0, and a valid scope goes into the process-wide table, where
// peer_addr finds it.
std::expected<SocketAddr, api::EngineError> parse_scoped_ip(std::string_view text) {
  const std::size_t pct = text.find('%');
  const std::string addr_part(text.substr(0, pct));
  std::optional<std::string_view> scope_part;
  if (pct != std::string_view::npos) {
    std::string_view rest = text.substr(pct + 1);
    scope_part = rest.substr(0, rest.find('%'));
  }
  std::error_code ec;
  const asio::ip::address a = asio::ip::make_address(addr_part, ec);
  if (ec) return std::unexpected(api::EngineError::invalid("ip"));
  if (a.is_v4()) return SocketAddr::v4(a.to_v4().to_bytes(), 0);
  const auto bytes = a.to_v6().to_bytes();
  ByteArray<16> ip{};
  std::copy(bytes.begin(), bytes.end(), ip.begin());
  if (scope_part) {
    const auto scope = parse_scope(*scope_part);
    if (!scope) return std::unexpected(api::EngineError::invalid("scope id"));
    ScopeTable& t = scope_ids();
    std::lock_guard lk(t.m);
    // The table is emptied as a whole rather than entry by entry. This comes before the insert, so
    // the scope just parsed survives; other addresses read as scope 0 until they are parsed again.
    if (t.ids.size() > kMaxScopes) t.ids.clear();
    t.ids[ip] = *scope;
  }
  return SocketAddr::v6(ip, 0);
}

std::optional<std::uint32_t> recorded_scope(const SocketAddr& ip) {
  if (!ip.is_v6()) return std::nullopt;
  ScopeTable& t = scope_ids();
  std::lock_guard lk(t.m);
  const auto it = t.ids.find(ip.ip);
  if (it == t.ids.end()) return std::nullopt;
  return it->second;
}

// Any port or scope already in ip is dropped: the port is the caller's, and an IPv6 scope is the
// recorded one or 0.
SocketAddr peer_addr(const SocketAddr& ip, std::uint16_t port) {
  if (ip.is_v4()) return SocketAddr::v4({ip.ip[0], ip.ip[1], ip.ip[2], ip.ip[3]}, port);
  return SocketAddr::v6(ip.ip, port, 0, recorded_scope(ip).value_or(0));
}

bool on_link(const SocketAddr& raw) {
  const SocketAddr ip = raw.unmapped();
  if (ip.is_v6() && ip.ip[0] == 0xfe && (ip.ip[1] & 0xc0) == 0x80) return true;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  // A match ends the loop through found instead of returning, so that the list is still freed
  // below.
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_netmask) continue;
    if (ip.is_v4() && i->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      const auto* m = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
      const auto* ab = reinterpret_cast<const std::uint8_t*>(&a->sin_addr);
      const auto* mb = reinterpret_cast<const std::uint8_t*>(&m->sin_addr);
      found = same_prefix(ip.octets(), ByteView(ab, 4), mask_bits(ByteView(mb, 4)));
    } else if (ip.is_v6() && i->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      const auto* m = reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask);
      const auto* ab = reinterpret_cast<const std::uint8_t*>(&a->sin6_addr);
      const auto* mb = reinterpret_cast<const std::uint8_t*>(&m->sin6_addr);
      found = same_prefix(ip.octets(), ByteView(ab, 16), mask_bits(ByteView(mb, 16)));
    }
  }
  freeifaddrs(list);
  return found;
}

// Each call makes a beacon with its own nonce and remembers that nonce before the bytes can be
// sent, so on_beacon can discard the engine's own beacon when the network hands it back. Only the
// latest kOwnNonces are kept.
Bytes OfflineRef::build_beacon() const {
  std::pair<std::uint16_t, std::uint16_t> ports;
  {
    std::lock_guard lk(state->ports.m);
    ports = state->ports.value;
  }
  Bytes b;
  {
    std::lock_guard lk(state->keys.m);
    const auto keys = beacon_keys(state->keys.value, true);
    b = beacon::build(ports.first, ports.second, keys, beacon::window(state->now()));
  }
  ByteArray<8> nonce{};
  std::copy(b.begin() + 4, b.begin() + 12, nonce.begin());
  std::lock_guard lk(state->own_nonces.m);
  auto& own = state->own_nonces.value;
  own.push_back(nonce);
  if (own.size() > kOwnNonces) own.pop_front();
  return b;
}

// Runs for each datagram received. Malformed beacons and the engine's own are dropped first, then
// the sender is matched against the contacts, and up to three things follow: a unicast reply, a
// mesh link to the sender, and a dial by the host for each contact recognised.
void OfflineRef::on_beacon(ByteView bytes, const SocketAddr& source) const {
  const auto parsed = beacon::parse(bytes);
  if (!parsed) return;
  {
    std::lock_guard lk(state->own_nonces.m);
    const auto& own = state->own_nonces.value;
    if (std::find(own.begin(), own.end(), parsed->nonce) != own.end()) return;
  }
  std::vector<ByteArray<32>> ids;
  std::vector<Secret<32>> keys;
  {
    // Keys and ids are taken under one lock, so a concurrent refresh_keys cannot make a match
    // index point at another contact.
    std::lock_guard lk(state->keys.m);
    keys = beacon_keys(state->keys.value, false);
    for (const NearbyContact& c : state->keys.value.contacts) ids.push_back(c.id);
  }
  const std::vector<beacon::Match> matches = beacon::recognise(*parsed, keys);
  if (state->restrict_inbound.load() && matches.empty()) return;
  const SocketAddr ip = source.unmapped();
  const runtime::Executor ex = host->executor();
  // A reply only toward the local network, and never larger than what an unknown
  // sender sent: a spoofed source must not make this engine an amplifier.
  if (on_link(ip) && (!matches.empty() || beacon_length(ids.size()) <= bytes.size()) &&
      reply_due(*state, ip, state->now())) {
    // reply_due is tested last because it records the reply as sent; tested earlier, it would use
    // up the 5,000 ms slot of a source that gets none. For an unknown sender of 8 entries, 8
    // contacts here allow a reply, while 9 would need 32 entries and do not.
    runtime::spawn(ex, send_unicast_beacon(*this, ip));
  }
  std::optional<MeshNode> node;
  {
    std::lock_guard lk(state->mesh.m);
    node = state->mesh.value;
  }
  // The slot is counted before the test, so concurrent calls cannot both take the last one. A call
  // over the limit gives its slot back below, and a started task does so when it ends. Without a
  // node nothing is counted, so nothing is returned.
  if (node && state->connects.fetch_add(1) < kMaxBeaconConnects) {
    runtime::spawn(ex, connect_task(*this, *node, peer_addr(ip, parsed->port)));
  } else if (node) {
    state->connects.fetch_sub(1);
  }
  const std::uint64_t t = state->now();
  for (const beacon::Match& m : matches) {
    const SocketAddr d = peer_addr(ip, m.port);
    {
      // Recorded before the dial, so that a link the contact opens in return already passes
      // seen_recently. The lock is released before the host is called.
      std::lock_guard lk(state->seen_peers.m);
      state->seen_peers.value[hex_lower(ids[m.index])] = {d.to_string(), t};
    }
    host->dial_nearby(ids[m.index], d);
  }
}

// An IPv4 reply leaves through the shared beacon socket, and so from the beacon port, while that
// socket is open. Otherwise, and for IPv6, a temporary socket on a port chosen by the system is
// used and closes with its last reference.
runtime::Task<void> send_unicast_beacon(OfflineRef ref, SocketAddr ip) {
  Bytes bytes = ref.build_beacon();
  const SocketAddr target = peer_addr(ip, beacon::kPort);
  std::shared_ptr<Udp::socket> s;
  if (target.is_v4()) {
    std::lock_guard lk(ref.state->beacon_socket.m);
    s = ref.state->beacon_socket.value;
  }
  if (!s) {
    std::error_code ec;
    s = std::make_shared<Udp::socket>(co_await asio::this_coro::executor);
    s->open(target.is_v4() ? Udp::v4() : Udp::v6(), ec);
    if (!ec) s->bind(Udp::endpoint(target.is_v4() ? Udp::v4() : Udp::v6(), 0), ec);
    if (ec) co_return;
  }
  co_await send_to(s, std::move(bytes), target);
}

// Doubles from 200 ms and stops at 10 s: 0 failures give 200, 5 give 6,400, and 6 give 12,800, cut
// to 10,000. Limiting the shift to 6 keeps it valid for any count.
runtime::Duration beacon_backoff(std::uint32_t failures) {
  const std::uint64_t ms = 200ull << std::min<std::uint32_t>(failures, 6);
  return std::chrono::milliseconds(std::min<std::uint64_t>(ms, 10'000));
}

namespace {

// Returns null when opening, binding or enabling broadcast fails, and beacon_task then retries.
// The multicast options may fail, since broadcast works without them.
std::shared_ptr<Udp::socket> open_beacon_socket(const runtime::Executor& ex) {
  auto s = std::make_shared<Udp::socket>(ex);
  std::error_code ec;
  s->open(Udp::v4(), ec);
  if (!ec) s->bind(Udp::endpoint(asio::ip::address_v4::any(), beacon::kPort), ec);
  if (!ec) s->set_option(asio::socket_base::broadcast(true), ec);
  if (ec) return nullptr;
  std::error_code ignored;
  s->set_option(asio::ip::multicast::join_group(asio::ip::make_address_v4("239.255.87.88")),
                ignored);
  s->set_option(asio::ip::multicast::enable_loopback(false), ignored);
  return s;
}

runtime::Task<void> beacon_rx(OfflineRef ref, std::shared_ptr<Udp::socket> s) {
  std::array<std::uint8_t, 2'048> buf{};
  for (;;) {
    Udp::endpoint from;
    std::error_code ec;
    const std::size_t n = co_await s->async_receive_from(
        asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
    // Closing the socket or aborting the task ends the loop here. Any other error waits 50 ms, so
    // that a lasting one does not spin the worker.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      co_await runtime::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    ref.on_beacon(ByteView(buf.data(), n), udp::from_endpoint(from));
  }
}

runtime::Task<void> beacon_task(OfflineRef ref, std::uint64_t epoch) {
  const runtime::Executor ex = co_await asio::this_coro::executor;
  std::uint32_t failures = 0;
  std::shared_ptr<Udp::socket> s;
  while (!(s = open_beacon_socket(ex))) {
    co_await runtime::sleep_for(beacon_backoff(failures));
    if (failures != UINT32_MAX) ++failures;
    // A stop during the wait changes the epoch, and the task leaves before it tries to open the
    // port again.
    if (ref.state->beacon_epoch->load() != epoch) co_return;
  }
  runtime::TaskHandle rx = runtime::spawn_abortable(ex, beacon_rx(ref, s));
  {
    auto cell = ref.state->beacon_rx_task;
    std::lock_guard lk(cell->m);
    // stop_beacon raises the epoch before it takes this lock. So either the change is seen here
    // and the new receiver is aborted, or receiver and socket are already published when
    // stop_beacon comes to collect them.
    if (ref.state->beacon_epoch->load() != epoch) {
      rx.abort();
      co_return;
    }
    {
      std::lock_guard sl(ref.state->beacon_socket.m);
      ref.state->beacon_socket.value = s;
    }
    if (cell->value) cell->value->abort();
    cell->value = rx;
  }
  static const SocketAddr kBroadcast = SocketAddr::v4({255, 255, 255, 255}, beacon::kPort);
  static const SocketAddr kGroup = SocketAddr::v4({239, 255, 87, 88}, beacon::kPort);
  for (;;) {
    // Tested every round, so sending resumes by itself once a contact is added or the restriction
    // is lifted. Both sends carry the same beacon, and so one nonce.
    if (!ref.nearby_blocked()) {
      const Bytes b = ref.build_beacon();
      co_await send_to(s, b, kBroadcast);
      co_await send_to(s, b, kGroup);
    }
    co_await runtime::sleep_for(std::chrono::seconds(3));
  }
}

}  // namespace

void start_beacon(const OfflineRef& ref) {
  // Read before the task is spawned, so that a stop_beacon coming in between makes the task out of
  // date.
  const std::uint64_t epoch = ref.state->beacon_epoch->load();
  runtime::TaskHandle h = runtime::spawn_abortable(ref.host->executor(), beacon_task(ref, epoch));
  std::lock_guard lk(ref.state->beacon_task.m);
  if (ref.state->beacon_task.value) ref.state->beacon_task.value->abort();
  ref.state->beacon_task.value = h;
}

// The epoch goes up first, to catch a task that is just publishing its receiver. Each handle is
// then taken out under its own lock and aborted after release; a second call finds nothing left to
// end.
void stop_beacon(Offline& offline) {
  offline.beacon_epoch->fetch_add(1);
  std::optional<runtime::TaskHandle> task;
  {
    std::lock_guard lk(offline.beacon_task.m);
    task = std::exchange(offline.beacon_task.value, std::nullopt);
  }
  if (task) task->abort();
  std::optional<runtime::TaskHandle> rx;
  {
    std::lock_guard lk(offline.beacon_rx_task->m);
    rx = std::exchange(offline.beacon_rx_task->value, std::nullopt);
  }
  if (rx) rx->abort();
  std::shared_ptr<Udp::socket> s;
  {
    std::lock_guard lk(offline.beacon_socket.m);
    s = std::exchange(offline.beacon_socket.value, nullptr);
  }
  // The socket is closed on the runtime's worker, where it is used; the last
  // task holding it releases it.
  if (s)
    asio::post(s->get_executor(), [s] {
      std::error_code ec;
      s->close(ec);
    });
}

// Discards the datagrams and only counts them, which keeps the queue from filling. It ends when
// recv yields nothing more, and the weak reference lets the state go while the task still waits.
runtime::Task<void> drain_bridge(runtime::Receiver<BridgedDatagram> bridge,
                                 std::weak_ptr<Offline> weak) {
  std::vector<BridgedDatagram> batch;
  while (auto first = co_await bridge.recv()) {
    // One wake-up takes what a whole pass of the network task queued.
    batch.clear();
    const std::size_t n = 1 + bridge.try_recv_batch(batch, 4'096);
    if (auto s = weak.lock()) s->bridge_taken.fetch_add(n, std::memory_order_relaxed);
  }
}

}  // namespace wxr::mesh
