#pragma once
// The loopback UDP bridge: for each media port an engine reply issued, the page
// opens a bridge, a socket on 127.0.0.1 connected to that port, which sends the
// page's datagrams there and hands every datagram from it to the page over a byte
// channel. `note_ports` learns the issued ports from the replies of the four
// methods that open media sockets.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>

#include "base/bytes.h"
#include "desktop/commands.h"
#include "desktop/platform/platform.h"

namespace wxr::desktop {

// One bridge's socket, shared by the table, `udp_send` and the reader thread; the
// descriptor closes with the last holder.
class BridgeSocket {
 public:
  explicit BridgeSocket(int fd) : fd_(fd) {}
  ~BridgeSocket();
  BridgeSocket(const BridgeSocket&) = delete;
  BridgeSocket& operator=(const BridgeSocket&) = delete;

  [[nodiscard]] int fd() const { return fd_; }
  // Set once by `udp_close`; the reader ends when it sees it, and is woken for it.
  void close();
  [[nodiscard]] bool closed() const { return closed_.load(); }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

// The shell's bridge state: three mutexes, never held together.
class Bridges {
 public:
  struct Open {
    std::shared_ptr<BridgeSocket> socket;
    std::uint16_t port = 0;
  };

  // Ports issued by the engine; only grows.
  std::mutex ports_m;
  std::set<std::uint16_t> ports;
  // Open bridges by id.
  std::mutex table_m;
  std::map<std::uint32_t, Open> table;
  // The last id handed out.
  std::mutex counter_m;
  std::uint32_t counter = 0;

  // Reader threads still running; shared with them, as they may outlive this.
  std::shared_ptr<std::atomic<int>> readers = std::make_shared<std::atomic<int>>(0);
};

// Records the "port", "viewPort" and "seedPort" integers (1-65535) of a reply of a
// method whose answers issue ports (api::answer_issues_ports); any other method, a
// reply that is not a JSON object and any other value change nothing.
void note_ports(Bridges& bridges, std::string_view method, const nlohmann::json& reply);

// Calls f(record) for each whole record of a batch body (a 16-bit big-endian length
// and that many bytes), in order; stops at the first record that does not fit.
template <class F>
void for_each_record(ByteView body, F&& f) {
  std::size_t at = 0;
  while (body.size() - at >= 2) {
    const std::size_t len = static_cast<std::size_t>(body[at]) << 8 | body[at + 1];
    if (body.size() - at - 2 < len) return;
    f(body.subspan(at + 2, len));
    at += 2 + len;
  }
}

// The commands. udp_open answers the new id, or "port not issued by the engine"
// (before any socket exists) or the system's text; udp_send answers null or
// "closed"; udp_close always null.
[[nodiscard]] CommandResult udp_open(Bridges& bridges, std::uint16_t port, bool hello,
                                     std::shared_ptr<Channel> on_rx);
[[nodiscard]] CommandResult udp_send(Bridges& bridges, std::uint32_t id, ByteView body);
void udp_close(Bridges& bridges, std::uint32_t id);

// Fills `udp_open`, `udp_send` and `udp_close` on `bridges`.
void install_udp_bridge(Commands& c, std::shared_ptr<Bridges> bridges);

}  // namespace wxr::desktop
