// Anchors and the seed policy, the relay pool and its adopted relay, the tick's
// relay steps, DHT bootstrap, and a contact's helper relay.
#include <gtest/gtest.h>

#include <set>

#include "client/store_keys.h"
#include "client/testing/relay_pool.h"
#include "client/testing/simnet.h"
#include "client/tests/client_fixture.h"
#include "client/tests/views_fixture.h"

namespace wxr::client::test {
namespace {

namespace k = client::keys;

const SocketAddr kSelf = SocketAddr::v4({198, 51, 100, 50}, 4000);

SocketAddr relay_at(std::uint8_t n, std::uint16_t port = 7000) {
  return SocketAddr::v4({192, 0, 2, n}, port);
}

// A client that knows the relays of pool as DHT relays.
struct WithRelays {
  std::shared_ptr<MemStore> store = opened_store();
  std::optional<Client> c;
  testing::RelayPool pool{kSelf};

  explicit WithRelays(ClientConfig config = ClientConfig::defaults(), std::uint64_t seed = 1) {
    c.emplace(std::move(*open_on(store, std::move(config), seed)));
    c->net().local_candidates = {kSelf};
  }
  void add(const SocketAddr& a, std::uint8_t seed) { pool.add(a, seed); }
  // Pings the pool and hands the answers back.
  void learn(std::uint64_t now) {
    pool.learn(*c, now);
    pump(now);
  }
  void pump(std::uint64_t now) {
    while (auto d = c->poll_transmit(now)) (void)pool.route(*c, now, d->first, d->second);
  }
};

// ---- Anchors and seeds ----

TEST(ClientRelaysAnchors, StoredAnchorsAfterTheDhtRelaysWithoutSeeds) {
  ClientConfig cfg = ClientConfig::defaults();
  cfg.bootstrap = {relay_at(9), SocketAddr::v4({192, 0, 2, 200}, 5000)};
  WithRelays w(cfg);
  w.add(relay_at(1), 1);
  w.add(relay_at(9), 9);  // a seed that relays is no anchor
  w.learn(kNow);
  w.c->tick(kNow);
  put(*w.store, k::kAnchors,
      "192.0.2.1:5000,bogus,[2001:db8::1]:7000, 198.51.100.7:9,192.0.2.200:5000,192.0.2.1:7000");
  const std::vector<SocketAddr> want{relay_at(1), relay_at(1, 5000),
                                     *SocketAddr::parse("[2001:db8::1]:7000")};
  EXPECT_EQ(w.c->known_anchors(), want);

  std::string twenty;
  for (int i = 0; i < 20; ++i)
    twenty += (i ? "," : "") + ("203.0.113.9:" + std::to_string(100 + i));
  auto fresh = open_on(opened_store(3));
  ASSERT_TRUE(fresh);
  put(fresh->store(), k::kAnchors, twenty);
  EXPECT_EQ(fresh->known_anchors().size(), 16u);
}

TEST(ClientRelaysAnchors, SeedPolicyAvoidsSeedsPastFourAnchors) {
  ClientConfig cfg = ClientConfig::defaults();
  cfg.bootstrap = {relay_at(1), relay_at(2)};
  WithRelays w(cfg);
  w.add(relay_at(1), 1);
  w.add(relay_at(3), 3);
  w.learn(kNow);
  w.c->relays().refresh_pool(kNow);
  ASSERT_EQ(w.c->relays().pool().size(), 2u);
  const std::optional<SocketAddr> adopted = w.c->relays().pool_relay();
  w.c->apply_seed_policy(4);
  EXPECT_EQ(w.c->relays().pool().size(), 2u);
  EXPECT_EQ(w.c->relays().pool_relay(), adopted);
  w.c->apply_seed_policy(5);
  EXPECT_EQ(w.c->relays().pool(), std::vector<SocketAddr>{relay_at(3)});
  EXPECT_EQ(w.c->relays().pool_relay() == relay_at(1), false);
  EXPECT_EQ(w.c->dht().relays(kNow), std::vector<SocketAddr>{relay_at(3)});
  EXPECT_NE(w.c->diag_line(kNow).find("seedAvoid=true"), std::string::npos) << w.c->diag_line(kNow);
  // The same set again changes nothing; four or fewer anchors lift it.
  w.c->relays().refresh_pool(kNow);
  const std::optional<SocketAddr> kept = w.c->relays().pool_relay();
  w.c->apply_seed_policy(7);
  EXPECT_EQ(w.c->relays().pool_relay(), kept);
  w.c->apply_seed_policy(4);
  EXPECT_NE(w.c->diag_line(kNow).find("seedAvoid=false"), std::string::npos);
}

TEST(ClientRelaysAnchors, TickSavesAnchorsEveryMinute) {
  WithRelays w;
  w.add(relay_at(1), 1);
  w.learn(kNow);
  w.c->dht_bootstrap(kNow, {});
  w.c->tick(kNow);
  EXPECT_EQ(w.store->get(k::kAnchors), bytes_of("192.0.2.1:7000"));
  w.add(relay_at(2), 2);
  w.learn(kNow + kSec);
  w.c->tick(kNow + 30 * kSec);
  EXPECT_EQ(w.store->get(k::kAnchors), bytes_of("192.0.2.1:7000"));
  w.c->tick(kNow + 61 * kSec);
  const std::string text = store::utf8_lossy(*w.store->get(k::kAnchors));
  EXPECT_NE(text.find("192.0.2.2:7000"), std::string::npos) << text;
}

// ---- The pool ----

TEST(ClientRelaysPool, OwnAddressesNeverEnterThePool) {
  WithRelays w;
  const SocketAddr mapped = SocketAddr::v4({203, 0, 113, 5}, 4000);
  const SocketAddr same_sym_ip = SocketAddr::v4({203, 0, 113, 9}, 6000);
  w.c->set_mapped(kNow, mapped);
  w.add(mapped, 1);
  w.add(kSelf, 2);
  w.add(same_sym_ip, 3);
  w.add(relay_at(4), 4);
  w.learn(kNow);
  // Seen from two reporters on two ports: a symmetric NAT at 203.0.113.9.
  w.c->tables().stun_observations = {{relay_at(50), SocketAddr::v4({203, 0, 113, 9}, 40000)},
                                     {relay_at(51), SocketAddr::v4({203, 0, 113, 9}, 40001)}};
  ASSERT_EQ(w.c->dht().relays(kNow).size(), 4u);
  w.c->relays().refresh_pool(kNow);
  EXPECT_EQ(w.c->relays().pool(), std::vector<SocketAddr>{relay_at(4)});
  EXPECT_EQ(w.c->relays().pool_relay(), relay_at(4));
}

TEST(ClientRelaysPool, AdoptedRelayStaysWhileInThePool) {
  WithRelays w;
  w.add(relay_at(1), 1);
  w.learn(kNow);
  w.c->relays().refresh_pool(kNow);
  ASSERT_EQ(w.c->relays().pool_relay(), relay_at(1));
  w.add(relay_at(2), 2);
  w.learn(kNow + kSec);  // both heard again; the pool's order may change
  w.c->relays().refresh_pool(kNow + kSec);
  EXPECT_EQ(w.c->relays().pool().size(), 2u);
  EXPECT_EQ(w.c->relays().pool_relay(), relay_at(1));
}

TEST(ClientRelaysPool, RandomUnderProtectionElseTheFirst) {
  std::set<SocketAddr> chosen;
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    for (const bool protect : {false, true}) {
      ClientConfig cfg = ClientConfig::defaults();
      WithRelays w(cfg, seed);
      if (protect) w.c->set_ip_protect(kNow, true);
      for (std::uint8_t n = 1; n <= 6; ++n) w.add(relay_at(n), n);
      w.learn(kNow);
      w.c->relays().refresh_pool(kNow);
      ASSERT_EQ(w.c->relays().pool().size(), 6u);
      ASSERT_TRUE(w.c->relays().pool_relay());
      if (protect) {
        chosen.insert(*w.c->relays().pool_relay());
      } else {
        EXPECT_EQ(w.c->relays().pool_relay(), w.c->relays().pool().front());
      }
    }
  }
  EXPECT_GT(chosen.size(), 1u);
}

TEST(ClientRelaysPool, EmptyPoolClearsRefreshesEveryFiveSecondsAndLooksUp) {
  WithRelays w;
  w.c->set_ip_protect(kNow, true);  // a relay is needed
  w.add(relay_at(1), 1);
  w.learn(kNow);
  w.c->dht_bootstrap(kNow, {});
  w.c->tick(kNow);
  ASSERT_EQ(w.c->relays().pool_relay(), relay_at(1));
  EXPECT_EQ(w.c->node().my_relay(), relay_at(1));  // the node sends through it
  // The relay leaves the DHT's relays (heard more than 30 minutes ago); the node
  // stays in its table, so lookups have someone to ask.
  const std::uint64_t later = kNow + 31 * 60 * kSec;
  w.c->relays().refresh_pool(later);
  EXPECT_TRUE(w.c->relays().pool().empty());
  EXPECT_FALSE(w.c->relays().pool_relay());
  const std::size_t lookups = w.c->dht().lookup_count();
  w.c->tick(later);  // ticks every 2 s from here
  EXPECT_EQ(w.c->dht().lookup_count(), lookups + 1);
  w.c->tick(later + 4 * kSec);
  EXPECT_EQ(w.c->dht().lookup_count(), lookups + 1);
  w.c->tick(later + 6 * kSec);
  EXPECT_EQ(w.c->dht().lookup_count(), lookups + 2);
}

TEST(ClientRelaysPool, ConfiguredRelayIsTheNodesWhileNoneIsAdopted) {
  ClientConfig cfg = ClientConfig::defaults();
  cfg.relay = relay_at(7);
  WithRelays w(cfg);
  w.c->dht_bootstrap(kNow, {});
  w.c->tick(kNow);
  EXPECT_FALSE(w.c->node().my_relay());  // protection off: none
  w.c->set_ip_protect(kNow, true);
  w.c->tick(kNow + 2 * kSec);
  EXPECT_FALSE(w.c->relays().pool_relay());
  EXPECT_EQ(w.c->node().my_relay(), relay_at(7));
}

TEST(ClientRelaysBootstrap, FirstMarksStartedLaterOnlyPing) {
  WithRelays w;
  w.add(relay_at(1), 1);
  w.learn(kNow);  // the first bootstrap: one node known afterwards
  EXPECT_EQ(w.c->dht_started(), kNow);
  ASSERT_EQ(w.c->dht().table().size(), 1u);
  const std::size_t lookups = w.c->dht().lookup_count();
  w.c->dht_bootstrap(kNow + kSec, {});
  EXPECT_EQ(w.c->dht().lookup_count(), lookups);  // an empty list starts no lookup
  w.c->dht_bootstrap(kNow + 2 * kSec, {relay_at(2)});
  EXPECT_EQ(w.c->dht_started(), kNow);
  EXPECT_EQ(w.c->dht().lookup_count(), lookups + 1);
  bool pinged = false;
  while (auto d = w.c->poll_transmit(kNow + 2 * kSec)) pinged = pinged || d->first == relay_at(2);
  EXPECT_TRUE(pinged);
  auto fresh = open_on(opened_store(4));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->dht_warm(kNow), 0u);
  EXPECT_EQ(fresh->dht_started(), kNow);
}

// ---- Helper relays ----

// B names a relay in its hellos (and announces extra addresses); A takes helpers.
struct HelperPair {
  testing::SimNet net;
  std::size_t a = 0, b = 0;
  Id32 ida{}, idb{};

  static ClientConfig cfg_a() {
    ClientConfig c = ClientConfig::defaults();
    c.accept_helpers = true;
    return c;
  }
  HelperPair(std::uint64_t seed, std::optional<SocketAddr> b_relay,
             std::vector<SocketAddr> b_extra = {}, ClientConfig a_cfg = cfg_a())
      : net(seed) {
    a = net.add_client(kAddrA, a_cfg);
    ClientConfig b_cfg = ClientConfig::defaults();
    b_cfg.relay = b_relay;
    b = net.add_client(kAddrB, b_cfg);
    ida = net.client(a).id();
    idb = net.client(b).id();
    const ByteArray<32> secret{0x42, 0x17};
    befriend(*net.store(a), idb, kAddrB, secret);
    befriend(*net.store(b), ida, kAddrA, secret);
    net.restart(a);
    net.restart(b);
    auto& cands = net.client(b).net().local_candidates;
    cands.insert(cands.end(), b_extra.begin(), b_extra.end());
  }
  Client& ca() { return net.client(a); }
  void connect() {
    net.run_for(15 * kSec);
    ASSERT_TRUE(ca().tables().connection_index.contains(idb));
  }
  template <class F>
  void job(std::size_t i, F fn) {
    net.post(i, [fn](Client& c, std::uint64_t now) { fn(c, now); });
    net.run_for(kSec);
  }
};

TEST(ClientRelaysHelper, OnlyAnAddressThisDeviceReachedIsAdopted) {
  const SocketAddr elsewhere = SocketAddr::v4({203, 0, 113, 66}, 4000);
  {
    SCOPED_TRACE("announced only");
    HelperPair p(21, elsewhere, {elsewhere});
    p.connect();
    ASSERT_TRUE(p.ca().tables().announced_addrs.contains(p.idb));
    const auto& ann = p.ca().tables().announced_addrs.at(p.idb);
    ASSERT_NE(std::find(ann.begin(), ann.end(), elsewhere), ann.end());
    EXPECT_FALSE(p.ca().config().relay);
    EXPECT_FALSE(p.net.store(p.a)->get(k::kHelper));
  }
  {
    SCOPED_TRACE("configured relay");
    ClientConfig a_cfg = HelperPair::cfg_a();
    a_cfg.relay = SocketAddr::v4({10, 0, 0, 9}, 4000);
    HelperPair p(22, kAddrB, {}, a_cfg);
    p.connect();
    EXPECT_EQ(p.ca().config().relay, a_cfg.relay);
    EXPECT_FALSE(p.net.store(p.a)->get(k::kHelper));
  }
}

TEST(ClientRelaysHelper, QuarantinedSenderAdoptsNothing) {
  HelperPair p(23, kAddrB);
  put(*p.net.store(p.a), k::key(k::kRequest, p.idb), bytes_of("x"));
  p.net.restart(p.a);
  p.connect();
  EXPECT_FALSE(p.ca().config().relay);
}

TEST(ClientRelaysHelper, DirectAddressAdoptedKeptAndClearable) {
  HelperPair p(24, kAddrB);
  std::size_t binds_at_b = 0;
  p.net.set_tap([&](const SocketAddr& from, const SocketAddr& to, ByteView d) {
    if (from == kAddrA && to == kAddrB && d.size() > 1 && d[1] == node::kind::kRelay) ++binds_at_b;
  });
  p.connect();
  EXPECT_EQ(p.ca().config().relay, kAddrB);
  wire::Writer w;
  addr::write_addr(w, kAddrB);
  EXPECT_EQ(p.net.store(p.a)->get(k::kHelper), std::move(w).finish());
  EXPECT_GT(binds_at_b, 0u);  // the contact token bound there
  // A later hello naming another relay replaces nothing.
  p.job(p.b, [&](Client& c, std::uint64_t) { c.send_contact_check(p.ida); });
  EXPECT_EQ(p.ca().config().relay, kAddrB);
  p.net.restart(p.a);
  EXPECT_EQ(p.ca().config().relay, kAddrB);  // reloaded from "helper"
  // Cut off, so B's next hello does not offer it again.
  p.net.cut(kAddrA, kAddrB);
  p.job(p.a, [](Client& c, std::uint64_t now) { c.relays().clear_helper(now); });
  EXPECT_FALSE(p.ca().config().relay);
  EXPECT_FALSE(p.net.store(p.a)->get(k::kHelper));
  p.net.restart(p.a);
  EXPECT_FALSE(p.ca().config().relay);
}

}  // namespace
}  // namespace wxr::client::test
