#pragma once
// The network task: the engine's main loop and the only owner of the client engine.
// udp::spawn binds the primary UDP socket and starts the network task, the STUN task
// and (unless the client keeps to the LAN until the internet is reached) the
// port-mapping task. The network task waits on five inputs (TCP stream events,
// received datagrams, network commands, jobs, the client's timer), hands each to
// the client, drives the client's output to the sockets, the TCP fallback plane or
// the offline-mesh bridge, passes the client's events on, and manages the socket
// set: auxiliary sockets for hole punching, a per-peer route table, a rescue rebind
// when the primary socket breaks and a switch of socket on another network.
//
// Shutdown: the STUN and port-mapping tasks hold job posters for as long as they
// run, so the job channel never closes by itself. The engine ends everything by
// shutting its runtime down; destroying the runtime destroys the network task with
// the client it owns, so the client's destructor (which wipes its secrets) runs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/addr.h"
#include "base/bytes.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "transport/jobs.h"
#include "transport/net_client.h"
#include "transport/portmap.h"
#include "transport/stun.h"
#include "transport/tcp.h"
#include "transport/udp.h"

namespace wxr::udp {

inline constexpr std::size_t kMaxRoutes = 4096;
inline constexpr std::uint64_t kAuxLinger = 300'000'000;
inline constexpr std::uint32_t kRescueErrors = 8;
inline constexpr std::uint64_t kFirstBackoff = 5'000'000;
inline constexpr std::uint64_t kMaxBackoff = 300'000'000;
// A primary with a successful send this recent is not rescued.
inline constexpr std::uint64_t kRescueQuiet = 30'000'000;
inline constexpr std::uint64_t kMigrateWindow = 3'000'000;
inline constexpr std::uint64_t kMaxSleep = 60'000'000;
inline constexpr std::uint64_t kTcpModeAfter = 4'000'000;
inline constexpr std::uint64_t kTcpModeMinSent = 10;
// Nothing reads the offline bridge until the offline mesh exists, so it is bounded:
// a datagram that does not fit is dropped and counted.
inline constexpr std::size_t kBridgeQueue = 4096;
// The capacity of every send buffer: a full Ethernet frame's payload, more than any
// packet of a connection.
inline constexpr std::size_t kSendBuffer = 1500;

// A datagram for the offline mesh: destination inside fd77:7863::/32, bytes.
using Bridged = std::pair<SocketAddr, Bytes>;

// Figures the network task publishes for diagnostics, tests and benchmarks; any
// thread may read them.
struct NetStats {
  std::atomic<std::uint64_t> udp_received{0};
  std::atomic<std::uint64_t> udp_sent{0};
  std::atomic<std::uint64_t> bridge_dropped{0};
  std::atomic<std::uint64_t> events_dropped{0};
  std::atomic<std::uint64_t> passes{0};           // after one input or a batch of datagrams
  std::atomic<std::uint64_t> commands{0};         // network commands handled
  std::atomic<std::uint64_t> segmented_sends{0};  // trains that left in one call
  std::atomic<std::uint64_t> gso_refused{0};      // sockets kept to one datagram per call
  std::atomic<bool> tcp_mode{false};
  std::atomic<std::size_t> open_sockets{0};
  std::atomic<std::size_t> aux{0};
  std::atomic<std::size_t> routes{0};
  std::atomic<std::size_t> primary{0};
  std::atomic<std::uint16_t> primary_port{0};
  std::shared_ptr<RecvCounters> recv = std::make_shared<RecvCounters>();
};

// What udp::spawn may be told besides the client and the port; the defaults are the
// engine's. Tests shorten the times and replace the system's pieces.
struct NetOptions {
  std::uint64_t tcp_mode_after = kTcpModeAfter;
  std::uint64_t aux_linger = kAuxLinger;
  std::uint64_t migrate_window = kMigrateWindow;
  std::uint64_t rescue_quiet = kRescueQuiet;
  // Sends everything over the TCP plane from the start, as if UDP were blocked.
  bool force_tcp = false;
  // How the candidate addresses are test-bound.
  SocketFactory make_socket = &::socket;
  stun::TaskConfig stun{};
  // The port-mapping task's environment; empty: the system's.
  std::optional<portmap::Env> portmap;
  tcp::Limits tcp{};
  // Segmentation offload on every socket, and the system calls behind it.
  Offload offload{};
};

// The candidates "[::]:port", "[::]:0", "0.0.0.0:port", "0.0.0.0:0" are test-bound in
// turn and the first that binds is bound for real: "no UDP socket" when none binds,
// the system's error text when the final bind or reading its address fails.
struct BoundPrimary {
  UdpSocket socket;
  SocketAddr local;
};
std::expected<BoundPrimary, std::string> bind_primary(runtime::Executor ex, std::uint16_t port,
                                                      SocketFactory make_socket = &::socket);

// "[::]:0" on a dual-stack engine, "0.0.0.0:0" otherwise.
std::expected<UdpSocket, std::error_code> bind_any(runtime::Executor ex, bool dual_stack);

// The engine's LAN candidates for port, only the IPv4 ones for an IPv4 socket.
std::vector<SocketAddr> candidates_for(std::uint16_t port, bool dual_stack);

// Sends datagram to `to` from s (IPv4 written IPv4-mapped when dual_stack) and waits
// while the socket buffer is full. The error of the send, or none.
runtime::Task<std::error_code> send_datagram(const UdpSocket& s, const SocketAddr& to,
                                             ByteView datagram, bool dual_stack);
// Sends 2 to kMaxSegments datagrams to `to` as one segmented call through
// offload.send_segments: all but the last of the size of the first, the last no
// longer, kMaxTrainBytes at most. Waits as send_datagram does. On an error nothing
// was sent.
runtime::Task<std::error_code> send_segments(const UdpSocket& s, const SocketAddr& to,
                                             std::span<const Bytes> datagrams, bool dual_stack,
                                             const Offload& offload);
// send_datagram and send_segments tried once without waiting, so that the common
// case runs no coroutine: the result as theirs, or nothing (and nothing sent) when
// the socket buffer is full and the waiting form has to take over.
std::optional<std::error_code> try_send_datagram(const UdpSocket& s, const SocketAddr& to,
                                                 ByteView datagram, bool dual_stack);
std::optional<std::error_code> try_send_segments(const UdpSocket& s, const SocketAddr& to,
                                                 std::span<const Bytes> datagrams, bool dual_stack,
                                                 const Offload& offload);

// Consecutive datagrams to one destination from one socket, gathered to leave in one
// segmented call. The buffers of sent trains are kept, so that a steady flow of
// datagrams allocates none.
struct Train {
  std::size_t socket = 0;
  UdpSocket keep;  // the slot may be emptied while the send waits
  SocketAddr to;
  std::size_t bytes = 0;

  [[nodiscard]] bool empty() const { return count_ == 0; }
  // The datagrams of the train, in order.
  [[nodiscard]] std::span<const Bytes> datagrams() const {
    return std::span(buffers_).first(count_);
  }
  // Whether a datagram of `size` bytes to `dest` from socket `index` may join.
  [[nodiscard]] bool takes(std::size_t index, const SocketAddr& dest, std::size_t size) const;
  // Appends datagram's contents; datagram is left holding a kept buffer (any
  // contents) in exchange.
  void add(std::size_t index, const UdpSocket& s, const SocketAddr& dest, Bytes& datagram);
  void clear();

 private:
  std::vector<Bytes> buffers_;  // the first count_ are the train, the rest kept
  std::size_t count_ = 0;
};

// The socket set of the network task. Indices are never reused: a closed socket
// leaves an empty slot, so aux positions, routes and bindings stay meaningful.
class SocketSet {
 public:
  SocketSet(runtime::Executor ex, runtime::Sender<Datagram> datagrams,
            std::shared_ptr<RecvCounters> counters, Offload offload = {.enabled = false});
  SocketSet(SocketSet&&) noexcept = default;
  ~SocketSet();

  // Appends s with its binding and starts its receive task; returns its index.
  std::size_t add(UdpSocket s, std::optional<std::uint64_t> binding);
  // Whether socket index still sends trains as one segmented call.
  [[nodiscard]] bool segmented(std::size_t index) const;
  // The kernel refused segmentation on socket index: one datagram per call for good.
  void refuse_segments(std::size_t index);
  // Empties the slot (the socket closes when its receive task lets go) and aborts
  // the receive task.
  void close(std::size_t index);
  // close, and the socket's descriptor closed at once, so that its port is free.
  void release(std::size_t index);
  // Closes every open socket that is neither keep_a nor keep_b, not auxiliary and not
  // named by a route. Returns how many were closed.
  std::size_t close_unused(std::optional<std::size_t> keep_a, std::optional<std::size_t> keep_b);
  // Removes the routes that point at an empty slot.
  void drop_dead_routes();

  [[nodiscard]] const UdpSocket& at(std::size_t index) const;
  [[nodiscard]] bool open(std::size_t index) const { return at(index) != nullptr; }
  [[nodiscard]] bool is_aux(std::size_t index) const;
  [[nodiscard]] std::size_t size() const { return sockets_.size(); }
  [[nodiscard]] std::size_t open_count() const;
  [[nodiscard]] std::optional<std::uint64_t> binding(std::size_t index) const;
  // The port of the socket at index, when it is open and its address can be read.
  [[nodiscard]] std::optional<std::uint16_t> port(std::size_t index) const;
  // Peers routed to a socket that is neither the primary nor auxiliary.
  [[nodiscard]] std::vector<SocketAddr> old_socket_peers() const;
  // A datagram from source arrived on socket index. Past kMaxRoutes entries the
  // table is emptied first.
  void note_source(std::size_t index, const SocketAddr& source);
  // The socket that answers dest: its route when the slot is open, else the primary.
  [[nodiscard]] std::size_t socket_for(const SocketAddr& dest) const;
  [[nodiscard]] bool any_route_to_aux() const;
  // Where the receive tasks take their datagram buffers; the network task gives
  // each back once the client has read it.
  [[nodiscard]] BufferPool& pool() const { return *pool_; }

  std::size_t primary = 0;
  std::vector<std::size_t> aux;
  std::map<SocketAddr, std::size_t> routes;

 private:
  runtime::Executor ex_;
  runtime::Sender<Datagram> datagrams_;
  std::shared_ptr<RecvCounters> counters_;
  std::vector<UdpSocket> sockets_;
  std::vector<std::optional<std::uint64_t>> bindings_;
  std::vector<runtime::TaskHandle> receivers_;
  Offload offload_;
  std::shared_ptr<BufferPool> pool_ = std::make_shared<BufferPool>();
  std::vector<bool> segmented_;
  mutable std::vector<std::optional<std::uint16_t>> ports_;  // read once per socket
};

// The rescue rebind of a broken primary: after 8 consecutive broken-socket errors,
// at most once per back-off, which doubles from 5 s to 300 s and falls back to 5 s
// on a successful primary send. A primary that reached anyone within `quiet` works:
// failures toward an unreachable internet alone (a LAN without a way out) are not
// its fault. A rescue after which the failures went on is not repeated until a send
// succeeds or the network changes: another socket would fail the same way.
struct Rescue {
  std::uint32_t primary_errors = 0;
  std::uint64_t last = 0;
  std::uint64_t backoff = kFirstBackoff;
  std::uint64_t quiet = kRescueQuiet;
  std::optional<std::uint64_t> last_ok;  // the last successful primary send
  bool spent = false;                    // a rescue fired and nothing succeeded since

  void on_primary_send(bool ok, bool broken, std::uint64_t now) {
    if (ok) {
      primary_errors = 0;
      backoff = kFirstBackoff;
      last_ok = now;
      spent = false;
    } else if (broken) {
      ++primary_errors;
    }
  }
  [[nodiscard]] bool due(std::uint64_t now) const {
    if (primary_errors < kRescueErrors || spent || now < last + backoff) return false;
    return !last_ok || now >= *last_ok + quiet;
  }
  // Records a rescue at now (whether or not the rebind then succeeds).
  void fire(std::uint64_t now) {
    last = now;
    backoff = std::min(backoff * 2, kMaxBackoff);
    primary_errors = 0;
    spent = true;
  }
  // Another network: what failed on the old one says nothing about the new one.
  void network_changed() {
    primary_errors = 0;
    spent = false;
  }
};

// Traffic goes over TCP only once no UDP datagram ever came back, at least 10 were
// offered and more than `after` µs passed since the start. One received datagram
// keeps it off for good.
[[nodiscard]] inline bool tcp_mode_due(std::uint64_t udp_received, std::uint64_t udp_sent,
                                       std::uint64_t now, std::uint64_t started_at,
                                       std::uint64_t after = kTcpModeAfter) {
  return udp_received == 0 && udp_sent >= kTcpModeMinSent && now > started_at + after;
}

// The five inputs of the loop, in the order they are polled after the first.
enum class Input : std::uint8_t { Stream = 0, Datagram = 1, Command = 2, Job = 3, Timer = 4 };
inline constexpr std::size_t kInputs = 5;

// ---------------------------------------------------------------------------------

template <NetClient Client>
class NetLoop {
 public:
  using Event = typename Client::Event;

  struct Channels {
    runtime::Notify wake;
    runtime::Receiver<Job<Client>> jobs;
    runtime::Receiver<NetCmd> commands;
    runtime::Sender<Event> events;
    runtime::Sender<Bridged> bridge;
    runtime::Notify stun_wake;
    runtime::Notify portmap_wake;
    portmap::PortCell port_cell;
  };

  NetLoop(runtime::Executor ex, std::unique_ptr<Client> client, BoundPrimary primary, Channels ch,
          NetOptions options, std::shared_ptr<NetStats> stats)
      : ex_(ex),
        client_(std::move(client)),
        ch_(std::move(ch)),
        options_(std::move(options)),
        stats_(std::move(stats)),
        dual_stack_(primary.local.is_v6()),
        local_(primary.local),
        primary_(std::move(primary.socket)) {
    std::random_device rd;
    rng_.seed((std::uint64_t{rd()} << 32) | rd());
    rescue_.quiet = options_.rescue_quiet;
  }

  runtime::Task<void> run() {
    auto [dtx, drx] = runtime::make_bounded<Datagram>(ch_.wake, kDatagramQueue);
    datagrams_ = std::move(drx);
    set_.emplace(ex_, dtx, stats_->recv, options_.offload);
    set_->add(std::move(primary_), std::nullopt);
    plane_.emplace(
        tcp::TcpPlane::start(ex_, local_, dual_stack_, std::move(dtx), ch_.wake, options_.tcp));
    started_at_ = now_us();
    client_->start(now_us());
    client_->dht_warm(now_us());
    for (;;) {
      co_await pass();
      const auto input = co_await next_input();
      if (input != Input::Datagram) co_await release();
      if (!input) co_return;  // every job sender is gone
      co_await take(*input);
      client_->net().old_socket_peers = set_->old_socket_peers();
    }
  }

  // The parts of the loop that tests drive directly.
  Client& client() { return *client_; }
  SocketSet& sockets() { return *set_; }

 private:
  runtime::Task<void> pass() {
    const std::uint64_t now = reuse_now_ ? now_ : tick();
    reuse_now_ = false;
    if (auto due = client_->next_timeout(); due && *due <= now) client_->on_timeout(now);
    manage_aux(now);
    co_await send_aux(now);
    tcp_mode_ = options_.force_tcp ||
                tcp_mode_due(udp_received_, udp_sent_, now, started_at_, options_.tcp_mode_after);
    client_->net().udp_blocked = tcp_mode_;
    while (auto to = client_->poll_transmit_into(now, send_buffer())) {
      const std::optional<std::size_t> idx = route(now, *to, outgoing_);
      if (!idx) continue;
      if (!train_.takes(*idx, *to, outgoing_.size())) co_await flush(now);
      train_.add(*idx, set_->at(*idx), *to, outgoing_);
    }
    // While received datagrams wait, the train stays open for what their passes
    // send (acknowledgements above all), so that it leaves in one segmented call.
    // It goes before any other input is taken and before the loop sleeps.
    if (!train_.empty() && held_passes_ < kMaxSegments && datagrams_.size() > 0) {
      ++held_passes_;
    } else {
      co_await flush(now);
    }
    finish_pass(now);
    publish(true);
    tick();  // for the input taken next
  }

  // The buffer the client writes its next datagram into, with room for a full one:
  // the train hands back buffers that may have carried only acknowledgements.
  Bytes& send_buffer() {
    if (outgoing_.capacity() < kSendBuffer) outgoing_.reserve(kSendBuffer);
    return outgoing_;
  }

  // A fresh reading of the engine clock, kept as the loop's.
  std::uint64_t tick() { return now_ = now_us(); }

  // Sends a train held open by earlier passes, with what the sends lead to.
  runtime::Task<void> release() {
    if (train_.empty()) co_return;
    const std::uint64_t now = tick();
    co_await flush(now);
    finish_pass(now);
    publish(false);
  }

  void finish_pass(std::uint64_t now) {
    if (rescue_.due(now)) rescue(now);
    while (auto e = client_->poll_event()) {
      if (!ch_.events.send(std::move(*e))) stats_->events_dropped.fetch_add(1);
    }
    if (client_->net().wake_request) {
      client_->net().wake_request = false;
      ch_.stun_wake.raise();
      ch_.portmap_wake.raise();
    }
  }

  void manage_aux(std::uint64_t now) {
    const std::uint16_t wanted = client_->aux_wanted();
    while (set_->aux.size() < wanted) {
      auto s = bind_any(ex_, dual_stack_);
      if (!s) break;
      const std::size_t idx = set_->add(std::move(*s), set_->binding(set_->primary));
      set_->aux.push_back(idx);
    }
    if (wanted == 0 && !set_->aux.empty()) {
      if (!aux_idle_since_) aux_idle_since_ = now;
      if (now > *aux_idle_since_ + options_.aux_linger && !set_->any_route_to_aux()) {
        for (const std::size_t idx : set_->aux) set_->close(idx);
        set_->aux.clear();
      }
    } else {
      aux_idle_since_.reset();
    }
  }

  runtime::Task<void> send_aux(std::uint64_t now) {
    while (auto d = client_->poll_aux()) {
      co_await flush(now);  // a held train leaves first, as it would have
      if (d->socket >= set_->aux.size()) continue;
      const UdpSocket& s = set_->at(set_->aux[d->socket]);
      if (!s) continue;
      co_await send_datagram(s, d->to, d->data, dual_stack_);
    }
  }

  // Hands one datagram of the client to the bridge or the TCP plane; the socket whose
  // train it joins next (a datagram that cannot join sends the train off first), or
  // nothing when it went elsewhere or has no open socket. A plain function, so that
  // a datagram costs no coroutine frame. data is left with a buffer for the next
  // datagram once the bridge took it.
  std::optional<std::size_t> route(std::uint64_t now, const SocketAddr& to, Bytes& data) {
    if (tcp::is_mesh_address(to)) {
      if (ch_.bridge.try_send({to, std::exchange(data, Bytes{})}) == runtime::SendResult::Full) {
        stats_->bridge_dropped.fetch_add(1, std::memory_order_relaxed);
      }
      return std::nullopt;
    }
    const bool taken = plane_->send(now, to, data, tcp_mode_);
    if (taken && tcp_mode_) return std::nullopt;
    ++udp_sent_;
    const std::size_t idx = set_->socket_for(to);
    if (!set_->at(idx)) return std::nullopt;
    return idx;
  }

  // Sends the train: as one segmented call when it has several datagrams and the
  // socket allows it, else (and after any error of that call, so that each datagram
  // gets its own result) one datagram per call. Within the migrate window a train
  // from another socket is repeated from the primary.
  runtime::Task<void> flush(std::uint64_t now) {
    if (train_.empty()) co_return;
    co_await send_train(train_.socket, train_.keep, true);
    if (now < migrate_until_ && train_.socket != set_->primary && set_->open(set_->primary)) {
      const UdpSocket prim = set_->at(set_->primary);
      co_await send_train(set_->primary, prim, false);
    }
    train_.clear();
    held_passes_ = 0;
  }

  runtime::Task<void> send_train(std::size_t idx, const UdpSocket& s, bool counted) {
    const std::span<const Bytes> all = train_.datagrams();
    bool refused = false;
    if (all.size() > 1 && set_->segmented(idx)) {
      std::optional<std::error_code> tried =
          try_send_segments(s, train_.to, all, dual_stack_, options_.offload);
      if (!tried) tried = co_await send_segments(s, train_.to, all, dual_stack_, options_.offload);
      const std::error_code ec = *tried;
      if (!ec) {
        stats_->segmented_sends.fetch_add(1, std::memory_order_relaxed);
        if (counted) count_send(idx, {}, all.size());
        co_return;
      }
      refused = offload_refused(ec);
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
      std::optional<std::error_code> tried = try_send_datagram(s, train_.to, all[i], dual_stack_);
      if (!tried) tried = co_await send_datagram(s, train_.to, all[i], dual_stack_);
      const std::error_code ec = *tried;
      // The datagram the segmented call failed on went out alone: the kernel refuses
      // the offload itself, not this destination.
      if (i == 0 && refused && !ec) {
        set_->refuse_segments(idx);
        stats_->gso_refused.fetch_add(1, std::memory_order_relaxed);
      }
      if (counted) count_send(idx, ec, 1);
    }
  }

  // The result of n datagrams sent from socket idx to the train's destination.
  void count_send(std::size_t idx, std::error_code ec, std::size_t n) {
    const std::uint64_t now = now_;
    IoCounters& io = client_->net().io;
    if (ec) {
      io.io_err += n;
      io.last_errno = ec.category() == std::system_category() ? ec.value() : -1;
    } else {
      io.io_sent += n;
    }
    if (idx == set_->primary) rescue_.on_primary_send(!ec, ec && socket_broken(train_.to, ec), now);
  }

  // A new primary on the old one's port when it can be had, so that contacts sending
  // to that port still reach this engine; else on any port, and the network change
  // tells connected contacts the new address. A spare bound first keeps a socket when
  // both binds would fail.
  void rescue(std::uint64_t now) {
    rescue_.fire(now);
    auto spare = bind_any(ex_, dual_stack_);
    if (!spare) return;
    const std::size_t old = set_->primary;
    UdpSocket s = std::move(*spare);
    if (const auto port = set_->port(old)) {
      set_->release(old);  // its port is free for the rebind now, not when its task ends
      const SocketAddr same =
          dual_stack_ ? SocketAddr::v6({}, *port) : SocketAddr::v4({0, 0, 0, 0}, *port);
      if (auto again = bind_udp(ex_, same)) s = std::move(*again);
    }
    const auto port = local_port(*s);
    set_->primary = set_->add(std::move(s), std::nullopt);
    if (port) ch_.port_cell->store(*port);
    set_->routes.clear();
    set_->close_unused(set_->primary, std::nullopt);
    ++client_->net().io.rescues;
    refresh_candidates();
    client_->network_changed(now);
  }

  void on_command(NetCmd cmd) {
    stats_->commands.fetch_add(1);
    const std::uint64_t now = now_us();
    switch (cmd.kind) {
      case NetCmd::Kind::Bind:
        // Tying a socket to a network is not done: counted as not tied.
        if (set_->open(0)) ++client_->net().io.bind_fail;
        return;
      case NetCmd::Kind::Lost:
        for (std::size_t i = 0; i < set_->size(); ++i) {
          if (i != set_->primary && set_->open(i) && set_->binding(i) == cmd.handle) set_->close(i);
        }
        set_->drop_dead_routes();
        client_->net().old_socket_peers.clear();
        rescue_.network_changed();
        client_->network_changed(now);
        return;
      case NetCmd::Kind::Switch:
        return on_switch(now, cmd.handle);
    }
  }

  void on_switch(std::uint64_t now, std::uint64_t handle) {
    const std::size_t old = set_->primary;
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < set_->size(); ++i) {
      if (set_->binding(i) == handle) {
        found = i;
        break;
      }
    }
    if (found && set_->open(*found) && !set_->is_aux(*found)) {
      set_->primary = *found;
    } else if (auto s = bind_any(ex_, dual_stack_)) {
      ++client_->net().io.bind_fail;
      const auto port = local_port(**s);
      if (port) ch_.port_cell->store(*port);
      set_->primary = set_->add(std::move(*s), handle);
    }
    set_->close_unused(set_->primary, old);
    if (set_->primary != old) {
      for (const SocketAddr& peer : client_->peer_paths()) set_->routes.try_emplace(peer, old);
      migrate_until_ = now + options_.migrate_window;
    }
    rescue_.network_changed();
    refresh_candidates();
    client_->network_changed(now);
  }

  // The datagrams taken together, handled in arrival order before one pass: the
  // pass's work (timers, transmit, events) is done once for all of them. Each
  // after the first is handled at a fresh clock reading, as it was a pass later.
  void on_batch() {
    for (std::size_t i = 0; i < batch_.size(); ++i) {
      Datagram& d = batch_[i];
      if (i > 0) tick();
      if (d.index == kTcpSocketIndex) {
        ++client_->net().io.tcp_received;
      } else {
        ++udp_received_;
        set_->note_source(d.index, d.source);
      }
      client_->handle(now_, d.source, d.bytes);
    }
    reuse_now_ = true;
    set_->pool().give_all(batch_);
    batch_.clear();
  }

  // Waits for the first ready input, polled from a random start; nothing once the
  // job channel has closed. The timer is judged by the loop's clock reading, which
  // every wake renews, so a busy loop reads the system clock only for its sleeps;
  // with no timer the loop wakes after kMaxSleep all the same.
  runtime::Task<std::optional<Input>> next_input() {
    const auto due = client_->next_timeout();
    const std::uint64_t wake_at = std::min(due.value_or(UINT64_MAX), sat_add(now_, kMaxSleep));
    for (;;) {
      // A uniformly random first input: under load no input starves another.
      const std::size_t first = std::uniform_int_distribution<std::size_t>(0, kInputs - 1)(rng_);
      bool jobs_closed = false;
      for (std::size_t k = 0; k < kInputs; ++k) {
        const auto in = static_cast<Input>((first + k) % kInputs);
        if (in == Input::Timer) {
          if (now_ >= wake_at) co_return in;
          continue;
        }
        if (ready(in)) co_return in;
        if (in == Input::Job && ch_.jobs.closed()) jobs_closed = true;
      }
      if (jobs_closed) co_return std::nullopt;
      if (!train_.empty()) {
        co_await release();
        continue;
      }
      const auto sleep = std::chrono::microseconds(wake_at - now_);
      if (!co_await ch_.wake.wait_until(runtime::Clock::now() + sleep)) co_return Input::Timer;
      tick();
    }
  }

  static std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
  }

  bool ready(Input in) {
    switch (in) {
      case Input::Stream:
        return (pending_stream_ = plane_->events().try_recv()).has_value();
      case Input::Datagram:
        return datagrams_.try_recv_batch(batch_, kMaxBatch) > 0;
      case Input::Command:
        return (pending_command_ = ch_.commands.try_recv()).has_value();
      case Input::Job:
        return (pending_job_ = ch_.jobs.try_recv()).has_value();
      case Input::Timer:
        return false;
    }
    return false;
  }

  runtime::Task<void> take(Input in) {
    switch (in) {
      case Input::Stream:
        plane_->on_stream(std::move(*pending_stream_));
        pending_stream_.reset();
        break;
      case Input::Datagram:
        on_batch();
        break;
      case Input::Command:
        on_command(*pending_command_);
        pending_command_.reset();
        break;
      case Input::Job: {
        auto job = std::move(*pending_job_);
        pending_job_.reset();
        job(*client_, now_us());
        break;
      }
      case Input::Timer:
        client_->on_timeout(now_us());
        break;
    }
    co_return;
  }

  static std::optional<std::uint16_t> local_port(const asio::ip::udp::socket& s) {
    auto a = local_address(s);
    if (!a) return std::nullopt;
    return a->port;
  }

  void refresh_candidates() {
    if (auto p = set_->port(set_->primary)) {
      client_->net().local_candidates = candidates_for(*p, dual_stack_);
    }
  }

  // pass: a pass of the loop ended (counted), else only a held train left.
  void publish(bool pass) {
    stats_->udp_received.store(udp_received_, std::memory_order_relaxed);
    stats_->udp_sent.store(udp_sent_, std::memory_order_relaxed);
    stats_->tcp_mode.store(tcp_mode_, std::memory_order_relaxed);
    stats_->open_sockets.store(set_->open_count(), std::memory_order_relaxed);
    stats_->aux.store(set_->aux.size(), std::memory_order_relaxed);
    stats_->routes.store(set_->routes.size(), std::memory_order_relaxed);
    stats_->primary.store(set_->primary, std::memory_order_relaxed);
    if (auto p = set_->port(set_->primary)) stats_->primary_port.store(*p);
    if (pass) stats_->passes.fetch_add(1, std::memory_order_relaxed);
  }

  runtime::Executor ex_;
  std::unique_ptr<Client> client_;
  Channels ch_;
  NetOptions options_;
  std::shared_ptr<NetStats> stats_;
  bool dual_stack_;
  SocketAddr local_;
  UdpSocket primary_;
  std::mt19937_64 rng_;

  runtime::Receiver<Datagram> datagrams_;
  std::optional<SocketSet> set_;
  std::optional<tcp::TcpPlane> plane_;
  std::optional<tcp::StreamEvent> pending_stream_;
  // Received datagrams taken from their queue at once, at most kMaxBatch: as many
  // as a segmented receive carries, so that other inputs wait no longer than that.
  static constexpr std::size_t kMaxBatch = kMaxSegments;
  std::vector<Datagram> batch_;
  std::optional<NetCmd> pending_command_;
  std::optional<Job<Client>> pending_job_;
  Train train_;
  Bytes outgoing_;               // what the client writes the next datagram into
  std::size_t held_passes_ = 0;  // passes since the train began that left it open
  // The loop's clock reading. A pass ends with a fresh one, which serves the wait
  // that follows and a datagram taken then; the pass after a datagram starts from
  // it too (it is one datagram's handling old). So a received datagram costs one
  // reading, not three; every wait, train release and other input reads anew.
  std::uint64_t now_ = 0;
  bool reuse_now_ = false;

  std::optional<std::uint64_t> aux_idle_since_;
  Rescue rescue_;
  std::uint64_t migrate_until_ = 0;
  std::uint64_t udp_received_ = 0;
  std::uint64_t udp_sent_ = 0;
  std::uint64_t started_at_ = 0;
  bool tcp_mode_ = false;
};

template <NetClient Client>
runtime::Task<void> net_task(std::unique_ptr<NetLoop<Client>> loop) {
  co_await loop->run();
}

// What udp::spawn gives the engine start-up.
template <NetClient Client>
struct Spawned {
  SocketAddr local;
  UdpHandle<Client> handle;  // the job sender and the network-command sender
  runtime::Receiver<typename Client::Event> events;
  runtime::Receiver<Bridged> bridge;
  std::uint16_t port = 0;
  std::shared_ptr<const NetStats> stats;
  // The current primary socket's port, as the port-mapping task reads it.
  portmap::PortCell port_cell;
};

// Binds the primary socket for port, writes the client's local candidates and starts
// the network, STUN and (when the client's lan_after_internet is off) port-mapping
// tasks on ex, detached. Fails with "no UDP socket" or the system's error text.
template <NetClient Client>
std::expected<Spawned<Client>, std::string> spawn(runtime::Executor ex,
                                                  std::unique_ptr<Client> client,
                                                  std::uint16_t port, NetOptions options = {}) {
  auto bound = bind_primary(ex, port, options.make_socket);
  if (!bound) return std::unexpected(bound.error());
  const std::uint16_t bound_port = bound->local.port;
  const bool dual_stack = bound->local.is_v6();
  client->net().local_candidates = candidates_for(bound_port, dual_stack);
  const bool portmap_on = !client->lan_after_internet();

  runtime::Notify wake(ex);
  auto [jobs_tx, jobs_rx] = make_job_channel<Client>(wake);
  auto [cmd_tx, cmd_rx] = runtime::make_unbounded<NetCmd>(wake);
  auto [ev_tx, ev_rx] = runtime::make_unbounded<typename Client::Event>(runtime::Notify(ex));
  auto [br_tx, br_rx] = runtime::make_bounded<Bridged>(runtime::Notify(ex), kBridgeQueue);
  auto port_cell = std::make_shared<std::atomic<std::uint16_t>>(bound_port);
  runtime::Notify stun_wake(ex);
  runtime::Notify portmap_wake(ex);
  auto stats = std::make_shared<NetStats>();
  stats->primary_port = bound_port;

  if (portmap_on) {
    runtime::spawn(ex, portmap::portmap_task<Client>(
                           port_cell, portmap_wake, jobs_tx,
                           options.portmap ? *options.portmap : portmap::Env::system()));
  }
  runtime::spawn(ex, stun::stun_task<Client>(jobs_tx, stun_wake, options.stun));

  Spawned<Client> out;
  out.local = bound->local;
  out.port = bound_port;
  out.stats = stats;
  out.port_cell = port_cell;
  typename NetLoop<Client>::Channels ch{
      wake,      std::move(jobs_rx), std::move(cmd_rx), std::move(ev_tx), std::move(br_tx),
      stun_wake, portmap_wake,       port_cell};
  auto loop = std::make_unique<NetLoop<Client>>(ex, std::move(client), std::move(*bound),
                                                std::move(ch), std::move(options), stats);
  runtime::spawn(ex, net_task<Client>(std::move(loop)));
  out.handle = UdpHandle<Client>{out.local, std::move(jobs_tx), std::move(cmd_tx)};
  out.events = std::move(ev_rx);
  out.bridge = std::move(br_rx);
  return out;
}

}  // namespace wxr::udp
