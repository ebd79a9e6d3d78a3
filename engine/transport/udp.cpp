#include "transport/udp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <cerrno>

namespace wxr::udp {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

bool unspecified(const SocketAddr& a) {
  const auto o = a.octets();
  return std::all_of(o.begin(), o.end(), [](std::uint8_t b) { return b == 0; });
}

bool loopback(const SocketAddr& a) {
  if (a.is_v4()) return a.ip[0] == 127;
  static constexpr ByteArray<16> kLoop{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.ip == kLoop;
}

bool link_local_v6(const SocketAddr& a) {
  return a.is_v6() && a.ip[0] == 0xfe && (a.ip[1] & 0xc0) == 0x80;
}

std::expected<Fd, std::error_code> bind_once(const SocketAddr& addr, SocketFactory make_socket) {
  const int family = addr.is_v6() ? AF_INET6 : AF_INET;
  Fd fd(make_socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (fd.get() < 0) return std::unexpected(last_error());
  if (addr.is_v6()) {
    const int off = 0;  // explicit: the system default may differ
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      return std::unexpected(last_error());
    }
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(last_error());
  }
  sockaddr_storage ss{};
  const socklen_t len = to_sockaddr(addr, ss);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    return std::unexpected(last_error());
  }
  return fd;
}

// The source address the system picks toward `target`, or nothing.
std::optional<SocketAddr> probe_source(const SocketAddr& any, const SocketAddr& target) {
  auto fd = bind_udp_std(any);
  if (!fd) return std::nullopt;
  sockaddr_storage ss{};
  socklen_t len = to_sockaddr(target, ss);
  if (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) return std::nullopt;
  len = sizeof ss;
  if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  auto local = from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
  if (!local || local->family != any.family) return std::nullopt;
  return local;
}

}  // namespace

// ---------------------------------------------------------------------------------

socklen_t to_sockaddr(const SocketAddr& a, sockaddr_storage& out) {
  out = {};
  if (a.is_v4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&out);
    s->sin_family = AF_INET;
    s->sin_port = htons(a.port);
    std::memcpy(&s->sin_addr, a.ip.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&out);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(a.port);
  s->sin6_flowinfo = htonl(a.flowinfo);
  s->sin6_scope_id = a.scope_id;
  std::memcpy(&s->sin6_addr, a.ip.data(), 16);
  return sizeof(sockaddr_in6);
}

std::optional<SocketAddr> from_sockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr || len < static_cast<socklen_t>(sizeof(sa_family_t))) return std::nullopt;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in s;
    std::memcpy(&s, sa, sizeof s);
    ByteArray<4> o;
    std::memcpy(o.data(), &s.sin_addr, 4);
    return SocketAddr::v4(o, ntohs(s.sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 s;
    std::memcpy(&s, sa, sizeof s);
    ByteArray<16> o;
    std::memcpy(o.data(), &s.sin6_addr, 16);
    return SocketAddr::v6(o, ntohs(s.sin6_port), ntohl(s.sin6_flowinfo), s.sin6_scope_id);
  }
  return std::nullopt;
}

SocketAddr from_wire(const SocketAddr& a) { return a.unmapped(); }

// ---------------------------------------------------------------------------------

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<Fd, std::error_code> bind_udp_exact(const SocketAddr& addr,
                                                  SocketFactory make_socket) {
  return bind_once(addr, make_socket);
}

std::expected<Fd, std::error_code> bind_udp_std(const SocketAddr& addr, SocketFactory make_socket) {
  auto first = bind_once(addr, make_socket);
  if (first || !addr.is_v6() || !unspecified(addr)) return first;
  auto v4 = bind_once(SocketAddr::v4({0, 0, 0, 0}, addr.port), make_socket);
  if (v4) return v4;
  return first;
}

std::expected<UdpSocket, std::error_code> bind_udp(runtime::Executor ex, const SocketAddr& addr) {
  auto fd = bind_udp_std(addr);
  if (!fd) return std::unexpected(fd.error());
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return std::unexpected(last_error());
  }
  const auto proto = ss.ss_family == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4();
  auto s = std::make_shared<asio::ip::udp::socket>(ex);
  std::error_code ec;
  s->assign(proto, fd->get(), ec);
  if (ec) return std::unexpected(ec);
  fd->release();
  return s;
}

std::expected<SocketAddr, std::error_code> local_address(const asio::ip::udp::socket& s) {
  std::error_code ec;
  auto ep = s.local_endpoint(ec);
  if (ec) return std::unexpected(ec);
  return from_endpoint(ep);
}

std::vector<SocketAddr> local_candidates(std::uint16_t port) {
  static const auto kAny6 = SocketAddr::v6({}, 0);
  static const auto kAny4 = SocketAddr::v4({0, 0, 0, 0}, 0);
  static const auto kDoc6 = *SocketAddr::parse("[2001:db8::1]:9");
  static const auto kDoc4 = *SocketAddr::parse("192.0.2.1:9");
  std::vector<SocketAddr> out;
  for (const auto& [any, target] : {std::pair{kAny6, kDoc6}, std::pair{kAny4, kDoc4}}) {
    auto local = probe_source(any, target);
    if (!local || unspecified(*local) || loopback(*local) || link_local_v6(*local)) continue;
    local->port = port;
    local->flowinfo = 0;
    local->scope_id = 0;
    out.push_back(*local);
  }
  if (out.empty()) out.push_back(SocketAddr::v4({127, 0, 0, 1}, port));
  return out;
}

bool socket_broken(const SocketAddr& destination, std::error_code error) {
  if (destination.is_v6()) return false;
  if (error.category() != std::system_category() && error.category() != std::generic_category()) {
    return true;
  }
  switch (error.value()) {
    case EACCES:
    case EPERM:
    case ECONNREFUSED:
    case ECONNRESET:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return false;
    default:
      return true;
  }
}

// ---------------------------------------------------------------------------------

bool offload_refused(std::error_code error) {
  if (error.category() != std::system_category() && error.category() != std::generic_category()) {
    return false;
  }
  return error.value() == EINVAL || error.value() == EIO || error.value() == ENOPROTOOPT;
}

bool enable_gro(int fd, const Offload& offload) {
  const int on = 1;
  return offload.set_option(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
}

Bytes BufferPool::copy(ByteView bytes) {
  Bytes b;
  {
    std::lock_guard lk(m_);
    if (!free_.empty()) {
      b = std::move(free_.back());
      free_.pop_back();
    }
  }
  b.assign(bytes.begin(), bytes.end());
  return b;
}

void BufferPool::lend(std::span<Datagram> into) {
  std::lock_guard lk(m_);
  for (Datagram& d : into) {
    if (free_.empty()) return;
    d.bytes = std::move(free_.back());
    free_.pop_back();
  }
}

void BufferPool::give(Bytes b) {
  std::lock_guard lk(m_);
  keep(b);
}

void BufferPool::give_all(std::span<Datagram> ds) {
  std::lock_guard lk(m_);
  for (Datagram& d : ds) keep(d.bytes);
}

void BufferPool::keep(Bytes& b) {
  if (b.capacity() == 0 || b.capacity() > kPooledCapacity || free_.size() >= kPooledBuffers) {
    return;
  }
  if (free_.capacity() == 0) free_.reserve(kPooledBuffers);
  free_.push_back(std::move(b));
}

void widen_buffers(int fd) {
  const int size = kSocketBuffer;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

void SegmentControl::attach(msghdr& m, std::uint16_t segment) {
  m.msg_control = bytes;
  m.msg_controllen = sizeof bytes;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = IPPROTO_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof segment);
  std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
}

std::size_t gro_segment(msghdr& m) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != IPPROTO_UDP || c->cmsg_type != UDP_GRO) continue;
    if (c->cmsg_len < CMSG_LEN(sizeof(int))) continue;
    int segment = 0;
    std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
    return segment > 0 ? static_cast<std::size_t>(segment) : 0;
  }
  return 0;
}

runtime::Task<std::expected<Received, std::error_code>> UdpSource::receive(
    std::span<std::uint8_t> buf, SocketAddr& from) {
  for (;;) {
    sockaddr_storage ss{};
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_name = &ss;
    m.msg_namelen = sizeof ss;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    if (gro_) {
      m.msg_control = control;
      m.msg_controllen = sizeof control;
    }
    const ssize_t n = ::recvmsg(s_->native_handle(), &m, MSG_DONTWAIT);
    if (n >= 0) {
      auto source = from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), m.msg_namelen);
      from = source ? *source : SocketAddr{};
      co_return Received{static_cast<std::size_t>(n), gro_ ? gro_segment(m) : 0};
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      co_return std::unexpected(std::error_code(err, std::system_category()));
    }
    std::error_code ec;
    co_await s_->async_wait(asio::ip::udp::socket::wait_read,
                            asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec);
  }
}

}  // namespace wxr::udp
