// Contacts that find each other through rendezvous records in the own DHT and
// meet at the relay a record names; and what a local network change resets.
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
const SocketAddr kRelay = SocketAddr::v4({10, 0, 0, 9}, 4000);
const std::vector<SocketAddr> kDhtNodes = {SocketAddr::v4({10, 0, 1, 1}, 4000),
                                           SocketAddr::v4({10, 0, 1, 2}, 4000),
                                           SocketAddr::v4({10, 0, 1, 3}, 4000)};
constexpr std::uint64_t kSec = 1'000'000;

// The key of the record publisher signs for its contact under their secret.
dht::Key record_key(const Secret<32>& s, const Id32& publisher) {
  const Secret<32> seed = crypto::hkdf<32>("wxr/v1/contact-rv", s.view(), publisher);
  return dht::Record::key_for(crypto::Identity::from_seed(seed).public_key(),
                              contact_key<32>(s, "rv-salt").array());
}

// A (with a relay) and B are contacts from their stores, with no address to dial
// each other at; C is a contact of B only, who never publishes. Three DHT nodes and
// a relay node serve them. A and B soon meet at the relay through their rendezvous
// slots, and the contact check moves them to a session-bound secret.
struct Net {
  SimNet net;
  std::size_t a, b;
  Id32 ida, idb;
  const Id32 idc = id32(0xc0);
  const ByteArray<32> secret{0x42, 0x17};
  const ByteArray<32> secret_c{0x43};

  explicit Net(std::uint64_t seed) : net(seed) {
    net.add_node(kRelay);
    for (const SocketAddr& n : kDhtNodes) net.add_node(n);
    ClientConfig ca = ClientConfig::defaults();
    ca.bootstrap = kDhtNodes;
    ClientConfig cb = ca;
    ca.relay = kRelay;
    a = net.add_client(kA, ca);
    b = net.add_client(kB, cb);
    ida = net.client(a).id();
    idb = net.client(b).id();
    EXPECT_TRUE(net.store(a)->put(k::key(k::kContact, idb), secret));
    EXPECT_TRUE(net.store(b)->put(k::key(k::kContact, ida), secret));
    EXPECT_TRUE(net.store(b)->put(k::key(k::kContact, idc), secret_c));
    net.restart(a);
    net.restart(b);
    net.cut(kA, kB);  // they can meet only through the relay
  }
  template <class F>
  void on(std::size_t i, F f) {
    net.post(i, f);
    net.run_for(1000);
  }
};

TEST(ClientContactRecord, PublishedOnlyWithARelayAndRepublishedEveryHalfHour) {
  Net n(41);
  n.net.run_for(20 * kSec);
  EXPECT_FALSE(n.net.client(n.b).next_rdv_publish());  // no relay: never published
  const auto first = n.net.client(n.a).next_rdv_publish();
  ASSERT_TRUE(first);
  const std::uint64_t published = *first - 1800 * kSec;
  // Copies of A's record, under the secret A holds for B now, that last an hour
  // from at_s or longer.
  const auto held = [&](std::uint64_t at_s) {
    const Secret<32>& now_secret = n.net.client(n.a).tables().contacts.at(n.idb).secret;
    std::size_t copies = 0;
    for (std::size_t node = 1; node <= 3; ++node) {
      const dht::Record* r = n.net.node_dht(node).records().find(record_key(now_secret, n.ida));
      if (r && r->expiry >= at_s + 3600) ++copies;
    }
    return copies;
  };
  // The record moved with the secret at once, not at the next half-hour publish.
  EXPECT_FALSE(
      std::ranges::equal(n.net.client(n.a).tables().contacts.at(n.idb).secret.view(), n.secret));
  EXPECT_GT(held(published / kSec), 0u);
  n.net.run_for(*first - n.net.now() + 10 * kSec);
  EXPECT_EQ(n.net.client(n.a).next_rdv_publish(), *first + 1800 * kSec);
  EXPECT_GT(held(*first / kSec), 0u);
}

TEST(ClientContactRecord, ConnectContactMeetsAtTheRecordsRelayOrFails) {
  Net n(43);
  n.net.run_for(20 * kSec);
  ASSERT_TRUE(n.net.client(n.a).next_rdv_publish());
  // Their slots have met already: the lookup under the secret B holds now finds
  // A's record, and the live connection is left alone.
  ASSERT_TRUE(n.net.client(n.b).tables().connection_index.contains(n.ida));
  n.on(n.b, [&](Client& c, std::uint64_t now) { c.connect_contact(now, n.ida); });
  n.net.run_for(30 * kSec);
  ASSERT_TRUE(n.net.client(n.b).tables().connection_index.contains(n.ida));
  ASSERT_TRUE(n.net.client(n.a).tables().connection_index.contains(n.idb));
  const auto up = events_of<ClientEvent::Connected>(n.net, n.b);
  ASSERT_FALSE(up.empty());
  EXPECT_TRUE(up.back().relayed);
  EXPECT_TRUE(events_of<ClientEvent::ConnectFailed>(n.net, n.b).empty());

  // C has published nothing; then a record under C's key that does not open.
  const Id32 token_c = contact_relay_token(Secret<32>(n.secret_c));
  n.on(n.b, [&](Client& c, std::uint64_t now) { c.connect_contact(now, n.idc); });
  n.net.run_for(5 * kSec);
  n.on(n.a, [&](Client& c, std::uint64_t now) {
    const Secret<32> s(n.secret_c);
    const Secret<32> seed = crypto::hkdf<32>("wxr/v1/contact-rv", s.view(), n.idc);
    auto r =
        dht::Record::sign(crypto::Identity::from_seed(seed), contact_key<32>(s, "rv-salt").array(),
                          now, now / kSec + 600, Bytes(30, 0x11));
    (void)c.dht().put(now, *r);
  });
  n.net.run_for(3 * kSec);
  n.on(n.b, [&](Client& c, std::uint64_t now) { c.connect_contact(now, n.idc); });
  n.on(n.b, [&](Client& c, std::uint64_t now) { c.connect_contact(now, id32(0x99)); });
  n.net.run_for(5 * kSec);
  const auto failed = events_of<ClientEvent::ConnectFailed>(n.net, n.b);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].key, token_c);
  EXPECT_EQ(failed[1].key, token_c);
}

// Two contacts connected directly, with a relayed connection's upgrade entry and a
// NAT view for the network change to reset.
TEST(ClientContactRecord, NetworkChangeResetsTheViewAndHurriesEverything) {
  SimNet net(47);
  const std::size_t a = net.add_client(kA);
  const std::size_t b = net.add_client(kB);
  const Id32 ida = net.client(a).id();
  const Id32 idb = net.client(b).id();
  const ByteArray<32> secret{0x51};
  for (const auto& [i, peer, at] : {std::tuple{a, idb, kB}, std::tuple{b, ida, kA}}) {
    wire::Writer w;
    w.put_u8(1);
    addr::write_addr(w, at);
    ASSERT_TRUE(net.store(i)->put(k::key(k::kContact, peer), secret));
    ASSERT_TRUE(net.store(i)->put(k::key(k::kPeerAddrs, peer), std::move(w).finish()));
    net.restart(i);
  }
  net.run_for(15 * kSec);
  ASSERT_TRUE(net.client(a).tables().connection_index.contains(idb));

  struct Seen {
    std::uint64_t now, pings_before, lookups_before, changes_before;
    std::uint64_t interval, hold, pings;  // right after the change
  } seen{};
  net.post(a, [&](Client& c, std::uint64_t now) {
    auto& t = c.tables();
    add_observation(t.stun_observations, kDhtNodes[0], SocketAddr::v4({203, 0, 113, 1}, 9));
    c.set_mapped(now, SocketAddr::v4({203, 0, 113, 2}, 9));
    t.upgrades[id32(1)] = Upgrade{4, now + 100 * kSec, 77};
    t.upgrades[id32(2)] = Upgrade{2, now + kSec, 78};
    c.net().wake_request = false;
    Conn& conn = c.conn_for(idb)->conn;
    seen = {now, conn.stats().keepalive_pings, c.dht().lookup_count(), c.net_changes()};
    c.network_changed(now);
    seen.interval = conn.keepalive_interval();
    seen.hold = conn.keepalive_hold_until();
    seen.pings = conn.stats().keepalive_pings;
  });
  net.run_for(1000);
  Client& c = net.client(a);
  const std::uint64_t now = seen.now;
  const struct {
    std::string_view what;
    bool holds;
  } rows[] = {
      {"observations forgotten", c.tables().stun_observations.empty()},
      {"mapped address forgotten", !c.public_addr()},
      {"STUN due", c.next_stun_probe() == now},
      {"counted", c.net_changes() == seen.changes_before + 1},
      {"start-up window", c.startup_until() == now + 30 * kSec},
      {"hurry window", c.rdv_hurry_until() == now + 30 * kSec},
      {"dialing due", c.next_dial() <= now + kSec},
      {"late upgrade pulled in", c.tables().upgrades.at(id32(1)).next == now + 3 * kSec},
      {"early upgrade kept", c.tables().upgrades.at(id32(2)).next == now + kSec},
      {"upgrade tries reset",
       c.tables().upgrades.at(id32(1)).tries == 0 && c.tables().upgrades.at(id32(2)).tries == 0},
      {"fast keep-alive", seen.interval == 300'000},
      {"held 5 s", seen.hold == now + 5 * kSec},
      {"pinged", seen.pings == seen.pings_before + 1},
      {"own-id lookup", c.dht().lookup_count() > seen.lookups_before},
      {"wake request", c.net().wake_request},
  };
  for (const auto& r : rows) EXPECT_TRUE(r.holds) << r.what;
}

}  // namespace
}  // namespace wxr::client::test
