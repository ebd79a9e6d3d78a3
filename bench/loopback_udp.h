#pragma once
// Two reliable connections over real loopback UDP sockets, both driven by hand in
// the calling thread with one datagram per system call: the transport's raw
// stream throughput, for the benchmarks that compare against it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>

#include "transport/conn.h"
#include "transport/testing/conn_pair.h"

namespace wxr::bench {

inline double process_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

inline std::uint64_t now_us() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

inline int udp_socket(sockaddr_in& bound) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  int buf = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  bound = {};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
  socklen_t len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  return fd;
}

inline SocketAddr to_addr(const sockaddr_in& s) {
  ByteArray<4> ip;
  std::memcpy(ip.data(), &s.sin_addr.s_addr, 4);
  return SocketAddr::v4(ip, ntohs(s.sin_port));
}

inline sockaddr_in to_sockaddr(const SocketAddr& a) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  std::memcpy(&s.sin_addr.s_addr, a.ip.data(), 4);
  s.sin_port = htons(a.port);
  return s;
}

// One end: its socket, its connection and the buffers it reuses for every packet.
struct UdpSide {
  int fd;
  SocketAddr self;
  std::optional<Conn> conn;
  Bytes datagram = Bytes(2048);
  Bytes read;
};

inline void flush(UdpSide& s, std::uint64_t now) {
  while (auto path = s.conn->poll_transmit_into(now, s.datagram)) {
    const sockaddr_in to = to_sockaddr(std::get<Path::Direct>(path->v).addr);
    // A full socket buffer is loss, as on a real network.
    (void)sendto(s.fd, s.datagram.data(), s.datagram.size(), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
}

inline bool receive(UdpSide& s, std::uint64_t now, std::size_t& received_b, bool is_b) {
  bool any = false;
  std::uint8_t buf[2048];
  for (int i = 0; i < 256; ++i) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(s.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) break;
    any = true;
    (void)s.conn->recv(now, Path::direct(to_addr(from)),
                       ByteView(buf, static_cast<std::size_t>(n)));
    while (auto e = s.conn->poll_event()) {
      if (is_b && std::holds_alternative<ConnEvent::StreamReadable>(e->v)) {
        s.conn->stream_read_into(0, s.read);
        received_b += s.read.size();
      }
    }
  }
  return any;
}

struct LoopbackRun {
  bool finished = false;
  double seconds = 0;
  double cpu_us = 0;  // the process's, both ends' work
  std::uint64_t packets = 0;
  std::uint64_t lost = 0;
};

// n bytes on stream 0 from A to B over two fresh sockets; gives up after 60 s.
inline LoopbackRun loopback_conn_transfer(std::size_t n, Suite suite) {
  sockaddr_in sa, sb;
  UdpSide a{udp_socket(sa), {}, {}}, b{udp_socket(sb), {}, {}};
  a.self = to_addr(sa);
  b.self = to_addr(sb);
  auto [ka, kb] = testing::session_pair(1, suite);
  LoopbackRun run;
  const double cpu_start = process_cpu_us();
  const std::uint64_t start = now_us();
  a.conn.emplace(std::move(ka), Path::direct(b.self), start);
  b.conn.emplace(std::move(kb), Path::direct(a.self), start);
  a.conn->stream_send(0, Bytes(n, 0x33));
  std::size_t received = 0;
  while (received < n) {
    std::uint64_t now = now_us();
    for (UdpSide* s : {&a, &b}) {
      if (auto t = s->conn->next_timeout(); t && *t <= now) s->conn->on_timeout(now);
      flush(*s, now);
    }
    const bool got = receive(a, now_us(), received, false) | receive(b, now_us(), received, true);
    if (!got) {
      now = now_us();
      std::uint64_t wake = now + 1000;
      for (UdpSide* s : {&a, &b}) {
        if (auto t = s->conn->next_timeout()) wake = std::min(wake, *t);
      }
      pollfd fds[2] = {{a.fd, POLLIN, 0}, {b.fd, POLLIN, 0}};
      const int ms = wake > now ? static_cast<int>((wake - now) / 1000) : 0;
      poll(fds, 2, ms);
    }
    if (now_us() - start > 60'000'000) break;
  }
  run.finished = received >= n;
  run.seconds = static_cast<double>(now_us() - start) / 1e6;
  run.cpu_us = process_cpu_us() - cpu_start;
  run.packets = a.conn->stats().packets_sent;
  run.lost = a.conn->stats().packets_lost;
  close(a.fd);
  close(b.fd);
  return run;
}

}  // namespace wxr::bench
