#include "desktop/udpbridge.h"
#include "desktop/files.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "api/method_table.h"
#include "desktop/file_dialogs.h"

namespace wxr::desktop {

namespace {

constexpr std::array<const char*, 3> kPortKeys = {"port", "viewPort", "seedPort"};
constexpr std::size_t kReadBuffer = 65'536;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool from_loopback(const sockaddr_storage& from) {
  if (from.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(from);
    return (ntohl(a.sin_addr.s_addr) >> 24) == 127;
  }
  if (from.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(from);
    return IN6_IS_ADDR_LOOPBACK(&a.sin6_addr);
  }
  return false;
}

// Passes datagrams from the socket to the page until the bridge is closed, the
// page is gone or the socket fails.
void read_loop(const BridgeSocket& sock, Channel& channel) {
  std::vector<std::uint8_t> buf(kReadBuffer);
  for (;;) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        ::recvfrom(sock.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (sock.closed()) return;
    if (n < 0) {
      // A refusal from a port with nothing listening yet is no reason to stop.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED || errno == EINTR) {
        continue;
      }
      return;
    }
    if (!from_loopback(from)) continue;
    if (!channel.send(ByteView(buf.data(), static_cast<std::size_t>(n)))) return;
  }
}

std::shared_ptr<BridgeSocket> find(Bridges& b, std::uint32_t id, std::uint16_t& port) {
  std::lock_guard lk(b.table_m);
  const auto it = b.table.find(id);
  if (it == b.table.end()) return nullptr;
  port = it->second.port;
  return it->second.socket;
}

}  // namespace

BridgeSocket::~BridgeSocket() { ::close(fd_); }

void BridgeSocket::close() {
  closed_.store(true);
  // Wakes a reader waiting in recvfrom at once instead of at its next time-out.
  ::shutdown(fd_, SHUT_RD);
}

void note_ports(Bridges& bridges, std::string_view method, const nlohmann::json& j) {
  if (!api::answer_issues_ports(method)) return;
  if (!j.is_object()) return;
  for (const char* key : kPortKeys) {
    const auto it = j.find(key);
    if (it == j.end()) continue;
    const bool whole = it->is_number_unsigned() || (it->is_number_integer() && *it >= 0);
    if (!whole) continue;
    const auto port = it->get<std::uint64_t>();
    if (port < 1 || port > 65535) continue;
    std::lock_guard lk(bridges.ports_m);
    bridges.ports.insert(static_cast<std::uint16_t>(port));
  }
}

CommandResult udp_open(Bridges& bridges, std::uint16_t port, bool hello,
                       std::shared_ptr<Channel> on_rx) {
  {
    std::lock_guard lk(bridges.ports_m);
    if (!bridges.ports.contains(port)) {
      return std::unexpected(std::string("port not issued by the engine"));
    }
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  auto sock = std::make_shared<BridgeSocket>(fd);
  const sockaddr_in any = loopback(0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  // Connected to the engine's port: only its datagrams reach the page.
  const sockaddr_in engine = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&engine), sizeof engine) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  const timeval limit{0, 500'000};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (hello) {
    const std::uint8_t zero = 0;
    (void)::send(fd, &zero, 1, MSG_NOSIGNAL);
  }
  std::uint32_t id;
  {
    std::lock_guard lk(bridges.counter_m);
    id = ++bridges.counter;
  }
  {
    std::lock_guard lk(bridges.table_m);
    bridges.table[id] = {sock, port};
  }
  auto readers = bridges.readers;
  ++*readers;
  try {
    std::thread([sock = std::move(sock), ch = std::move(on_rx), readers]() mutable {
      if (ch) read_loop(*sock, *ch);
      sock.reset();
      --*readers;
    }).detach();
  } catch (const std::exception&) {
    --*readers;
  }
  return id;
}

CommandResult udp_send(Bridges& bridges, std::uint32_t id, ByteView body) {
  std::uint16_t port = 0;
  const auto sock = find(bridges, id, port);
  if (!sock) return std::unexpected(std::string("closed"));
  // Connected to the port: errors (a refusal among them) mean nothing to the page.
  for_each_record(body, [&](ByteView record) {
    (void)::send(sock->fd(), record.data(), record.size(), MSG_NOSIGNAL);
  });
  return nullptr;
}

void udp_close(Bridges& bridges, std::uint32_t id) {
  std::shared_ptr<BridgeSocket> sock;
  {
    std::lock_guard lk(bridges.table_m);
    const auto it = bridges.table.find(id);
    if (it == bridges.table.end()) return;
    sock = std::move(it->second.socket);
    bridges.table.erase(it);
  }
  sock->close();
}

void install_udp_bridge(Commands& c, std::shared_ptr<Bridges> bridges) {
  c.udp_open = [bridges](const AppPtr&, std::uint16_t port, bool hello,
                         std::shared_ptr<Channel> on_rx) {
    return udp_open(*bridges, port, hello, std::move(on_rx));
  };
  c.udp_send = [bridges](const AppPtr&, std::uint32_t id, Bytes body) {
    return udp_send(*bridges, id, body);
  };
  c.udp_close = [bridges](const AppPtr&, std::uint32_t id) -> CommandResult {
    udp_close(*bridges, id);
    return nullptr;
  };
}

}  // namespace wxr::desktop
