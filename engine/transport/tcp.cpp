#include "transport/tcp.h"

#include <array>
#include <asio/write.hpp>
#include <utility>

#include "transport/tcp_sock.h"

namespace wxr::tcp {

using asio::ip::tcp;

struct TcpPlane::Shared {
  Shared(runtime::Executor e, runtime::Sender<StreamEvent> ev, runtime::Sender<udp::Datagram> dg,
         bool ds, Limits l)
      : ex(std::move(e)),
        events(std::move(ev)),
        datagrams(std::move(dg)),
        dual_stack(ds),
        limits(l) {}
  runtime::Executor ex;
  runtime::Sender<StreamEvent> events;
  runtime::Sender<udp::Datagram> datagrams;
  const bool dual_stack;
  const Limits limits;
  std::uint64_t next_generation = 0;  // worker only
  std::size_t accepted = 0;           // worker only
  std::shared_ptr<tcp::acceptor> listener;
  std::optional<SocketAddr> listen_address;
};

namespace {

using Shared = TcpPlane::Shared;

// One connection, shared by its reader and writer; closed when both have ended.
struct Conn {
  Conn(tcp::socket s, std::shared_ptr<Shared> sh, bool acc)
      : sock(std::move(s)), shared(std::move(sh)), accepted(acc) {}
  ~Conn() {
    if (accepted) --shared->accepted;
  }
  tcp::socket sock;
  std::shared_ptr<Shared> shared;
  const bool accepted;
};

constexpr std::size_t kWriteBatchBytes = 256 * 1024;

runtime::Task<void> writer_task(std::shared_ptr<Conn> c, runtime::Receiver<Bytes> rx) {
  std::vector<Bytes> batch;
  std::vector<std::array<std::uint8_t, 2>> heads;
  std::vector<asio::const_buffer> bufs;
  for (;;) {
    auto first = co_await rx.recv();
    if (!first) break;
    // Frames already waiting go out in the same write; the bytes are the same.
    (void)take_batch(rx, std::move(*first), batch, kWriteBatchBytes);
    heads.resize(batch.size());
    bufs.clear();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      heads[i] = {static_cast<std::uint8_t>(batch[i].size() >> 8),
                  static_cast<std::uint8_t>(batch[i].size())};
      bufs.emplace_back(heads[i].data(), 2);
      bufs.emplace_back(batch[i].data(), batch[i].size());
    }
    std::error_code ec;
    co_await asio::async_write(c->sock, bufs, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  std::error_code ignored;
  c->sock.shutdown(tcp::socket::shutdown_send, ignored);
}

runtime::Task<void> reader_task(std::shared_ptr<Conn> c, SocketAddr peer, std::uint64_t gen) {
  std::vector<std::uint8_t> buf(65536);
  FrameSplitter split;
  auto& sh = *c->shared;
  for (;;) {
    std::error_code ec;
    const std::size_t n = co_await c->sock.async_read_some(
        asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    bool closed = false;
    split.feed(ByteView(buf.data(), n), [&](ByteView payload) {
      if (closed) return;
      udp::Datagram d{udp::kTcpSocketIndex, peer, Bytes(payload.begin(), payload.end())};
      closed = sh.datagrams.try_send(std::move(d)) == runtime::SendResult::Closed;
    });
    if (closed) co_return;
  }
  sh.events.send(StreamEvent{peer, {}, gen});
}

void attach(tcp::socket sock, const SocketAddr& peer, const std::shared_ptr<Shared>& sh,
            bool accepted) {
  std::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  auto [tx, rx] =
      runtime::make_byte_capped<Bytes>(runtime::Notify(sh->ex), sh->limits.writer_bytes);
  const std::uint64_t gen = ++sh->next_generation;
  if (accepted) ++sh->accepted;
  auto conn = std::make_shared<Conn>(std::move(sock), sh, accepted);
  if (!sh->events.send(StreamEvent{peer, std::move(tx), gen})) return;
  runtime::spawn(sh->ex, writer_task(conn, std::move(rx)));
  runtime::spawn(sh->ex, reader_task(conn, peer, gen));
}

runtime::Task<void> accept_task(std::shared_ptr<Shared> sh, std::shared_ptr<tcp::acceptor> acc) {
  for (;;) {
    std::error_code ec;
    tcp::socket s = co_await acc->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // the first accept error ends accepting for good
    if (sh->accepted >= sh->limits.max_accepted) continue;  // closed as `s` goes
    auto ep = s.remote_endpoint(ec);
    if (ec) continue;
    attach(std::move(s), udp::from_wire(udp::from_endpoint(ep)), sh, true);
  }
}

runtime::Task<void> dial_task(std::shared_ptr<Shared> sh, SocketAddr dest) {
  const SocketAddr target = sh->dual_stack && dest.is_v4() ? dest.mapped() : dest;
  auto sock = co_await dial(target, sh->limits.dial_timeout);
  if (sock) {
    attach(std::move(*sock), dest, sh, false);
  } else {
    sh->events.send(StreamEvent{dest, {}, 0});
  }
}

}  // namespace

Bytes frame(ByteView datagram) {
  Bytes out;
  out.reserve(datagram.size() + 2);
  out.push_back(static_cast<std::uint8_t>(datagram.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(datagram.size()));
  out.insert(out.end(), datagram.begin(), datagram.end());
  return out;
}

bool is_mesh_address(const SocketAddr& a) {
  return a.is_v6() && a.ip[0] == 0xfd && a.ip[1] == 0x77 && a.ip[2] == 0x78 && a.ip[3] == 0x63;
}

TcpPlane TcpPlane::start(runtime::Executor ex, const SocketAddr& local, bool dual_stack,
                         runtime::Sender<udp::Datagram> datagrams, runtime::Notify wake,
                         Limits limits) {
  auto [etx, erx] = runtime::make_unbounded<StreamEvent>(std::move(wake));
  TcpPlane p;
  p.shared_ =
      std::make_shared<Shared>(ex, std::move(etx), std::move(datagrams), dual_stack, limits);
  p.events_ = std::move(erx);
  if (auto acc = listen(ex, local, kBacklog)) {
    std::error_code ec;
    auto ep = (*acc)->local_endpoint(ec);
    if (!ec) p.shared_->listen_address = udp::from_endpoint(ep);
    p.shared_->listener = *acc;
    runtime::spawn(ex, accept_task(p.shared_, *acc));
  }
  return p;
}

TcpPlane::TcpPlane(TcpPlane&&) noexcept = default;
TcpPlane& TcpPlane::operator=(TcpPlane&&) noexcept = default;

TcpPlane::~TcpPlane() {
  if (!shared_ || !shared_->listener) return;
  // Ends the accept task; streams end on their own.
  std::error_code ignored;
  shared_->listener->close(ignored);
}

bool TcpPlane::send(std::uint64_t /*now*/, const SocketAddr& destination, ByteView datagram,
                    bool tcp_mode) {
  if (datagram.size() > kMaxFramed) return false;
  if (auto it = streams_.find(destination); it != streams_.end()) {
    const auto r = it->second.writer.try_send(Bytes(datagram.begin(), datagram.end()));
    if (r != runtime::SendResult::Closed) return true;
    streams_.erase(it);
  }
  if (!tcp_mode || is_mesh_address(destination)) return false;
  if (auto it = pending_.find(destination); it != pending_.end()) {
    if (it->second.size() < kMaxWaiting) it->second.emplace_back(datagram.begin(), datagram.end());
    return true;
  }
  if (pending_.size() >= kMaxDials) return false;
  pending_[destination].emplace_back(datagram.begin(), datagram.end());
  runtime::spawn(shared_->ex, dial_task(shared_, destination));
  return true;
}

void TcpPlane::on_stream(StreamEvent event) {
  if (event.writer) {
    if (auto waiting = pending_.extract(event.peer)) {
      for (auto& d : waiting.mapped()) event.writer.try_send(std::move(d));
    }
    streams_.insert_or_assign(event.peer, Stream{event.generation, std::move(event.writer)});
    return;
  }
  if (event.generation == 0) {  // a dial failed: its waiting datagrams go
    pending_.erase(event.peer);
    return;
  }
  auto it = streams_.find(event.peer);
  if (it != streams_.end() && it->second.generation == event.generation) streams_.erase(it);
}

runtime::Receiver<StreamEvent>& TcpPlane::events() { return events_; }

std::optional<SocketAddr> TcpPlane::listen_address() const { return shared_->listen_address; }

PeerState TcpPlane::state(const SocketAddr& peer) const {
  if (streams_.contains(peer)) return PeerState::Connected;
  if (pending_.contains(peer)) return PeerState::Dialling;
  return PeerState::None;
}

std::size_t TcpPlane::accepted() const { return shared_->accepted; }

}  // namespace wxr::tcp
