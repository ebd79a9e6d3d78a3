#include "api/live_slots.h"

#include <utility>

#include "base/hex.h"

namespace wxr::api {

namespace {

// The client seen through the call library's seam, inside one job.
class ClientSide final : public calls::MediaClient {
 public:
  ClientSide(Client& c, std::uint64_t now) : c_(c), now_(now) {}
  bool meet_media_send(const calls::PeerId& peer, ByteView d) override {
    return c_.meet_media_send(peer, d);
  }
  bool media_send(const calls::PeerId& peer, ByteView d) override { return c_.media_send(peer, d); }
  bool meet_send(const calls::PeerId& peer, ByteView m, bool reliable) override {
    return c_.meet_send(peer, m, reliable);
  }
  std::optional<std::uint64_t> meet_unacked(const calls::PeerId& peer) override {
    return c_.meet_unacked(peer);
  }
  bool has_conn(const calls::PeerId& peer) override { return c_.conn_for(peer) != nullptr; }
  void connect_contact(const calls::PeerId& peer) override { c_.connect_contact(now_, peer); }

 private:
  Client& c_;
  std::uint64_t now_;
};

class ClientPoster final : public calls::MediaPoster {
 public:
  explicit ClientPoster(udp::Poster<Client> p) : p_(std::move(p)) {}
  bool post(calls::MediaJob job) const override {
    return p_.post([job = std::move(job)](Client& c, std::uint64_t now) mutable {
      ClientSide side(c, now);
      job(side, now);
    });
  }

 private:
  udp::Poster<Client> p_;
};

class TargetSlots final : public calls::callcore::LiveSlots {
 public:
  explicit TargetSlots(std::shared_ptr<EventTargets> t) : t_(std::move(t)) {}

  std::shared_ptr<calls::swarmnet::SwarmNet> swarm(std::string_view id) override {
    std::lock_guard lk(t_->swarms.m);
    const auto it = t_->swarms.value.find(std::string(id));
    return it == t_->swarms.value.end() ? nullptr : inner(it->second);
  }
  std::vector<std::shared_ptr<calls::swarmnet::SwarmNet>> others(std::string_view except) override {
    std::vector<std::shared_ptr<calls::swarmnet::SwarmNet>> out;
    std::lock_guard lk(t_->swarms.m);
    for (const auto& [id, s] : t_->swarms.value) {
      if (id == except) continue;
      if (auto n = inner(s)) out.push_back(std::move(n));
    }
    return out;
  }
  std::shared_ptr<calls::swarmnet::SwarmNet> put_swarm(
      std::string_view id, std::shared_ptr<calls::swarmnet::SwarmNet> s) override {
    std::shared_ptr<SwarmNet> old;  // dropped outside the lock
    std::lock_guard lk(t_->swarms.m);
    auto& map = t_->swarms.value;
    const auto it = map.find(std::string(id));
    if (it != map.end()) {
      old = std::move(it->second);
      map.erase(it);
    }
    if (s) map.emplace(std::string(id), std::make_shared<LiveSwarm>(std::move(s)));
    return old ? inner(old) : nullptr;
  }
  std::shared_ptr<calls::edgenet::EdgeNet> edge() override {
    std::lock_guard lk(t_->edge.m);
    const auto* e = dynamic_cast<const LiveEdge*>(t_->edge.value.get());
    return e ? e->net() : nullptr;
  }
  std::shared_ptr<calls::edgenet::EdgeNet> put_edge(
      std::shared_ptr<calls::edgenet::EdgeNet> e) override {
    std::shared_ptr<EdgeNet> old;
    {
      std::lock_guard lk(t_->edge.m);
      old = std::exchange(t_->edge.value, e ? std::make_shared<LiveEdge>(std::move(e)) : nullptr);
    }
    const auto* l = dynamic_cast<const LiveEdge*>(old.get());
    return l ? l->net() : nullptr;
  }
  std::uint64_t unrouted() const override { return t_->unrouted.load(); }

 private:
  static std::shared_ptr<calls::swarmnet::SwarmNet> inner(const std::shared_ptr<SwarmNet>& s) {
    const auto* l = dynamic_cast<const LiveSwarm*>(s.get());
    return l ? l->net() : nullptr;
  }
  std::shared_ptr<EventTargets> t_;
};

}  // namespace

std::shared_ptr<const calls::MediaPoster> media_poster(udp::Poster<Client> poster) {
  return std::make_shared<ClientPoster>(std::move(poster));
}

void LiveEdge::link_closed(std::uint64_t, std::string_view peer_hex) {
  if (const auto id = hex_array<32>(peer_hex, HexCase::Either)) net_->on_link_closed(*id);
}

void LiveEdge::on_frame(std::uint64_t, std::string_view peer_hex, ByteView frame) {
  if (const auto id = hex_array<32>(peer_hex, HexCase::Either)) net_->on_frame(*id, frame);
}

std::shared_ptr<calls::callcore::LiveSlots> live_slots(std::shared_ptr<EventTargets> targets) {
  return std::make_shared<TargetSlots>(std::move(targets));
}

calls::callcore::Context live_context(const ByteArray<32>& me, runtime::Executor executor,
                                      udp::Poster<Client> poster,
                                      std::shared_ptr<EventTargets> targets,
                                      std::shared_ptr<calls::meetmedia::CtrLedger> ledger) {
  calls::callcore::Context c;
  c.me = me;
  c.executor = executor;
  c.poster = media_poster(std::move(poster));
  std::weak_ptr<EventTargets> weak = targets;
  c.emit = [weak](std::string text) {
    const auto t = weak.lock();
    if (!t) return;
    std::lock_guard lk(t->listener.m);
    if (t->listener.listener) t->listener.listener->on_event(std::move(text));
  };
  c.media = [weak]() -> std::shared_ptr<calls::meetmedia::MeetMedia> {
    const auto t = weak.lock();
    if (!t) return nullptr;
    std::shared_ptr<MeetMedia> m;
    {
      std::lock_guard lk(t->meet.m);
      m = t->meet.value;
    }
    return m ? m->media() : nullptr;
  };
  c.ledger = std::move(ledger);
  return c;
}

}  // namespace wxr::api
