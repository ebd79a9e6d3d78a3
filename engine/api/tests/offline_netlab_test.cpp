// Offline mode between real engines on the multi-host test network, each engine in
// a host namespace of its own: discovery by beacons across the hub, a message and
// its receipt, file drops carried by "offline.drop.send" and "mesh.drop", a chain of
// five where only neighbours reach each other, and IP protection keeping beacons in.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "api/testing/engine_peers.h"
#include "api/tests/engine_fixture.h"
#include "base/hex.h"
#include "client/client.h"
#include "mesh/testing/netlab.h"

namespace wxr::api {
namespace {

using namespace wxr::api::testing;
using mesh::testing::Netlab;

// Polls done every 50 ms until it holds or limit passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// One engine on host `host` of the lab. It is made, and every request runs, on a
// thread inside that host's namespace, so that each socket it opens lies there.
struct LabEngine {
  Netlab& lab;
  std::size_t host;
  wxr::testing::TempDir dir;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  ByteArray<32> id{};
  std::string hex;

  LabEngine(Netlab& l, std::size_t h) : lab(l), host(h) {}
  ~LabEngine() {
    lab.in(host, [&] { engine.reset(); });
  }

  std::string start() {
    std::string out = "no namespace";
    lab.in(host, [&] {
      EngineOptions o;
      o.net.stun.servers.clear();
      auto e = Engine::create(dir.sub("p"), Bytes(32, 0x5a),
                              R"({"bootstrap": [], "ipHideDefault": "off"})", o);
      if (!e) {
        out = "engine: " + e.error().shown();
        return;
      }
      engine = std::move(*e);
      engine->set_listener(std::make_unique<LogListener>(log));
      out = "";
    });
    if (!out.empty()) return out;
    id = engine->call([](Client& c, std::uint64_t) { return c.id(); });
    hex = hex_lower(id);
    return "";
  }
  [[nodiscard]] SocketAddr addr() const { return Netlab::addr(host, engine->port()); }
  [[nodiscard]] std::string ip() const {
    const std::string t = Netlab::addr(host, 1).to_string();
    return t.substr(0, t.find(':'));
  }
  Json ask(const std::string& method, const Json& params = Json::object()) {
    Json out = "error: no namespace";
    lab.in(host, [&] {
      auto r = engine->request(method, params.dump());
      out = r ? Json::parse(*r) : Json("error: " + r.error().shown());
    });
    return out;
  }
  Json wait(const std::string& type, std::chrono::milliseconds limit = 60s) {
    return log->wait([&](const Json& e) { return e["type"] == type; }, limit);
  }
  // The id of an up link to the other engine's mesh port of the given kind.
  std::optional<std::uint64_t> link_to(const LabEngine& other, const std::string& via) {
    const Json st = ask("offline.status");
    if (!st.contains("links")) return std::nullopt;
    for (const Json& l : st["links"]) {
      if (l["via"] == via && l["addr"] == other.ip() + ":47900")
        return l["id"].get<std::uint64_t>();
    }
    return std::nullopt;
  }
};

// The IPv4 address of a link's address text: "10.87.0.2:47900" or, accepted on
// the dual-stack listener, "[::ffff:10.87.0.2]:40000".
std::string ip_of(const std::string& addr) {
  if (addr.starts_with("[::ffff:")) return addr.substr(8, addr.find(']') - 8);
  return addr.substr(0, addr.rfind(':'));
}

// Makes a and b contacts of each other over the lab; true once each is connected.
bool befriend(LabEngine& a, LabEngine& b, std::uint8_t secret) {
  const ByteArray<32> s{secret, 0x4c};
  for (auto [x, y] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    const ByteArray<32> peer = y->id;
    const SocketAddr at = y->addr();
    x->engine->call(
        [=](Client& c, std::uint64_t) { client::testing::befriend_live(c, peer, at, s); });
  }
  const auto connected = [](LabEngine& x, const std::string& who) {
    return !x.log
                ->wait(
                    [&](const Json& e) { return e["type"] == "connected" && e["identity"] == who; },
                    30s)
                .is_null();
  };
  return connected(a, b.hex) && connected(b, a.hex);
}

std::unique_ptr<Netlab> make_lab(std::size_t hosts, std::string& why_not) {
  return Netlab::make(hosts, why_not);
}

// Each of a and b lists the other among its nearby contacts, at its lab address.
bool near_each_other(LabEngine& a, LabEngine& b) {
  for (auto [x, y] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    const Json want = Json::array({Json{{"identity", y->hex}, {"addr", y->addr().to_string()}}});
    if (!eventually([&] { return x->ask("offline.status")["nearbyContacts"] == want; })) {
      return false;
    }
  }
  return true;
}

// Two contacts on two hosts find each other by their broadcast beacons alone, link,
// and carry a one-to-one message one way and its receipt the other.
TEST(OfflineNetlab, BeaconsAcrossHostsThenMessageAndReceipt) {
  std::string why;
  auto lab = make_lab(2, why);
  if (!lab) GTEST_SKIP() << why;
  LabEngine a(*lab, 0), b(*lab, 1);
  ASSERT_EQ(a.start(), "");
  ASSERT_EQ(b.start(), "");
  ASSERT_TRUE(befriend(a, b, 0x61));
  ASSERT_EQ(a.ask("offline.start")["meshPort"], 47900);
  ASSERT_EQ(b.ask("offline.start")["meshPort"], 47900);
  ASSERT_TRUE(near_each_other(a, b)) << a.ask("offline.status") << b.ask("offline.status");
  ASSERT_TRUE(eventually([&] { return a.link_to(b, "lan") && b.link_to(a, "lan"); }))
      << a.ask("offline.status") << b.ask("offline.status");

  const Json sent =
      a.ask("offline.send",
            {{"conv", std::string(32, '0')}, {"peer", b.hex}, {"body", "across the hub"}});
  ASSERT_TRUE(sent.contains("id")) << sent;
  const Json got = b.wait("mesh.message");
  EXPECT_EQ(got["conv"], hex_lower(client::direct_conv(a.id, b.id)));
  EXPECT_EQ(got["id"], sent["id"]);
  EXPECT_EQ(got["from"], a.hex);
  EXPECT_EQ(got["body"], "across the hub");
  EXPECT_EQ(a.wait("mesh.receipt")["id"], sent["id"]);
}

std::string write_file(const std::string& path, std::size_t n, std::uint32_t seed) {
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>((seed = seed * 1'103'515'245u + 12'345u) >> 24);
  std::ofstream(path, std::ios::binary) << bytes;
  return bytes;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The next "mesh.drop" at e; null when none came.
Json next_drop(LabEngine& e) { return e.wait("mesh.drop", 30s); }

// Files dropped from a to b with the test as the page on both sides: every record
// (offer, acceptance, chunks) leaves by "offline.drop.send" on one link and arrives
// as "mesh.drop" on the other engine, which hands it to its drop methods.
TEST(OfflineNetlab, DropsTravelByDropFramesBetweenEngines) {
  std::string why;
  auto lab = make_lab(2, why);
  if (!lab) GTEST_SKIP() << why;
  LabEngine a(*lab, 0), b(*lab, 1);
  ASSERT_EQ(a.start(), "");
  ASSERT_EQ(b.start(), "");
  ASSERT_TRUE(befriend(a, b, 0x62));
  a.ask("offline.start");
  b.ask("offline.start");
  std::optional<std::uint64_t> link;
  ASSERT_TRUE(eventually([&] { return (link = a.link_to(b, "lan")).has_value(); }))
      << a.ask("offline.status");

  const std::string src = a.dir.sub("src.bin"), dest = b.dir.sub("dest.bin");
  for (const std::size_t size : {32'768u, 32'769u, 3u << 20}) {
    SCOPED_TRACE(size);
    const std::string bytes = write_file(src, size, static_cast<std::uint32_t>(size));
    const Json offer = a.ask("event.drop.offer", {{"path", src}, {"fileName", "f.bin"}});
    ASSERT_EQ((a.ask("offline.drop.send", {{"hex", offer["offer"]}, {"link", *link}})),
              Json({{"links", 1}}));
    const Json in = next_drop(b);
    ASSERT_EQ(in["hex"], offer["offer"]);
    const Json asked =
        b.ask("event.drop.incoming", {{"offer", in["hex"]}, {"link", in["linkKey"]}});
    ASSERT_EQ(asked["verdict"], "ask") << asked;
    EXPECT_EQ(asked["offer"]["from"], "Wexmor");
    const Json acc = b.ask("event.drop.accept", {{"id", offer["id"]}});
    ASSERT_EQ((b.ask("offline.drop.send", {{"hex", acc["accept"]}, {"link", in["link"]}})),
              Json({{"links", 1}}));
    const Json back = next_drop(a);
    EXPECT_EQ(back["link"], *link) << "the answer comes back on the offer's link";
    EXPECT_EQ((a.ask("event.drop.accepted", {{"id", offer["id"]}, {"accept", back["hex"]}})),
              Json({{"code", acc["code"]}}))
        << "one code on both sides";

    const std::uint32_t count = static_cast<std::uint32_t>((size + 32'767) / 32'768);
    for (std::uint32_t i = 0; i < count; ++i) {
      const Json c = a.ask("event.drop.chunk", {{"id", offer["id"]}, {"i", i}});
      ASSERT_EQ((a.ask("offline.drop.send", {{"hex", c["data"]}, {"link", *link}})),
                Json({{"links", 1}}))
          << i;
      const Json frame = next_drop(b);
      ASSERT_FALSE(frame.is_null()) << i;
      const Json r =
          b.ask("event.drop.recv", {{"id", offer["id"]}, {"dest", dest}, {"data", frame["hex"]}});
      ASSERT_EQ(r["i"], i) << r;
      EXPECT_EQ(r["done"], i + 1 == count);
    }
    EXPECT_TRUE(read_file(dest) == bytes) << "the file arrived byte for byte";
  }
}

// Five engines A, R1, R2, R3, B on five hosts where each reaches only its
// neighbours (beacons included) and the old A–B connection is cut: a one-to-one and
// an event-room message from A reach B over four hops, and the receipt comes back.
TEST(OfflineNetlab, ChainOfFiveCarriesOverFourHops) {
  std::string why;
  auto lab = make_lab(5, why);
  if (!lab) GTEST_SKIP() << why;
  std::vector<std::unique_ptr<LabEngine>> e;
  for (std::size_t i = 0; i < 5; ++i) {
    e.push_back(std::make_unique<LabEngine>(*lab, i));
    ASSERT_EQ(e.back()->start(), "") << i;
  }
  LabEngine& a = *e.front();
  LabEngine& b = *e.back();
  ASSERT_TRUE(befriend(a, b, 0x63));
  const Json room = a.ask("event.room.create", {{"name", "chain"}});
  ASSERT_EQ((b.ask("event.room.join", {{"qr", room["qr"]}})["id"]), room["id"]);
  for (std::size_t i = 0; i < 5; ++i) {
    for (std::size_t j = i + 2; j < 5; ++j) ASSERT_TRUE(lab->cut(i, j)) << i << " " << j;
  }
  for (auto& x : e) {
    ASSERT_TRUE((x->ask("offline.start", {{"relay", true}}).contains("meshPort")));
  }
  // Every inner host links to both of its neighbours.
  for (std::size_t i = 1; i < 4; ++i) {
    LabEngine& x = *e[i];
    ASSERT_TRUE(eventually([&] {
      return x.link_to(*e[i - 1], "lan").has_value() && x.link_to(*e[i + 1], "lan").has_value();
    })) << i
        << ": " << x.ask("offline.status");
  }

  // The ends see only their one neighbour.
  for (auto [end, next] : {std::pair{&a, e[1].get()}, std::pair{&b, e[3].get()}}) {
    const Json st = end->ask("offline.status");
    for (const Json& l : st["links"]) {
      EXPECT_EQ(ip_of(l["addr"]), next->ip()) << l;
    }
  }
  const Json sent = a.ask("offline.send",
                          {{"conv", std::string(32, '0')}, {"peer", b.hex}, {"body", "four hops"}});
  ASSERT_TRUE(sent.contains("id")) << sent;
  const Json got = b.wait("mesh.message", 90s);
  EXPECT_EQ(got["id"], sent["id"]);
  EXPECT_EQ(got["body"], "four hops");
  EXPECT_EQ(got["hops"], 4) << got;
  EXPECT_EQ(got["conv"], hex_lower(client::direct_conv(a.id, b.id)));
  EXPECT_EQ(a.wait("mesh.receipt", 90s)["id"], sent["id"]);

  const Json in_room = a.ask("offline.send", {{"conv", room["id"]}, {"body", "to the room"}});
  ASSERT_TRUE(in_room.contains("id")) << in_room;
  const Json heard = b.wait("mesh.message", 90s);
  EXPECT_EQ(heard["id"], in_room["id"]);
  EXPECT_EQ(heard["conv"], room["id"]);
  EXPECT_EQ(heard["kind"], 2);
  EXPECT_EQ(heard["body"], "to the room");
  EXPECT_EQ(heard["hops"], 4) << heard;
}

// A UDP socket on the beacon port of one host, multicast group joined; counts
// what it hears.
struct BeaconEar {
  int fd = -1;
  bool open(Netlab& lab, std::size_t host) {
    lab.in(host, [&] {
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(47801);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        fd = -1;
        return;
      }
      ip_mreq m{};
      m.imr_multiaddr.s_addr = htonl(0xefff5758);  // 239.255.87.88
      ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
      const timeval tv{0, 200'000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    });
    return fd >= 0;
  }
  ~BeaconEar() {
    if (fd >= 0) ::close(fd);
  }
  // Datagrams from `from` (an IPv4 address text) heard within `limit`, counting
  // up to `enough`.
  int heard(const std::string& from, std::chrono::milliseconds limit, int enough = 1'000) const {
    int n = 0;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (n < enough && std::chrono::steady_clock::now() < end) {
      std::uint8_t buf[2048];
      sockaddr_in sa{};
      socklen_t len = sizeof sa;
      if (::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sa), &len) <= 0) continue;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
      if (from == text) ++n;
    }
    return n;
  }
};

// IP protection with no consenting contact: not one beacon leaves for 10 s, heard
// by a listener on another host. With the contact's consent beacons go out again,
// its link is admitted and a stranger's is refused.
TEST(OfflineNetlab, ProtectedSendsNoBeaconUntilAConsent) {
  std::string why;
  auto lab = make_lab(4, why);
  if (!lab) GTEST_SKIP() << why;
  LabEngine p(*lab, 0), friend_(*lab, 1), stranger(*lab, 3);
  ASSERT_EQ(p.start(), "");
  ASSERT_EQ(friend_.start(), "");
  ASSERT_EQ(stranger.start(), "");
  ASSERT_TRUE(befriend(p, friend_, 0x64));
  BeaconEar ear;
  ASSERT_TRUE(ear.open(*lab, 2));

  ASSERT_EQ((p.ask("protect.set", {{"on", true}})), Json::object());
  ASSERT_TRUE(p.ask("offline.start").contains("meshPort"));
  EXPECT_EQ(ear.heard(p.ip(), 10s), 0) << "no beacon leaves";
  EXPECT_EQ(p.ask("offline.allowed"), Json({{"ok", false}}));
  EXPECT_EQ((p.ask("offline.probe", {{"ip", friend_.ip()}})), Json({{"skipped", "protected"}}));
  EXPECT_EQ((p.ask("offline.connect", {{"addr", friend_.ip() + ":47900"}})),
            Json("error: PROTECTED: nearby links need nearby consent for a contact"));

  const Json consent = {{"identity", friend_.hex}, {"nearby", true}, {"grant", true}};
  ASSERT_EQ(p.ask("protect.consent", consent), Json::object());
  // The consent takes effect with the next key refresh.
  ASSERT_EQ(p.ask("offline.refresh"), Json::object());
  EXPECT_EQ(ear.heard(p.ip(), 30s, 1), 1) << "beacons again";
  ASSERT_TRUE(friend_.ask("offline.start").contains("meshPort"));
  ASSERT_TRUE(stranger.ask("offline.start").contains("meshPort"));
  EXPECT_TRUE(eventually([&] { return p.link_to(friend_, "lan").has_value(); }))
      << p.ask("offline.status");
  // The stranger dials in itself; the filter closes its connection.
  (void)stranger.ask("offline.connect", {{"addr", p.ip() + ":47900"}});
  std::this_thread::sleep_for(2s);
  const Json st = p.ask("offline.status");
  for (const Json& l : st["links"]) {
    EXPECT_EQ(ip_of(l["addr"]), friend_.ip()) << "only the contact's links: " << l;
  }
}

}  // namespace
}  // namespace wxr::api
