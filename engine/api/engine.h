#pragma once
// The engine object the desktop shell embeds: one per running profile. It owns the
// runtime with the network task (which alone owns the client engine), the job
// poster through which requests reach the client, the request workers that carry
// requests out, and the state the engine API keeps itself. Shared by reference
// counting; every operation takes it by shared reference from any thread that is
// not a runtime thread (request_async from any thread at all).
#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "api/call_media.h"
#include "api/channels.h"
#include "api/drop_state.h"
#include "api/features_content.h"
#include "api/pump.h"
#include "api/request_workers.h"
#include "base/bytes.h"
#include "calls/callcore.h"
#include "client/client.h"
#include "mesh/offline.h"
#include "params/error.h"
#include "params/params.h"
#include "runtime/runtime.h"
#include "transport/jobs.h"
#include "transport/net_task.h"

namespace wxr::api {

using Poster = udp::Poster<Client>;

// Runs f(client, now) on the network task behind poster and blocks for its result.
// Throws EngineStopped with "engine task stopped" when the job cannot be queued,
// "engine task alive: reply channel closed" when it is dropped unrun, and "blocking
// call from the engine runtime thread" (nothing queued) on a runtime thread.
template <class C, class F>
auto call_on(const udp::Poster<C>& poster, F f) -> udp::detail::CallResult<F, C> {
  auto r = udp::call_blocking(poster, std::move(f));
  if (!r) throw EngineStopped(std::string(udp::job_error_text(r.error())));
  if constexpr (!std::is_void_v<udp::detail::CallResult<F, C>>) return std::move(*r);
}

// The job the one-to-one media proxy posts for each datagram: sent on the peer's
// connection as an unreliable datagram of kind 7, dropped without a word when the
// client has no connection to the peer.
[[nodiscard]] udp::Job<Client> media_job(const ByteArray<32>& peer, Bytes datagram);

// The engine's call-core state, handed whole to the call core: the call core with
// its ban and eviction tables (each behind its own lock) and its call counter; its
// live slots are the event targets' swarm map and edge slot.
struct CallCoreState {
  calls::CallCore core;
  // The engine's send-counter and seal-mark ledger, for the engine's life.
  std::shared_ptr<calls::meetmedia::CtrLedger> ledger =
      std::make_shared<calls::meetmedia::CtrLedger>();
};

// What the call core gets for the two methods that open call-network objects.
struct CallContext {
  runtime::Executor executor;
  Poster poster;
  ByteArray<32> identity{};
  bool edge = false;  // "live.edge.open"; false for "live.swarm.open"
  std::shared_ptr<EventTargets> targets;  // the listener and meeting-media slots
};

// The offline mesh's state, one for the engine's life (mesh/offline.h).
using Offline = mesh::Offline;

// What tests and benchmarks may replace; the engine's defaults otherwise.
struct EngineOptions {
  udp::NetOptions net{};
  // The engine's millisecond clock (the wrong-key limiter reads it); now_ms when empty.
  std::function<std::uint64_t()> clock_ms;
};

// What one request ends with: the answer's JSON value or its error; or, when the
// request could not be carried out, the exception that stopped it (EngineStopped
// once the network task is gone), the answer then left unset.
struct RequestEnd {
  std::expected<Json, EngineError> answer;
  std::exception_ptr thrown;
};
using RequestDone = std::move_only_function<void(RequestEnd)>;

// How many requests the engine carries out at once; later ones wait their turn.
inline constexpr std::size_t kRequestWorkers = 4;

class Engine {
 public:
  // Builds a running engine from the profile's data directory, the 32-byte store key
  // and the JSON configuration; blocks until the network task runs. Fails, leaving
  // nothing running, with invalid argument ("device_key must be 32 bytes", the JSON
  // reader's message, "port", a bad relay or bootstrap text) or input/output (the
  // store, the client's "<why it cannot open>", "no UDP socket", the system's text).
  // Not on a runtime thread.
  [[nodiscard]] static std::expected<std::shared_ptr<Engine>, EngineError> create(
      std::string data_dir, Bytes device_key, std::string config, EngineOptions options = {});

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Stops the request workers first (a queued request gets EngineStopped), then shuts
  // the runtime down (its tasks end and the network task drops the client and the
  // sockets), then releases the rest. Not on a runtime thread; on a request worker
  // only from a request's done.
  ~Engine();

  // One request without waiting: the method name and its parameters as a JSON value.
  // It is queued to the engine's request workers ("wxr-api", kRequestWorkers of
  // them), counted when it starts, and done(end) is called once on the worker that
  // ran it, never inside this call; done may release the last handle of the engine
  // (the engine then ends on that worker) and should return soon, as the worker
  // serves other requests. When the engine ends before the request's turn, done gets
  // EngineStopped("engine task stopped") on the thread ending it. Any thread,
  // runtime threads included.
  void request_async(std::string method, Json params, RequestDone done);

  // One request, blocking: the method name and a JSON text of parameters ("" is {});
  // the answer as compact JSON text ("{}" when there is nothing to return) or the
  // error. Carried out as request_async (inline on a request worker of this engine).
  // "IN_RUNTIME" (not counted) on any runtime thread. Throws EngineStopped as
  // Engine::call does.
  [[nodiscard]] std::expected<std::string, EngineError> request(std::string method,
                                                                std::string params);

  // Runs f(client, now) on the network task and blocks for its result; throws as
  // call_on does. Never from a runtime thread.
  template <class F>
  auto call(F f) -> udp::detail::CallResult<F, Client> {
    return call_on(poster_, std::move(f));
  }

  // The offline mesh's methods (see api/routing.h).
  [[nodiscard]] std::expected<Json, EngineError> offline_dispatch(std::string_view method,
                                                                  Json params);

  // Puts host behind a new listener thread "wxr-events" and makes it the listener:
  // later JSON events reach only it, while a replaced listener's thread delivers
  // what it already holds and then releases its host by itself. The first call
  // starts the event pump, which delivers the events queued since the start in
  // order; later calls start nothing that lives. Never joins a thread; any thread
  // but a runtime thread.
  void set_listener(std::unique_ptr<EventListener> host);

  // The slots the event pump hands datagrams to; the call core and the offline
  // mesh put their objects there.
  [[nodiscard]] EventTargets& event_targets() { return *targets_; }

  // Sends the network task a network command while holding the handle's lock; the
  // send's outcome is not reported.
  void send_net_command(udp::NetCmd cmd);
  // The local candidate addresses for the bound port, as the network task lists them.
  [[nodiscard]] std::vector<SocketAddr> local_candidates();

  [[nodiscard]] const Offline& offline() const { return *offline_; }
  // The offline state with the engine's host, as the mesh's tasks hold it.
  [[nodiscard]] mesh::OfflineRef offline_ref() const { return {offline_, offline_host_}; }
  [[nodiscard]] const udp::NetStats& net_stats() const { return *net_.stats; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Unix milliseconds from the engine's clock.
  [[nodiscard]] std::uint64_t now_ms() const;
  [[nodiscard]] const Bridge& bridge() const { return *bridge_; }
  [[nodiscard]] const Poster& poster() const { return poster_; }

  // ---- Calls: media proxies, meeting media, live stages (methods/calls_*.cpp) ----
  [[nodiscard]] CallMedia& call_media() { return *call_media_; }
  // Runs f(executor of the runtime) on the engine runtime and blocks for its result.
  // Throws EngineStopped ("engine task stopped") when the runtime has gone or ends
  // first; never from a runtime thread (requests are refused there).
  template <class F>
  auto on_runtime(F f) -> std::invoke_result_t<F&, runtime::Executor> {
    if (!runtime_) throw EngineStopped("engine task stopped");
    auto r = runtime_->run([f = std::move(f), ex = runtime_->executor()]() mutable { return f(ex); });
    if (!r) throw EngineStopped("engine task stopped");
    return std::move(*r);
  }

  // Tests only: ends the runtime and with it the network task, as a broken engine
  // would; later jobs cannot be queued.
  void stop_network_for_tests();

  // ---- Groups, search, polls, rich methods, history (methods_groups.cpp, features_*.cpp) ----
  [[nodiscard]] features::ContentState& content() { return *content_; }
  // ---- Channels (channels.cpp, methods_channels.cpp) ----
  // Fills the channel map from the store on the first call of the engine's life
  // (one job reading every record); later calls, and callers that waited for that
  // first load, return at once. Every channel method calls it before it touches the
  // map.
  void chan_load();
  // Write the channel's record, or one post's record, and return when the job ran.
  void chan_persist(const channel::Channel& ch);
  void chan_store_post(const channel::Post& post);
  [[nodiscard]] ChannelState& channel_state() { return *chan_; }
  // ---- Nearby drops (methods/event_drop.cpp) ----
  [[nodiscard]] DropState& drops() { return *drops_; }

 private:
  struct Net {
    udp::UdpHandle<Client> handle;
    runtime::Receiver<ClientEvent> events;
    runtime::Receiver<udp::Bridged> bridge;
    std::shared_ptr<const udp::NetStats> stats;
  };

  Engine(std::unique_ptr<runtime::Runtime> runtime, udp::Spawned<Client> spawned,
         std::function<std::uint64_t()> clock_ms);

  [[nodiscard]] std::expected<Json, EngineError> route_request(std::string_view method,
                                                               Json params);
  // Counts the request and routes it; what a handler throws is caught into the end.
  [[nodiscard]] RequestEnd run_request(const std::string& method, Json params);

  // Released in reverse order: the request workers first, the runtime (with it the
  // event pump), then the network handle, the poster, the event slots with the
  // listener, the offline state, the feature state and last the bridge counters.
  std::shared_ptr<Bridge> bridge_ = std::make_shared<Bridge>();
  CallCoreState call_core_;
  std::shared_ptr<Offline> offline_ = std::make_shared<Offline>();
  std::shared_ptr<mesh::OfflineHost> offline_host_;
  std::shared_ptr<EventTargets> targets_ = std::make_shared<EventTargets>();
  // Its objects are released before the runtime (release_call_media).
  std::shared_ptr<CallMedia> call_media_ = std::make_shared<CallMedia>();
  Poster poster_;
  std::mutex net_m_;
  Net net_;
  std::uint16_t port_ = 0;
  std::function<std::uint64_t()> clock_ms_;
  std::unique_ptr<runtime::Runtime> runtime_;
  // ---- Groups, search, polls, rich methods, history (features_content.h) ----
  std::shared_ptr<features::ContentState> content_ = std::make_shared<features::ContentState>();
  // ---- Channels (channels.cpp) ----
  // The network task never touches it, so it may go before the runtime.
  std::unique_ptr<ChannelState> chan_ = std::make_unique<ChannelState>();
  // ---- Nearby drops: no task touches it ----
  std::unique_ptr<DropState> drops_ = std::make_unique<DropState>();
  // Stopped first of all: their jobs use everything above.
  std::unique_ptr<RequestWorkers> workers_ =
      std::make_unique<RequestWorkers>(kRequestWorkers, "wxr-api");
};

namespace callcore {
// Runs the call core's method on any request thread, several at once: a name it does
// not know is "UNKNOWN_METHOD: <name>"; its coded errors keep their code and
// message, and an input/output failure becomes EngineError::io.
[[nodiscard]] std::expected<Json, EngineError> dispatch(CallCoreState& state,
                                                        std::string_view method, Json params,
                                                        std::optional<CallContext> context);
}  // namespace callcore

// The offline refresh hook: runs "offline.refresh" while offline mode is on.
void offline_refresh_call(Engine& engine);

}  // namespace wxr::api
