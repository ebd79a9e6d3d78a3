#include "mesh/ptt_methods.h"

#include <sys/socket.h>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "base/hex.h"
#include "transport/udp.h"

namespace wxr::mesh {

namespace {

using api::EngineError;
using api::Json;
using Answer = std::expected<Json, EngineError>;
using Udp = asio::ip::udp;

constexpr auto kTick = std::chrono::milliseconds(250);
constexpr auto kRetry = std::chrono::milliseconds(5);

EngineError ptt_off() { return EngineError::coded("PTT_OFF", "join a channel first"); }

// Tasks hold the state and the host weakly: the session they serve lives in the state.
struct WeakRef {
  std::weak_ptr<Offline> state;
  std::weak_ptr<OfflineHost> host;
  [[nodiscard]] std::optional<OfflineRef> lock() const {
    auto s = state.lock();
    auto h = host.lock();
    if (!s || !h) return std::nullopt;
    return OfflineRef{std::move(s), std::move(h)};
  }
};

void emit_all(OfflineHost& host, const Ptt::Out& out) {
  if (out.floor) host.emit(*out.floor);
  if (out.stats) host.emit(*out.stats);
}

// Never blocks: a frame the socket cannot take at once is lost.
void to_frontend(const PttLive& live, const Bytes& datagram) {
  if (!live.core.frontend) return;
  const Udp::endpoint ep = udp::to_endpoint<Udp>(*live.core.frontend);
  (void)::sendto(live.socket->native_handle(), datagram.data(), datagram.size(),
                 MSG_DONTWAIT | MSG_NOSIGNAL, ep.data(), static_cast<socklen_t>(ep.size()));
}

runtime::Task<void> capture_task(WeakRef weak, std::shared_ptr<Udp::socket> s) {
  std::array<std::uint8_t, 4'096> buf{};
  for (;;) {
    Udp::endpoint from;
    std::error_code ec;
    const std::size_t n = co_await s->async_receive_from(
        asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      co_await runtime::sleep_for(kRetry);
      continue;
    }
    const auto ref = weak.lock();
    if (!ref) co_return;
    Ptt::Out out;
    {
      std::lock_guard lk(ref->state->ptt.m);
      PttLive* live = ref->state->ptt.value.get();
      if (!live || live->socket != s) continue;
      out = live->core.on_frontend(ByteView(buf.data(), n), udp::from_endpoint(from),
                                   ref->state->now());
      if (out.tx) ref->host->emit(*out.tx);  // only queues: safe under the session lock
      if (out.packet) ptt_send(*ref, live->core, *out.packet);
    }
    emit_all(*ref->host, out);
  }
}

runtime::Task<void> floor_ticker(WeakRef weak, std::shared_ptr<Udp::socket> s) {
  for (;;) {
    co_await runtime::sleep_for(kTick);
    const auto ref = weak.lock();
    if (!ref) co_return;
    Ptt::Out out;
    {
      std::lock_guard lk(ref->state->ptt.m);
      PttLive* live = ref->state->ptt.value.get();
      if (!live || live->socket != s) co_return;
      out = live->core.tick(ref->state->now());
    }
    emit_all(*ref->host, out);
  }
}

// Runs a task on the host's runtime and blocks for its result.
template <class T>
std::optional<T> block(const OfflineRef& ref, runtime::Task<T> task) {
  auto [tx, rx] = runtime::make_oneshot<T>();
  runtime::spawn(ref.host->executor(),
                 [](runtime::Task<T> t, runtime::ReplySender<T> sender) -> runtime::Task<void> {
                   sender.send(co_await std::move(t));
                 }(std::move(task), std::move(tx)));
  return rx.wait();
}

using Bound = std::expected<std::shared_ptr<Udp::socket>, std::error_code>;

runtime::Task<Bound> bind_loopback() {
  auto s = std::make_shared<Udp::socket>(co_await asio::this_coro::executor);
  std::error_code ec;
  s->open(Udp::v4(), ec);
  if (!ec) s->bind(Udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (ec) co_return std::unexpected(ec);
  co_return s;
}

Answer join(const OfflineRef& ref, const Json& params) {
  auto conv_text = api::str_param(params, "conv");
  if (!conv_text) return std::unexpected(conv_text.error());
  auto conv = api::unhex<16>(*conv_text);
  if (!conv) return std::unexpected(conv.error());
  const bool has_channel = params.is_object() && params.contains("channel") &&
                           params["channel"].is_string();
  const std::string channel = has_channel ? params["channel"].get<std::string>() : "umum";
  const bool emergency = params.is_object() && params.contains("emergency") &&
                         params["emergency"].is_boolean() && params["emergency"].get<bool>();

  (void)refresh_keys(ref);
  PttGroup group;
  ByteArray<32> own{};
  {
    std::lock_guard lk(ref.state->keys.m);
    const Keys& k = ref.state->keys.value;
    const auto it = k.groups.find(Id16(*conv));
    if (it == k.groups.end()) {
      return std::unexpected(EngineError::coded("NO_GROUP", "not a member of this community"));
    }
    group = {*conv, it->second.secret.clone(), it->second.members, it->second.admin};
    own = k.own_id;
  }
  auto bound = block(ref, bind_loopback());
  if (!bound) return std::unexpected(EngineError::io("engine runtime stopped"));
  if (!*bound) return std::unexpected(EngineError::io((*bound).error().message()));
  std::shared_ptr<Udp::socket> s = std::move(**bound);
  std::error_code ec;
  const std::uint16_t port = s->local_endpoint(ec).port();

  auto live = std::make_unique<PttLive>(Ptt(group, channel, emergency, own), s);
  const bool admin = live->core.admin_is_me();
  const WeakRef weak{ref.state, ref.host};
  std::unique_ptr<PttLive> old;
  {
    // Started under the lock, so the ticker always finds its own session installed.
    std::lock_guard lk(ref.state->ptt.m);
    live->capture = runtime::spawn_abortable(ref.host->executor(), capture_task(weak, s));
    live->ticker = runtime::spawn_abortable(ref.host->executor(), floor_ticker(weak, s));
    old = std::exchange(ref.state->ptt.value, std::move(live));
  }
  return Json{{"port", port}, {"admin", admin}};
}

Answer leave(const OfflineRef& ref) {
  std::unique_ptr<PttLive> old;
  {
    std::lock_guard lk(ref.state->ptt.m);
    old = std::move(ref.state->ptt.value);
  }
  return Json::object();
}

Answer press(const OfflineRef& ref) {
  const std::uint64_t now = ref.state->now();
  Ptt::Press p;
  {
    std::lock_guard lk(ref.state->ptt.m);
    PttLive* live = ref.state->ptt.value.get();
    if (!live) return std::unexpected(ptt_off());
    p = live->core.press(now);
    if (p.out.packet) ptt_send(ref, live->core, *p.out.packet);
  }
  if (!p.ok) return Json{{"ok", false}, {"holder", hex_lower(p.holder)}};
  emit_all(*ref.host, p.out);
  return Json{{"ok", true}, {"prio", p.prio}};
}

Answer release(const OfflineRef& ref) {
  Ptt::Out out;
  {
    std::lock_guard lk(ref.state->ptt.m);
    PttLive* live = ref.state->ptt.value.get();
    if (!live) return std::unexpected(ptt_off());
    out = live->core.release(ref.state->now());
    if (out.packet) ptt_send(ref, live->core, *out.packet);
  }
  emit_all(*ref.host, out);
  return Json::object();
}

Answer state(const OfflineRef& ref) {
  std::lock_guard lk(ref.state->ptt.m);
  const PttLive* live = ref.state->ptt.value.get();
  if (!live) return Json{{"joined", false}};
  return live->core.state();
}

}  // namespace

void ptt_send(const OfflineRef& ref, const Ptt& session, const Bytes& packet) {
  {
    std::lock_guard lk(ref.state->mesh.m);
    if (ref.state->mesh.value) ref.state->mesh.value->send_rt(packet);
  }
  std::vector<ByteArray<32>> targets;
  targets.reserve(session.members.size());
  for (const ByteArray<32>& m : session.members) {
    if (m != session.floor.me) targets.push_back(m);
  }
  if (targets.empty()) return;
  Bytes datagram;
  datagram.reserve(packet.size() + 1);
  datagram.push_back(kPttDatagram);
  datagram.insert(datagram.end(), packet.begin(), packet.end());
  ref.host->post_datagrams(std::move(targets), std::move(datagram));
}

void OfflineRef::on_ptt(ByteView packet, const ByteArray<32>* peer) const {
  Ptt::Out out;
  {
    std::lock_guard lk(state->ptt.m);
    PttLive* live = state->ptt.value.get();
    if (!live) return;
    out = live->core.on_packet(packet, peer, state->now());
    if (out.to_frontend) to_frontend(*live, *out.to_frontend);
  }
  emit_all(*host, out);
}

std::optional<Answer> ptt_dispatch(const OfflineRef& ref, std::string_view method,
                                   const Json& params) {
  if (method == "ptt.join") return join(ref, params);
  if (method == "ptt.leave") return leave(ref);
  if (method == "ptt.press") return press(ref);
  if (method == "ptt.release") return release(ref);
  if (method == "ptt.state") return state(ref);
  return std::nullopt;
}

}  // namespace wxr::mesh
