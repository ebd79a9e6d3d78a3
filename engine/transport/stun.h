#pragma once
// STUN (RFC 5389 Binding) for learning the engine's public address: building a
// request, reading a success response, choosing servers, and the STUN task that
// asks the client through jobs when a probe is due and hands it resolved servers.
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/addr.h"
#include "base/bytes.h"
#include "transport/jobs.h"
#include "runtime/runtime.h"

namespace wxr::stun {

inline constexpr ByteArray<4> kMagicCookie{0x21, 0x12, 0xA4, 0x42};
inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kMappedAddress = 0x0001;

using TxId = ByteArray<12>;

// What a Binding success response tells: its transaction id and the address the
// server saw. An IPv6 address has flow label and scope id 0.
struct Binding {
  TxId txid{};
  SocketAddr mapped;
  friend bool operator==(const Binding&, const Binding&) = default;
};

// A STUN server by host name (or numeric address) and UDP port.
struct Server {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const Server&, const Server&) = default;
};

// The 20-byte Binding request with no attributes.
[[nodiscard]] Bytes request(const TxId& txid);

// The transaction id and mapped address of a Binding success response; nothing for
// anything else (another message type, no magic cookie, a short or inconsistent
// length, a malformed address attribute, an attribute overrunning the stated
// length). XOR-MAPPED-ADDRESS wins over MAPPED-ADDRESS wherever it stands. Never
// reads outside `datagram`; the transaction id is not checked here.
[[nodiscard]] std::optional<Binding> parse_response(ByteView datagram);

// The eight built-in public servers: five on port 3478, three on 19302.
[[nodiscard]] const std::vector<Server>& builtin_servers();

// A source of uniformly random u64 values; the system's by default.
using RandomU64 = std::function<std::uint64_t()>;

// `list` in a fresh random order (from the last position down to the second, swap
// position i with random % (i + 1)), cut to its first min(n, size) entries.
[[nodiscard]] std::vector<Server> pick(std::vector<Server> list, std::size_t n,
                                       const RandomU64& random);
// The built-in list shuffled with the system random source, cut to n entries.
[[nodiscard]] std::vector<Server> pick(std::size_t n);

// ---------------------------------------------------------------------------------
// The STUN task.

// A blocking name lookup: every address found for host:port, empty on failure.
// It runs on a thread of its own, so it may block for as long as the system does.
using Lookup = std::function<std::vector<SocketAddr>(const std::string& host, std::uint16_t port)>;
// The system's resolver (through Asio), IPv4 only, numeric ports.
[[nodiscard]] std::vector<SocketAddr> system_lookup(const std::string& host, std::uint16_t port);

// The IPv4 addresses that `lookup` finds for `server` within `limit`; empty when it
// fails or is late. A late lookup is abandoned, not waited for: its thread finishes
// on its own and its answer is dropped. On the runtime's worker.
runtime::Task<std::vector<SocketAddr>> resolve_v4(Server server, runtime::Duration limit,
                                                  Lookup lookup);

struct TaskConfig {
  std::vector<Server> servers = builtin_servers();
  std::size_t per_probe = 3;
  runtime::Duration lookup_limit = std::chrono::milliseconds(700);
  runtime::Duration max_wait = std::chrono::hours(1);
  Lookup lookup = system_lookup;
  RandomU64 random;  // empty: the system random source
};

// What the STUN task needs of the client, through jobs.
template <class C>
concept StunClient = requires(C& c, std::uint64_t now, std::vector<SocketAddr> servers) {
  { c.stun_allowed() } -> std::convertible_to<bool>;
  // Engine time at which the next probe is due.
  { c.next_stun_probe() } -> std::convertible_to<std::uint64_t>;
  c.stun_probe(now, std::move(servers));
};

namespace detail {
// Nothing when STUN is not allowed, else the microseconds until the next probe.
template <StunClient Client>
std::optional<std::uint64_t> probe_delay(Client& c, std::uint64_t now) {
  if (!c.stun_allowed()) return std::nullopt;
  const std::uint64_t due = c.next_stun_probe();
  return due > now ? due - now : 0;
}
runtime::Duration wait_time(std::optional<std::uint64_t> delay_us, runtime::Duration max_wait);
runtime::Task<std::vector<SocketAddr>> resolve_all(const TaskConfig& config);
}  // namespace detail

// Forever: ask the client whether and when a probe is due; when due, resolve
// `per_probe` servers picked at random (each within `lookup_limit`, IPv4 only) and
// post the probe with what was found, even nothing; otherwise wait for the delay
// (at most `max_wait`; `max_wait` when STUN is not allowed or the query's reply was
// dropped unanswered) or until `wake` is raised. Ends when a job cannot be posted,
// which means the network task has ended. On the runtime's worker.
template <StunClient Client>
runtime::Task<void> stun_task(udp::Poster<Client> poster, runtime::Notify wake,
                              TaskConfig config = {}) {
  for (;;) {
    auto [tx, rx] = runtime::make_oneshot<std::optional<std::uint64_t>>();
    const bool queued = poster.post([tx = std::move(tx)](Client& c, std::uint64_t now) mutable {
      tx.send(detail::probe_delay(c, now));
    });
    if (!queued) co_return;
    const auto answer = co_await rx.receive();
    // A dropped reply is waited out like "not allowed"; only a failed post ends the task.
    if (!answer) {
      co_await wake.wait_for(config.max_wait);
      continue;
    }
    if (*answer == std::uint64_t{0}) {
      auto found = co_await detail::resolve_all(config);
      const bool probed =
          poster.post([found = std::move(found)](Client& c, std::uint64_t now) mutable {
            c.stun_probe(now, std::move(found));
          });
      if (!probed) co_return;
      continue;
    }
    co_await wake.wait_for(detail::wait_time(*answer, config.max_wait));
  }
}

}  // namespace wxr::stun
