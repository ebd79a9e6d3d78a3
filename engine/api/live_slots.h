#pragma once
// The engine's side of the live swarm and edge objects: the client behind the call
// library's client seam, the swarms and the edge network behind the event pump's
// interfaces, and the call core's live slots over the engine's event targets.
#include <memory>
#include <optional>

#include "api/pump.h"
#include "calls/callcore.h"
#include "calls/edgenet.h"
#include "calls/media_client.h"
#include "calls/swarmnet.h"
#include "transport/jobs.h"

namespace wxr::api {

// Jobs for the call library, run on the network task against the client.
[[nodiscard]] std::shared_ptr<const calls::MediaPoster> media_poster(udp::Poster<Client> poster);

// The pump's view of one open swarm and of the edge network.
class LiveSwarm final : public SwarmNet {
 public:
  explicit LiveSwarm(std::shared_ptr<calls::swarmnet::SwarmNet> net) : net_(std::move(net)) {}
  bool has_peer(const ByteArray<32>& peer) const override { return net_->knows_peer(peer); }
  bool is_neighbour(const ByteArray<32>& peer) const override { return net_->is_neighbour(peer); }
  void on_frame(const ByteArray<32>& peer, ByteView frame) override { net_->on_frame(peer, frame); }
  [[nodiscard]] const std::shared_ptr<calls::swarmnet::SwarmNet>& net() const { return net_; }

 private:
  std::shared_ptr<calls::swarmnet::SwarmNet> net_;
};

// The edge network keeps its own clock, so the pump's elapsed times are not used.
class LiveEdge final : public EdgeNet {
 public:
  explicit LiveEdge(std::shared_ptr<calls::edgenet::EdgeNet> net)
      : net_(std::move(net)), created_(runtime::Clock::now()) {}
  runtime::Clock::time_point created() const override { return created_; }
  void link_closed(std::uint64_t, std::string_view peer_hex) override;
  void on_frame(std::uint64_t, std::string_view peer_hex, ByteView frame) override;
  void flush() override {}  // every operation already applied its output
  [[nodiscard]] const std::shared_ptr<calls::edgenet::EdgeNet>& net() const { return net_; }

 private:
  std::shared_ptr<calls::edgenet::EdgeNet> net_;
  runtime::Clock::time_point created_;
};

// The call core's slots, kept in the pump's targets.
[[nodiscard]] std::shared_ptr<calls::callcore::LiveSlots> live_slots(
    std::shared_ptr<EventTargets> targets);

// The context the live open methods get: the runtime, the client's jobs, the
// listener slot, the open meeting media and the key ledger.
[[nodiscard]] calls::callcore::Context live_context(const ByteArray<32>& me,
                                                    runtime::Executor executor,
                                                    udp::Poster<Client> poster,
                                                    std::shared_ptr<EventTargets> targets,
                                                    std::shared_ptr<calls::meetmedia::CtrLedger> ledger);

}  // namespace wxr::api
