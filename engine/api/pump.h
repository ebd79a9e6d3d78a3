#pragma once
// The event listener and the event pump. Engine::set_listener puts the host's
// listener behind a thread of its own ("wxr-events") and starts the pump, a task on
// the engine's runtime that takes every client event: it hands call, live and
// push-to-talk datagrams to the objects behind the engine's slots and turns every
// other event into one JSON text for the listener.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "client/client.h"
#include "client/events.h"
#include "params/params.h"
#include "runtime/runtime.h"
#include "transport/jobs.h"

namespace wxr::calls::meetmedia {
class MeetMedia;
}

namespace wxr::api {

// The host's receiver of engine events, one JSON text at a time.
class EventListener {
 public:
  virtual ~EventListener() = default;
  virtual void on_event(std::string json) = 0;
};

// The engine's own listener: queues each text for the listener thread, which hands
// them to the host in order. Releasing it closes the queue; the thread then
// delivers what it holds, releases the host and ends. Texts offered after the
// thread has ended are dropped without a word.
class ThreadedListener final : public EventListener {
 public:
  // Starts the detached thread "wxr-events" that owns host. When no thread can be
  // started the host is released at once and every text is dropped.
  [[nodiscard]] static std::unique_ptr<ThreadedListener> start(std::unique_ptr<EventListener> host);
  ~ThreadedListener() override;
  void on_event(std::string json) override;

  struct Queue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> texts;
    bool open = true;      // the ThreadedListener lives
    bool receiver = true;  // the thread lives
  };

 private:
  explicit ThreadedListener(std::shared_ptr<Queue> q) : q_(std::move(q)) {}
  std::shared_ptr<Queue> q_;
};

// The listener slot: empty until the first set_listener.
struct ListenerSlot {
  std::mutex m;
  std::unique_ptr<EventListener> listener;
};

// What the pump hands datagrams to. The call core and the offline mesh put their
// objects behind these; until then the slots stay empty and what would reach them
// is dropped (edge frames become JSON events instead).
class EdgeNet {
 public:
  virtual ~EdgeNet() = default;
  // When the edge network was made; the pump's times count from it.
  [[nodiscard]] virtual runtime::Clock::time_point created() const = 0;
  virtual void link_closed(std::uint64_t elapsed_ms, std::string_view peer_hex) = 0;
  virtual void on_frame(std::uint64_t elapsed_ms, std::string_view peer_hex, ByteView frame) = 0;
  // Drains the edge node's outgoing messages and sends them.
  virtual void flush() = 0;
};

class SwarmNet {
 public:
  virtual ~SwarmNet() = default;
  // The peer is in the swarm's peer index (it was ever seen).
  [[nodiscard]] virtual bool has_peer(const ByteArray<32>& peer) const = 0;
  // The peer is one of the swarm's current neighbours.
  [[nodiscard]] virtual bool is_neighbour(const ByteArray<32>& peer) const {
    (void)peer;
    return false;
  }
  // Counts, decodes and acts on one frame (first byte 10), then sends what it queued.
  virtual void on_frame(const ByteArray<32>& peer, ByteView frame) = 0;
};

class MeetMedia {
 public:
  virtual ~MeetMedia() = default;
  virtual void on_datagram(const udp::Poster<Client>& poster, const ByteArray<32>& peer,
                           ByteView data) = 0;
  // The call library's object behind it, for the edge network's fan-out set and
  // last-heard times; null when there is none.
  [[nodiscard]] virtual std::shared_ptr<calls::meetmedia::MeetMedia> media() { return nullptr; }
};

class MediaProxy {
 public:
  virtual ~MediaProxy() = default;
  virtual void deliver(ByteView datagram) = 0;
};

class PushToTalk {
 public:
  virtual ~PushToTalk() = default;
  // One push-to-talk payload (the datagram without its "P") that arrived on the
  // connection to `peer`; its own events go to the listener slot.
  virtual void on_ptt(ListenerSlot& listener, const ByteArray<32>& peer, ByteView payload) = 0;
};

template <class T>
struct Guarded {
  std::mutex m;
  T value{};
};

// The engine's slots that the pump reads, shared between the engine and the pump.
struct EventTargets {
  ListenerSlot listener;
  Guarded<std::map<ByteArray<32>, std::shared_ptr<MediaProxy>>> proxies;
  Guarded<std::map<std::string, std::shared_ptr<SwarmNet>>> swarms;
  Guarded<std::shared_ptr<EdgeNet>> edge;
  Guarded<std::shared_ptr<MeetMedia>> meet;
  Guarded<std::shared_ptr<PushToTalk>> ptt;  // the engine's push-to-talk session
  // Swarm frames that no open swarm took.
  std::atomic<std::uint64_t> unrouted{0};
};

// Requests handled and events delivered; any thread.
struct Bridge {
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> events{0};
};

// What the pump holds of the engine.
struct PumpContext {
  std::shared_ptr<EventTargets> targets;
  std::shared_ptr<Bridge> bridge;
  udp::Poster<Client> poster;
};

// Handles one client event as the pump does.
void pump_one(const PumpContext& ctx, ClientEvent event);

// The pump: every event of rx in order, until the channel closes.
runtime::Task<void> event_pump(runtime::Receiver<ClientEvent> rx, PumpContext ctx);

}  // namespace wxr::api
