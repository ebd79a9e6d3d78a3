// Two engines behind masquerading routers (ordinary Linux NATs) and an engine on
// the public segment as the only DHT node, all over real sockets: they become
// contacts through an invitation, come back on new ports (so every address either
// remembers is stale) and meet again through their contact slots, connected
// directly between the routers' public addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>

#include "api/testing/engine_peers.h"
#include "api/tests/nat_topology.h"

namespace wxr::api {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::LogListener;
using wxr::testing::NatTopology;

constexpr std::uint16_t kServerPort = 41300;

// One engine in its namespace, restartable on its profile.
struct Host {
  Host(const NatTopology& n, std::string r) : net(n), role(std::move(r)) {}

  const NatTopology& net;
  std::string role;
  wxr::testing::TempDir dir;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<EventLog> log;
  ByteArray<32> id{};
  std::string hex;

  // "" when the engine runs in the namespace; what failed otherwise.
  std::string start(std::uint16_t port, bool with_bootstrap) {
    engine.reset();
    std::string config = R"({"ipHideDefault":"off","port":)" + std::to_string(port);
    if (with_bootstrap) {
      config += R"(,"bootstrap":[")" + NatTopology::server_addr(kServerPort).to_string() + R"("])";
    }
    config += "}";
    std::string error;
    const bool joined = net.in(role, [&] {
      EngineOptions quiet;
      quiet.net.stun.servers.clear();
      auto e = Engine::create(dir.sub("p"), Bytes(32, 0x5a), config, quiet);
      if (e) {
        engine = std::move(*e);
      } else {
        error = e.error().shown();
      }
    });
    if (!joined) return role + ": cannot enter the namespace";
    if (!engine) return role + ": " + error;
    log = std::make_shared<EventLog>();
    engine->set_listener(std::make_unique<LogListener>(log));
    id = engine->call([](Client& c, std::uint64_t) { return c.id(); });
    hex = hex_lower(id);
    return "";
  }

  Json ask(const std::string& method, const Json& params = Json::object()) {
    auto r = engine->request(method, params.dump());
    return r ? Json::parse(*r) : Json("error: " + r.error().shown());
  }
  Json event(const std::string& type, const std::string& key, const std::string& value) {
    return log->wait([&](const Json& e) { return e["type"] == type && e[key] == value; }, 60s);
  }
  // The path of the live connection to peer: its address when direct.
  std::optional<SocketAddr> direct_path(const Host& peer) {
    return engine->call([id = peer.id](Client& c, std::uint64_t) -> std::optional<SocketAddr> {
      const ConnEntry* e = c.conn_for(id);
      if (!e) return std::nullopt;
      const auto* d = std::get_if<Path::Direct>(&e->conn.path().v);
      return d ? std::optional(d->addr) : std::nullopt;
    });
  }
};

bool lists(const Json& addrs, const SocketAddr& a) {
  return std::find(addrs.begin(), addrs.end(), Json(a.to_string())) != addrs.end();
}

bool exchanged(Host& from, Host& to, const std::string& body) {
  const std::string chat = hex_lower(client::direct_conv(from.id, to.id));
  const Json sent = from.ask("send", {{"conv", chat}, {"body", body}});
  if (!sent.contains("id")) return false;
  const Json got = to.event("message", "id", sent["id"].get<std::string>());
  return !got.is_null() && got["body"] == body && got["from"] == from.hex;
}

TEST(RendezvousNat, ContactsBehindTwoNatsMeetThroughTheirSlotsAndConnectDirect) {
  std::string why_not;
  auto net = NatTopology::make(why_not);
  if (!net) GTEST_SKIP() << why_not;
  Host server{*net, "pub"}, a{*net, "a"}, b{*net, "b"};
  ASSERT_EQ(server.start(kServerPort, false), "");
  ASSERT_EQ(a.start(41311, true), "");
  ASSERT_EQ(b.start(41321, true), "");

  // Contacts through an invitation, met through the public node: the link's own
  // addresses are private ones the other host cannot reach.
  const Json link = a.ask("invite.create");
  ASSERT_TRUE(link.contains("link")) << link.dump();
  const Json redeemed = b.ask("invite.redeem", {{"link", link["link"]}});
  ASSERT_TRUE(redeemed.contains("chatId")) << redeemed.dump();
  ASSERT_FALSE(a.event("connected", "identity", b.hex).is_null());
  ASSERT_FALSE(b.event("connected", "identity", a.hex).is_null());
  ASSERT_EQ(a.ask("contact.accept", {{"identity", b.hex}}), Json::object());

  // Both come back on other ports: the NAT mappings and the addresses each side
  // remembers of the other lead nowhere, only the contact slots can bring them
  // together.
  a.engine.reset();
  b.engine.reset();
  ASSERT_EQ(a.start(41312, true), "");
  ASSERT_EQ(b.start(41322, true), "");
  const Json met_a = a.event("connected", "identity", b.hex);
  const Json met_b = b.event("connected", "identity", a.hex);
  ASSERT_FALSE(met_a.is_null()) << a.ask("net").dump();
  ASSERT_FALSE(met_b.is_null()) << b.ask("net").dump();
  // When only one side has found the other's slot yet, its punch cannot open the
  // other's NAT: the two meet through the public node's relay, and the relayed
  // connection moves to the direct path the upgrade punches (within seconds).
  ::testing::Test::RecordProperty("first_relayed", met_a.value("relayed", false) ? "yes" : "no");
  const auto direct_both = [&] { return a.direct_path(b) && b.direct_path(a); };
  for (int i = 0; i < 150 && !direct_both(); ++i) std::this_thread::sleep_for(200ms);

  // Direct between the routers' public addresses; the masquerade keeps a free
  // port, and each side lists the address the public node saw of it.
  const Json net_a = a.ask("net"), net_b = b.ask("net");
  const SocketAddr pub_a = NatTopology::router_addr('a', 41312);
  const SocketAddr pub_b = NatTopology::router_addr('b', 41322);
  EXPECT_TRUE(lists(net_a["addrs"], pub_a)) << net_a.dump();
  EXPECT_TRUE(lists(net_b["addrs"], pub_b)) << net_b.dump();
  EXPECT_EQ(a.direct_path(b), pub_b) << net_a.dump();
  EXPECT_EQ(b.direct_path(a), pub_a) << net_b.dump();
  // At least one side found the other's slot and punched from it.
  const Json& punched = net_a["lastPunch"].is_string() ? net_a["lastPunch"] : net_b["lastPunch"];
  EXPECT_TRUE(punched.is_string() && punched.get<std::string>().starts_with("me=easy peer=easy"))
      << punched;

  EXPECT_TRUE(exchanged(a, b, "from a, behind its NAT"));
  EXPECT_TRUE(exchanged(b, a, "from b, behind its NAT"));
}

}  // namespace
}  // namespace wxr::api
