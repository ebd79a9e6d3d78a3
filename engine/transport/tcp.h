#pragma once
// The TCP fallback plane: where UDP is blocked, the same datagrams travel over TCP
// streams, each framed with a 2-byte big-endian length. Streams are accepted on the
// primary UDP port or dialled on demand; datagrams read from them enter the network
// task's datagram queue with the TCP socket index. The plane never looks inside.
//
// The plane belongs to the network task: send, on_stream and the queries run on the
// runtime's worker. Its accept, dial, reader and writer tasks reach it only through
// the event queue and the datagram queue.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/addr.h"
#include "runtime/runtime.h"
#include "transport/udp.h"

namespace wxr::tcp {

inline constexpr std::size_t kMaxFramed = 65535;  // largest datagram a frame carries
inline constexpr std::size_t kMaxWaiting = 64;    // datagrams queued behind one dial
inline constexpr std::size_t kMaxDials = 64;      // dials in progress at once
inline constexpr int kBacklog = 64;
// A stream's writer queue keeps at most this many payload bytes; past it the oldest
// datagrams are dropped, so a peer that stops reading costs a bounded amount.
inline constexpr std::size_t kWriterQueueBytes = 1 << 20;
// Accepted streams alive at once; further connections are closed on accept.
inline constexpr std::size_t kMaxAccepted = 256;
inline constexpr auto kDialTimeout = std::chrono::seconds(4);

// ---------------------------------------------------------------------------------
// Framing.

// The 2-byte big-endian length followed by the datagram (at most kMaxFramed bytes).
[[nodiscard]] Bytes frame(ByteView datagram);

// Splits a byte stream into frames, however the stream is cut. Holds at most one
// partial frame (kMaxFramed + 2 bytes).
class FrameSplitter {
 public:
  // Calls on_frame(ByteView payload) for every frame completed by `in`, in order.
  // The view is valid only during the call.
  template <class F>
  void feed(ByteView in, F&& on_frame) {
    while (!in.empty()) {
      if (partial_.empty() && in.size() >= 2) {
        const std::size_t len = (std::size_t{in[0]} << 8) | in[1];
        if (in.size() >= 2 + len) {
          on_frame(in.subspan(2, len));
          in = in.subspan(2 + len);
          continue;
        }
      }
      const std::size_t want = partial_.size() < 2 ? 2 : 2 + declared();
      const std::size_t take = std::min(want - partial_.size(), in.size());
      partial_.insert(partial_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(take));
      in = in.subspan(take);
      if (partial_.size() >= 2 && partial_.size() == 2 + declared()) {
        on_frame(ByteView(partial_).subspan(2));
        partial_.clear();
      }
    }
  }
  // Bytes of the frame not yet complete.
  [[nodiscard]] ByteView buffered() const { return partial_; }

 private:
  [[nodiscard]] std::size_t declared() const {
    return (std::size_t{partial_[0]} << 8) | partial_[1];
  }
  Bytes partial_;
};

// ---------------------------------------------------------------------------------
// The plane.

using Writer = runtime::Sender<Bytes>;

// A stream came up (writer set) or went away (writer empty). Generation 0 marks a
// failed dial; otherwise it names the stream, so that the end of an old stream does
// not tear down a newer one to the same peer.
struct StreamEvent {
  SocketAddr peer;
  Writer writer;
  std::uint64_t generation = 0;
};

struct Limits {
  std::size_t writer_bytes = kWriterQueueBytes;
  std::size_t max_accepted = kMaxAccepted;
  runtime::Duration dial_timeout = kDialTimeout;
};

enum class PeerState : std::uint8_t { None, Dialling, Connected };

class TcpPlane {
 public:
  // Listens on `local` (IPV6_V6ONLY off for IPv6, SO_REUSEADDR, backlog 64) and
  // starts the accept task; without a listener the plane still dials. `wake` is
  // raised with every stream event. Cannot fail.
  static TcpPlane start(runtime::Executor ex, const SocketAddr& local, bool dual_stack,
                        runtime::Sender<udp::Datagram> datagrams, runtime::Notify wake,
                        Limits limits = {});
  TcpPlane(TcpPlane&&) noexcept;
  TcpPlane& operator=(TcpPlane&&) noexcept;
  ~TcpPlane();

  // True when the plane took the datagram: queued on the peer's open stream (even
  // with tcp_mode off), behind its dial, or on a new dial. False otherwise: no
  // stream and tcp_mode off, an offline-mesh destination, 64 dials already pending,
  // or a datagram above kMaxFramed.
  bool send(std::uint64_t now, const SocketAddr& destination, ByteView datagram, bool tcp_mode);
  // The network task's handling of one event taken from events().
  void on_stream(StreamEvent event);
  [[nodiscard]] runtime::Receiver<StreamEvent>& events();

  // The listener's address, when there is one.
  [[nodiscard]] std::optional<SocketAddr> listen_address() const;
  [[nodiscard]] PeerState state(const SocketAddr& peer) const;
  // Accepted streams whose tasks are still running.
  [[nodiscard]] std::size_t accepted() const;

  struct Shared;

 private:
  TcpPlane() = default;
  struct Stream {
    std::uint64_t generation;
    Writer writer;
  };
  std::shared_ptr<Shared> shared_;
  runtime::Receiver<StreamEvent> events_;
  std::map<SocketAddr, Stream> streams_;
  std::map<SocketAddr, std::vector<Bytes>> pending_;
};

// True for IPv6 addresses inside the offline mesh's prefix fd77:7863::/32.
[[nodiscard]] bool is_mesh_address(const SocketAddr& a);

}  // namespace wxr::tcp
