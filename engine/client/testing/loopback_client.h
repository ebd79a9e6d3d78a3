#pragma once
// A client as a network task drives it, with every datagram it emits checked to go
// to 127.0.0.0/8 (anything else is held back and kept for the caller to report) and
// its own candidates kept to the loopback address of its socket. For real-socket
// tests and benchmarks.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/store_keys.h"
#include "client/testing/no_public_mainline.h"
#include "transport/net_task.h"

namespace wxr::client::testing {

// Destinations that left the loopback network (none expected).
struct Guard {
  std::mutex mu;
  std::vector<SocketAddr> strays;

  bool allow(const SocketAddr& to) {
    const SocketAddr a = to.unmapped();
    if (a.is_v4() && a.ip[0] == 127) return true;
    const std::lock_guard lock(mu);
    strays.push_back(to);
    return false;
  }
  std::vector<SocketAddr> taken() {
    const std::lock_guard lock(mu);
    return strays;
  }
};

// The client as the network task sees it, with its output checked and its own
// candidates kept to the loopback address of its socket.
class CheckedClient : public Client {
 public:
  CheckedClient(Client&& c, std::shared_ptr<Guard> guard)
      : Client(std::move(c)), guard_(std::move(guard)) {}

  std::optional<SocketAddr> poll_transmit_into(std::uint64_t now, Bytes& datagram) {
    keep_loopback();
    for (;;) {
      auto to = Client::poll_transmit_into(now, datagram);
      if (!to || guard_->allow(*to)) return to;
    }
  }
  std::optional<udp::AuxSend> poll_aux() {
    for (;;) {
      auto out = Client::poll_aux();
      if (!out || guard_->allow(out->to)) return out;
    }
  }

 private:
  void keep_loopback() {
    auto& cands = net().local_candidates;
    if (cands.size() == 1 && cands[0].is_v4() && cands[0].ip[0] == 127) return;
    const std::uint16_t port = cands.empty() ? 0 : cands[0].port;
    cands = {SocketAddr::v4({127, 0, 0, 1}, port)};
  }

  std::shared_ptr<Guard> guard_;
};
static_assert(udp::NetClient<CheckedClient>);

// Makes peer, reachable at at, a contact of the running client c under secret, as
// an earlier session would have left it.
inline void befriend_live(Client& c, const Id32& peer, const SocketAddr& at,
                          const ByteArray<32>& secret) {
  Secret<32> s(secret);
  (void)c.store().put(keys::key(keys::kContact, peer), s.view());
  wire::Writer w;
  w.put_u8(1);
  addr::write_addr(w, at);
  (void)c.store().put(keys::key(keys::kPeerAddrs, peer), std::move(w).finish());
  c.tables().announced_addrs[peer] = {at};
  c.install_contact(peer, s);
}

// Offers path on the network task of engine and hands back the manifest as the
// engine API passes it on (encoded, then read back); nothing when it is not offered.
template <class Engine>
std::optional<files::Manifest> share_on(Engine& engine, const std::string& path) {
  const Bytes offered = engine.call([&](Client& c, std::uint64_t) {
    wire::Writer w;
    if (auto m = c.files().share_path(path)) m->encode(w);
    return std::move(w).finish();
  });
  wire::Reader r(offered);
  auto m = files::Manifest::decode(r);
  if (!m) return std::nullopt;
  return std::move(*m);
}

}  // namespace wxr::client::testing
