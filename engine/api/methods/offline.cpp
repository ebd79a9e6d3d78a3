#include "api/methods/offline.h"

#include "api/engine.h"
#include "base/hex.h"
#include "client/client.h"

namespace wxr::api {

namespace {

class EngineOfflineHost final : public mesh::OfflineHost {
 public:
  EngineOfflineHost(udp::Poster<Client> poster, std::shared_ptr<EventTargets> targets,
                    runtime::Executor executor, std::uint16_t port,
                    std::function<std::uint64_t()> clock_ms)
      : poster_(std::move(poster)),
        targets_(std::move(targets)),
        executor_(std::move(executor)),
        port_(port),
        clock_ms_(std::move(clock_ms)) {}

  mesh::ClientKeys read_keys() override {
    return call_on(poster_, [](Client& c, std::uint64_t) {
      mesh::ClientKeys k;
      k.own_id = c.identity().public_key();
      k.own_seed = c.identity().seed().clone();
      for (auto& [id, secret] : c.nearby_secrets()) {
        k.contacts.push_back({id, std::move(secret)});
      }
      for (const auto& [g, state] : c.group_states()) {
        auto secret = c.groups().group_offline_secret(g);
        if (!secret) continue;
        mesh::OfflineGroup og;
        og.epoch = secret->second;
        og.secret = std::move(secret->first);
        og.admin = c.group_admin(g);
        og.members = c.group_members(g);
        k.groups.emplace_back(g, std::move(og));
      }
      return k;
    });
  }

  bool ip_protect() override {
    return call_on(poster_, [](Client& c, std::uint64_t) { return c.ip_protect(); });
  }

  std::vector<mesh::ScopeEntry> event_room_scopes() override {
    const std::uint64_t now_ms = clock_ms_ ? clock_ms_() : wxr::now_ms();
    std::vector<mesh::ScopeEntry> out;
    for (const mesh::EventRoom& r : event_rooms(poster_, now_ms / 1000)) out.push_back(r.scope());
    return out;
  }

  void dial_nearby(const ByteArray<32>& contact, const SocketAddr& addr) override {
    (void)poster_.post(
        [contact, addr](Client& c, std::uint64_t now) { c.dial_nearby(now, contact, addr); });
  }

  [[nodiscard]] mesh::Id16 direct_conv(const ByteArray<32>& a,
                                       const ByteArray<32>& b) const override {
    return client::direct_conv(a, b);
  }

  void post_datagrams(std::vector<ByteArray<32>> targets, Bytes datagram) override {
    (void)poster_.post([targets = std::move(targets), datagram = std::move(datagram)](
                           Client& c, std::uint64_t) {
      for (const ByteArray<32>& t : targets) {
        if (ConnEntry* e = c.conn_for(t)) e->conn.send_datagram(7, datagram);
      }
    });
  }

  void emit(const Json& event) override { emit_event(targets_->listener, event); }

  [[nodiscard]] runtime::Executor executor() const override { return executor_; }
  [[nodiscard]] std::uint16_t engine_port() const override { return port_; }

 private:
  udp::Poster<Client> poster_;
  std::shared_ptr<EventTargets> targets_;
  runtime::Executor executor_;
  std::uint16_t port_;
  std::function<std::uint64_t()> clock_ms_;
};

// The pump's way into the session; weak, since the host it reaches holds the slots
// this adapter sits in.
class PttTarget final : public PushToTalk {
 public:
  PttTarget(std::weak_ptr<mesh::Offline> state, std::weak_ptr<mesh::OfflineHost> host)
      : state_(std::move(state)), host_(std::move(host)) {}
  void on_ptt(ListenerSlot&, const ByteArray<32>& peer, ByteView payload) override {
    auto state = state_.lock();
    auto host = host_.lock();
    if (state && host) mesh::OfflineRef{std::move(state), std::move(host)}.on_ptt(payload, &peer);
  }

 private:
  std::weak_ptr<mesh::Offline> state_;
  std::weak_ptr<mesh::OfflineHost> host_;
};

constexpr std::string_view kRoomPrefix = "event.room.";

}  // namespace

void install_ptt_target(EventTargets& targets, const mesh::OfflineRef& ref) {
  auto target = std::make_shared<PttTarget>(ref.state, ref.host);
  std::lock_guard lk(targets.ptt.m);
  targets.ptt.value = std::move(target);
}

std::shared_ptr<mesh::OfflineHost> make_offline_host(udp::Poster<Client> poster,
                                                     std::shared_ptr<EventTargets> targets,
                                                     runtime::Executor executor,
                                                     std::uint16_t engine_port,
                                                     std::function<std::uint64_t()> clock_ms) {
  return std::make_shared<EngineOfflineHost>(std::move(poster), std::move(targets),
                                             std::move(executor), engine_port, std::move(clock_ms));
}

std::vector<mesh::EventRoom> event_rooms(const udp::Poster<Client>& poster, std::uint64_t now_s) {
  const std::vector<Bytes> values = call_on(poster, [](Client& c, std::uint64_t) {
    std::vector<Bytes> out;
    for (const std::string& k : c.meta_keys(kRoomPrefix)) {
      if (auto v = c.meta_get(k)) out.push_back(std::move(*v));
    }
    return out;
  });
  std::vector<mesh::EventRoom> rooms;
  for (const Bytes& v : values) {
    if (auto r = mesh::EventRoom::parse(utf8_text(v), now_s)) rooms.push_back(std::move(*r));
  }
  return rooms;
}

void event_room_save(const udp::Poster<Client>& poster, const mesh::EventRoom& room) {
  const std::string key = std::string(kRoomPrefix) +
                          hex_lower(std::get<mesh::Scope::Conversation>(room.scope().scope.v).id);
  call_on(poster, [key, qr = room.qr()](Client& c, std::uint64_t) {
    c.meta_put(key, ByteView(reinterpret_cast<const std::uint8_t*>(qr.data()), qr.size()));
  });
}

void emit_event(ListenerSlot& slot, const Json& event) {
  std::lock_guard lk(slot.m);
  if (slot.listener) slot.listener->on_event(event.dump());
}

}  // namespace wxr::api
