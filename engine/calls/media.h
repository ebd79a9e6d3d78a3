#pragma once
// The one-to-one media proxy: a plain datagram pipe between the front-ends of two
// devices, one loopback UDP socket per peer. Front-end datagrams of up to 4,400
// bytes go to the peer inside its connection (tag 7), cut into fragments that fit a
// connection datagram; whole messages from the peer go back to the front-end from
// the same socket. No key, order, de-duplication or pacing: the connection
// encrypts, the proxy only fragments, reassembles and checks who uses the socket.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "base/addr.h"
#include "base/bytes.h"
#include "calls/media_client.h"
#include "runtime/runtime.h"
#include "transport/conn.h"
#include "transport/udp.h"

namespace wxr::calls::media {

inline constexpr std::size_t kMaxMessage = 4400;
inline constexpr std::size_t kMaxWhole = conn::kMaxDatagram - 1;  // 1,173 after the form byte
inline constexpr std::size_t kFragmentBody = 1100;
inline constexpr std::size_t kMaxFragments = 4;
inline constexpr std::size_t kMaxPartials = 64;
// A partial this far behind the newest id seen is given up, so an id reused after
// the counter wraps never completes an old message.
inline constexpr std::uint16_t kStaleIds = 1024;
inline constexpr std::uint8_t kWhole = 0x00;
inline constexpr std::uint8_t kFragment = 0x01;

// IPv4-mapped IPv6 as plain IPv4 (same port); every other address unchanged.
[[nodiscard]] SocketAddr unmap(const SocketAddr& a);
// Whether a may become a proxy's front-end address: after unmap, IPv4 127.0.0.0/8
// and ::1, or an address a UDP socket can be bound to (one of this machine's; the
// test socket is closed at once).
[[nodiscard]] bool local_sender_ok(const SocketAddr& a);
// IPv4 127.0.0.0/8 or IPv6 ::1, after unmap.
[[nodiscard]] bool is_loopback(const SocketAddr& a);

// The proxy datagrams of one message (1 to 4,400 bytes; callers check): one whole
// datagram up to 1,173 bytes, otherwise 2 to 4 fragments of 1,100 bytes but the last,
// in index order.
[[nodiscard]] std::vector<Bytes> fragments(std::uint16_t id, ByteView message);

// The partial messages of one peer.
struct Reassembly {
  struct Partial {
    std::uint8_t count = 0;
    std::array<std::optional<Bytes>, kMaxFragments> slots;
  };
  std::map<std::uint16_t, Partial> partials;
  std::optional<std::uint16_t> newest;  // the newest message id seen
};

// The whole message this datagram completes, or nothing (for a datagram that is
// empty, of an unknown form, a fragment shorter than 4 bytes, a count outside 1 to
// 4 or an index not below it). A fragment whose count differs from its message's
// restarts that message; more than 64 partials empty the table first; partials more
// than 1,024 ids behind the newest are dropped.
[[nodiscard]] std::optional<Bytes> reassemble(Reassembly& table, ByteView datagram);

// The one source address allowed to use a front-end socket: the first one admitted,
// for the owner's life. Any thread.
class FrontEndPin {
 public:
  using Policy = bool (*)(const SocketAddr&);
  // Unmaps source; with nothing pinned, pins it when policy allows it. True when
  // source is (now) the pinned address.
  bool admit(const SocketAddr& source, Policy policy);
  [[nodiscard]] std::optional<SocketAddr> get() const;

 private:
  mutable std::mutex m_;
  std::optional<SocketAddr> addr_;
};

// Sends bytes from fd to a without waiting: a send that would block or fails loses
// them (false). Safe beside a pending receive on the same socket.
bool send_now(int fd, const SocketAddr& a, ByteView bytes);

// One peer's pipe. Dropping the last reference aborts the reader task, which closes
// the socket and discards partial messages.
class Proxy {
 public:
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // One datagram from the peer: a message it completes goes to the front-end, lost
  // when no front-end address is known yet or the send would block.
  void deliver(ByteView datagram);

 private:
  friend std::expected<std::shared_ptr<Proxy>, std::error_code> make_proxy(
      runtime::Executor ex, std::shared_ptr<const MediaPoster> poster, const PeerId& peer);
  Proxy() = default;

  udp::UdpSocket socket_;
  std::uint16_t port_ = 0;
  std::shared_ptr<FrontEndPin> front_;
  std::mutex table_m_;
  Reassembly table_;
  runtime::TaskHandle reader_;
};

// The engine's proxies, at most one per peer.
struct ProxyMap {
  std::mutex m;
  std::map<PeerId, std::shared_ptr<Proxy>> proxies;
};

// Binds a proxy for peer on 127.0.0.1 and starts its reader on ex; the port. An
// existing proxy for the peer is reused (of two racing opens, the first inserted is
// kept and both get its port). A bind failure is the system's error. Any thread.
std::expected<std::uint16_t, std::error_code> open(ProxyMap& map, runtime::Executor ex,
                                                   std::shared_ptr<const MediaPoster> poster,
                                                   const PeerId& peer);
// Removes the peer's proxy (nothing when there is none).
void close(ProxyMap& map, const PeerId& peer);
// One datagram from peer; dropped when it has no proxy. The map lock is held only to
// copy the proxy out.
void deliver(ProxyMap& map, const PeerId& peer, ByteView datagram);

// A new proxy for peer in no map: binds 127.0.0.1:0 and starts its reader on ex.
std::expected<std::shared_ptr<Proxy>, std::error_code> make_proxy(
    runtime::Executor ex, std::shared_ptr<const MediaPoster> poster, const PeerId& peer);

}  // namespace wxr::calls::media
