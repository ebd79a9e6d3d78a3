// Driving the client: start, received datagrams, what it sends, its deadline and
// the timer pass, and the calls of the network task's helper tasks.
#include <algorithm>
#include <set>

#include "base/time_units.h"
#include "client/client.h"
#include "client/records.h"
#include "client/store_keys.h"
#include "transport/stun.h"

namespace wxr {

namespace k = client::keys;

namespace {

constexpr std::uint64_t kStartupWindow = 30 * kSecond;
// Microseconds, so 0.7 seconds; used both to accept an answer and to drop requests that got none.
constexpr std::uint64_t kStunAnswerWindow = 700'000;
constexpr std::uint64_t kInviteGrace = 300;          // seconds after an invite's expiry
constexpr std::size_t kMaxStunServers = 4;
constexpr std::size_t kMaxAnchors = 16;
constexpr std::size_t kSeedAvoidAnchors = 4;

// Keeps the earlier of two times. An empty candidate changes nothing, and any candidate replaces
// an empty result.
void lower(std::optional<std::uint64_t>& t, std::optional<std::uint64_t> d) {
  if (d && (!t || *d < *t)) t = d;
}

bool same_endpoint(const SocketAddr& a, const SocketAddr& b) {
  return a.family == b.family && a.ip == b.ip && a.port == b.port;
}

// A STUN header is 20 bytes: the type 0x0101 for a binding success, then a length, then the magic
// cookie at byte 4. The size test must come first because the rest reads those bytes.
bool is_stun_success(ByteView d) {
  return d.size() >= 20 && d[0] == 0x01 && d[1] == 0x01 &&
         std::equal(stun::kMagicCookie.begin(), stun::kMagicCookie.end(), d.begin() + 4);
}

// Tiers 0 and 1 probe again after 20 seconds, tier 2 after 120 and higher tiers after 300.
std::uint64_t stun_reprobe(std::uint8_t tier) {
  if (tier <= 1) return 20 * kSecond;
  return tier == 2 ? 120 * kSecond : 300 * kSecond;
}

}  // namespace

// ---- Start ----

void Client::start(std::uint64_t now) {
  // Invites come back from the store before the multi-use ones are pruned.
  reinstall_invites(now);
  refresh_own_rendezvous(now);
  invites().prune_multi_invites(now);
  next_dial_ = now;
  startup_until_ = now + kStartupWindow;
  // Anchors are read once, before the seed policy, which needs their number. The bootstrap
  // addresses are pinged whichever way that policy goes.
  const std::vector<SocketAddr> anchors = known_anchors();
  for (const SocketAddr& a : anchors) ping(now, a);
  apply_seed_policy(anchors.size());
  for (const SocketAddr& a : config_.bootstrap) ping(now, a);
  if (config_.relay) bind_contacts_at_relay(now, *config_.relay);
}

// A stored invite is one flag byte followed by the link text. Records that are empty, not UTF-8,
// not a valid link or past their grace time are deleted; the others are installed again.
void Client::reinstall_invites(std::uint64_t now) {
  const std::uint64_t now_s = now / kSecond;
  for (const std::string& key : store_->keys(k::kInvite)) {
    const std::optional<Bytes> v = store_->get(key);
    if (!v) continue;
    // subspan(1) needs at least one byte, so an empty record gets an empty view and is deleted
    // further down.
    const ByteView link = v->empty() ? ByteView{} : ByteView(*v).subspan(1);
    std::optional<invite::Invite> inv;
    if (!v->empty() && store::is_utf8(link)) {
      auto parsed = invite::Invite::from_link(
          std::string_view(reinterpret_cast<const char*>(link.data()), link.size()));
      // With an expiry of 1000 the invite is kept up to second 1299 and deleted from 1300 on.
      if (parsed && parsed->expiry + kInviteGrace > now_s) inv = std::move(*parsed);
    }
    if (!inv) {
      (void)store_->del(key);
      continue;
    }
    install_invite(now, *inv, (*v)[0] == 1);
  }
}

void Client::bind_contacts_at_relay(std::uint64_t now, const SocketAddr& relay) {
  for (const auto& [peer, contact] : t_.contacts) {
    relay_->send_relay_bind(node_, now, relay, client::contact_relay_token(contact.secret));
  }
}

void Client::ping(std::uint64_t now, const SocketAddr& to) {
  (void)dht().send_request(now, to, std::nullopt, std::nullopt, dht::DhtMsg{dht::DhtMsg::Ping{}});
}

// Loads the saved nodes and starts the DHT without new addresses, so no lookup begins here.
// Returns the number import_nodes reports, or 0 when nothing was saved.
std::size_t Client::dht_warm(std::uint64_t now) {
  const std::optional<Bytes> nodes = store_->get(k::kDhtNodes);
  const std::size_t count = nodes ? dht().import_nodes(now, *nodes) : 0;
  dht_bootstrap(now, {});
  return count;
}

void Client::dht_bootstrap(std::uint64_t now, const std::vector<SocketAddr>& addresses) {
  for (const SocketAddr& a : addresses) ping(now, a);
  // Runs on the first start only: it makes the tick due at once and prepares rendezvous keys for
  // contacts that are not revoked. Later calls just ping and look up.
  if (dht_started_ == 0) {
    dht_started_ = now;
    next_tick_ = now;
    for (const auto& [peer, contact] : t_.contacts) {
      if (!contact.revoked) rendezvous_keys(now, peer);
    }
  }
  if (!addresses.empty()) {
    (void)dht().start_lookup(now, dht().id(), dht::LookupKind{dht::LookupKind::FindNode{}});
  }
}

// Relays the DHT knows come first, then stored addresses not yet in the list; bootstrap seeds are
// left out of both. The last timer pass stands in for the current time.
std::vector<SocketAddr> Client::known_anchors() const {
  const auto seed = [&](const SocketAddr& a) {
    return std::find(config_.bootstrap.begin(), config_.bootstrap.end(), a) !=
           config_.bootstrap.end();
  };
  std::vector<SocketAddr> out;
  for (const SocketAddr& a : dht().relays(last_pass_)) {
    if (!seed(a)) out.push_back(a);
  }
  if (const auto stored = store_->get(k::kAnchors)) {
    const std::string text = store::utf8_lossy(*stored);
    // For a text of length 3 such as "a,b" the pieces start at 0 and 2; the next start is 4, past
    // the end, and the loop stops.
    for (std::size_t start = 0; start <= text.size();) {
      std::size_t comma = text.find(',', start);
      if (comma == std::string::npos) comma = text.size();
      const auto a = SocketAddr::parse(std::string_view(text).substr(start, comma - start));
      if (a && !seed(*a) && std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(*a);
      start = comma + 1;
    }
  }
  // Stored addresses sit at the back, so they are the first to go when there are more than 16.
  if (out.size() > kMaxAnchors) out.resize(kMaxAnchors);
  return out;
}

// Five or more anchors put all seeds on the avoid list. Four or fewer give an empty set, which
// also lifts an earlier avoidance.
void Client::apply_seed_policy(std::size_t anchors) {
  std::set<SocketAddr> avoid;
  if (anchors > kSeedAvoidAnchors) avoid.insert(config_.bootstrap.begin(), config_.bootstrap.end());
  if (avoid == seed_avoid_) return;
  seed_avoid_ = avoid;
  dht().set_avoid(avoid);
  relays().avoid(avoid);
}

// ---- Receiving ----

void Client::handle(std::uint64_t now, const SocketAddr& from, ByteView datagram) {
  // The maximum keeps the time from going back when datagrams are handled with an older now.
  last_input_ = std::max(last_input_, now);
  ++counters_.io_recv;
  if (take_stun_answer(now, from, datagram)) return;
  // Mainline DHT messages are bencoded dictionaries and so begin with the letter d. They must be
  // split off before the node sees them.
  if (!datagram.empty() && datagram[0] == 'd') {
    handle_mainline(now, from, datagram);
    return;
  }
  node_.handle(now, from, datagram);
  drain_forwarded(now);
  process_node_events(now);
}

// True when the datagram was an answer to one of our STUN transactions (kept or
// dropped); false sends it on to the node.
bool Client::take_stun_answer(std::uint64_t now, const SocketAddr& from, ByteView datagram) {
  if (!is_stun_success(datagram)) return false;
  const std::optional<stun::Binding> b = stun::parse_response(datagram);
  if (!b) return false;
  const auto it = t_.stun_pending.find(b->txid);
  if (it == t_.stun_pending.end()) return false;
  const client::StunTx tx = it->second;
  // A transaction takes one answer. It is erased before the sender and the time are checked, so an
  // answer that fails either is used up without being kept.
  t_.stun_pending.erase(it);
  if (same_endpoint(from, tx.server) && now <= tx.sent + kStunAnswerWindow) {
    client::add_observation(t_.stun_observations, from, b->mapped);
  }
  return true;
}

void Client::handle_mainline(std::uint64_t now, const SocketAddr& from, ByteView datagram) {
  // Answers to queries forwarded for others are tried first; one taken there never reaches the own
  // Mainline node.
  if (forward_->ml_fwd_back(node_, from, datagram)) return;
  if (!mainline_) return;
  mainline_->handle(now, from, datagram);
  drain_mainline(now);  // a found slot is taken now, not at the next timer pass
}

void Client::drain_forwarded(std::uint64_t now) {
  dht_->drain_forwarded(now);
  // The inbox is emptied even without a Mainline node, so forwarded answers do not pile up.
  while (auto m = forward_->poll_ml_inbox()) {
    if (!mainline_) continue;
    mainline_->handle(now, m->first, m->second);
    drain_mainline(now);
  }
}

// ---- Sending ----

std::optional<std::pair<SocketAddr, Bytes>> Client::poll_transmit(std::uint64_t now) {
  Bytes datagram;
  auto to = poll_transmit_into(now, datagram);
  if (!to) return std::nullopt;
  return std::pair{*to, std::move(datagram)};
}

// Serves file chunks first, then sends in order of rank: queued datagrams, Mainline traffic, the
// node's own. The node is asked only when the first two have nothing.
std::optional<SocketAddr> Client::poll_transmit_into(std::uint64_t now, Bytes& datagram) {
  files().serve_chunks(now);
  std::optional<std::pair<SocketAddr, Bytes>> queued;
  if (!outgoing_.empty()) {
    queued = std::move(outgoing_.front());
    outgoing_.pop_front();
  } else {
    queued = poll_mainline();
  }
  if (queued) {
    datagram.assign(queued->second.begin(), queued->second.end());
    return queued->first;
  }
  auto to = node_.poll_transmit_into(now, datagram);
  // Polling the node can raise events too, so they are processed here as they are after a received
  // datagram.
  process_node_events(now);
  return to;
}

// Without IP protection Mainline traffic goes out directly. With it, a direct send needs that no
// relay is in use and that either the mode is 1 or direct Mainline use is on and some slot has
// consent. Everything else is wrapped through the relay.
std::optional<std::pair<SocketAddr, Bytes>> Client::poll_mainline() {
  while (mainline_) {
    std::optional<mainline::Outgoing> o = mainline_->poll_transmit();
    if (!o) return std::nullopt;
    if (!config_.ip_protect) return std::pair{o->to, std::move(o->data)};
    if (!node_.my_relay() && (ip_mode() == 1 || (mainline_direct_ && reach().any_slot_consent()))) {
      return std::pair{o->to, std::move(o->data)};
    }
    if (auto wrapped = node_.via_relay(o->to, o->data)) return wrapped;
    // With no relay to wrap it the datagram is dropped and counted, and the loop tries the next
    // one.
    ++counters_.ml_drop;
  }
  return std::nullopt;
}

bool Client::has_stored(std::string_view key) const { return client::has_record(*store_, key); }

std::optional<udp::AuxSend> Client::poll_aux() {
  std::optional<AuxDatagram> a = punch_->poll_aux();
  if (!a) return std::nullopt;
  return udp::AuxSend{a->socket, a->to, std::move(a->data)};
}

// ---- Deadline and timer pass ----

std::optional<std::uint64_t> Client::next_timeout() const {
  // The earliest of all pending times, or nothing when none is set. A new timed feature has to add
  // its deadline here, or the timer may wake too late for it.
  std::optional<std::uint64_t> t;
  lower(t, node_.next_timeout());
  lower(t, outbox_.next_retry());
  for (const auto& [key, a] : t_.attempts) lower(t, std::min(a.deadline, a.step_time));
  if (!t_.announced_addrs.empty()) lower(t, next_dial_);
  lower(t, files().file_deadline());
  for (const client::PendingClose& c : t_.pending_closes) lower(t, c.time);
  for (const auto& [peer, u] : t_.upgrades) lower(t, u.next);
  lower(t, groups().next_group_resync());
  // The mix counts in milliseconds and the client in microseconds, so the value is multiplied by
  // 1000, or capped where that would overflow.
  if (const auto ms = onion_.mix().next_release()) {
    lower(t, *ms > UINT64_MAX / 1000 ? UINT64_MAX : *ms * 1000);
  }
  if (mainline_) lower(t, mainline_->next_timeout());
  lower(t, slot_deadline());
  lower(t, invite_deadline());
  lower(t, offline_deadline());
  lower(t, account_deadline());
  // The tick runs only once the DHT has started; before that it has nothing to time.
  if (dht_started_ != 0) lower(t, next_tick_);
  return t;
}

std::optional<ClientEvent> Client::poll_event() {
  if (events_.empty()) return std::nullopt;
  ClientEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

// ---- The network task's helper tasks ----

std::vector<SocketAddr> Client::peer_paths() const {
  // Direct paths only, since a relayed path has no peer address to give.
  std::vector<SocketAddr> out;
  for (const auto& [peer, conn] : t_.connection_index) {
    const std::optional<Path> p = node_.conn_path(conn);
    if (p && std::holds_alternative<Path::Direct>(p->v)) {
      out.push_back(std::get<Path::Direct>(p->v).addr);
    }
  }
  return out;
}

// Sends requests to at most four servers and returns how many were queued, 0 when STUN is not
// allowed.
std::size_t Client::stun_probe(std::uint64_t now, std::vector<SocketAddr> servers) {
  if (!stun_allowed()) return 0;
  // Once an observation exists and servers were given, the next probe waits 600 seconds; until
  // then the power tier sets a shorter wait. The time moves on even when the server list is empty.
  next_stun_ =
      now + (!t_.stun_observations.empty() && !servers.empty() ? 600 * kSecond
                                                               : stun_reprobe(power_tier()));
  std::erase_if(t_.stun_pending,
                [&](const auto& kv) { return kv.second.sent + kStunAnswerWindow <= now; });
  const std::size_t n = std::min(servers.size(), kMaxStunServers);
  for (std::size_t i = 0; i < n; ++i) {
    stun::TxId txid{};
    random_(txid);
    // Recorded under its random id together with the server, because take_stun_answer matches an
    // answer by both.
    t_.stun_pending[txid] = client::StunTx{servers[i], now};
    outgoing_.emplace_back(servers[i], stun::request(txid));
  }
  return n;
}

// With IP protection on, a mapped address can only be removed, never set. Without it, an unchanged
// value ends the call, so slots are published again only after a real change.
void Client::set_mapped(std::uint64_t now, std::optional<SocketAddr> mapped) {
  if (config_.ip_protect) {
    if (!mapped_addr_) return;
    mapped.reset();
  } else if (mapped == mapped_addr_) {
    return;
  }
  mapped_addr_ = mapped;
  slots_publish_now(now);
}

}  // namespace wxr
// Stops the build here if Client no longer meets what the network task requires of its client.
static_assert(wxr::udp::NetClient<wxr::Client>);
