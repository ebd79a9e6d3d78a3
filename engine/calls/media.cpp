#include "calls/media.h"

#include <sys/socket.h>

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace wxr::calls::media {
namespace {

constexpr std::size_t kReadBuffer = 65536;
constexpr std::size_t kFragmentHeader = 4;

const SocketAddr kLoopbackAny = SocketAddr::v4({127, 0, 0, 1}, 0);

// How far id is ahead of the newest id seen (negative: behind), modulo 2^16.
std::uint16_t behind(std::uint16_t newest, std::uint16_t id) {
  return static_cast<std::uint16_t>(newest - id);
}

// Moves the newest id to id unless id is a recent one behind it (a reordered
// fragment); then drops the partials that fell too far behind.
void track_newest(Reassembly& t, std::uint16_t id) {
  if (t.newest && behind(*t.newest, id) <= kStaleIds) return;
  t.newest = id;
  std::erase_if(t.partials, [&](const auto& p) { return behind(id, p.first) > kStaleIds; });
}

runtime::Task<void> proxy_reader(udp::UdpSocket socket, std::shared_ptr<FrontEndPin> front,
                                 std::shared_ptr<const MediaPoster> poster, PeerId peer) {
  std::vector<std::uint8_t> buf(kReadBuffer);
  std::uint16_t counter = 0;
  for (;;) {
    asio::ip::udp::endpoint from;
    std::error_code ec;
    const std::size_t n = co_await socket->async_receive_from(
        asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (n < 1 || n > kMaxMessage) continue;
    if (!front->admit(udp::from_endpoint(from), &local_sender_ok)) continue;
    for (Bytes& d : fragments(counter, ByteView(buf).first(n))) {
      poster->post(
          [peer, d = std::move(d)](MediaClient& c, std::uint64_t) { c.media_send(peer, d); });
    }
    ++counter;
  }
}

}  // namespace

SocketAddr unmap(const SocketAddr& a) { return a.unmapped(); }

bool is_loopback(const SocketAddr& addr) {
  const SocketAddr a = unmap(addr);
  if (a.is_v4()) return a.ip[0] == 127;
  static constexpr ByteArray<16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.ip == kV6Loopback;
}

bool local_sender_ok(const SocketAddr& addr) {
  if (is_loopback(addr)) return true;
  SocketAddr probe = unmap(addr);
  probe.port = 0;
  return udp::bind_udp_exact(probe).has_value();
}

std::vector<Bytes> fragments(std::uint16_t id, ByteView message) {
  std::vector<Bytes> out;
  if (message.size() <= kMaxWhole) {
    Bytes d(1 + message.size());
    d[0] = kWhole;
    std::copy(message.begin(), message.end(), d.begin() + 1);
    out.push_back(std::move(d));
    return out;
  }
  const std::size_t count = (message.size() + kFragmentBody - 1) / kFragmentBody;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const ByteView body = message.subspan(
        i * kFragmentBody, std::min(kFragmentBody, message.size() - i * kFragmentBody));
    Bytes d(kFragmentHeader + body.size());
    d[0] = kFragment;
    d[1] = static_cast<std::uint8_t>(id >> 8);
    d[2] = static_cast<std::uint8_t>(id);
    d[3] = static_cast<std::uint8_t>(i << 4 | count);
    std::copy(body.begin(), body.end(), d.begin() + kFragmentHeader);
    out.push_back(std::move(d));
  }
  return out;
}

std::optional<Bytes> reassemble(Reassembly& t, ByteView d) {
  if (d.empty()) return std::nullopt;
  if (d[0] == kWhole) return Bytes(d.begin() + 1, d.end());
  if (d[0] != kFragment || d.size() < kFragmentHeader) return std::nullopt;
  const auto id = static_cast<std::uint16_t>(d[1] << 8 | d[2]);
  const std::uint8_t index = d[3] >> 4;
  const std::uint8_t count = d[3] & 0x0F;
  if (count < 1 || count > kMaxFragments || index >= count) return std::nullopt;
  track_newest(t, id);
  if (t.partials.size() > kMaxPartials) t.partials.clear();
  Reassembly::Partial& p = t.partials[id];
  if (p.count != count) p = Reassembly::Partial{.count = count, .slots = {}};
  p.slots[index] = Bytes(d.begin() + kFragmentHeader, d.end());
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!p.slots[i]) return std::nullopt;
    total += p.slots[i]->size();
  }
  Bytes message;
  message.reserve(total);
  for (std::size_t i = 0; i < count; ++i) {
    message.insert(message.end(), p.slots[i]->begin(), p.slots[i]->end());
  }
  t.partials.erase(id);
  return message;
}

bool FrontEndPin::admit(const SocketAddr& source, Policy policy) {
  const SocketAddr a = unmap(source);
  std::lock_guard lk(m_);
  if (addr_) return *addr_ == a;
  if (!policy(a)) return false;
  addr_ = a;
  return true;
}

std::optional<SocketAddr> FrontEndPin::get() const {
  std::lock_guard lk(m_);
  return addr_;
}

bool send_now(int fd, const SocketAddr& a, ByteView bytes) {
  sockaddr_storage ss{};
  const socklen_t len = udp::to_sockaddr(a, ss);
  return ::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT,
                  reinterpret_cast<const sockaddr*>(&ss), len) >= 0;
}

Proxy::~Proxy() { reader_.abort(); }

void Proxy::deliver(ByteView datagram) {
  std::optional<Bytes> message;
  {
    std::lock_guard lk(table_m_);
    message = reassemble(table_, datagram);
  }
  if (!message) return;
  const auto to = front_->get();
  if (!to) return;
  send_now(socket_->native_handle(), *to, *message);
}

std::expected<std::shared_ptr<Proxy>, std::error_code> make_proxy(
    runtime::Executor ex, std::shared_ptr<const MediaPoster> poster, const PeerId& peer) {
  auto socket = udp::bind_udp(ex, kLoopbackAny);
  if (!socket) return std::unexpected(socket.error());
  auto local = udp::local_address(**socket);
  if (!local) return std::unexpected(local.error());
  std::shared_ptr<Proxy> p(new Proxy());
  p->socket_ = *socket;
  p->port_ = local->port;
  p->front_ = std::make_shared<FrontEndPin>();
  p->reader_ = runtime::spawn_abortable(
      ex, proxy_reader(std::move(*socket), p->front_, std::move(poster), peer));
  return p;
}

std::expected<std::uint16_t, std::error_code> open(ProxyMap& map, runtime::Executor ex,
                                                   std::shared_ptr<const MediaPoster> poster,
                                                   const PeerId& peer) {
  {
    std::lock_guard lk(map.m);
    if (const auto it = map.proxies.find(peer); it != map.proxies.end()) return it->second->port();
  }
  auto made = make_proxy(std::move(ex), std::move(poster), peer);
  if (!made) return std::unexpected(made.error());
  std::shared_ptr<Proxy> loser;  // a proxy that lost the race goes outside the lock
  std::lock_guard lk(map.m);
  const auto [it, inserted] = map.proxies.try_emplace(peer, *made);
  if (!inserted) loser = std::move(*made);
  return it->second->port();
}

void close(ProxyMap& map, const PeerId& peer) {
  std::shared_ptr<Proxy> gone;  // dropped outside the lock
  std::lock_guard lk(map.m);
  if (const auto it = map.proxies.find(peer); it != map.proxies.end()) {
    gone = std::move(it->second);
    map.proxies.erase(it);
  }
}

void deliver(ProxyMap& map, const PeerId& peer, ByteView datagram) {
  std::shared_ptr<Proxy> p;
  {
    std::lock_guard lk(map.m);
    if (const auto it = map.proxies.find(peer); it != map.proxies.end()) p = it->second;
  }
  if (p) p->deliver(datagram);
}

}  // namespace wxr::calls::media
