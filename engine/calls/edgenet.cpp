/*
 * Lets several threads use one edge node and carries out what it decides. Each operation takes the
 * node's lock, changes the node, drains and numbers its output, then releases the lock and acts on
 * the list. Sends and connection requests are gathered into one job for the client, events go to
 * the listener as JSON, and tree changes become the media's peer set. Since lists are applied
 * outside the lock, two threads may apply theirs in the wrong order, and the drain number is what
 * lets an older peer set be ignored.
 */
#include "calls/edgenet.h"

#include <chrono>
#include <utility>
#include <variant>

#include "base/hex.h"

namespace wxr::calls::edgenet {

namespace {

using edgenode::EdgeEvent;
using edgenode::EdgeOut;

// Gives nothing unless the text is exactly 32 bytes in hex; callers then skip that peer and carry
// on with the rest.
std::optional<PeerId> peer_of(std::string_view id) {
  return hex_array<32>(id, HexCase::Either);
}

// Joins several lambdas into one visitor, so overload resolution picks the one for the active
// alternative. An alternative that no lambda accepts fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

std::string event_text(const EdgeEvent& event) {
  nlohmann::json j = std::visit(
      Overload{
          [](const EdgeEvent::Welcomed& w) {
            return nlohmann::json{{"event", "welcomed"}, {"parent", w.parent},
                                  {"low", w.low},        {"depth", w.depth},
                                  {"hops", w.hops},      {"bytes", w.bytes}};
          },
          [](const EdgeEvent::Failover& f) {
            return nlohmann::json{{"event", "failover"}, {"dead", f.dead}};
          },
          [](const EdgeEvent::Lost&) { return nlohmann::json{{"event", "lost"}}; },
          [](const EdgeEvent::Invited&) { return nlohmann::json{{"event", "invited"}}; },
      },
      event.kind);
  // Added here once, so the lambdas supply only their own fields.
  j["type"] = "edge";
  return j.dump();
}

meetmedia::PeerSet fan_out(const EdgeOut::Peers& peers) {
  meetmedia::PeerSet set;
  if (peers.parent) {
    if (const auto id = peer_of(*peers.parent)) {
      // An empty origin set means no origin's video, whereas the nullopt used for children below
      // means every origin's.
      set[*id] = meetmedia::Nbr{std::set<meetmedia::OriginId>{}, 0, false};
    }
  }
  for (const edgenode::PeerChild& c : peers.children) {
    const auto id = peer_of(c.id);
    if (!id) continue;
    switch (c.slot) {
      case edge::Slot::Full:
        set[*id] = meetmedia::Nbr{std::nullopt, 2, true};
        break;
      case edge::Slot::Low:
        set[*id] = meetmedia::Nbr{std::nullopt, 0, true};
        break;
      case edge::Slot::Audio:
        set[*id] = meetmedia::Nbr{std::set<meetmedia::OriginId>{}, 0, true};
        break;
    }
  }
  return set;
}

EdgeNet::EdgeNet(Hooks hooks, edgenode::EdgeNode node)
    : hooks_(std::move(hooks)), start_(runtime::Clock::now()), node_(std::move(node)) {}

std::shared_ptr<EdgeNet> EdgeNet::open(std::optional<runtime::Executor> ex, Hooks hooks,
                                       edgenode::EdgeNode node) {
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<EdgeNet> net(new EdgeNet(std::move(hooks), std::move(node)));
  if (ex) {
    std::lock_guard lk(net->task_m_);
    // The task receives a weak pointer made from net, so it does not keep the object alive.
    net->task_ = runtime::spawn_abortable(*ex, timer(net));
  }
  return net;
}

// The last reference may be the one timer holds during a tick, so this can run inside the very
// task it aborts.
EdgeNet::~EdgeNet() {
  std::lock_guard lk(task_m_);
  if (task_) task_->abort();
}

std::uint64_t EdgeNet::now_ms() const {
  if (hooks_.clock_ms) return hooks_.clock_ms();
  const auto d = runtime::Clock::now() - start_;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

runtime::Task<void> EdgeNet::timer(std::weak_ptr<EdgeNet> self) {
  for (;;) {
    {
      // The strong reference lives only in this inner block. Held across the sleep, it would keep
      // an EdgeNet alive after its owners had let go.
      const auto net = self.lock();
      if (!net) co_return;
      net->tick();
    }
    co_await runtime::sleep_for(std::chrono::milliseconds(kTickMs));
  }
}

// The mutex is not recursive, so f must not call back into a method that takes the node's lock.
template <class F>
void EdgeNet::drive(F f) {
  std::vector<EdgeOut> out;
  std::uint64_t drain = 0;
  {
    std::lock_guard lk(node_m_);
    f(node_);
    out = node_.drain();
    // Numbered under the same lock as the change, so a higher number means a later state of the
    // node.
    drain = ++drains_;
  }
  // The lock is released by now, so a listener called from apply can call into this object without
  // deadlock.
  apply(std::move(out), drain);
}

void EdgeNet::join(std::vector<std::string> list) {
  // Read before the lock is taken, so threads can reach the node with slightly disordered times.
  // The node counts an age that would be negative as 0.
  const std::uint64_t now = now_ms();
  drive([&](edgenode::EdgeNode& n) { n.join(now, std::move(list)); });
}

void EdgeNet::set_source(edgewire::Card card, edgewire::Chain chain, edgewire::EpochKeys keys,
                         std::vector<std::string> relays) {
  drive([&](edgenode::EdgeNode& n) {
    n.set_source(std::move(card), std::move(chain), std::move(keys), std::move(relays));
  });
}

void EdgeNet::leave() {
  drive([](edgenode::EdgeNode& n) { n.leave(); });
}

void EdgeNet::on_frame(const PeerId& peer, ByteView bytes) {
  const std::uint64_t now = now_ms();
  // The node compares ids as bytes, so frames and closed links must spell a peer alike, in
  // lower-case hex.
  const std::string from = hex_lower(peer);
  drive([&](edgenode::EdgeNode& n) { n.on_frame(now, from, bytes); });
}

void EdgeNet::on_link_closed(const PeerId& peer) {
  const std::uint64_t now = now_ms();
  const std::string id = hex_lower(peer);
  drive([&](edgenode::EdgeNode& n) { n.link_closed(now, id); });
}

nlohmann::json EdgeNet::stats() {
  nlohmann::json j;
  // Going through drive means that asking for statistics also applies any output still waiting.
  drive([&](edgenode::EdgeNode& n) {
    const auto parent = n.parent_id();
    j = nlohmann::json{{"parent", parent ? nlohmann::json(*parent) : nlohmann::json(nullptr)},
                       {"children", n.child_count()},
                       {"depth", n.depth()},
                       {"low", n.parent_low()},
                       {"audioSlot", n.parent_audio()},
                       {"stateBytes", n.state_bytes()},
                       {"ctlBytes", n.ctl_bytes()},
                       {"welcomed", n.welcomed()},
                       {"epochs", n.epochs()}};
  });
  return j;
}

void EdgeNet::tick() {
  std::optional<std::string> parent;
  {
    std::lock_guard lk(node_m_);
    parent = node_.parent_id();
  }
  // The age is read outside the node's lock: the media object has locks of its own.
  std::optional<std::uint64_t> age;
  if (parent && hooks_.media) {
    const auto media = hooks_.media();
    const auto id = peer_of(*parent);
    if (media && id) {
      // The media reports on the runtime clock while the node may run on a hooked one, so the time
      // is carried over as an age. Heard 400 ms ago with the node at 10,000 becomes 9,600.
      if (const auto at = media->last_heard(*id)) {
        const auto d = runtime::Clock::now() - *at;
        age = d.count() < 0
                  ? 0
                  : std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
      }
    }
  }
  const std::uint64_t now = now_ms();
  drive([&](edgenode::EdgeNode& n) {
    // heard_from_parent does nothing unless parent is still the node's parent.
    if (age) n.heard_from_parent(*parent, *age > now ? 0 : now - *age);
    // Must follow the report above: in the other order a parent heard only through media could be
    // declared silent and dropped.
    n.tick(now);
  });
}

void EdgeNet::apply(std::vector<EdgeOut> out, std::uint64_t drain) {
  std::vector<std::pair<PeerId, Bytes>> sends;
  std::vector<PeerId> connects;
  for (EdgeOut& o : out) {
    if (auto* s = std::get_if<EdgeOut::Send>(&o.kind)) {
      // The message is moved out of the list, which is why this branch needs a mutable pointer.
      if (const auto id = peer_of(s->to)) sends.emplace_back(*id, std::move(s->bytes));
    } else if (const auto* c = o.as<EdgeOut::Connect>()) {
      if (const auto id = peer_of(c->peer)) connects.push_back(*id);
    } else if (const auto* e = o.as<EdgeEvent>()) {
      if (hooks_.emit) hooks_.emit(event_text(*e));
    } else if (const auto* p = o.as<EdgeOut::Peers>()) {
      const auto media = hooks_.media ? hooks_.media() : nullptr;
      // Leaves without recording the drain number, since nothing was applied.
      if (!media) continue;
      // Held through set_peers, so no other thread can slip a newer set in between the check and
      // the call and have it overwritten.
      std::lock_guard lk(peers_m_);
      if (any_peers_ && drain < peers_drain_) continue;
      any_peers_ = true;
      peers_drain_ = drain;
      media->set_peers(fan_out(*p));
    }
  }
  if (sends.empty() && connects.empty()) return;
  (void)hooks_.poster->post([sends = std::move(sends), connects = std::move(connects)](
                                MediaClient& c, std::uint64_t) {
    // Connections are requested before the sends, and only for peers without one.
    for (const PeerId& id : connects) {
      if (!c.has_conn(id)) c.connect_contact(id);
    }
    // A message that found no connection is not kept: the node's timers retry.
    for (const auto& [id, bytes] : sends) {
      if (!c.meet_send(id, bytes, true)) c.connect_contact(id);
    }
  });
}

}  // namespace wxr::calls::edgenet
