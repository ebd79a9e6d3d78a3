#pragma once
// Router port mapping: the task that asks the home router to forward the engine's
// UDP port from its public address and tells the client the public address peers
// can use. Per cycle it tries PCP and then NAT-PMP on each candidate gateway, then
// UPnP IGD; it reports the outcome (an address or none) through a job, refreshes a
// mapping before it lapses, backs off while nothing works and sends nothing while
// the client's IP protection is on.
//
// The task reaches the client only through jobs: a query of its IP-protection flag
// and a call of set_mapped. It runs on the engine runtime and ends when a job can no
// longer be posted.
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/addr.h"
#include "transport/jobs.h"
#include "transport/pcp.h"
#include "runtime/runtime.h"

namespace wxr::portmap {

// The port of the engine's current primary UDP socket, written by the network task.
using PortCell = std::shared_ptr<std::atomic<std::uint16_t>>;

inline constexpr std::uint32_t kFirstRetry = 300;      // seconds
inline constexpr std::uint32_t kMaxRetry = 3600;       // seconds
inline constexpr std::uint32_t kNoAddressWait = 600;   // seconds
inline constexpr std::uint32_t kProtectedWait = 3600;  // seconds
inline constexpr std::uint32_t kMinRefresh = 30;       // seconds
// A router may grant far more than was asked; the mapping is refreshed at least this
// often so that a router that forgot it (a restart) is caught within the hour.
inline constexpr std::uint32_t kMaxRefresh = 3600;
inline constexpr std::uint32_t kUpnpRefresh = 1800;
inline constexpr std::size_t kMaxGateways = 8;
inline constexpr std::size_t kMaxRouteFile = 64 * 1024;

// The first IPv4 candidate in 10/8, 172.16/12 or 192.168/16.
[[nodiscard]] std::optional<Ipv4> choose_local(const std::vector<SocketAddr>& candidates);

// The gateways to try, in order: those of the default routes in the text of
// /proc/net/route (second field exactly 00000000, third a non-zero 32-bit hex number
// read as little-endian octets), then `local` with its last octet set to 1. Each
// address appears once; at most kMaxGateways, the guess always among them.
[[nodiscard]] std::vector<Ipv4> gateway_guess(const Ipv4& local, std::string_view route_text);
// The file's text, at most kMaxRouteFile bytes; empty when it cannot be read.
[[nodiscard]] std::string read_route_file(const std::string& path);

// Whether an external address is usable by peers: IPv4 outside 0/8, 10/8, 127/8,
// 169.254/16, 172.16/12, 192.168/16, 100.64/10 and 224/3; IPv6 other than ::, ::1,
// fe80::/10, fc00::/7, ff00::/8 and (by its IPv4 part) IPv4-mapped.
[[nodiscard]] bool is_public(const SocketAddr& a);

// What one cycle found: the public address to announce, or none.
struct Outcome {
  std::optional<SocketAddr> mapped;
  std::uint32_t refresh = 0;  // seconds until the mapping is renewed; 0 for none
  friend bool operator==(const Outcome&, const Outcome&) = default;
};
// A router's grant (non-zero port and lifetime): the external address when it is
// public, refreshed after half the lifetime within [kMinRefresh, kMaxRefresh].
[[nodiscard]] Outcome decide(const Granted& g);

// The waits between cycles: a mapping waits its refresh time, each failure the retry
// interval, which doubles from 300 s up to 3,600 s and falls back to 300 s after a
// mapping or a wake.
class Backoff {
 public:
  // The wait after a cycle with this outcome, in seconds.
  std::uint32_t after(const Outcome& o);
  void woken() { retry_ = kFirstRetry; }
  [[nodiscard]] std::uint32_t retry() const { return retry_; }

 private:
  std::uint32_t retry_ = kFirstRetry;
};

// Where the task reaches the network. The defaults are the system's; tests point
// every field at loopback fakes.
struct Env {
  // The engine's private IPv4 address for the port: choose_local(local_candidates).
  std::function<std::optional<Ipv4>(std::uint16_t port)> local_address;
  std::string route_file = "/proc/net/route";
  std::uint16_t gateway_port = kGatewayPort;
  SocketAddr ssdp_target = SocketAddr::v4({239, 255, 255, 250}, 1900);
  runtime::Duration exchange_timeout = std::chrono::milliseconds(600);
  runtime::Duration ssdp_timeout = std::chrono::milliseconds(2500);
  runtime::Duration http_timeout = std::chrono::seconds(3);
  runtime::Duration second = std::chrono::seconds(1);  // the unit of the waits between cycles
  std::function<void(std::uint32_t seconds)> on_wait;  // told of each wait before it starts

  static Env system();
};

// The PCP nonce of the task's mapping. A server ties a mapping to the nonce that
// made it and refuses a refresh that carries another one, so the nonce is kept for
// as long as the mapping is for the same local address and port.
class PcpMapping {
 public:
  // The kept nonce, or a fresh random one when local or port changed (or at first).
  const Nonce& nonce_for(const Ipv4& local, std::uint16_t port);

 private:
  std::optional<Nonce> nonce_;
  Ipv4 local_{};
  std::uint16_t port_ = 0;
};

// One cycle's probing for UDP `port` of the engine at `local`: PCP (with `pcp`'s
// nonce), then NAT-PMP, on each gateway in turn until one decides, then UPnP IGD.
// Never fails; none when nothing worked.
runtime::Task<Outcome> probe(const Env& env, std::uint16_t port, Ipv4 local, PcpMapping& pcp);

// What the task needs of the client engine.
template <class C>
concept MappedClient = requires(C& c, std::uint64_t now, std::optional<SocketAddr> mapped) {
  { c.ip_protect() } -> std::convertible_to<bool>;
  c.set_mapped(now, mapped);
};

namespace detail {
// Waits `seconds` (in env's unit) or until woken; true when woken.
runtime::Task<bool> wait(const Env& env, const runtime::Notify& wake, std::uint32_t seconds);
}  // namespace detail

// The port-mapping task. Each cycle reads the port from `port_cell` and the engine's
// private IPv4 address (none: waits 600 s), asks the client for its IP-protection
// flag (on, or the job dropped: waits 3,600 s having sent nothing), probes, posts
// set_mapped(now, outcome) and waits as Backoff says. A raise of `portmap_wake` ends
// a wait, at once when it came during the work; it resets the backoff, except when
// it ends the protected wait. Ends when a job cannot be posted.
template <MappedClient Client>
runtime::Task<void> portmap_task(PortCell port_cell, runtime::Notify portmap_wake,
                                 udp::Poster<Client> poster, Env env = Env::system()) {
  Backoff backoff;
  PcpMapping pcp;
  for (;;) {
    const std::uint16_t port = port_cell->load();
    const auto local = env.local_address(port);
    if (!local) {
      if (co_await detail::wait(env, portmap_wake, kNoAddressWait)) backoff.woken();
      continue;
    }
    auto [tx, rx] = runtime::make_oneshot<bool>();
    const bool queued = poster.post([tx = std::move(tx)](Client& c, std::uint64_t) mutable {
      tx.send(static_cast<bool>(c.ip_protect()));
    });
    if (!queued) co_return;
    const auto protect = co_await rx.receive();
    if (!protect || *protect) {
      co_await detail::wait(env, portmap_wake, kProtectedWait);  // a wake keeps the backoff
      continue;
    }
    const Outcome outcome = co_await probe(env, port, *local, pcp);
    const auto mapped = outcome.mapped;
    if (!poster.post([mapped](Client& c, std::uint64_t now) { c.set_mapped(now, mapped); })) {
      co_return;
    }
    if (co_await detail::wait(env, portmap_wake, backoff.after(outcome))) backoff.woken();
  }
}

}  // namespace wxr::portmap
