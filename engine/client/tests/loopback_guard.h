#pragma once
// A client as the network task sees it, for tests over real loopback sockets: every
// datagram it emits must go to 127.0.0.0/8 (anything else is held back and
// reported), and its own candidates are kept to the loopback address of its socket.
#include <memory>
#include <mutex>
#include <vector>

#include "client/client.h"
#include "transport/net_task.h"

namespace wxr::client::test {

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

  std::optional<std::pair<SocketAddr, Bytes>> poll_transmit(std::uint64_t now) {
    keep_loopback();
    for (;;) {
      auto out = Client::poll_transmit(now);
      if (!out || guard_->allow(out->first)) return out;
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

}  // namespace wxr::client::test
