#pragma once
// The edge node inside a running engine: one EdgeNode behind a mutex, its 250 ms
// timer task on the engine's runtime, and the carrying out of what the node puts in
// its output queue: messages and connection requests become one job for the client
// engine, node events become JSON events for the listener, parent and children
// changes become the meeting media's fan-out set.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "calls/edgenode.h"
#include "calls/media_client.h"
#include "calls/meetmedia.h"
#include "runtime/runtime.h"

namespace wxr::calls::edgenet {

inline constexpr std::uint64_t kTickMs = 250;

// How the EdgeNet reaches the rest of the engine. Every member may be empty except
// poster; an empty one drops what would go there.
struct Hooks {
  std::shared_ptr<const MediaPoster> poster;
  // One JSON event text to the engine's listener.
  std::function<void(std::string)> emit;
  // The open meeting media, or null.
  std::function<std::shared_ptr<meetmedia::MeetMedia>()> media;
  // Milliseconds of the node's clock; the steady clock since open when empty.
  std::function<std::uint64_t()> clock_ms;
};

// The JSON event text of a node event ({"type":"edge","event":...}, keys in byte
// order, compact).
[[nodiscard]] std::string event_text(const edgenode::EdgeEvent& event);

// The fan-out set of a tree position: the parent gets no video and no audio, a child
// every origin's video up to layer 2 (full), 0 (low) or none (audio) and audio. Ids
// that are not 64 hexadecimal digits are left out.
[[nodiscard]] meetmedia::PeerSet fan_out(const edgenode::EdgeOut::Peers& peers);

class EdgeNet : public std::enable_shared_from_this<EdgeNet> {
 public:
  // Takes the node over. With an executor the timer task starts on it (first tick at
  // once, then every 250 ms; it holds only a weak reference and is aborted when the
  // EdgeNet goes); without one the owner calls tick itself (tests).
  [[nodiscard]] static std::shared_ptr<EdgeNet> open(std::optional<runtime::Executor> ex,
                                                     Hooks hooks, edgenode::EdgeNode node);
  ~EdgeNet();
  EdgeNet(const EdgeNet&) = delete;
  EdgeNet& operator=(const EdgeNet&) = delete;

  // Each runs the node operation and drains under the node's lock, then applies
  // outside it. Any thread.
  void join(std::vector<std::string> list);
  void set_source(edgewire::Card card, edgewire::Chain chain, edgewire::EpochKeys keys,
                  std::vector<std::string> relays);
  void leave();  // the byes go out
  void on_frame(const PeerId& peer, ByteView bytes);
  void on_link_closed(const PeerId& peer);
  // "parent", "children", "depth", "low", "audioSlot", "stateBytes", "ctlBytes",
  // "welcomed", "epochs".
  [[nodiscard]] nlohmann::json stats();
  // One pass of the timer task: media last heard from the parent keeps it alive,
  // then the node's timers.
  void tick();

  // Carries out one drained list; drain is its number. A Peers output of a drain
  // older than the last one applied is skipped, so that outputs applied out of order
  // on different threads never go back to an older fan-out set.
  void apply(std::vector<edgenode::EdgeOut> out, std::uint64_t drain);

  [[nodiscard]] std::uint64_t now_ms() const;
  // The node under its lock, for tests and stats.
  template <class F>
  auto with_node(F f) {
    std::lock_guard lk(node_m_);
    return f(node_);
  }

 private:
  EdgeNet(Hooks hooks, edgenode::EdgeNode node);
  static runtime::Task<void> timer(std::weak_ptr<EdgeNet> self);
  // Runs f on the node and drains, under the lock; then applies.
  template <class F>
  void drive(F f);

  Hooks hooks_;
  runtime::Clock::time_point start_;
  std::mutex node_m_;
  edgenode::EdgeNode node_;
  std::uint64_t drains_ = 0;  // under node_m_
  std::mutex peers_m_;
  std::uint64_t peers_drain_ = 0;  // the drain of the last Peers applied
  bool any_peers_ = false;
  std::mutex task_m_;
  std::optional<runtime::TaskHandle> task_;
};

}  // namespace wxr::calls::edgenet
