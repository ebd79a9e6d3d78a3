#pragma once
// An in-process network of client engines and bare nodes on a virtual µs clock,
// for tests and benchmarks. Each address maps to a Client (opened from its own
// store) or to a bare Node with the own DHT, relaying and hole punching, which can
// stand in as a DHT peer or a relay. Links are seeded SimLinks (delay, loss,
// reordering, duplication); a pair of addresses can be cut off.
//
// Each client is driven as the network task drives it: start and dht_warm once,
// then per input one of handle, on_timeout (when due) or a posted job, then
// poll_transmit until nothing is left, then its queued events into a per-client
// log; it wakes at next_timeout, at most 60 s ahead. One seed gives one run.
//
// Hosts may sit behind NAT boxes (nat_box.h): their datagrams to hosts outside
// the box leave from the box's public address, and only what the box lets in
// reaches them; hosts behind one box reach each other directly. A STUN responder
// host answers each Binding request with the source address it saw.
//
// A client's auxiliary socket k is its address with port kAuxPort + k, mapped by
// its box like any other socket. As the network task does, a datagram that came in
// on an auxiliary socket routes the client's later datagrams to that sender out of
// the same socket, and one that came in on the main socket routes them back to it.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "client/client.h"
#include "client/testing/nat_box.h"
#include "store/store.h"
#include "overlay/dht_service.h"
#include "overlay/forward.h"
#include "overlay/node.h"
#include "overlay/punch.h"
#include "overlay/relay.h"
#include "transport/jobs.h"
#include "transport/testing/simlink.h"

namespace wxr::client::testing {

// A random source replayed from a seed.
inline RandomSource seeded_random(std::uint64_t seed) {
  auto rng = std::make_shared<std::mt19937_64>(seed);
  return [rng](std::span<std::uint8_t> out) {
    for (std::uint8_t& b : out) b = static_cast<std::uint8_t>((*rng)());
  };
}

// A store shared with the test, so it outlives the client that owns this handle
// (restarts, inspection after a failed open).
class SharedStore final : public Store {
 public:
  explicit SharedStore(std::shared_ptr<Store> inner) : inner_(std::move(inner)) {}
  [[nodiscard]] std::optional<Bytes> get(std::string_view key) const override {
    return inner_->get(key);
  }
  StoreStatus put(std::string_view key, ByteView value) override { return inner_->put(key, value); }
  StoreStatus del(std::string_view key) override { return inner_->del(key); }
  [[nodiscard]] std::vector<std::string> keys(std::string_view prefix) const override {
    return inner_->keys(prefix);
  }
  StoreStatus sync() override { return inner_->sync(); }
  [[nodiscard]] bool rollback_detected() const override { return inner_->rollback_detected(); }
  void begin_group() override { inner_->begin_group(); }
  StoreStatus commit_group() override { return inner_->commit_group(); }
  [[nodiscard]] std::vector<std::string> damaged() const override { return inner_->damaged(); }

 private:
  std::shared_ptr<Store> inner_;
};

inline constexpr std::uint64_t kSimStart = 1'800'000'000ull * 1'000'000ull;  // µs
inline constexpr std::uint64_t kMaxSleep = 60'000'000;                       // µs

// The node settings of a bare node that relays and forwards for others.
inline NodeConfig helper_node_config() {
  NodeConfig c;
  c.help_others = true;
  return c;
}

class SimNet {
 public:
  static constexpr std::uint16_t kAuxPort = 50'000;

  explicit SimNet(std::uint64_t seed, wxr::testing::LinkConfig link = {.delay_us = 10'000})
      : rng_(seed), link_(seed ^ 0x5eed, link) {}

  // A client at address, opened from store (a fresh MemStore when null) and
  // started at the current time. The open must succeed.
  std::size_t add_client(const SocketAddr& address, ClientConfig config = ClientConfig::defaults(),
                         std::shared_ptr<Store> store = nullptr) {
    Host h;
    h.address = address;
    h.config = std::move(config);
    h.store = store ? std::move(store) : std::make_shared<MemStore>();
    hosts_.push_back(std::move(h));
    open_client(hosts_.size() - 1);
    return hosts_.size() - 1;
  }

  // A bare node at address with the own DHT (offering relaying when help_others),
  // relaying with forwarding, and hole punching.
  std::size_t add_node(const SocketAddr& address, NodeConfig config = helper_node_config()) {
    Host h;
    h.address = address;
    const bool helps = config.help_others;
    h.node = std::make_unique<Node>(std::move(config), crypto::Identity::from_seed(draw_secret()),
                                    seeded_random(rng_()));
    auto forward = std::make_unique<ForwardService>(
        std::make_unique<RelayService>(seeded_random(rng_())), seeded_random(rng_()));
    ForwardService* fwd = forward.get();
    h.node->set_service(node::kind::kRelay, std::move(forward));
    auto dht = std::make_unique<DhtService>(
        dht::Dht(h.node->dht_id(), rng_(), seeded_random(rng_())), fwd);
    dht->dht().set_relay_offer(helps);
    h.dht = dht.get();
    h.node->set_service(node::kind::kDht, std::move(dht));
    h.node->set_service(node::kind::kPunch, std::make_unique<PunchService>(seeded_random(rng_())));
    hosts_.push_back(std::move(h));
    return hosts_.size() - 1;
  }

  // A NAT box for hosts to sit behind; its index.
  std::size_t add_nat(NatBox box) {
    nats_.push_back(std::move(box));
    return nats_.size() - 1;
  }
  [[nodiscard]] NatBox& nat(std::size_t n) { return nats_.at(n); }
  // Host i (a client or a node) sends and receives through NAT box n from now on.
  void put_behind(std::size_t i, std::size_t n) { hosts_.at(i).nat = n; }
  // A client at its inside address behind NAT box n, opened and started there.
  std::size_t add_client_behind(std::size_t n, const SocketAddr& inside,
                                ClientConfig config = ClientConfig::defaults(),
                                std::shared_ptr<Store> store = nullptr) {
    Host h;
    h.address = inside;
    h.nat = n;
    h.config = std::move(config);
    h.store = store ? std::move(store) : std::make_shared<MemStore>();
    hosts_.push_back(std::move(h));
    open_client(hosts_.size() - 1);
    return hosts_.size() - 1;
  }
  // A STUN responder at address.
  std::size_t add_stun(const SocketAddr& address) {
    Host h;
    h.address = address;
    h.stun = true;
    hosts_.push_back(std::move(h));
    return hosts_.size() - 1;
  }

  [[nodiscard]] Client& client(std::size_t i) { return *hosts_.at(i).client; }
  [[nodiscard]] Node& node(std::size_t i) { return *hosts_.at(i).node; }
  [[nodiscard]] dht::Dht& node_dht(std::size_t i) { return hosts_.at(i).dht->dht(); }
  [[nodiscard]] const SocketAddr& address(std::size_t i) const { return hosts_.at(i).address; }
  [[nodiscard]] const std::shared_ptr<Store>& store(std::size_t i) const {
    return hosts_.at(i).store;
  }
  // Host words of the events client i reported, oldest first.
  [[nodiscard]] const std::vector<std::string>& events(std::size_t i) const {
    return hosts_.at(i).log;
  }
  // The events client i reported, oldest first.
  [[nodiscard]] const std::vector<ClientEvent>& client_events(std::size_t i) const {
    return hosts_.at(i).seen;
  }
  // Every datagram sent and every event, in the order they happened.
  [[nodiscard]] const std::vector<std::string>& trace() const { return trace_; }
  [[nodiscard]] std::uint64_t now() const { return now_; }
  [[nodiscard]] const wxr::testing::LinkStats& link_stats() const { return link_.stats(); }

  // Both directions between a and b.
  void configure(const SocketAddr& a, const SocketAddr& b, const wxr::testing::LinkConfig& c) {
    link_.configure(a, b, c);
    link_.configure(b, a, c);
  }
  // Datagrams between a and b vanish (also those in flight) until restored.
  void cut(const SocketAddr& a, const SocketAddr& b, bool cut_off = true) {
    for (const auto& pair : {std::pair{a, b}, std::pair{b, a}}) {
      if (cut_off) {
        cut_.insert(pair);
      } else {
        cut_.erase(pair);
      }
    }
  }

  // Sees every datagram as it is delivered (after cuts, before the receiver).
  using Tap = std::function<void(const SocketAddr& from, const SocketAddr& to, ByteView data)>;
  void set_tap(Tap tap) { tap_ = std::move(tap); }

  // The Mainline bootstrap table of every client, those already added and later ones
  // (empty by default: a client's Mainline client then knows only what it learns).
  void set_mainline_table(std::vector<SocketAddr> table) {
    ml_table_ = std::move(table);
    for (Host& h : hosts_) {
      if (h.client) h.client->set_mainline_bootstrap(ml_table_);
    }
  }
  // Something that is neither a client nor a node answers at address: handler gets
  // each datagram delivered there and appends what it sends back.
  using Outbox = std::vector<std::pair<SocketAddr, Bytes>>;
  using Responder =
      std::function<void(std::uint64_t now, const SocketAddr& from, ByteView data, Outbox& out)>;
  void add_responder(const SocketAddr& address, Responder handler) {
    responders_.emplace_back(address, std::move(handler));
  }
  // "from > to" of every datagram sent to an address outside the simulated set.
  [[nodiscard]] const std::vector<std::string>& escaped() const { return escaped_; }

  // A job for client i, run at the next step as the network task runs posted jobs.
  void post(std::size_t i, udp::Job<Client> job) { hosts_.at(i).jobs.push_back(std::move(job)); }

  // Ends client i at once, as a killed process ends: its address falls silent until
  // restart.
  void stop(std::size_t i) { hosts_.at(i).client.reset(); }
  // Reopens client i from its store at the same address and starts it again.
  void restart(std::size_t i) {
    hosts_.at(i).client.reset();
    open_client(i);
  }

  // Runs the network for duration µs of virtual time.
  void run_for(std::uint64_t duration) {
    const std::uint64_t end = now_ + duration;
    for (;;) {
      const std::uint64_t next = next_step();
      if (next > end) break;
      now_ = std::max(now_, next);
      while (auto d = link_.pop_due(now_)) deliver(std::move(*d));
      for (std::size_t i = 0; i < hosts_.size(); ++i) run_jobs(i);
      for (std::size_t i = 0; i < hosts_.size(); ++i) run_timer(i);
    }
    now_ = end;
  }

 private:
  struct Host {
    SocketAddr address;
    ClientConfig config;
    std::shared_ptr<Store> store;
    std::optional<Client> client;
    std::unique_ptr<Node> node;
    DhtService* dht = nullptr;  // the bare node's
    std::optional<std::size_t> nat;  // the NAT box it sits behind
    bool stun = false;               // a STUN responder
    std::uint64_t wake = std::numeric_limits<std::uint64_t>::max();
    std::deque<udp::Job<Client>> jobs;
    std::vector<std::string> log;
    std::vector<ClientEvent> seen;
    std::map<SocketAddr, SocketAddr> routes;  // peer → the auxiliary socket it came in on
  };

  static constexpr std::uint32_t kAuxMax = 1'024;

  // The host at address a: the one with that address, else the client with a as
  // one of its auxiliary sockets; only among those behind box n when given.
  std::optional<std::size_t> host_at(const SocketAddr& a,
                                     std::optional<std::optional<std::size_t>> n = {}) const {
    for (std::size_t i = 0; i < hosts_.size(); ++i) {
      if (hosts_[i].address == a && (!n || hosts_[i].nat == *n)) return i;
    }
    for (std::size_t i = 0; i < hosts_.size(); ++i) {
      const Host& h = hosts_[i];
      if (h.client && a.family == h.address.family && a.ip == h.address.ip && a.port >= kAuxPort &&
          a.port < kAuxPort + kAuxMax && (!n || h.nat == *n)) {
        return i;
      }
    }
    return std::nullopt;
  }

  Secret<32> draw_secret() {
    Secret<32> s;
    for (std::uint8_t& b : s.span()) b = static_cast<std::uint8_t>(rng_());
    return s;
  }

  void open_client(std::size_t i) {
    Host& h = hosts_[i];
    auto c = Client::open(std::make_unique<SharedStore>(h.store), h.config, seeded_random(rng_()));
    if (!c) throw std::runtime_error("SimNet: client failed to open");
    h.client.emplace(std::move(*c));
    h.client->net().local_candidates = {h.address};
    h.client->set_mainline_bootstrap(ml_table_);
    h.client->start(now_);
    h.client->dht_warm(now_);
    pump(i);
  }

  std::uint64_t next_step() const {
    std::uint64_t next = link_.next_delivery().value_or(std::numeric_limits<std::uint64_t>::max());
    for (const Host& h : hosts_) {
      if (!h.jobs.empty()) return now_;
      if (h.client) next = std::min(next, h.wake);
      if (h.node) next = std::min(next, h.node->next_timeout().value_or(next));
    }
    return next;
  }

  // The host behind the same box as the sender, or the one the box lets the
  // datagram through to, with the address (own or auxiliary) it arrives at; none
  // when no host takes it.
  std::optional<std::pair<std::size_t, SocketAddr>> receiver(const SocketAddr& from,
                                                             const SocketAddr& to) const {
    const std::optional<std::size_t> sender_nat = nat_of(from);
    if (const auto i = host_at(to)) {
      if (hosts_[*i].nat && hosts_[*i].nat != sender_nat) return std::nullopt;
      return std::pair{*i, to};
    }
    for (std::size_t n = 0; n < nats_.size(); ++n) {
      if (!nats_[n].owns(to)) continue;
      const std::optional<SocketAddr> inside = nats_[n].in(from, to.port);
      if (!inside) return std::nullopt;
      if (const auto i = host_at(*inside, std::optional<std::size_t>(n))) {
        return std::pair{*i, *inside};
      }
    }
    return std::nullopt;
  }

  std::optional<std::size_t> nat_of(const SocketAddr& a) const {
    const auto i = host_at(a);
    return i ? hosts_[*i].nat : std::nullopt;
  }

  void deliver(wxr::testing::Delivery d) {
    if (cut_.contains({d.from, d.to})) return;
    if (tap_) tap_(d.from, d.to, d.data);
    const auto to = nats_.empty() ? std::nullopt : receiver(d.from, d.to);
    if (!nats_.empty() && !to) return;
    for (std::size_t i = 0; i < hosts_.size(); ++i) {
      Host& h = hosts_[i];
      if (to ? i != to->first : h.address != d.to) continue;
      if (to && h.client) {
        if (to->second == h.address) {
          h.routes.erase(d.from);
        } else {
          h.routes.insert_or_assign(d.from, to->second);
        }
      }
      if (h.stun) {
        if (auto answer = stun_answer(d.data, d.from))
          send(h.address, {d.from, std::move(*answer)});
        return;
      }
      if (h.client) h.client->handle(now_, d.from, d.data);
      if (h.node) h.node->handle(now_, d.from, d.data);
      pump(i);
      return;
    }
    for (auto& [address, handler] : responders_) {
      if (address != d.to) continue;
      Outbox out;
      handler(now_, d.from, d.data, out);
      for (auto& o : out) send(address, std::move(o));
      return;
    }
    escaped_.push_back(d.from.to_string() + " > " + d.to.to_string());
  }

  void run_jobs(std::size_t i) {
    Host& h = hosts_[i];
    while (h.client && !h.jobs.empty()) {
      udp::Job<Client> job = std::move(h.jobs.front());
      h.jobs.pop_front();
      job(*h.client, now_);
      pump(i);
    }
  }

  void run_timer(std::size_t i) {
    Host& h = hosts_[i];
    if (h.client && h.wake <= now_) {
      if (const auto due = h.client->next_timeout(); due && *due <= now_)
        h.client->on_timeout(now_);
      pump(i);
      h.wake = std::max(h.wake, now_ + 1);  // a pass never runs twice at one instant
    }
    if (h.node) {
      if (const auto due = h.node->next_timeout(); due && *due <= now_) {
        h.node->on_timeout(now_);
        pump(i);
      }
    }
  }

  // What the network task does after every input: send, then pass events on.
  void pump(std::size_t i) {
    Host& h = hosts_[i];
    if (h.client) {
      while (auto out = h.client->poll_transmit(now_)) {
        const auto route = h.routes.find(out->first);
        send(route != h.routes.end() ? route->second : h.address, std::move(*out));
      }
      while (auto aux = h.client->poll_aux()) {
        SocketAddr from = h.address;
        from.port = static_cast<std::uint16_t>(kAuxPort + aux->socket);
        send(from, {aux->to, std::move(aux->data)});
      }
      while (auto e = h.client->poll_event()) {
        const std::string word(kHostWords[e->kind()]);
        h.log.push_back(word);
        trace_.push_back(std::to_string(now_) + " " + h.address.to_string() + " event " + word);
        h.seen.push_back(std::move(*e));
      }
      const auto due = h.client->next_timeout();
      h.wake = std::min(due.value_or(std::numeric_limits<std::uint64_t>::max()), now_ + kMaxSleep);
    }
    if (h.node) {
      while (auto out = h.node->poll_transmit(now_)) send(h.address, std::move(*out));
      while (h.node->poll_event()) {
      }
      while (h.dht->poll_event()) {
      }
    }
  }

  void send(SocketAddr from, std::pair<SocketAddr, Bytes> out) {
    if (!nats_.empty()) from = outward(from, out.first);
    std::uint64_t digest = 0xcbf29ce484222325ull;  // FNV-1a: a short fingerprint per datagram
    for (std::uint8_t b : out.second) digest = (digest ^ b) * 0x100000001b3ull;
    trace_.push_back(std::to_string(now_) + " " + from.to_string() + " > " + out.first.to_string() +
                     " " + std::to_string(out.second.size()) + " " + std::to_string(digest));
    link_.send(now_, from, out.first, std::move(out.second));
  }

  // The source a datagram from a host's address to dest carries on the wire.
  SocketAddr outward(const SocketAddr& from, const SocketAddr& dest) {
    const std::optional<std::size_t> n = nat_of(from);
    if (!n || nat_of(dest) == n) return from;
    return nats_[*n].out(from, dest);
  }

  std::mt19937_64 rng_;
  wxr::testing::SimLink link_;
  std::vector<NatBox> nats_;
  std::vector<Host> hosts_;
  std::set<std::pair<SocketAddr, SocketAddr>> cut_;
  std::vector<std::string> trace_;
  Tap tap_;
  std::vector<SocketAddr> ml_table_;
  std::vector<std::pair<SocketAddr, Responder>> responders_;
  std::vector<std::string> escaped_;
  std::uint64_t now_ = kSimStart;
};

}  // namespace wxr::client::testing
