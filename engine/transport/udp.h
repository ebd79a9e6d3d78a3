#pragma once
// UDP sockets of the engine: binding, the engine's own LAN addresses, source-address
// normalisation, send-error classification and the receive task of one socket.
// Also the conversions between SocketAddr and the system's and Asio's endpoints.
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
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
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "base/addr.h"
#include "base/bytes.h"
#include "runtime/runtime.h"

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
// bind_udp_std without the IPv4 fallback: exactly the address asked for.
std::expected<Fd, std::error_code> bind_udp_exact(const SocketAddr& addr,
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
  std::atomic<std::uint64_t> received{0};     // datagrams taken from the socket
  std::atomic<std::uint64_t> dropped{0};      // of those, dropped on a full queue
  std::atomic<std::uint64_t> coalesced{0};    // receives that carried several datagrams
  std::atomic<std::uint64_t> gro_refused{0};  // sockets whose kernel refused UDP_GRO
};

// ---------------------------------------------------------------------------------
// Segmentation offload: a train of datagrams to one destination leaves in one call
// (UDP_SEGMENT) and arrives in one (UDP_GRO), split by the segment size.

// Most datagrams, and most bytes, in one segmented send.
inline constexpr std::size_t kMaxSegments = 64;
inline constexpr std::size_t kMaxTrainBytes = 65'000;

// The system calls behind segmentation offload. Tests replace them to play a kernel
// that refuses it; `enabled` false keeps every socket to one datagram per call.
struct Offload {
  bool enabled = true;
  ssize_t (*send_segments)(int fd, const msghdr* m, int flags) = &::sendmsg;
  int (*set_option)(int fd, int level, int name, const void* value, socklen_t len) = &::setsockopt;
};

// Whether a failed segmented send is the kernel refusing the offload itself (rather
// than the destination or the socket): EINVAL, EIO, ENOPROTOOPT.
[[nodiscard]] bool offload_refused(std::error_code error);

// Turns UDP_GRO on for fd; false when the kernel refuses.
bool enable_gro(int fd, const Offload& offload);

// What the network task asks for as each socket's send and receive buffer. The
// system caps it (net.core.rmem_max, wmem_max); a refusal leaves its default.
inline constexpr int kSocketBuffer = 4 << 20;
// A window of trains arrives faster than one pass of the loop drains it; the
// default receive buffer (about 200 kB of kernel accounting, a few dozen datagrams)
// would drop what a µs-RTT window has in flight. Best effort.
void widen_buffers(int fd);

// Control data asking the kernel to cut a send into datagrams of `segment` bytes;
// attach points m at it, so it must outlive the send.
struct SegmentControl {
  alignas(cmsghdr) std::uint8_t bytes[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  void attach(msghdr& m, std::uint16_t segment);
};
// The segment size a receive's control data reports; 0 when it carried one datagram.
[[nodiscard]] std::size_t gro_segment(msghdr& m);

// What one receive took from the socket: `size` bytes, which are one datagram when
// `segment` is 0, else datagrams of `segment` bytes with the last possibly shorter.
struct Received {
  std::size_t size = 0;
  std::size_t segment = 0;
};

inline constexpr std::uint32_t kImmediateRetries = 16;
inline constexpr std::uint32_t kMaxConsecutiveErrors = 10'000;
inline constexpr auto kErrorPause = std::chrono::milliseconds(20);

// What recv_loop reads from: a real socket (UdpSource) or a test's stand-in with
// the same two operations.
template <class S>
concept DatagramSource = requires(S s, std::span<std::uint8_t> buf, SocketAddr& from,
                                  runtime::Duration d) {
  { s.receive(buf, from) } -> std::same_as<runtime::Task<std::expected<Received, std::error_code>>>;
  { s.pause(d) } -> std::same_as<runtime::Task<void>>;
};

// A real socket. With `gro` the kernel may hand over several datagrams of one
// source at once and reports their segment size.
class UdpSource {
 public:
  explicit UdpSource(UdpSocket s, bool gro = false) : s_(std::move(s)), gro_(gro) {}
  runtime::Task<std::expected<Received, std::error_code>> receive(std::span<std::uint8_t> buf,
                                                                  SocketAddr& from);
  runtime::Task<void> pause(runtime::Duration d) { return runtime::sleep_for(d); }

 private:
  UdpSocket s_;
  bool gro_;
};

// Buffers of received datagrams that the network task hands back once the client
// has read them, so that a receive task in the steady state allocates none. Keeps at
// most kPooledBuffers, each of at most kPooledCapacity bytes; larger ones are freed.
// They only ever hold datagrams as they came off the wire. Any thread.
class BufferPool {
 public:
  static constexpr std::size_t kPooledBuffers = 512;
  static constexpr std::size_t kPooledCapacity = 2048;

  // A buffer holding a copy of bytes.
  [[nodiscard]] Bytes copy(ByteView bytes);
  // Each datagram's bytes become one of the kept buffers while there are any, all
  // taken under one lock.
  void lend(std::span<Datagram> into);
  void give(Bytes b);
  // give for the buffer of every datagram in ds, under one lock.
  void give_all(std::span<Datagram> ds);

 private:
  void keep(Bytes& b);  // under m_; takes b when it is kept

  std::mutex m_;
  std::vector<Bytes> free_;
};

// Hands ds to tx without waiting (those that do not fit in the queue are dropped),
// counted; false once the queue's receiver is gone.
inline bool offer_all(const runtime::Sender<Datagram>& tx, std::span<Datagram> ds,
                      RecvCounters* counters) {
  const runtime::SendTally t = tx.try_send_all(ds);
  if (counters) {
    counters->received.fetch_add(ds.size(), std::memory_order_relaxed);
    if (t.full) counters->dropped.fetch_add(t.full, std::memory_order_relaxed);
  }
  return !t.closed;
}

// The receive task of one socket: each datagram goes to `tx` as (index, from_wire
// source, bytes) without waiting; on a full queue it is dropped. A receive that
// carries several datagrams is split by its segment size, in order. Ends when the
// queue's receiver is gone, on the error that follows 10,000 consecutive errors, or
// when aborted. Consecutive errors beyond the 16th each pause 20 ms first. With a
// pool, each datagram's bytes are copied into one of its buffers.
template <DatagramSource Source>
runtime::Task<void> recv_loop(Source src, std::size_t index, runtime::Sender<Datagram> tx,
                              std::shared_ptr<RecvCounters> counters = {},
                              std::shared_ptr<BufferPool> pool = {}) {
  std::vector<std::uint8_t> buf(kMaxDatagram);
  std::vector<Datagram> batch;  // the datagrams of one receive, handed over at once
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
    const SocketAddr source = from_wire(from);
    const std::size_t size = std::min(got->size, buf.size());
    const std::size_t step = got->segment == 0 ? std::max<std::size_t>(size, 1) : got->segment;
    if (counters && size > step) counters->coalesced.fetch_add(1, std::memory_order_relaxed);
    batch.clear();
    batch.resize(size > step ? (size + step - 1) / step : 1, Datagram{index, source, {}});
    const ByteView got_bytes = ByteView(buf).first(size);
    if (pool) pool->lend(batch);
    for (std::size_t k = 0; k < batch.size(); ++k) {
      const ByteView piece = got_bytes.subspan(k * step, std::min(step, size - k * step));
      batch[k].bytes.assign(piece.begin(), piece.end());
    }
    if (!offer_all(tx, batch, counters.get())) co_return;
  }
}

// The receive task of a real socket, with UDP_GRO when `offload` allows it and the
// kernel takes it (a refusal is counted in gro_refused).
inline runtime::Task<void> recv_loop(UdpSocket s, std::size_t index, runtime::Sender<Datagram> tx,
                                     std::shared_ptr<RecvCounters> counters = {},
                                     const Offload& offload = {.enabled = false},
                                     std::shared_ptr<BufferPool> pool = {}) {
  bool gro = false;
  if (offload.enabled) {
    gro = enable_gro(s->native_handle(), offload);
    if (!gro && counters) counters->gro_refused.fetch_add(1, std::memory_order_relaxed);
  }
  return recv_loop(UdpSource(std::move(s), gro), index, std::move(tx), std::move(counters),
                   std::move(pool));
}

}  // namespace wxr::udp
