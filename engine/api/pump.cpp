#include "api/pump.h"

#include <pthread.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <type_traits>
#include <variant>

#include "api/events_json.h"
#include "base/wire.h"

namespace wxr::api {

namespace {

void run_listener(const std::shared_ptr<ThreadedListener::Queue>& q,
                  std::unique_ptr<EventListener> host) {
  pthread_setname_np(pthread_self(), "wxr-events");
  for (;;) {
    std::string text;
    {
      std::unique_lock lk(q->m);
      q->cv.wait(lk, [&] { return !q->open || !q->texts.empty(); });
      if (q->texts.empty()) {
        q->receiver = false;
        break;
      }
      text = std::move(q->texts.front());
      q->texts.pop_front();
    }
    host->on_event(std::move(text));
  }
  host.reset();
}

template <class T>
T copy_of(Guarded<T>& g) {
  std::lock_guard lk(g.m);
  return g.value;
}

std::uint64_t elapsed_ms(const EdgeNet& edge) {
  const auto d = runtime::Clock::now() - edge.created();
  return d.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

void deliver_json(const PumpContext& ctx, const Json& event) {
  std::string text = event_text(event);
  ListenerSlot& slot = ctx.targets->listener;
  std::lock_guard lk(slot.m);
  if (!slot.listener) return;
  ctx.bridge->events.fetch_add(1);
  slot.listener->on_event(std::move(text));
}

template <class E>
void to_json_path(const PumpContext& ctx, const E& e) {
  deliver_json(ctx, event_json(e));
}

void on_disconnected(const PumpContext& ctx, const ClientEvent::Disconnected& e) {
  if (const auto edge = copy_of(ctx.targets->edge)) {
    edge->link_closed(elapsed_ms(*edge), hex_lower(e.identity));
    edge->flush();
  }
  to_json_path(ctx, e);
}

// The swarm that has the peer as a neighbour (a peer neighbours at most one); else
// the only one whose peer index knows it; else the only open one. None when that
// leaves no single swarm.
std::shared_ptr<SwarmNet> swarm_for(const PumpContext& ctx, const ByteArray<32>& peer) {
  std::vector<std::shared_ptr<SwarmNet>> list;
  {
    std::lock_guard lk(ctx.targets->swarms.m);
    for (const auto& [name, s] : ctx.targets->swarms.value) list.push_back(s);
  }
  std::shared_ptr<SwarmNet> known;
  std::size_t knowing = 0;
  for (const auto& s : list) {
    if (s->is_neighbour(peer)) return s;
    if (s->has_peer(peer)) {
      known = s;
      ++knowing;
    }
  }
  if (knowing == 1) return known;
  if (knowing == 0 && list.size() == 1) return list.front();
  return nullptr;
}

constexpr std::uint8_t kEdgeFrame = 9;
constexpr std::uint8_t kSwarmFrame = 10;
constexpr std::uint8_t kPushToTalk = 0x50;  // "P"

void on_meet(const PumpContext& ctx, const ClientEvent::Meet& e) {
  if (!e.data.empty() && e.data[0] == kEdgeFrame) {
    if (const auto edge = copy_of(ctx.targets->edge)) {
      edge->on_frame(elapsed_ms(*edge), hex_lower(e.peer), e.data);
      edge->flush();
      return;
    }
  } else if (!e.data.empty() && e.data[0] == kSwarmFrame) {
    if (const auto swarm = swarm_for(ctx, e.peer)) {
      swarm->on_frame(e.peer, e.data);
    } else {
      ctx.targets->unrouted.fetch_add(1);
    }
    return;
  }
  to_json_path(ctx, e);
}

void on_datagram(const PumpContext& ctx, const ClientEvent::Datagram& e) {
  if (!e.bytes.empty() && e.bytes[0] == kPushToTalk) {
    if (const auto ptt = copy_of(ctx.targets->ptt)) {
      ptt->on_ptt(ctx.targets->listener, e.peer, ByteView(e.bytes).subspan(1));
    }
    return;
  }
  std::shared_ptr<MediaProxy> proxy;
  {
    std::lock_guard lk(ctx.targets->proxies.m);
    const auto it = ctx.targets->proxies.value.find(e.peer);
    if (it != ctx.targets->proxies.value.end()) proxy = it->second;
  }
  if (proxy) proxy->deliver(e.bytes);
}

void on_meet_media(const PumpContext& ctx, const ClientEvent::MeetMedia& e) {
  if (const auto meet = copy_of(ctx.targets->meet)) meet->on_datagram(ctx.poster, e.peer, e.data);
}

}  // namespace

std::unique_ptr<ThreadedListener> ThreadedListener::start(std::unique_ptr<EventListener> host) {
  auto q = std::make_shared<Queue>();
  try {
    std::thread(run_listener, q, std::move(host)).detach();
  } catch (const std::system_error&) {
    q->receiver = false;  // the host went with the thread's arguments
  }
  return std::unique_ptr<ThreadedListener>(new ThreadedListener(std::move(q)));
}

ThreadedListener::~ThreadedListener() {
  {
    std::lock_guard lk(q_->m);
    q_->open = false;
  }
  q_->cv.notify_one();
}

void ThreadedListener::on_event(std::string json) {
  bool was_empty;
  {
    std::lock_guard lk(q_->m);
    if (!q_->receiver) return;
    was_empty = q_->texts.empty();
    q_->texts.push_back(std::move(json));
  }
  // The thread only waits on an empty queue.
  if (was_empty) q_->cv.notify_one();
}

void pump_one(const PumpContext& ctx, ClientEvent event) {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ClientEvent::Disconnected>) {
          on_disconnected(ctx, e);
        } else if constexpr (std::is_same_v<T, ClientEvent::Meet>) {
          on_meet(ctx, e);
        } else if constexpr (std::is_same_v<T, ClientEvent::Datagram>) {
          on_datagram(ctx, e);
        } else if constexpr (std::is_same_v<T, ClientEvent::MeetMedia>) {
          on_meet_media(ctx, e);
        } else {
          to_json_path(ctx, e);
        }
      },
      event.v);
}

runtime::Task<void> event_pump(runtime::Receiver<ClientEvent> rx, PumpContext ctx) {
  while (auto e = co_await rx.recv()) pump_one(ctx, std::move(*e));
}

}  // namespace wxr::api
