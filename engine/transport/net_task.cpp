#include "transport/net_task.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <asio/redirect_error.hpp>
#include <cerrno>
#include <cstring>

namespace wxr::udp {

std::expected<BoundPrimary, std::string> bind_primary(runtime::Executor ex, std::uint16_t port,
                                                      SocketFactory make_socket) {
  const SocketAddr any6 = SocketAddr::v6({}, 0);
  const SocketAddr any4 = SocketAddr::v4({0, 0, 0, 0}, 0);
  SocketAddr v6_port = any6;
  v6_port.port = port;
  SocketAddr v4_port = any4;
  v4_port.port = port;
  const SocketAddr candidates[] = {v6_port, any6, v4_port, any4};
  std::optional<SocketAddr> chosen;
  for (const SocketAddr& c : candidates) {
    // A test bind of exactly c, closed at once: with the IPv4 fallback, a held
    // "[::]:port" would pass as "0.0.0.0:port" ahead of "[::]:0".
    if (bind_udp_exact(c, make_socket)) {
      chosen = c;
      break;
    }
  }
  if (!chosen) return std::unexpected(std::string("no UDP socket"));
  auto s = bind_udp(ex, *chosen);
  if (!s) return std::unexpected(s.error().message());
  auto local = local_address(**s);
  if (!local) return std::unexpected(local.error().message());
  return BoundPrimary{std::move(*s), from_wire(*local)};
}

std::expected<UdpSocket, std::error_code> bind_any(runtime::Executor ex, bool dual_stack) {
  return bind_udp(ex, dual_stack ? SocketAddr::v6({}, 0) : SocketAddr::v4({0, 0, 0, 0}, 0));
}

std::vector<SocketAddr> candidates_for(std::uint16_t port, bool dual_stack) {
  auto all = local_candidates(port);
  if (!dual_stack) std::erase_if(all, [](const SocketAddr& a) { return !a.is_v4(); });
  return all;
}

namespace {

using SendMsg = ssize_t (*)(int fd, const msghdr* m, int flags);

// One send of m from s with `send`: its error (none when sent), or nothing when the
// socket buffer is full.
std::optional<std::error_code> try_message(const UdpSocket& s, const msghdr& m, SendMsg send) {
  for (;;) {
    if (send(s->native_handle(), &m, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return std::error_code{};
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return std::nullopt;
    return std::error_code(err, std::system_category());
  }
}

// Sends m from s with `send`, waiting while the socket buffer is full: the intended
// back-pressure, which holds the loop up.
runtime::Task<std::error_code> send_message(const UdpSocket& s, const msghdr& m, SendMsg send) {
  for (;;) {
    if (const auto sent = try_message(s, m, send)) co_return *sent;
    std::error_code ec;
    co_await s->async_wait(asio::ip::udp::socket::wait_write,
                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
  }
}

msghdr message_to(sockaddr_storage& ss, const SocketAddr& to, bool dual_stack, iovec* iov,
                  std::size_t count) {
  msghdr m{};
  m.msg_name = &ss;
  m.msg_namelen = to_sockaddr(dual_stack && to.is_v4() ? to.mapped() : to, ss);
  m.msg_iov = iov;
  m.msg_iovlen = count;
  return m;
}

iovec io_of(ByteView b) { return {const_cast<std::uint8_t*>(b.data()), b.size()}; }

}  // namespace

std::optional<std::error_code> try_send_datagram(const UdpSocket& s, const SocketAddr& to,
                                                 ByteView datagram, bool dual_stack) {
  sockaddr_storage ss{};
  iovec iov = io_of(datagram);
  const msghdr m = message_to(ss, to, dual_stack, &iov, 1);
  return try_message(s, m, &::sendmsg);
}

runtime::Task<std::error_code> send_datagram(const UdpSocket& s, const SocketAddr& to,
                                             ByteView datagram, bool dual_stack) {
  sockaddr_storage ss{};
  iovec iov = io_of(datagram);
  const msghdr m = message_to(ss, to, dual_stack, &iov, 1);
  co_return co_await send_message(s, m, &::sendmsg);
}

namespace {

// The segmented call's message: iov and control are the caller's storage.
msghdr segments_message(sockaddr_storage& ss, const SocketAddr& to,
                        std::span<const Bytes> datagrams, bool dual_stack,
                        std::array<iovec, kMaxSegments>& iov, SegmentControl& control) {
  const std::size_t count = std::min(datagrams.size(), kMaxSegments);
  for (std::size_t i = 0; i < count; ++i) iov[i] = io_of(datagrams[i]);
  msghdr m = message_to(ss, to, dual_stack, iov.data(), count);
  control.attach(m, static_cast<std::uint16_t>(datagrams.front().size()));
  return m;
}

}  // namespace

std::optional<std::error_code> try_send_segments(const UdpSocket& s, const SocketAddr& to,
                                                 std::span<const Bytes> datagrams, bool dual_stack,
                                                 const Offload& offload) {
  std::array<iovec, kMaxSegments> iov{};
  sockaddr_storage ss{};
  SegmentControl control;
  const msghdr m = segments_message(ss, to, datagrams, dual_stack, iov, control);
  return try_message(s, m, offload.send_segments);
}

runtime::Task<std::error_code> send_segments(const UdpSocket& s, const SocketAddr& to,
                                             std::span<const Bytes> datagrams, bool dual_stack,
                                             const Offload& offload) {
  std::array<iovec, kMaxSegments> iov{};
  sockaddr_storage ss{};
  SegmentControl control;
  const msghdr m = segments_message(ss, to, datagrams, dual_stack, iov, control);
  co_return co_await send_message(s, m, offload.send_segments);
}

bool Train::takes(std::size_t index, const SocketAddr& dest, std::size_t size) const {
  if (empty()) return true;
  const std::size_t segment = buffers_.front().size();
  // A zero segment size would make one datagram of the whole train.
  return index == socket && dest == to && segment > 0 && size <= segment &&
         buffers_[count_ - 1].size() == segment && count_ < kMaxSegments &&
         bytes + size <= kMaxTrainBytes;
}

void Train::add(std::size_t index, const UdpSocket& s, const SocketAddr& dest, Bytes& datagram) {
  if (empty()) {
    socket = index;
    keep = s;
    to = dest;
  }
  bytes += datagram.size();
  if (count_ == buffers_.size()) buffers_.emplace_back();
  buffers_[count_++].swap(datagram);
}

void Train::clear() {
  count_ = 0;
  keep.reset();
  bytes = 0;
}

// ---------------------------------------------------------------------------------

SocketSet::SocketSet(runtime::Executor ex, runtime::Sender<Datagram> datagrams,
                     std::shared_ptr<RecvCounters> counters, Offload offload)
    : ex_(std::move(ex)),
      datagrams_(std::move(datagrams)),
      counters_(std::move(counters)),
      offload_(offload) {}

SocketSet::~SocketSet() {
  for (const auto& r : receivers_) r.abort();
}

std::size_t SocketSet::add(UdpSocket s, std::optional<std::uint64_t> binding) {
  const std::size_t index = sockets_.size();
  if (s) widen_buffers(s->native_handle());
  receivers_.push_back(
      runtime::spawn_abortable(ex_, recv_loop(s, index, datagrams_, counters_, offload_, pool_)));
  sockets_.push_back(std::move(s));
  bindings_.push_back(binding);
  segmented_.push_back(offload_.enabled);
  ports_.emplace_back();
  return index;
}

bool SocketSet::segmented(std::size_t index) const {
  return index < segmented_.size() && segmented_[index];
}

void SocketSet::refuse_segments(std::size_t index) {
  if (index < segmented_.size()) segmented_[index] = false;
}

void SocketSet::close(std::size_t index) {
  if (index >= sockets_.size() || !sockets_[index]) return;
  sockets_[index].reset();
  receivers_[index].abort();
}

void SocketSet::release(std::size_t index) {
  if (index >= sockets_.size() || !sockets_[index]) return;
  const UdpSocket s = sockets_[index];
  close(index);
  std::error_code ec;
  s->close(ec);
}

std::size_t SocketSet::close_unused(std::optional<std::size_t> keep_a,
                                    std::optional<std::size_t> keep_b) {
  std::size_t closed = 0;
  for (std::size_t i = 0; i < sockets_.size(); ++i) {
    if (!sockets_[i] || keep_a == i || keep_b == i || is_aux(i)) continue;
    const bool routed =
        std::any_of(routes.begin(), routes.end(), [i](const auto& r) { return r.second == i; });
    if (routed) continue;
    close(i);
    ++closed;
  }
  return closed;
}

void SocketSet::drop_dead_routes() {
  std::erase_if(routes, [this](const auto& r) { return !open(r.second); });
}

const UdpSocket& SocketSet::at(std::size_t index) const {
  static const UdpSocket kNone;
  return index < sockets_.size() ? sockets_[index] : kNone;
}

bool SocketSet::is_aux(std::size_t index) const {
  return std::find(aux.begin(), aux.end(), index) != aux.end();
}

std::size_t SocketSet::open_count() const {
  return static_cast<std::size_t>(std::count_if(sockets_.begin(), sockets_.end(),
                                                [](const UdpSocket& s) { return s != nullptr; }));
}

std::optional<std::uint64_t> SocketSet::binding(std::size_t index) const {
  return index < bindings_.size() ? bindings_[index] : std::nullopt;
}

std::optional<std::uint16_t> SocketSet::port(std::size_t index) const {
  const UdpSocket& s = at(index);
  if (!s) return std::nullopt;
  // A bound socket keeps its port: one system call per socket, not one per pass.
  if (ports_[index]) return ports_[index];
  auto a = local_address(*s);
  if (!a) return std::nullopt;
  ports_[index] = a->port;
  return a->port;
}

std::vector<SocketAddr> SocketSet::old_socket_peers() const {
  std::vector<SocketAddr> out;
  for (const auto& [peer, index] : routes) {
    if (index != primary && !is_aux(index)) out.push_back(peer);
  }
  return out;
}

void SocketSet::note_source(std::size_t index, const SocketAddr& source) {
  if (routes.size() > kMaxRoutes) routes.clear();
  if (index == primary && !is_aux(index)) {
    routes.erase(source);
  } else {
    routes.insert_or_assign(source, index);
  }
}

std::size_t SocketSet::socket_for(const SocketAddr& dest) const {
  if (auto it = routes.find(dest); it != routes.end() && open(it->second)) return it->second;
  return primary;
}

bool SocketSet::any_route_to_aux() const {
  return std::any_of(routes.begin(), routes.end(),
                     [this](const auto& r) { return is_aux(r.second); });
}

}  // namespace wxr::udp
