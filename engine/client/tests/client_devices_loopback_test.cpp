// A root holder on 127.0.0.2 and a new device on 127.0.0.1, each client engine
// owned by its own network task over real UDP sockets: the device links through
// a link invite, is approved, adopts the account and receives the history.
// Every datagram either engine emits is checked to go to 127.0.0.0/8.
#include <gtest/gtest.h>

#include <atomic>

#include "client/client.h"
#include "client/store_keys.h"
#include "messaging/log.h"
#include "transport/net_task.h"
#include "transport/testing/net_engine.h"

namespace wxr::client::test {
namespace {

namespace k = client::keys;
using namespace std::chrono_literals;

// The client as the network task sees it, advertising only its loopback address
// and holding back (and counting) any datagram that would leave 127.0.0.0/8.
class LoopClient : public Client {
 public:
  LoopClient(Client&& c, std::uint8_t last_octet) : Client(std::move(c)), octet_(last_octet) {}

  std::optional<SocketAddr> poll_transmit_into(std::uint64_t now, Bytes& datagram) {
    auto& cands = net().local_candidates;
    const std::uint16_t port = cands.empty() ? 0 : cands[0].port;
    cands = {SocketAddr::v4({127, 0, 0, octet_}, port)};
    for (;;) {
      auto to = Client::poll_transmit_into(now, datagram);
      if (!to || loopback(*to)) return to;
    }
  }
  std::optional<udp::AuxSend> poll_aux() {
    for (;;) {
      auto out = Client::poll_aux();
      if (!out || loopback(out->to)) return out;
    }
  }
  [[nodiscard]] std::uint32_t strays() const { return strays_; }

 private:
  bool loopback(const SocketAddr& to) {
    const SocketAddr a = to.unmapped();
    if (a.is_v4() && a.ip[0] == 127) return true;
    ++strays_;
    return false;
  }
  std::uint8_t octet_;
  std::uint32_t strays_ = 0;
};
static_assert(udp::NetClient<LoopClient>);

using Engine = wxr::testing::NetEngine<LoopClient>;

std::unique_ptr<Engine> start(std::uint8_t octet) {
  ClientConfig config = ClientConfig::defaults();
  config.lan_after_internet = true;  // no port-mapping task: it would talk to the gateway
  auto c = Client::open(std::make_unique<MemStore>(), config);
  EXPECT_TRUE(c);
  return std::make_unique<Engine>(std::make_unique<LoopClient>(std::move(*c), octet));
}

template <class T>
std::optional<T> wait_for(Engine& e, std::chrono::seconds limit = 20s) {
  auto got =
      e.next_event([](const ClientEvent& ev) { return std::holds_alternative<T>(ev.v); }, limit);
  if (!got) return std::nullopt;
  return std::get<T>(got->v);
}

TEST(ClientDevicesLoopback, NewDeviceLinksAndReceivesHistory) {
  auto a = start(2);
  auto d = start(1);
  const SocketAddr a_at = SocketAddr::v4({127, 0, 0, 2}, a->local4().port);
  const Id32 ida = a->call([](LoopClient& c, std::uint64_t) { return c.id(); });
  const Id32 idd = d->call([](LoopClient& c, std::uint64_t) { return c.id(); });
  // A has one message with a contact of its own.
  const Id32 idc{0x0c};
  const ConvId conv = direct_conv(ida, idc);
  const MessageId mid{0x01};
  a->call([&](LoopClient& c, std::uint64_t now) {
    const std::vector<Id32> members = ida < idc ? std::vector{ida, idc} : std::vector{idc, ida};
    (void)c.store().put(log_key(conv, ida, mid),
                        log_record(conv, members, Entry{Bytes{'h', 'i'}, mid, ida, 1, now / 1000}));
  });

  const std::string link = a->call([](LoopClient& c, std::uint64_t now) {
    auto i = c.create_link_invite(now);
    return i ? i->to_link() : std::string();
  });
  const auto inv = invite::Invite::from_link(link);
  ASSERT_TRUE(inv);
  d->call([&](LoopClient& c, std::uint64_t now) {
    c.expect_link(now, inv->inviter);
    c.node().connect(now, Path::direct(a_at),
                     crypto::hkdf<16>("wxr/v1/invite", inv->secret.view(), "psk-id").array(),
                     crypto::hkdf<32>("wxr/v1/invite", inv->secret.view(), "psk"), ida);
  });
  const auto pending = wait_for<ClientEvent::LinkPending>(*a);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->device, idd);
  EXPECT_TRUE(
      a->call([&](LoopClient& c, std::uint64_t now) { return c.approve_link(now, idd, true); }));

  ASSERT_TRUE(wait_for<ClientEvent::Account>(*d));
  std::optional<ClientEvent::HistorySync> done;
  while (auto s = wait_for<ClientEvent::HistorySync>(*d)) {
    if (s->done) {
      done = s;
      break;
    }
  }
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->failed);
  EXPECT_EQ(done->messages, 1u);
  const auto a_list = a->call([](LoopClient& c, std::uint64_t) { return *c.own_list(); });
  EXPECT_EQ(a_list.active, (std::vector{ida, idd}));
  d->call([&](LoopClient& c, std::uint64_t) {
    EXPECT_EQ(c.own_list(), a_list);
    EXPECT_FALSE(c.account());
    EXPECT_TRUE(c.store().get(log_key(conv, ida, mid)));
    EXPECT_EQ(c.strays(), 0u);
  });
  a->call([](LoopClient& c, std::uint64_t) { EXPECT_EQ(c.strays(), 0u); });
}

}  // namespace
}  // namespace wxr::client::test
