#pragma once
// The mesh node: the TCP side of the offline mesh. One listening socket, the table
// of live links with a reader and a writer task each, a once-a-second tick, and the
// bundle router, kept behind one lock with the link table. Every frame the router
// queues leaves through the node's flush, and every frame a link delivers goes to
// the router; the node builds only the Drop frames of send_drop itself.
//
// MeshNode is a cheap handle: copies share one node. All calls but start and connect
// are synchronous, safe from any thread (inside the runtime or not), and hold the
// lock only for their own short work; sockets are touched only on the runtime's
// worker. start and connect are tasks run on the runtime.
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/addr.h"
#include "base/bytes.h"
#include "mesh/router.h"
#include "runtime/runtime.h"

namespace wxr::mesh {

// Decides on the remote IP address of an accepted connection (the port reads 0);
// true admits. Called on the runtime's worker with the node's lock released.
using AcceptFilter = std::function<bool(const SocketAddr&)>;
// Takes one router event; called on the thread that ran `with`, lock released, and
// may call back into the node.
using EventHandler = std::function<void(const Event&)>;

// IPv4 127.0.0.0/8 or IPv6 ::1, tested on the address exactly as given: the mapped
// ::ffff:127.0.0.1 is not loopback here.
[[nodiscard]] bool is_loopback(const SocketAddr& a);
// Same family and IP address; ports, flow labels and scopes are not compared.
[[nodiscard]] bool same_ip(const SocketAddr& a, const SocketAddr& b);

// The snapshot of one link.
struct LinkInfo {
  std::uint64_t id = 0;
  SocketAddr addr;  // as accepted (IPv4-mapped form kept), or as dialled
  std::string via;  // "ip", "bridge", "lan" or the caller's name
};

// An I/O failure of start or connect: the system's error, or a connect that found
// no answer within 5 s.
struct NodeError {
  std::error_code code;  // empty for a timeout
  bool timeout = false;
  // "timeout", or the system's text.
  [[nodiscard]] std::string text() const { return timeout ? "timeout" : code.message(); }
};

// Bytes and frames put into one link's queue and not yet written to its socket.
struct LinkLoad {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> frames{0};
};

struct NodeOptions {
  runtime::Duration tick = std::chrono::seconds(1);  // sleep after each tick's work
  // Test switches: while set, every link's reader (writer) of this node stops
  // reading (writing) and leaves the bytes where they are.
  std::shared_ptr<std::atomic<bool>> hold_reads;
  std::shared_ptr<std::atomic<bool>> hold_writes;
};

class MeshNode {
 public:
  static constexpr std::uint64_t kQueueFrames = Router::kLinkFrames;  // 1,024
  static constexpr std::uint64_t kQueueBytes = Router::kLinkBytes;    // 2,097,152
  static constexpr std::size_t kReadBuffer = 32'768;
  static constexpr auto kConnectTimeout = std::chrono::seconds(5);
  static constexpr std::size_t kMaxDrop = 40'960;
  static constexpr std::size_t kMaxLinks = 32;  // the listener refuses at this many
  // Inbound links sharing one IP the listener still takes; a loopback link is not
  // limited, but one from ::ffff:127.0.0.1 on the dual-stack listener counts.
  static constexpr std::size_t kMaxPerIp = 4;
  static constexpr std::uint64_t kRefreshEvery = 20;  // ticks
  static constexpr int kBacklog = 64;

  // Listens on [::]:port (dual stack), or on 0.0.0.0:port when that bind fails;
  // fails with the second bind's error, or with the error of reading the bound
  // address. `filter` (may be empty) is in place before the first accept. Creates
  // the router from `config` and starts the listener and tick tasks.
  static runtime::Task<std::expected<MeshNode, NodeError>> start(std::uint16_t port,
                                                                 RouterConfig config,
                                                                 EventHandler on_event,
                                                                 AcceptFilter filter = {},
                                                                 NodeOptions options = {});

  // Replaces the accept filter (an empty one admits everything).
  void set_accept_filter(AcceptFilter filter);

  // Runs f on the router under the lock, queues the router's frames to the links
  // without waiting (dropping a link whose queue refuses one or is over budget),
  // then, lock released, drops those links and hands the router's events to
  // on_event in order. Gives f's result. f must not call into the node.
  template <class F>
  auto with(F&& f) -> std::invoke_result_t<F&, Router&> {
    Batch batch;
    std::unique_lock lk = begin();
    if constexpr (std::is_void_v<std::invoke_result_t<F&, Router&>>) {
      f(router());
      end(lk, batch);
      finish(batch);
    } else {
      auto result = f(router());
      end(lk, batch);
      finish(batch);
      return result;
    }
  }

  // Makes a connected stream a link under a new id (from 1, never reused) and
  // starts its tasks; 0 on a stopped node, which closes the stream.
  std::uint64_t attach(asio::ip::tcp::socket stream, const SocketAddr& addr, std::string name);
  // The id of a link stored under exactly `addr` (family, address, port, flow label,
  // scope), or a new link dialled to it within 5 s and attached under `name`: 0 when
  // the node stopped meanwhile. Concurrent connects to one address give one link:
  // one that finds a link made while it dialled closes its own stream.
  runtime::Task<std::expected<std::uint64_t, NodeError>> connect(SocketAddr addr, std::string name);

  // One entry per link, in no particular order.
  [[nodiscard]] std::vector<LinkInfo> links() const;
  // Ends one link and its connection, silently; unknown ids do nothing.
  void drop_link(std::uint64_t id);
  // Floods a real-time payload through the router.
  void send_rt(Bytes data);
  // One Drop frame to every link, or to link `to` only, past the router: the number
  // of links whose queue took it. Over 40,960 bytes: 0 and nothing sent. A full,
  // ended or over-budget link is skipped, never dropped.
  std::size_t send_drop(std::optional<std::uint64_t> to, ByteView data);
  // Ends every task and link for good; the router and its state stay, reachable
  // through `with`, and no link is accepted any more.
  void stop();

  // The listener's bound port.
  [[nodiscard]] std::uint16_t port() const;
  // The load counters of a link, while it is in the table.
  [[nodiscard]] std::shared_ptr<LinkLoad> load(std::uint64_t id) const;

  struct Inner;
  explicit MeshNode(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

 private:
  struct Batch {
    std::vector<std::uint64_t> drops;
    std::vector<Event> events;
  };
  // Locks and grants the router each link's free room.
  std::unique_lock<std::mutex> begin() const;
  [[nodiscard]] Router& router() const;
  // Flushes the router's frames and takes its events, then unlocks.
  void end(std::unique_lock<std::mutex>& lk, Batch& batch) const;
  void finish(Batch& batch);

  std::shared_ptr<Inner> inner_;
};

}  // namespace wxr::mesh
