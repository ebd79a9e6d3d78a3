// Two contacts A and B that meet through a bare relaying node R: relayed sessions,
// their replacement by direct ones, the direct upgrade and hole punching.
#include <gtest/gtest.h>

#include <algorithm>

#include "client/derive.h"
#include "client/store_keys.h"
#include "client/testing/simnet.h"
#include "client/tests/client_fixture.h"

namespace wxr::client::test {
namespace {

namespace k = client::keys;
using testing::SimNet;

const SocketAddr kA = SocketAddr::v4({10, 0, 0, 2}, 4000);
const SocketAddr kB = SocketAddr::v4({10, 0, 0, 3}, 4000);
const SocketAddr kR = SocketAddr::v4({10, 0, 0, 9}, 4000);
constexpr std::uint64_t kSec = 1'000'000;

template <class T>
std::size_t count_of(const SimNet& net, std::size_t i) {
  const auto& ev = net.client_events(i);
  return static_cast<std::size_t>(std::count_if(
      ev.begin(), ev.end(), [](const ClientEvent& e) { return std::holds_alternative<T>(e.v); }));
}

bool is_direct(const std::optional<Path>& p) {
  return p && std::holds_alternative<Path::Direct>(p->v);
}

// A and B share a contact secret but know no address of each other; B keeps A's
// contact token bound at R, so A can reach it through R.
struct Relayed {
  SimNet net;
  std::size_t a, b;
  Id32 ida, idb;
  ByteArray<32> raw{0x42, 0x17};

  explicit Relayed(std::uint64_t seed, ClientConfig a_cfg = ClientConfig::defaults())
      : net(seed) {
    net.add_node(kR);
    ClientConfig b_cfg = ClientConfig::defaults();
    b_cfg.relay = kR;
    a = net.add_client(kA, std::move(a_cfg));
    b = net.add_client(kB, b_cfg);
    ida = net.client(a).id();
    idb = net.client(b).id();
    EXPECT_TRUE(net.store(a)->put(k::key(k::kContact, idb), raw));
    EXPECT_TRUE(net.store(b)->put(k::key(k::kContact, ida), raw));
    net.restart(a);
    net.restart(b);  // binds A's contact token at R
  }

  [[nodiscard]] Client& ca() { return net.client(a); }
  [[nodiscard]] Client& cb() { return net.client(b); }
  [[nodiscard]] Secret<32> secret() const { return Secret<32>(raw); }

  // A starts a relay attempt for B at R.
  void attempt() {
    net.post(a, [this](Client& c, std::uint64_t now) {
      const Secret<32> s = secret();
      c.start_relay_attempt(now, kR, contact_relay_token(s), contact_key<32>(s, "signal-key"),
                            contact_key<16>(s, "psk-id").array(), contact_key<32>(s, "psk"), idb);
    });
  }

  // Traffic both ways on the current connection, so both ends heard it just now.
  void exchange() {
    net.post(a, [this](Client& c, std::uint64_t now) {
      EXPECT_TRUE(c.send_message(now, direct_conv(ida, idb), as_bytes(std::string_view("hi"))));
    });
    net.run_for(kSec / 2);
  }

  [[nodiscard]] std::uint64_t conn_a() { return ca().tables().connection_index.at(idb); }
  [[nodiscard]] std::uint64_t conn_b() { return cb().tables().connection_index.at(ida); }
};

TEST(ClientSessionRelay, DirectReplacesRelayedAndRelayedIsRefusedWhileDirectLives) {
  ClientConfig cfg = ClientConfig::defaults();
  cfg.relay_first = true;
  cfg.direct_upgrade = false;  // the direct connection below is dialled by hand
  Relayed p(67, cfg);
  p.net.cut(kA, kB);
  p.net.run_for(2 * kSec);
  p.attempt();
  p.net.run_for(5 * kSec);
  ASSERT_EQ(count_of<ClientEvent::Connected>(p.net, p.a), 1u);
  ASSERT_EQ(count_of<ClientEvent::Connected>(p.net, p.b), 1u);
  const std::uint64_t ya = p.conn_a();
  const std::uint64_t yb = p.conn_b();
  ASSERT_FALSE(is_direct(p.ca().node().conn_path(ya)));

  // A direct connection while the relayed one is live: both ends keep the direct one
  // by the fast accept (no second Connected) and retire the relayed one.
  p.net.cut(kA, kB, false);
  p.exchange();
  p.net.post(p.a, [&](Client& c, std::uint64_t now) {
    const Secret<32> s = p.secret();
    const std::uint64_t x = c.node().connect(now, Path::direct(kB),
                                             contact_key<16>(s, "psk-id").array(),
                                             contact_key<32>(s, "psk"), p.idb);
    c.tables().dialed_conns.insert(x);
  });
  p.net.run_for(2 * kSec);
  const std::uint64_t xa = p.conn_a();
  const std::uint64_t xb = p.conn_b();
  EXPECT_NE(xa, ya);
  EXPECT_NE(xb, yb);
  EXPECT_TRUE(is_direct(p.ca().node().conn_path(xa)));
  EXPECT_TRUE(is_direct(p.cb().node().conn_path(xb)));
  EXPECT_NE(p.ca().route_of(p.idb), "relay");
  EXPECT_EQ(count_of<ClientEvent::Connected>(p.net, p.a), 1u);
  EXPECT_EQ(count_of<ClientEvent::Connected>(p.net, p.b), 1u);
  EXPECT_TRUE(p.ca().tables().conn_states.contains(xa));
  EXPECT_TRUE(p.cb().tables().conn_states.contains(xb));
  // The retired relayed connections close later, with no Disconnected.
  p.net.run_for(12 * kSec);
  EXPECT_EQ(p.ca().node().conn_ref(ya), nullptr);
  EXPECT_EQ(p.cb().node().conn_ref(yb), nullptr);
  EXPECT_EQ(p.conn_a(), xa);
  EXPECT_EQ(p.conn_b(), xb);
  EXPECT_EQ(count_of<ClientEvent::Disconnected>(p.net, p.a), 0u);
  EXPECT_EQ(count_of<ClientEvent::Disconnected>(p.net, p.b), 0u);

  // A relayed connection while the direct one lives is refused at once on both ends:
  // it gets no state, the direct one stays in service and nothing is reported.
  p.exchange();
  p.attempt();
  p.net.run_for(5 * kSec);
  EXPECT_EQ(p.conn_a(), xa);
  EXPECT_EQ(p.conn_b(), xb);
  EXPECT_EQ(p.ca().node().conn_count(), 1u);
  EXPECT_EQ(p.cb().node().conn_count(), 1u);
  EXPECT_EQ(p.ca().tables().conn_states.size(), 1u);
  EXPECT_EQ(p.cb().tables().conn_states.size(), 1u);
  EXPECT_TRUE(p.ca().tables().pending_closes.empty());
  EXPECT_TRUE(p.cb().tables().pending_closes.empty());
  EXPECT_EQ(count_of<ClientEvent::Connected>(p.net, p.a), 1u);
  EXPECT_EQ(count_of<ClientEvent::Connected>(p.net, p.b), 1u);
  EXPECT_EQ(count_of<ClientEvent::Disconnected>(p.net, p.a), 0u);
  EXPECT_EQ(count_of<ClientEvent::Disconnected>(p.net, p.b), 0u);
}

TEST(ClientSessionRelay, SealedCandidatesCrossTheRelayAndThePunchRunsDirect) {
  Relayed p(73);
  p.net.cut(kA, kB);  // no stray direct traffic before the attempt
  p.net.run_for(2 * kSec);
  p.net.cut(kA, kB, false);
  const std::size_t trace_from = p.net.trace().size();
  p.attempt();
  p.net.run_for(5 * kSec);
  for (const std::size_t i : {p.a, p.b}) {
    SCOPED_TRACE(i);
    const auto& ev = p.net.client_events(i);
    std::vector<bool> relayed;
    for (const ClientEvent& e : ev) {
      if (const auto* c = std::get_if<ClientEvent::Connected>(&e.v)) relayed.push_back(c->relayed);
    }
    EXPECT_EQ(relayed, std::vector<bool>{false});
  }
  EXPECT_TRUE(is_direct(p.ca().node().conn_path(p.conn_a())));
  EXPECT_TRUE(is_direct(p.cb().node().conn_path(p.conn_b())));
  EXPECT_FALSE(p.ca().tables().upgrades.contains(p.idb));
  EXPECT_TRUE(p.ca().tables().attempts.empty());
  // Both ends sent through R (the sealed candidates) before talking directly.
  const auto sent = [&](const SocketAddr& from, const SocketAddr& to) {
    const std::string needle = from.to_string() + " > " + to.to_string() + " ";
    return std::any_of(p.net.trace().begin() + static_cast<std::ptrdiff_t>(trace_from),
                       p.net.trace().end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  };
  EXPECT_TRUE(sent(kA, kR));
  EXPECT_TRUE(sent(kB, kR));
  EXPECT_TRUE(sent(kA, kB));
  EXPECT_TRUE(sent(kB, kA));
  // The session works: a message crosses directly.
  p.exchange();
  EXPECT_EQ(count_of<ClientEvent::Message>(p.net, p.b), 1u);
}

TEST(ClientSessionRelay, UpgradeDroppedWithoutAnAttemptOnceThePathIsDirect) {
  // A session over a relayed path whose connection later moved to a direct one: the
  // schedule entry still names it. The next visit drops it and starts no attempt.
  Relayed p(79);
  p.net.cut(kA, kB);
  p.net.run_for(2 * kSec);
  p.net.cut(kA, kB, false);
  p.attempt();
  p.net.run_for(5 * kSec);
  const std::uint64_t x = p.conn_a();
  ASSERT_TRUE(is_direct(p.ca().node().conn_path(x)));
  ASSERT_TRUE(p.ca().tables().attempts.empty());
  const std::size_t trace_from = p.net.trace().size();
  p.net.post(p.a, [&](Client& c, std::uint64_t now) {
    c.tables().upgrades[p.idb] = client::Upgrade{3, now + kSec / 2, x};
  });
  p.net.run_for(2 * kSec);
  EXPECT_FALSE(p.ca().tables().upgrades.contains(p.idb));
  EXPECT_TRUE(p.ca().tables().attempts.empty());
  EXPECT_EQ(p.conn_a(), x);
  // Nothing went to R: no binding, no signal.
  const std::string to_r = kA.to_string() + " > " + kR.to_string() + " ";
  EXPECT_TRUE(std::none_of(p.net.trace().begin() + static_cast<std::ptrdiff_t>(trace_from),
                           p.net.trace().end(),
                           [&](const std::string& l) { return l.find(to_r) != std::string::npos; }));
}

// ---- A peer's refusal of an invite handshake ----

TEST(ClientSessionRefusal, PeerRefusalGivesInviteStatusWithTheExpectedGroup) {
  struct Case {
    const char* what;
    bool used;
    std::uint64_t stamp;  // 0: long expired; else valid from now
    bool group;
    std::string_view word;
  };
  const Case cases[] = {
      {"used, for a group", true, 1, true, "used_up"},
      {"used, no group", true, 1, false, "used_up"},
      {"expired, for a group", false, 0, true, "expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimNet net(83);
    const std::size_t a = net.add_client(kA);
    const std::size_t b = net.add_client(kB);
    const Id32 idb = net.client(b).id();
    const node::PskId psk_id{0x51};
    const Secret<32> psk(id32(0x33));
    const Id16 group{0x77};
    net.post(b, [&](Client& cl, std::uint64_t now) {
      PskKind kind;
      kind.kind = PskKind::OneTime;
      kind.used = c.used;
      kind.stamp = c.stamp ? now / kSec : 0;
      cl.node().install_psk(psk_id, psk.clone(), kind);
    });
    net.post(a, [&](Client& cl, std::uint64_t now) {
      if (c.group) cl.invites().tables_for_test().expected_groups[idb] = group;
      (void)cl.node().connect(now, Path::direct(kB), psk_id, psk, idb);
    });
    net.run_for(2 * kSec);
    std::vector<ClientEvent::InviteStatus> got;
    for (const ClientEvent& e : net.client_events(a)) {
      if (const auto* s = std::get_if<ClientEvent::InviteStatus>(&e.v)) got.push_back(*s);
    }
    // One per refused retransmission of the handshake, all alike.
    ASSERT_FALSE(got.empty());
    for (const auto& g : got) {
      EXPECT_EQ(g.inviter, idb);
      EXPECT_EQ(g.reason, c.word);
      EXPECT_EQ(g.group, c.group ? std::optional<Id16>(group) : std::nullopt);
    }
    EXPECT_EQ(net.client(a).tables().conn_states.size(), 0u);
  }
}

}  // namespace
}  // namespace wxr::client::test
