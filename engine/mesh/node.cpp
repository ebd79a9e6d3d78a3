#include "mesh/node.h"

#include <algorithm>
#include <asio/write.hpp>
#include <map>
#include <unordered_map>

#include "mesh/frame.h"
#include "mesh/lib.h"
#include "transport/tcp_sock.h"
#include "transport/udp.h"

namespace wxr::mesh {

using Tcp = asio::ip::tcp;

struct MeshNode::Inner {
  struct LinkEntry {
    runtime::Sender<Bytes> queue;
    SocketAddr addr;
    std::string via;
  };

  Inner(runtime::Executor e, RouterConfig config, EventHandler handler, AcceptFilter filter,
        NodeOptions opts, std::uint16_t p)
      : ex(std::move(e)),
        on_event(std::move(handler)),
        options(std::move(opts)),
        port(p),
        router(config) {
    if (filter) accept_filter = std::make_shared<const AcceptFilter>(std::move(filter));
  }

  const runtime::Executor ex;
  const EventHandler on_event;
  const NodeOptions options;
  const std::uint16_t port;

  mutable std::mutex m;  // guards everything below
  Router router;
  std::vector<runtime::TaskHandle> tasks;
  std::map<std::uint64_t, LinkEntry> links;
  std::unordered_map<std::uint64_t, std::shared_ptr<LinkLoad>> queued;
  std::unordered_map<std::uint64_t, std::pair<runtime::TaskHandle, runtime::TaskHandle>> link_tasks;
  std::uint64_t next_id = 1;
  std::shared_ptr<const AcceptFilter> accept_filter;
  bool stopped = false;
};

namespace {

using Inner = MeshNode::Inner;

constexpr std::size_t kWriteBatchBytes = 256 * 1024;
constexpr auto kHoldPoll = std::chrono::milliseconds(10);

void sub_clamped(std::atomic<std::uint64_t>& counter, std::uint64_t amount) {
  std::uint64_t cur = counter.load();
  while (!counter.compare_exchange_weak(cur, cur - std::min(cur, amount))) {
  }
}

bool over_half(std::uint64_t frames, std::uint64_t bytes) {
  return frames >= MeshNode::kQueueFrames / 2 || bytes >= MeshNode::kQueueBytes / 2;
}

runtime::Task<void> hold(const std::shared_ptr<std::atomic<bool>>& flag) {
  while (flag && flag->load()) co_await runtime::sleep_for(kHoldPoll);
}

// Closes a stream on the worker, where every socket of the node lives.
void close_on_worker(const runtime::Executor& ex, Tcp::socket stream) {
  if (runtime::on_runtime_thread()) return;  // closed as `stream` goes
  asio::post(ex, [s = std::make_shared<Tcp::socket>(std::move(stream))] {});
}

// Writes the link's queued frames in batches. Once the queue drains below half of
// its room it lets the router offer what waited for room. Ending shuts down the
// sending direction and closes the queue, so the next frame offered is refused.
runtime::Task<void> writer_task(std::shared_ptr<Tcp::socket> sock, runtime::Receiver<Bytes> rx,
                                std::shared_ptr<LinkLoad> load, std::weak_ptr<Inner> weak) {
  const auto hold_writes = [&] {
    auto inner = weak.lock();
    return inner ? inner->options.hold_writes : nullptr;
  }();
  std::vector<Bytes> batch;
  std::vector<asio::const_buffer> bufs;
  for (;;) {
    auto first = co_await rx.recv();
    if (!first) break;
    const std::size_t size = tcp::take_batch(rx, std::move(*first), batch, kWriteBatchBytes);
    co_await hold(hold_writes);
    bufs.clear();
    for (const Bytes& b : batch) bufs.emplace_back(b.data(), b.size());
    std::error_code ec;
    co_await asio::async_write(*sock, bufs, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    const bool was_over = over_half(load->frames.load(), load->bytes.load());
    sub_clamped(load->bytes, size);
    sub_clamped(load->frames, batch.size());
    if (was_over && !over_half(load->frames.load(), load->bytes.load())) {
      if (auto inner = weak.lock()) MeshNode(std::move(inner)).with([](Router&) {});
    }
  }
  rx.close();
  std::error_code ignored;
  sock->shutdown(Tcp::socket::shutdown_send, ignored);
}

// Cuts the link's stream into frames and hands each read's frames to the router in
// one `with`; drops its own link at the end of the stream, on an error or on a
// corrupt stream. Its node handle keeps the node alive while the link lives.
runtime::Task<void> reader_task(std::shared_ptr<Tcp::socket> sock, MeshNode node, std::uint64_t id,
                                std::shared_ptr<std::atomic<bool>> hold_reads) {
  Bytes buf(MeshNode::kReadBuffer);
  Splitter splitter;
  for (;;) {
    co_await hold(hold_reads);
    std::error_code ec;
    const std::size_t n = co_await sock->async_read_some(
        asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    auto frames = splitter.feed(ByteView(buf.data(), n));
    if (!frames) break;
    if (frames->empty()) continue;
    const std::uint64_t now = now_ms();
    node.with([&](Router& r) {
      for (Frame& f : *frames) r.on_frame(id, std::move(f), now);
    });
  }
  node.drop_link(id);
}

// Steps 3 to 5 of admitting one accepted connection: the link limits, then the filter.
bool admissible(Inner& inner, const SocketAddr& remote) {
  std::shared_ptr<const AcceptFilter> filter;
  {
    std::lock_guard lk(inner.m);
    if (inner.links.size() >= MeshNode::kMaxLinks) return false;
    if (!is_loopback(remote)) {
      const auto same = std::count_if(inner.links.begin(), inner.links.end(), [&](const auto& l) {
        return same_ip(l.second.addr, remote);
      });
      if (static_cast<std::size_t>(same) >= MeshNode::kMaxPerIp) return false;
    }
    filter = inner.accept_filter;
  }
  if (!filter) return true;
  SocketAddr ip = remote;
  ip.port = 0;
  ip.flowinfo = 0;
  ip.scope_id = 0;
  return (*filter)(ip);
}

// One connection at a time; the first accept error ends it for good.
runtime::Task<void> listener_task(tcp::Acceptor acceptor, std::weak_ptr<Inner> weak) {
  for (;;) {
    std::error_code ec;
    Tcp::socket s = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto inner = weak.lock();
    if (!inner) co_return;
    const auto ep = s.remote_endpoint(ec);
    if (ec) continue;
    const SocketAddr remote = udp::from_endpoint(ep);
    if (!admissible(*inner, remote)) continue;  // closed as `s` goes
    MeshNode(std::move(inner)).attach(std::move(s), remote, is_loopback(remote) ? "bridge" : "ip");
  }
}

runtime::Task<void> tick_task(std::weak_ptr<Inner> weak, runtime::Duration period) {
  for (std::uint64_t ticks = 1;; ++ticks) {
    co_await runtime::sleep_for(period);
    auto inner = weak.lock();
    if (!inner) co_return;
    MeshNode node(std::move(inner));
    const auto given_up = node.with([&](Router& r) {
      r.tick(now_ms());
      if (ticks % MeshNode::kRefreshEvery == 0) r.refresh();
      return r.take_given_up();
    });
    for (const std::uint64_t id : given_up) node.drop_link(id);
  }
}

}  // namespace

bool is_loopback(const SocketAddr& a) {
  if (a.is_v4()) return a.ip[0] == 127;
  return std::all_of(a.ip.begin(), a.ip.end() - 1, [](std::uint8_t b) { return b == 0; }) &&
         a.ip[15] == 1;
}

bool same_ip(const SocketAddr& a, const SocketAddr& b) {
  return a.family == b.family && a.ip == b.ip;
}

runtime::Task<std::expected<MeshNode, NodeError>> MeshNode::start(std::uint16_t port,
                                                                  RouterConfig config,
                                                                  EventHandler on_event,
                                                                  AcceptFilter filter,
                                                                  NodeOptions options) {
  const runtime::Executor ex = co_await asio::this_coro::executor;
  auto acceptor = tcp::listen(ex, SocketAddr::v6({}, port), kBacklog);
  if (!acceptor) acceptor = tcp::listen(ex, SocketAddr::v4({}, port), kBacklog);
  if (!acceptor) co_return std::unexpected(NodeError{acceptor.error()});
  std::error_code ec;
  const auto local = (*acceptor)->local_endpoint(ec);
  if (ec) co_return std::unexpected(NodeError{ec});
  const runtime::Duration tick = options.tick;
  auto inner = std::make_shared<Inner>(ex, config, std::move(on_event), std::move(filter),
                                       std::move(options), local.port());
  std::weak_ptr<Inner> weak = inner;
  auto listener = runtime::spawn_abortable(ex, listener_task(std::move(*acceptor), weak));
  auto ticker = runtime::spawn_abortable(ex, tick_task(weak, tick));
  {
    std::lock_guard lk(inner->m);
    inner->tasks = {listener, ticker};
  }
  co_return MeshNode(std::move(inner));
}

void MeshNode::set_accept_filter(AcceptFilter filter) {
  auto f = filter ? std::make_shared<const AcceptFilter>(std::move(filter)) : nullptr;
  std::lock_guard lk(inner_->m);
  inner_->accept_filter.swap(f);
}

std::unique_lock<std::mutex> MeshNode::begin() const {
  std::unique_lock lk(inner_->m);
  Inner& in = *inner_;
  for (const auto& [id, load] : in.queued) {
    if (!in.links.contains(id)) continue;
    in.router.set_room(id, kQueueFrames - std::min(kQueueFrames, load->frames.load()),
                       kQueueBytes - std::min(kQueueBytes, load->bytes.load()));
  }
  return lk;
}

Router& MeshNode::router() const { return inner_->router; }

void MeshNode::end(std::unique_lock<std::mutex>& lk, Batch& batch) const {
  Inner& in = *inner_;
  auto& out = in.router.outbox();
  while (!out.empty()) {
    for (; !out.empty(); out.pop_front()) {
      const std::uint64_t link = out.front().first;
      auto l = in.links.find(link);
      if (l == in.links.end()) continue;
      Bytes bytes = Frame::encode(out.front().second);
      const std::uint64_t n = bytes.size();
      auto q = in.queued.find(link);
      LinkLoad* load = q == in.queued.end() ? nullptr : q->second.get();
      if (load && load->bytes.load() + n > kQueueBytes) {
        batch.drops.push_back(link);
        continue;
      }
      // Counted before the offer, so the writer's subtraction never comes first.
      if (load) load->bytes += n, load->frames += 1;
      if (l->second.queue.try_send(std::move(bytes)) != runtime::SendResult::Queued) {
        if (load) sub_clamped(load->bytes, n), sub_clamped(load->frames, 1);
        batch.drops.push_back(link);
      }
    }
    // The room left may let offers that waited go out after all; not to a link that
    // is about to go.
    for (const auto& [id, load] : in.queued) {
      if (!in.links.contains(id) || std::ranges::find(batch.drops, id) != batch.drops.end()) {
        continue;
      }
      in.router.set_room(id, kQueueFrames - std::min(kQueueFrames, load->frames.load()),
                         kQueueBytes - std::min(kQueueBytes, load->bytes.load()));
    }
  }
  auto& events = in.router.events();
  for (; !events.empty(); events.pop_front()) batch.events.push_back(std::move(events.front()));
  lk.unlock();
}

void MeshNode::finish(Batch& batch) {
  for (const std::uint64_t id : batch.drops) drop_link(id);
  if (!inner_->on_event) return;
  for (const Event& e : batch.events) inner_->on_event(e);
}

std::uint64_t MeshNode::attach(Tcp::socket stream, const SocketAddr& addr, std::string name) {
  Inner& in = *inner_;
  std::error_code ignored;
  stream.set_option(Tcp::no_delay(true), ignored);
  auto [tx, rx] = runtime::make_bounded<Bytes>(runtime::Notify(in.ex), kQueueFrames);
  auto load = std::make_shared<LinkLoad>();
  std::uint64_t id;
  {
    std::lock_guard lk(in.m);
    if (in.stopped) {
      close_on_worker(in.ex, std::move(stream));
      return 0;
    }
    id = in.next_id++;
    in.links.emplace(id, Inner::LinkEntry{std::move(tx), addr, std::move(name)});
    in.queued[id] = load;
  }
  auto sock = std::make_shared<Tcp::socket>(std::move(stream));
  auto writer = runtime::spawn_abortable(in.ex, writer_task(sock, std::move(rx), load, inner_));
  with([&](Router& r) { r.link_up(id); });
  auto reader =
      runtime::spawn_abortable(in.ex, reader_task(sock, *this, id, in.options.hold_reads));
  std::lock_guard lk(in.m);
  if (in.links.contains(id)) {
    in.link_tasks[id] = {writer, reader};
  } else {
    writer.abort();
    reader.abort();
  }
  return id;
}

runtime::Task<std::expected<std::uint64_t, NodeError>> MeshNode::connect(SocketAddr addr,
                                                                         std::string name) {
  {
    std::lock_guard lk(inner_->m);
    for (const auto& [id, link] : inner_->links) {
      if (link.addr == addr) co_return id;
    }
  }
  auto stream = co_await tcp::dial(addr, kConnectTimeout);
  if (!stream) co_return std::unexpected(NodeError{stream.error().code, stream.error().timeout});
  {
    // Another connect to the address (the broadcast and the multicast copy of one
    // beacon start two) may have finished while this one dialled: the new stream
    // closes as it goes.
    std::lock_guard lk(inner_->m);
    for (const auto& [id, link] : inner_->links) {
      if (link.addr == addr) co_return id;
    }
  }
  co_return attach(std::move(*stream), addr, std::move(name));
}

std::vector<LinkInfo> MeshNode::links() const {
  std::lock_guard lk(inner_->m);
  std::vector<LinkInfo> out;
  out.reserve(inner_->links.size());
  for (const auto& [id, link] : inner_->links) out.push_back({id, link.addr, link.via});
  return out;
}

void MeshNode::drop_link(std::uint64_t id) {
  std::lock_guard lk(inner_->m);
  Inner& in = *inner_;
  if (in.links.erase(id) == 0) return;
  in.queued.erase(id);
  in.router.drop_link(id);
  if (auto t = in.link_tasks.find(id); t != in.link_tasks.end()) {
    t->second.first.abort();
    t->second.second.abort();
    in.link_tasks.erase(t);
  }
}

void MeshNode::send_rt(Bytes data) {
  with([&](Router& r) { r.send_rt(std::move(data)); });
}

std::size_t MeshNode::send_drop(std::optional<std::uint64_t> to, ByteView data) {
  if (data.size() > kMaxDrop) return 0;
  const Bytes bytes = Frame::encode(Frame::Drop{Bytes(data.begin(), data.end())});
  const std::uint64_t n = bytes.size();
  std::size_t count = 0;
  std::lock_guard lk(inner_->m);
  for (const auto& [id, link] : inner_->links) {
    if (to && *to != id) continue;
    auto q = inner_->queued.find(id);
    LinkLoad* load = q == inner_->queued.end() ? nullptr : q->second.get();
    if (load && load->bytes.load() + n > kQueueBytes) continue;
    if (load) load->bytes += n, load->frames += 1;
    if (link.queue.try_send(bytes) == runtime::SendResult::Queued) {
      ++count;
    } else if (load) {
      sub_clamped(load->bytes, n), sub_clamped(load->frames, 1);
    }
  }
  return count;
}

void MeshNode::stop() {
  std::lock_guard lk(inner_->m);
  Inner& in = *inner_;
  in.stopped = true;
  for (const auto& t : in.tasks) t.abort();
  in.tasks.clear();
  for (const auto& [id, pair] : in.link_tasks) {
    pair.first.abort();
    pair.second.abort();
  }
  in.link_tasks.clear();
  std::vector<std::uint64_t> ids;
  for (const auto& [id, link] : in.links) ids.push_back(id);
  in.links.clear();
  for (const std::uint64_t id : ids) in.router.drop_link(id);
}

std::uint16_t MeshNode::port() const { return inner_->port; }

std::shared_ptr<LinkLoad> MeshNode::load(std::uint64_t id) const {
  std::lock_guard lk(inner_->m);
  auto q = inner_->queued.find(id);
  return q == inner_->queued.end() ? nullptr : q->second;
}

}  // namespace wxr::mesh
