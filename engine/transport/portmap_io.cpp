#include "transport/portmap_io.h"

#include <algorithm>
#include <asio/ip/multicast.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/write.hpp>

#include "base/utf8.h"
#include "transport/udp.h"
#include "transport/upnp.h"

namespace wxr::portmap {
namespace {

using asio::ip::tcp;
using asio::ip::udp;

struct Received {
  std::size_t size = 0;
  SocketAddr from;
};

// One receive; the socket, buffer and result outlive the call in the caller's frame.
runtime::Task<std::optional<Received>> receive_one(udp::socket& s, std::span<std::uint8_t> buf) {
  udp::endpoint ep;
  std::error_code ec;
  const std::size_t n = co_await s.async_receive_from(
      asio::buffer(buf.data(), buf.size()), ep, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  co_return Received{n, wxr::udp::from_wire(wxr::udp::from_endpoint(ep))};
}

bool same_ip(const SocketAddr& a, const SocketAddr& b) {
  return a.family == b.family && a.ip == b.ip;
}

// Waits until `deadline` for a datagram that `wanted` accepts; the others are ignored,
// at most `max_ignored` of them. The accepted datagram's size and source.
template <class Pred>
runtime::Task<std::optional<Received>> receive_from(udp::socket& s, std::span<std::uint8_t> buf,
                                                    runtime::Clock::time_point deadline,
                                                    std::size_t max_ignored, Pred wanted) {
  for (std::size_t ignored = 0; ignored <= max_ignored; ++ignored) {
    const auto left = deadline - runtime::Clock::now();
    if (left <= runtime::Duration::zero()) break;
    auto got = co_await runtime::with_timeout(receive_one(s, buf), left);
    if (!got || !*got) break;  // time out or receive error
    if (wanted((*got)->from)) co_return **got;
  }
  co_return std::nullopt;
}

runtime::Task<bool> send_to(udp::socket& s, ByteView bytes, const SocketAddr& to) {
  std::error_code ec;
  co_await s.async_send_to(asio::buffer(bytes.data(), bytes.size()), wxr::udp::to_endpoint<udp>(to),
                           asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

std::optional<udp::socket> bound_v4(const runtime::Executor& ex, const ByteArray<4>& ip) {
  udp::socket s(ex);
  std::error_code ec;
  s.open(udp::v4(), ec);
  if (!ec) s.bind(wxr::udp::to_endpoint<udp>(SocketAddr::v4(ip, 0)), ec);
  if (ec) return std::nullopt;
  return s;
}

runtime::Task<std::optional<std::string>> http_exchange(tcp::socket& s, const SocketAddr& host,
                                                        const std::string& request) {
  std::error_code ec;
  co_await s.async_connect(wxr::udp::to_endpoint<tcp>(host),
                           asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  co_await asio::async_write(s, asio::buffer(request),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  std::string response(kMaxHttpResponse, '\0');
  std::size_t have = 0;
  while (have < response.size()) {
    const std::size_t n =
        co_await s.async_read_some(asio::buffer(response.data() + have, response.size() - have),
                                   asio::redirect_error(asio::use_awaitable, ec));
    have += n;
    if (ec == asio::error::eof) break;
    if (ec) co_return std::nullopt;
  }
  response.resize(have);
  if (!utf8::valid(as_bytes(response))) co_return std::nullopt;
  co_return response;
}

}  // namespace

runtime::Task<std::optional<Bytes>> udp_exchange(SocketAddr target, Bytes request,
                                                 runtime::Duration limit) {
  auto s = bound_v4(co_await asio::this_coro::executor, ByteArray<4>{});
  if (!s) co_return std::nullopt;
  Bytes buf(kMaxUdpAnswer);
  const auto from_target = [&](const SocketAddr& from) { return same_ip(from, target); };
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!co_await send_to(*s, request, target)) co_return std::nullopt;
    // The router is the only sender that can end the wait: anything else is ignored
    // for as long as the attempt lasts, so it cannot cut the exchange short.
    auto got = co_await receive_from(*s, buf, runtime::Clock::now() + limit,
                                     std::numeric_limits<std::size_t>::max(), from_target);
    if (got) {
      buf.resize(got->size);
      co_return buf;
    }
  }
  co_return std::nullopt;
}

runtime::Task<std::optional<std::pair<std::string, SocketAddr>>> ssdp_discover(
    ByteArray<4> local, SocketAddr target, std::vector<ByteArray<4>> from,
    runtime::Duration limit) {
  const auto deadline = runtime::Clock::now() + limit;
  auto s = bound_v4(co_await asio::this_coro::executor, local);
  if (!s) co_return std::nullopt;
  if (target.is_v4() && (target.ip[0] & 0xf0) == 0xe0) {
    std::error_code ec;  // leave by the LAN interface; the default route may be elsewhere
    s->set_option(asio::ip::multicast::outbound_interface(asio::ip::address_v4(local)), ec);
  }
  if (!co_await send_to(*s, as_bytes(ssdp_search()), target)) co_return std::nullopt;
  Bytes buf(kMaxSsdpAnswer);
  const auto from_gateway = [&](const SocketAddr& a) {
    return a.is_v4() && std::any_of(from.begin(), from.end(), [&](const ByteArray<4>& g) {
             return std::equal(g.begin(), g.end(), a.ip.begin());
           });
  };
  auto got = co_await receive_from(*s, buf, deadline, kMaxSsdpDatagrams, from_gateway);
  if (!got) co_return std::nullopt;
  const ByteView text(buf.data(), got->size);
  if (!utf8::valid(text)) co_return std::nullopt;
  co_return std::pair{std::string(text.begin(), text.end()), got->from};
}

runtime::Task<std::optional<std::string>> http(SocketAddr host, std::string request,
                                               runtime::Duration limit) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto r = co_await runtime::with_timeout(http_exchange(s, host, request), limit);
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

}  // namespace wxr::portmap
