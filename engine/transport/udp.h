#pragma once
// UDP sockets of the engine: binding, the engine's own LAN addresses, source-address
// normalisation, send-error classification and the receive task of one socket.
// Also the conversions between SocketAddr and the system's and Asio's endpoints.
#include <sys/socket.h>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/addr.h"
#include "transport/runtime.h"

namespace wxr::udp {

using UdpSocket = std::shared_ptr<asio::ip::udp::socket>;

// Capacity of the network task's datagram queue.
inline constexpr std::size_t kDatagramQueue = 4096;
// The socket index of datagrams that arrived over the TCP fallback plane.
inline constexpr std::size_t kTcpSocketIndex = std::numeric_limits<std::size_t>::max();
inline constexpr std::size_t kMaxDatagram = 65536;

// One received datagram on its way to the network task.
struct Datagram {
  std::size_t index = 0;  // socket index, kTcpSocketIndex for TCP
  SocketAddr source;      // IPv4-mapped sources already shown as IPv4
  Bytes bytes;
};

// ---------------------------------------------------------------------------------
// Address conversions. Flow information and scope id travel unchanged.

// Writes `a` into `out`; returns the length to pass to the system.
socklen_t to_sockaddr(const SocketAddr& a, sockaddr_storage& out);
// Nothing for a family other than AF_INET and AF_INET6 or a short length.
std::optional<SocketAddr> from_sockaddr(const sockaddr* sa, socklen_t len);

template <class Protocol>
asio::ip::basic_endpoint<Protocol> to_endpoint(const SocketAddr& a) {
  asio::ip::basic_endpoint<Protocol> ep;
  sockaddr_storage ss{};
  const socklen_t len = to_sockaddr(a, ss);
  std::memcpy(ep.data(), &ss, len);
  ep.resize(len);
  return ep;
}
// The address exactly as the system gives it (an IPv4-mapped address stays IPv6).
template <class Protocol>
SocketAddr from_endpoint(const asio::ip::basic_endpoint<Protocol>& ep) {
  auto a = from_sockaddr(ep.data(), static_cast<socklen_t>(ep.size()));
  return a ? *a : SocketAddr{};
}

// [::ffff:a.b.c.d]:p becomes a.b.c.d:p; every other address is returned unchanged.
[[nodiscard]] SocketAddr from_wire(const SocketAddr& a);

// ---------------------------------------------------------------------------------
// Binding.

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  ~Fd();
  [[nodiscard]] int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// How a socket is created: ::socket, or a test's stand-in.
using SocketFactory = int (*)(int domain, int type, int protocol);

// A non-blocking UDP socket bound to `addr`. An IPv6 socket has IPV6_V6ONLY turned
// off so that it serves IPv4 peers too; no other option is set. When [::]:p cannot
// be created or bound, 0.0.0.0:p is tried once; if that fails too, the first error
// is returned. Errors are the system's (of socket creation, the option or the bind).
std::expected<Fd, std::error_code> bind_udp_std(const SocketAddr& addr,
                                                SocketFactory make_socket = &::socket);
// bind_udp_std, then registered with the runtime behind `ex`.
std::expected<UdpSocket, std::error_code> bind_udp(runtime::Executor ex, const SocketAddr& addr);

// The local address of a bound socket.
std::expected<SocketAddr, std::error_code> local_address(const asio::ip::udp::socket& s);

// The engine's own LAN candidates, all with `port`: the source address the system
// would use toward [2001:db8::1]:9 (first) and 192.0.2.1:9, each kept unless
// unspecified, loopback or IPv6 link-local; [127.0.0.1:port] when none is kept.
// Nothing is sent. Never fails.
std::vector<SocketAddr> local_candidates(std::uint16_t port);

// Whether a failed send to `destination` means the socket itself is unusable: never
// for IPv6 destinations; for IPv4 unless permission denied, connection refused,
// connection reset or would block.
[[nodiscard]] bool socket_broken(const SocketAddr& destination, std::error_code error);

// ---------------------------------------------------------------------------------
// The receive task.

// Counts kept by a receive task for diagnostics and measurement.
struct RecvCounters {
  std::atomic<std::uint64_t> received{0};  // datagrams taken from the socket
  std::atomic<std::uint64_t> dropped{0};   // of those, dropped on a full queue
};

inline constexpr std::uint32_t kImmediateRetries = 16;
inline constexpr std::uint32_t kMaxConsecutiveErrors = 10'000;
inline constexpr auto kErrorPause = std::chrono::milliseconds(20);

// What recv_loop reads from: a real socket (UdpSource) or a test's stand-in with
// the same two operations.
template <class S>
concept DatagramSource = requires(S s, std::span<std::uint8_t> buf, SocketAddr& from,
                                  runtime::Duration d) {
  {
    s.receive(buf, from)
    } -> std::same_as<runtime::Task<std::expected<std::size_t, std::error_code>>>;
  { s.pause(d) } -> std::same_as<runtime::Task<void>>;
};

class UdpSource {
 public:
  explicit UdpSource(UdpSocket s) : s_(std::move(s)) {}
  runtime::Task<std::expected<std::size_t, std::error_code>> receive(std::span<std::uint8_t> buf,
                                                                     SocketAddr& from);
  runtime::Task<void> pause(runtime::Duration d) { return runtime::sleep_for(d); }

 private:
  UdpSocket s_;
};

// The receive task of one socket: each datagram goes to `tx` as (index, from_wire
// source, bytes) without waiting; on a full queue it is dropped. Ends when the
// queue's receiver is gone, on the error that follows 10,000 consecutive errors, or
// when aborted. Consecutive errors beyond the 16th each pause 20 ms first.
template <DatagramSource Source>
runtime::Task<void> recv_loop(Source src, std::size_t index, runtime::Sender<Datagram> tx,
                              std::shared_ptr<RecvCounters> counters = {}) {
  std::vector<std::uint8_t> buf(kMaxDatagram);
  std::uint32_t errors = 0;
  for (;;) {
    SocketAddr from;
    auto got = co_await src.receive(buf, from);
    if (!got) {
      if (errors >= kMaxConsecutiveErrors) co_return;
      ++errors;
      if (errors > kImmediateRetries) co_await src.pause(kErrorPause);
      continue;
    }
    errors = 0;
    Datagram d{index, from_wire(from), Bytes(buf.begin(), buf.begin() + *got)};
    const auto r = tx.try_send(std::move(d));
    if (counters) {
      counters->received.fetch_add(1, std::memory_order_relaxed);
      if (r == runtime::SendResult::Full) counters->dropped.fetch_add(1, std::memory_order_relaxed);
    }
    if (r == runtime::SendResult::Closed) co_return;
  }
}

inline runtime::Task<void> recv_loop(UdpSocket s, std::size_t index, runtime::Sender<Datagram> tx,
                                     std::shared_ptr<RecvCounters> counters = {}) {
  return recv_loop(UdpSource(std::move(s)), index, std::move(tx), std::move(counters));
}

}  // namespace wxr::udp
