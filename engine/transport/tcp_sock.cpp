#include "transport/tcp_sock.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>

#include "transport/udp.h"

namespace wxr::tcp {

using asio::ip::tcp;

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::expected<Acceptor, std::error_code> listen(const runtime::Executor& ex,
                                                const SocketAddr& local, int backlog) {
  const bool v6 = local.is_v6();
  udp::Fd fd(
      ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (fd.get() < 0) return std::unexpected(last_error());
  const int off = 0;
  const int on = 1;
  if (v6 && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    return std::unexpected(last_error());
  }
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return std::unexpected(last_error());
  }
  sockaddr_storage ss{};
  const socklen_t len = udp::to_sockaddr(local, ss);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    return std::unexpected(last_error());
  }
  if (::listen(fd.get(), backlog) != 0) return std::unexpected(last_error());
  auto acc = std::make_shared<tcp::acceptor>(ex);
  std::error_code ec;
  acc->assign(v6 ? tcp::v6() : tcp::v4(), fd.get(), ec);
  if (ec) return std::unexpected(ec);
  fd.release();
  return acc;
}

runtime::Task<std::expected<tcp::socket, DialError>> dial(SocketAddr dest,
                                                          runtime::Duration limit) {
  const auto ep = udp::to_endpoint<tcp>(dest);
  tcp::socket sock(co_await asio::this_coro::executor);
  std::error_code ec;
  sock.open(ep.protocol(), ec);
  if (ec) co_return std::unexpected(DialError{ec});
  auto op = [](tcp::socket& s, tcp::endpoint e) -> runtime::Task<std::error_code> {
    std::error_code cec;
    co_await s.async_connect(e, asio::redirect_error(asio::use_awaitable, cec));
    co_return cec;
  };
  const std::optional<std::error_code> r = co_await runtime::with_timeout(op(sock, ep), limit);
  if (!r) co_return std::unexpected(DialError{{}, true});
  if (*r) co_return std::unexpected(DialError{*r});
  co_return std::move(sock);
}

}  // namespace wxr::tcp
