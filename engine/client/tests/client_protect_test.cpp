// IP protection: the mode and flag records, the consent rule and its caches,
// enforcing on live connections, the protection state, the Mainline gate, and
// two protected contacts that meet through a relay and move to a direct path
// once both consent.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "client/derive.h"
#include "client/store_keys.h"
#include "client/testing/loopback_client.h"
#include "client/testing/simnet.h"
#include "client/tests/client_fixture.h"
#include "store/store.h"
#include "store/tests/temp_dir.h"
#include "transport/testing/net_engine.h"
#include "transport/tests/netns_set.h"

namespace wxr::client::test {
namespace {

namespace k = client::keys;
using testing::SimNet;

constexpr std::uint64_t kSec = 1'000'000;
const SocketAddr kA = SocketAddr::v4({198, 51, 100, 2}, 4000);
const SocketAddr kB = SocketAddr::v4({198, 51, 100, 3}, 4000);
const SocketAddr kR = SocketAddr::v4({198, 51, 100, 9}, 4000);
const ByteArray<1> kOne{1};

ClientConfig protected_config() {
  ClientConfig c = ClientConfig::defaults();
  c.ip_protect = true;
  return c;
}

template <class T>
std::size_t count_of(const SimNet& net, std::size_t i) {
  const auto& ev = net.client_events(i);
  return static_cast<std::size_t>(std::count_if(
      ev.begin(), ev.end(), [](const ClientEvent& e) { return std::holds_alternative<T>(e.v); }));
}

bool is_direct(const std::optional<Path>& p) {
  return p && std::holds_alternative<Path::Direct>(p->v);
}

// ---- Records and the consent rule ----

TEST(ClientProtectConsent, ConsentTable) {
  const Id32 peer = id32(0x33);
  struct Case {
    const char* name;
    std::function<void(Client&)> setup;
    bool near, other;
  } cases[] = {
      {"nothing", [](Client&) {}, false, false},
      {"session near", [&](Client& c) { c.set_direct_consent(kNow, peer, true, true, true); }, true,
       false},
      {"session other", [&](Client& c) { c.set_direct_consent(kNow, peer, false, true, true); },
       false, true},
      {"ipok", [&](Client& c) { c.protect_put(k::key(k::kIpOk, peer), kOne); }, false, true},
      {"ipnear", [&](Client& c) { c.protect_put(k::key(k::kIpNear, peer), kOne); }, true, false},
      {"mode 1 verified",
       [&](Client& c) {
         c.set_ip_mode(kNow, 1);
         c.set_ip_verified(kNow, peer, true);
       },
       true, true},
      {"mode 2 verified",
       [&](Client& c) {
         c.set_ip_mode(kNow, 2);
         c.set_ip_verified(kNow, peer, true);
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_on(opened_store(), protected_config());
    ASSERT_TRUE(opened);
    c.setup(*opened);
    EXPECT_EQ(opened->has_consent(peer, true), c.near);
    EXPECT_EQ(opened->has_consent(peer, false), c.other);
    const SocketAddr lan = SocketAddr::v4({192, 168, 1, 7}, 4000);
    EXPECT_EQ(opened->consent_for_addr(peer, lan), c.near);
    EXPECT_EQ(opened->consent_for_addr(peer, kB), c.other);
  }
}

TEST(ClientProtectRecords, ModeAndFlagRecords) {
  {
    auto s = opened_store();
    auto c = open_on(s, protected_config());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ip_mode(), 2);
    EXPECT_FALSE(c->ip_mode_set());
    c->set_ip_mode(kNow, 1);
    EXPECT_EQ(s->get(k::kIpMode), Bytes{1});
    EXPECT_EQ(s->get(k::kIpMax), Bytes{1});
    EXPECT_TRUE(c->ip_mode_set());
    EXPECT_TRUE(c->ip_protect());
    c->set_ip_mode(kNow, 0);
    EXPECT_EQ(c->ip_mode(), 0);
    EXPECT_FALSE(c->ip_protect());
  }
  for (const Bytes& stored : {Bytes{1, 1}, Bytes{3}, Bytes{}}) {
    auto s = opened_store();
    put(*s, k::kIpMode, stored);
    auto c = open_on(s, protected_config());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ip_mode(), 0);
    EXPECT_TRUE(c->ip_mode_set());
  }
}

TEST(ClientProtectConsent, SessionGrantEndsWithTheRunLastingOneStays) {
  const Id32 once = id32(0x51), kept = id32(0x52);
  auto s = opened_store();
  {
    auto c = open_on(s, protected_config());
    ASSERT_TRUE(c);
    c->set_direct_consent(kNow, once, false, true, true);
    c->set_direct_consent(kNow, kept, false, true, false);
    EXPECT_TRUE(c->has_consent(once, false));
    EXPECT_TRUE(c->net().wake_request);
  }
  auto c = open_on(s, protected_config());
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->has_consent(once, false));
  EXPECT_TRUE(c->has_consent(kept, false));
  c->set_direct_consent(kNow, kept, false, false, false);
  EXPECT_FALSE(c->has_consent(kept, false));
  EXPECT_FALSE(s->get(k::key(k::kIpOk, kept)));
}

TEST(ClientProtectConsent, KeyCacheBoundedAndRightThroughWrites) {
  auto c = open_on(opened_store(), protected_config());
  ASSERT_TRUE(c);
  for (std::uint32_t i = 0; i < 4097; ++i) {
    Id32 id{};
    id[0] = static_cast<std::uint8_t>(i);
    id[1] = static_cast<std::uint8_t>(i >> 8);
    (void)c->is_ip_verified(id);
    ASSERT_LE(c->key_cache_size(), 4096u);
  }
  EXPECT_LT(c->key_cache_size(), 4096u);  // cleared once on the way
  const Id32 peer = id32(0x61);
  EXPECT_FALSE(c->has_consent(peer, false));  // cached as absent
  c->protect_put(k::key(k::kIpOk, peer), kOne);
  EXPECT_TRUE(c->has_consent(peer, false));
  c->protect_delete(k::key(k::kIpOk, peer));
  EXPECT_FALSE(c->has_consent(peer, false));
}

TEST(ClientProtectDial, NearConsentDialsTheLanAddressOnly) {
  const SocketAddr lan = SocketAddr::v4({192, 168, 1, 7}, 4000);
  auto s = opened_store();
  const Id32 peer = id32(0x71);
  const ByteArray<32> secret{9};
  put(*s, k::key(k::kContact, peer), secret);
  wire::Writer w;
  w.put_u8(2);
  addr::write_addr(w, kB);
  addr::write_addr(w, lan);
  put(*s, k::key(k::kPeerAddrs, peer), std::move(w).finish());
  put(*s, k::key(k::kIpNear, peer), kOne);
  auto c = open_on(s, protected_config());
  ASSERT_TRUE(c);
  c->dial_contacts(kNow);
  std::set<SocketAddr> to;
  while (auto d = c->poll_transmit(kNow)) to.insert(d->first);
  EXPECT_TRUE(to.contains(lan));
  EXPECT_FALSE(to.contains(kB));
}

// ---- Enforcing on live connections ----

// A and B at public addresses, contacts of each other, connected directly.
struct Direct {
  SimNet net;
  std::size_t a, b;
  Id32 ida{}, idb{};

  explicit Direct(std::uint64_t seed, ClientConfig a_cfg = ClientConfig::defaults()) : net(seed) {
    a = net.add_client(kA, a_cfg);
    b = net.add_client(kB);
    ida = net.client(a).id();
    idb = net.client(b).id();
    const ByteArray<32> secret{0x42, 0x17};
    befriend(*net.store(a), idb, kB, secret);
    befriend(*net.store(b), ida, kA, secret);
    net.restart(a);
    net.restart(b);
  }
  Client& ca() { return net.client(a); }
  template <class F>
  void job(F fn) {
    net.post(a, [fn](Client& c, std::uint64_t now) { fn(c, now); });
    net.run_for(kSec / 10);
  }
};

TEST(ClientProtectEnforce, TurningOnOrWithdrawingClosesDirectPublicPaths) {
  using Act = std::function<void(Client&, std::uint64_t, const Id32&)>;
  struct Case {
    const char* name;
    bool start_protected;
    Act setup, act;
  } cases[] = {
      {"protection on", false, [](Client&, std::uint64_t, const Id32&) {},
       [](Client& c, std::uint64_t now, const Id32&) { c.set_ip_protect(now, true); }},
      {"consent withdrawn", true,
       [](Client& c, std::uint64_t now, const Id32& peer) {
         c.set_direct_consent(now, peer, false, true, false);
       },
       [](Client& c, std::uint64_t now, const Id32& peer) {
         c.set_direct_consent(now, peer, false, false, false);
       }},
      {"verification withdrawn in mode 1", true,
       [](Client& c, std::uint64_t now, const Id32& peer) {
         c.set_ip_mode(now, 1);
         c.set_ip_verified(now, peer, true);
       },
       [](Client& c, std::uint64_t now, const Id32& peer) { c.set_ip_verified(now, peer, false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientConfig cfg = c.start_protected ? protected_config() : ClientConfig::defaults();
    Direct p(31, cfg);
    SimNet* net = &p.net;
    p.job([&](Client& cl, std::uint64_t now) { c.setup(cl, now, p.idb); });
    net->run_for(10 * kSec);
    ASSERT_TRUE(p.ca().tables().connection_index.contains(p.idb));
    const std::uint64_t conn = p.ca().tables().connection_index.at(p.idb);
    ASSERT_TRUE(is_direct(p.ca().node().conn_path(conn)));
    EXPECT_EQ(p.ca().protection(p.idb), c.start_protected ? 3 : 4);
    const std::size_t gone = count_of<ClientEvent::Disconnected>(*net, p.a);
    std::optional<std::pair<CloseReason, std::uint64_t>> closed;
    net->post(p.a, [&](Client& cl, std::uint64_t now) {
      cl.set_mapped(now, SocketAddr::v4({203, 0, 113, 5}, 4000));
      cl.tables().upgrades[p.idb] = client::Upgrade{0, now + 100 * kSec, conn};
      c.act(cl, now, p.idb);
      EXPECT_FALSE(cl.tables().connection_index.contains(p.idb));
      EXPECT_FALSE(cl.tables().conn_states.contains(conn));
      EXPECT_FALSE(cl.tables().upgrades.contains(p.idb));
      EXPECT_FALSE(cl.mapped_addr());
      EXPECT_EQ(cl.next_dial(), now);
      if (ConnEntry* e = cl.node().conn_ref(conn)) closed = e->conn.close_state();
    });
    net->run_for(kSec / 10);
    EXPECT_EQ(count_of<ClientEvent::Disconnected>(*net, p.a), gone + 1);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->second, 0u);
    EXPECT_EQ(p.ca().protection(p.idb), 2);
  }
}

TEST(ClientProtectEnforce, VerificationActsOnlyInModeOne) {
  const Id32 peer = id32(0x81);
  for (const std::uint8_t mode : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{2}}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto s = opened_store();
    auto c = open_on(s, protected_config());
    ASSERT_TRUE(c);
    c->set_ip_mode(kNow, mode);
    c->set_ip_verified(kNow + kSec, peer, true);
    EXPECT_EQ(s->get(k::key(k::kIpVerified, peer)), Bytes{1});
    EXPECT_EQ(c->next_dial() == kNow + kSec, mode == 1);
    EXPECT_EQ(c->has_consent(peer, false), mode == 1);
  }
}

// A protected A and an unprotected contact B that dials A's address directly: A
// answers only what it has consent for. Before anything answered, a contact
// without consent got message 2 from A's own address and a Connected with A's
// identity, and only then a close.
TEST(ClientProtectEnforce, DirectDialWithoutConsentGetsNoAnswer) {
  const SocketAddr lan_b = SocketAddr::v4({192, 168, 1, 3}, 4000);
  struct Case {
    const char* name;
    SocketAddr b_at;
    bool near, other;  // consent A grants B
    bool answered;
  } cases[] = {
      {"no consent", kB, false, false, false},
      {"near consent only, public source", kB, true, false, false},
      {"other consent", kB, false, true, true},
      {"no consent, lan source", lan_b, false, false, false},
      {"near consent, lan source", lan_b, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SocketAddr a_at = c.b_at == lan_b ? SocketAddr::v4({192, 168, 1, 2}, 4000) : kA;
    SimNet net(57);
    const std::size_t a = net.add_client(a_at, protected_config());
    const std::size_t b = net.add_client(c.b_at);
    const Id32 ida = net.client(a).id(), idb = net.client(b).id();
    const ByteArray<32> secret{0x42, 0x18};
    befriend(*net.store(a), idb, std::nullopt, secret);
    befriend(*net.store(b), ida, a_at, secret);
    if (c.near) put(*net.store(a), k::key(k::kIpNear, idb), kOne);
    if (c.other) put(*net.store(a), k::key(k::kIpOk, idb), kOne);
    net.restart(a);
    net.restart(b);
    std::size_t answers = 0;
    net.set_tap([&](const SocketAddr& from, const SocketAddr& to, ByteView d) {
      if (from == a_at && to == c.b_at && d.size() >= 2 && d[1] <= node::kind::kSession) ++answers;
    });
    net.run_for(10 * kSec);
    const bool connected = net.client(b).tables().connection_index.contains(ida);
    EXPECT_EQ(connected, c.answered);
    EXPECT_EQ(count_of<ClientEvent::Connected>(net, b) > 0, c.answered);
    EXPECT_EQ(answers > 0, c.answered) << answers;
    EXPECT_EQ(net.client(a).node().counters().refused_direct > 0, !c.answered);
  }
}

// Consent given or taken back later reaches the node's answer rule at once.
TEST(ClientProtectEnforce, DirectAnswerRuleFollowsConsent) {
  auto s = opened_store();
  const Id32 peer = id32(0x91);
  const ByteArray<32> secret{7, 7};
  befriend(*s, peer, std::nullopt, secret);
  auto c = open_on(s, protected_config());
  ASSERT_TRUE(c);
  const node::PskId psk = contact_key<16>(Secret<32>(secret), "psk-id").array();
  const auto rule = [&] { return c->node().psk_direct(psk).value_or(DirectAnswer{true, true}); };
  EXPECT_EQ(rule(), (DirectAnswer{false, false}));
  c->set_direct_consent(kNow, peer, true, true, true);
  EXPECT_EQ(rule(), (DirectAnswer{true, false}));
  c->set_direct_consent(kNow, peer, false, true, false);
  EXPECT_EQ(rule(), (DirectAnswer{true, true}));
  c->set_direct_consent(kNow, peer, false, false, false);
  EXPECT_EQ(rule(), (DirectAnswer{true, false}));
  c->set_ip_mode(kNow, 1);
  c->set_ip_verified(kNow, peer, true);
  EXPECT_EQ(rule(), (DirectAnswer{true, true}));
  c->set_ip_protect(kNow, false);
  EXPECT_EQ(rule(), (DirectAnswer{true, true}));
  c->set_ip_mode(kNow, 2);
  EXPECT_EQ(rule(), (DirectAnswer{true, false}));
}

// ---- The Mainline gate ----

TEST(ClientProtectMainline, QueriesLeaveDirectlyOnlyWhenAllowed) {
  const SocketAddr boot = SocketAddr::v4({198, 51, 100, 99}, 6881);
  for (const std::uint8_t mode : {std::uint8_t{1}, std::uint8_t{2}}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto c = open_on(opened_store(), protected_config());
    ASSERT_TRUE(c);
    c->set_ip_mode(kNow, mode);
    auto ml = std::make_unique<mainline::Mainline>(testing::seeded_random(5));
    ml->add_bootstrap(std::span<const SocketAddr>(&boot, 1));
    (void)ml->bootstrap(kNow);
    c->set_mainline(std::move(ml));
    bool direct = false;
    while (auto d = c->poll_transmit(kNow)) direct = direct || d->first == boot;
    EXPECT_EQ(direct, mode == 1);
    const std::string line = c->diag_line(kNow);
    EXPECT_NE(line.find(mode == 1 ? "mlDrop=0" : "mlDrop=1"), std::string::npos) << line;
    c->on_timeout(kNow + kSec);
    EXPECT_FALSE(c->mainline_direct());
  }
}

// ---- Two protected contacts through a relay ----

TEST(ClientProtectEndToEnd, RelayedUntilBothConsentThenDirect) {
  SimNet net(41);
  net.add_node(kR);
  ClientConfig b_cfg = protected_config();
  b_cfg.relay = kR;
  const std::size_t a = net.add_client(kA, b_cfg);
  const std::size_t b = net.add_client(kB, b_cfg);
  const Id32 ida = net.client(a).id(), idb = net.client(b).id();
  const ByteArray<32> raw{0x42, 0x17};
  ASSERT_TRUE(net.store(a)->put(k::key(k::kContact, idb), raw));
  ASSERT_TRUE(net.store(b)->put(k::key(k::kContact, ida), raw));
  net.restart(a);
  net.restart(b);
  bool a_to_b = false;
  net.set_tap([&](const SocketAddr& from, const SocketAddr& to, ByteView) {
    a_to_b = a_to_b || (from == kA && to == kB);
  });
  net.post(a, [&](Client& c, std::uint64_t now) {
    const Secret<32> s(raw);
    c.start_relay_attempt(now, kR, contact_relay_token(s), contact_key<32>(s, "signal-key"),
                          contact_key<16>(s, "psk-id").array(), contact_key<32>(s, "psk"), idb);
  });
  net.run_for(8 * kSec);
  Client& ca = net.client(a);
  ASSERT_TRUE(ca.tables().connection_index.contains(idb));
  const std::uint64_t conn = ca.tables().connection_index.at(idb);
  EXPECT_FALSE(is_direct(ca.node().conn_path(conn)));
  EXPECT_EQ(ca.protection(idb), 1);
  EXPECT_FALSE(a_to_b);
  const Cands shown = ca.cands_for(idb);
  EXPECT_TRUE(shown.addrs.empty());
  EXPECT_TRUE(shown.relay);

  net.post(
      b, [&](Client& c, std::uint64_t now) { c.set_direct_consent(now, ida, false, true, true); });
  net.post(a, [&](Client& c, std::uint64_t now) {
    c.set_direct_consent(now, idb, false, true, true);
    const auto u = c.tables().upgrades.find(idb);
    ASSERT_NE(u, c.tables().upgrades.end());
    EXPECT_EQ(u->second.tries, 0u);
    EXPECT_EQ(u->second.next, now);
    EXPECT_EQ(u->second.conn, conn);
  });
  net.run_for(10 * kSec);
  EXPECT_TRUE(is_direct(ca.node().conn_path(ca.tables().connection_index.at(idb))));
  EXPECT_GE(
      count_of<ClientEvent::PathValidated>(net, a) + count_of<ClientEvent::PathValidated>(net, b),
      1u);
  EXPECT_EQ(ca.protection(idb), 3);
}

// ---- The same over real sockets, in namespaces of the test's own ----

// Two hosts on one segment of public-looking addresses (198.18.0.0/24, which is
// not a LAN range), each in a network namespace, joined by a bridge in a third:
//   p 198.18.0.2 ── bridge ── d 198.18.0.3
// No namespace has a route off the machine. An nft rule in d counts every
// datagram that arrives there from p.
class Segment {
 public:
  static constexpr const char* kPrefix = "wxrprot-";

  static std::optional<Segment> make(std::string& why_not) {
    auto set = wxr::testing::NetnsSet::make(kPrefix, why_not);
    if (!set) return std::nullopt;
    Segment s(std::move(*set));
    if (!s.build(why_not)) return std::nullopt;
    return s;
  }

  static SocketAddr addr(char host, std::uint16_t port) {
    return SocketAddr::v4({198, 18, 0, static_cast<std::uint8_t>(host == 'p' ? 2 : 3)}, port);
  }
  // Runs f on a thread that joined the namespace of host; what f opens stays there.
  bool in(char host, const std::function<void()>& f) const {
    return set_.in(std::string(1, host), f);
  }
  // Datagrams from p that arrived in d, or nothing when the counter cannot be read.
  [[nodiscard]] std::optional<std::uint64_t> from_p_at_d() const {
    const std::string cmd = set_.exec("d") + "nft list chain ip wxr input 2>/dev/null";
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return std::nullopt;
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("packets ([0-9]+)"))) return std::nullopt;
    return std::stoull(m[1].str());
  }

 private:
  explicit Segment(wxr::testing::NetnsSet set) : set_(std::move(set)) {}
  [[nodiscard]] std::string ns(char host) const { return set_.ns(std::string(1, host)); }
  bool build(std::string& why_not) {
    for (const char host : {'b', 'p', 'd'}) {
      if (!set_.add(std::string(1, host), why_not)) return false;
    }
    const auto x = [&](char host) { return set_.exec(std::string(1, host)); };
    std::vector<std::string> cmds = {
        x('b') + "ip link add br0 type bridge",
        x('b') + "ip link set br0 up",
    };
    for (const char host : {'p', 'd'}) {
      const std::string h(1, host), ip = host == 'p' ? "198.18.0.2" : "198.18.0.3";
      const std::vector<std::string> more = {
          "ip -n " + ns('b') + " link add v" + h + " type veth peer name eth0 netns " + ns(host),
          x('b') + "ip link set v" + h + " master br0 up",
          x(host) + "ip addr add " + ip + "/24 dev eth0",
          x(host) + "ip link set eth0 up",
      };
      cmds.insert(cmds.end(), more.begin(), more.end());
    }
    cmds.push_back(x('d') + "nft add table ip wxr");
    cmds.push_back(x('d') + "nft 'add chain ip wxr input { type filter hook input priority 0 ; }'");
    cmds.push_back(x('d') + "nft add rule ip wxr input ip saddr 198.18.0.2 counter");
    return wxr::testing::NetnsSet::steps(cmds, why_not);
  }

  wxr::testing::NetnsSet set_;
};

// A client engine on its own network task in one host's namespace.
struct NsDevice {
  using Engine = wxr::testing::NetEngine<Client>;
  wxr::testing::TempDir dir;
  std::unique_ptr<Engine> engine;
  Id32 id{};

  bool start(const Segment& seg, char host, std::uint16_t port, bool protect) {
    return seg.in(host, [&] {
      auto store = FileStore::open_with_counter(dir.sub("data"), Secret<32>(ByteArray<32>{0x5a}),
                                                dir.sub("data.ctr"));
      if (!store) return;
      ClientConfig config = ClientConfig::defaults();
      config.lan_after_internet = true;  // no port-mapping task: it would look for a gateway
      config.ip_protect = protect;
      auto c = Client::open(std::move(*store), config);
      if (!c) return;
      engine = std::make_unique<Engine>(std::make_unique<Client>(std::move(*c)), udp::NetOptions{},
                                        port);
      id = engine->call([](Client& cl, std::uint64_t) { return cl.id(); });
    });
  }
  bool connected_to(const Id32& peer, std::chrono::seconds within) {
    return engine
        ->next_event(
            [&](const ClientEvent& e) {
              const auto* c = std::get_if<ClientEvent::Connected>(&e.v);
              return c && c->identity == peer;
            },
            within)
        .has_value();
  }
};

// A contact that knows the protected user's address and dials it directly over
// real sockets: not one datagram comes back from that address until consent is
// given; then they connect directly.
TEST(ClientProtectNamespaces, ContactDialingAProtectedAddressHearsNothingUntilConsent) {
  std::string why_not;
  auto seg = Segment::make(why_not);
  if (!seg) GTEST_SKIP() << why_not;
  constexpr std::uint16_t kPortP = 42601, kPortD = 42602;
  NsDevice p, d;
  ASSERT_TRUE(p.start(*seg, 'p', kPortP, true) && p.engine);
  ASSERT_TRUE(d.start(*seg, 'd', kPortD, false) && d.engine);
  const ByteArray<32> secret{0x42, 0x19};
  const Id32 pid = p.id, did = d.id;
  p.engine->call([&](Client& c, std::uint64_t) {
    testing::befriend_live(c, did, Segment::addr('d', kPortD), secret);
  });
  d.engine->call([&](Client& c, std::uint64_t) {
    testing::befriend_live(c, pid, Segment::addr('p', kPortP), secret);
  });

  EXPECT_FALSE(d.connected_to(pid, std::chrono::seconds(8)));
  const std::uint64_t refused =
      p.engine->call([](Client& c, std::uint64_t) { return c.node().counters().refused_direct; });
  EXPECT_GT(refused, 0u);  // d did dial
  EXPECT_EQ(seg->from_p_at_d(), std::optional<std::uint64_t>(0));

  p.engine->call(
      [&](Client& c, std::uint64_t now) { c.set_direct_consent(now, did, false, true, false); });
  EXPECT_TRUE(d.connected_to(pid, std::chrono::seconds(30)));
  EXPECT_GT(seg->from_p_at_d().value_or(0), 0u);
}

}  // namespace
}  // namespace wxr::client::test
