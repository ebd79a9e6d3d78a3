// Found rendezvous-slot payloads at one client: freshness, clock skew, the punch
// plan and its summary, the relay binding, the dials and the local-address rule,
// the punch candidates of an offer, and the own-device rendezvous states.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/time_units.h"
#include "client/cands.h"
#include "client/derive.h"
#include "client/store_keys.h"
#include "client/tests/client_fixture.h"
#include "client/tests/rdv_fixture.h"
#include "keys/blake3.h"

namespace wxr::client::test {
namespace {

constexpr std::uint64_t kNowS = kNow / kSecond;
const SocketAddr kSelf = SocketAddr::v4({203, 0, 113, 5}, 4000);
const SocketAddr kRelayP = SocketAddr::v4({1, 2, 3, 4}, 5);
const SocketAddr kRelayO = SocketAddr::v4({198, 51, 100, 77}, 3478);

Bytes payload(std::uint64_t v, const Cands& offer) {
  wire::Writer w;
  w.put_u64(v);
  w.put(offer.encode());
  return std::move(w).finish();
}

Cands offer_of(std::vector<SocketAddr> addrs, bool symmetric = false, std::int32_t step = 0,
               std::optional<SocketAddr> relay = std::nullopt) {
  Cands c;
  c.addrs = std::move(addrs);
  c.symmetric = symmetric;
  c.port_step = step;
  c.relay = relay;
  return c;
}

std::vector<std::string_view> stages(const Client& c) {
  std::vector<std::string_view> out;
  for (const auto& p : queued<ClientEvent::ConnectProgress>(c)) out.push_back(p.stage);
  return out;
}

bool has_stage(const Client& c, std::string_view stage) {
  const auto s = stages(c);
  return std::find(s.begin(), s.end(), stage) != s.end();
}

// One client with a contact slot (or an inviter-side invite slot) at slot 0.
class Rdv {
 public:
  explicit Rdv(ClientConfig config = ClientConfig::defaults(), std::uint64_t seed = 1) {
    auto c = open_on(store_, std::move(config), seed);
    EXPECT_TRUE(c);
    c_.emplace(std::move(*c));
    c_->net().local_candidates = {kSelf};
    c_->start(kNow);
  }
  Client& c() { return *c_; }
  // A contact slot whose dialing side is `dials`.
  std::size_t contact(bool dials, std::uint8_t secret = 7) {
    peer_ = id32(dials ? 0xff : 0x00);
    if (c_->id() == peer_) peer_[31] ^= 1;
    Secret<32> s = secret_of(secret);
    c_->install_contact(peer_, s);
    c_->rendezvous_keys(kNow, peer_);
    return c_->slots().size() - 1;
  }
  std::size_t inviter_slot() {
    (void)c_->create_invite_with(kNow, 3'600, 0);
    return c_->slots().size() - 1;
  }
  const Id32& peer() const { return peer_; }
  const Id32& token(std::size_t i) { return c_->slots()[i].relay_token; }
  const Punch* plan(std::size_t i) { return c_->punch_service().plan(punch::punch_id(token(i))); }
  std::string diag(std::string_view key) { return diag_value(c_->diag_line(kNow), key); }

 private:
  std::shared_ptr<MemStore> store_ = std::make_shared<MemStore>();
  std::optional<Client> c_;
  Id32 peer_{};
};

// ---- Freshness and clock skew ----

TEST(ClientRendezvousPayload, FreshnessWindowDependsOnExpectedPeer) {
  struct Case {
    bool expected_peer;
    std::uint64_t age_s;
    bool fresh;
  };
  const Case cases[] = {
      {false, 300, true}, {false, 301, false}, {true, 1'020, true}, {true, 1'021, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.expected_peer << " " << k.age_s);
    Rdv r;
    const std::size_t i = k.expected_peer ? r.contact(false) : r.inviter_slot();
    r.c().on_slot_plain(kNow, i, payload(kNowS - k.age_s, offer_of({kRelayO})));
    EXPECT_EQ(queued<ClientEvent::Rendezvous>(r.c()).size(), k.fresh ? 1u : 0u);
    EXPECT_EQ(r.diag("found"), k.fresh ? "1" : "0");
    EXPECT_EQ(r.diag("stale"), k.fresh ? "0" : "1");
  }
}

TEST(ClientRendezvousPayload, SamePayloadTwiceIsUsedOnce) {
  Rdv r;
  const std::size_t i = r.contact(false);
  const Bytes p = payload(kNowS - 5, offer_of({kRelayO}));
  r.c().on_slot_plain(kNow, i, p);
  r.c().on_slot_plain(kNow + kSecond, i, p);
  EXPECT_EQ(queued<ClientEvent::Rendezvous>(r.c()).size(), 1u);
  EXPECT_EQ(r.diag("stale"), "1");
  EXPECT_EQ(r.c().slots()[i].peer_time, kNowS - 5);
}

TEST(ClientRendezvousPayload, MalformedPayloadsChangeNothing) {
  Rdv r;
  const std::size_t i = r.contact(false);
  r.c().on_slot_plain(kNow, i, Bytes(7, 0));
  Bytes bad = payload(kNowS, offer_of({kRelayO}));
  bad[8] = 9;  // no such Cands version
  r.c().on_slot_plain(kNow, i, bad);
  r.c().on_slot_plain(kNow, i + 1, payload(kNowS, offer_of({kRelayO})));
  EXPECT_TRUE(queued<ClientEvent::Rendezvous>(r.c()).empty());
  EXPECT_EQ(r.diag("stale"), "0");
  EXPECT_EQ(r.c().slots()[i].peer_time, 0u);
}

TEST(ClientRendezvousPayload, ClockSkewOncePerHourAbove600s) {
  Rdv r;
  const std::size_t i = r.contact(false);
  r.c().on_slot_plain(kNow, i, payload(kNowS + 600, offer_of({kRelayO})));
  EXPECT_TRUE(queued<ClientEvent::ClockSkew>(r.c()).empty());
  r.c().on_slot_plain(kNow, i, payload(kNowS + 601, offer_of({kRelayO})));
  r.c().on_slot_plain(kNow + 3'599 * kSecond, i, payload(kNowS + 5'000, offer_of({kRelayO})));
  ASSERT_EQ(queued<ClientEvent::ClockSkew>(r.c()).size(), 1u);
  EXPECT_EQ(queued<ClientEvent::ClockSkew>(r.c())[0].peer_ahead_s, 601);
  r.c().on_slot_plain(kNow + 3'601 * kSecond, i, payload(kNowS + 9'000, offer_of({kRelayO})));
  EXPECT_EQ(queued<ClientEvent::ClockSkew>(r.c()).size(), 2u);
}

// ---- Plans, summaries and relays ----

void symmetric_random(Client& c) {
  auto& obs = c.tables().stun_observations;
  obs.clear();
  const std::uint16_t ports[] = {1000, 5000, 9000};
  for (std::uint8_t k = 0; k < 3; ++k) {
    add_observation(obs, SocketAddr::v4({192, 0, 2, static_cast<std::uint8_t>(k + 1)}, 3478),
                    SocketAddr::v4({203, 0, 113, 5}, ports[k]));
  }
}

TEST(ClientRendezvousPlan, PortPredictionTable) {
  const Cands peer_sr = offer_of(
      {SocketAddr::v4({10, 0, 0, 5}, 4000), SocketAddr::v4({198, 51, 100, 9}, 7000)}, true, 0);
  const Cands peer_easy = offer_of({SocketAddr::v4({198, 51, 100, 9}, 7000)});
  struct Case {
    const char* name;
    bool own_sr;
    Cands offer;
    bool saver;
    std::string summary;
    std::string_view stage;
    bool planned;
  };
  Cands sr_relay = peer_sr;
  sr_relay.relay = kRelayP;
  const Case cases[] = {
      {"spray", false, peer_sr, false, "me=easy peer=sym-random spray=true aux=0 relay=None",
       "ports", true},
      {"saver", false, peer_sr, true, "me=easy peer=sym-random spray=false aux=0 relay=None",
       "direct", true},
      {"aux", true, peer_easy, false, "me=sym-random peer=easy spray=false aux=256 relay=None",
       "ports", true},
      {"easy", false, peer_easy, false, "me=easy peer=easy spray=false aux=0 relay=None", "direct",
       true},
      {"both-relay", true, sr_relay, false,
       "me=sym-random peer=sym-random spray=false aux=0 relay=Some(1.2.3.4:5)", "", false},
      {"both-none", true, peer_sr, false,
       "me=sym-random peer=sym-random spray=false aux=0 relay=None", "blocked", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Rdv r;
    const std::size_t i = r.contact(false);
    if (k.own_sr) symmetric_random(r.c());
    r.c().set_power(false, false, k.saver);
    r.c().on_slot_plain(kNow, i, payload(kNowS, k.offer));
    ASSERT_TRUE(r.c().last_punch());
    EXPECT_EQ(*r.c().last_punch(), k.summary);
    const Punch* plan = r.plan(i);
    ASSERT_EQ(plan != nullptr, k.planned);
    if (!k.stage.empty()) EXPECT_TRUE(has_stage(r.c(), k.stage));
    if (!plan) {
      EXPECT_FALSE(has_stage(r.c(), "direct"));
      EXPECT_FALSE(has_stage(r.c(), "ports"));
      continue;
    }
    if (std::string_view(k.name) == "spray") {
      // The first step has sprayed its share already.
      EXPECT_EQ(plan->spray_budget + punch::kSprayPerStep, 2'048u);
      EXPECT_EQ(plan->peer_ip, SocketAddr::v4({198, 51, 100, 9}, 7000));
    } else {
      EXPECT_FALSE(plan->peer_ip);
    }
    EXPECT_EQ(plan->aux_sockets, std::string_view(k.name) == "aux" ? 256 : 0);
    EXPECT_EQ(r.c().slot_need_relay(), std::string_view(k.name) == "both-none");
  }
}

TEST(ClientRendezvousPlan, NoRevealWithoutRelayWaitsForConsent) {
  ClientConfig config;
  config.ip_protect = true;
  Rdv r(config);
  const std::size_t i = r.contact(false);
  r.c().on_slot_plain(kNow, i, payload(kNowS, offer_of({kRelayO})));
  EXPECT_TRUE(has_stage(r.c(), "waiting"));
  const auto asked = queued<ClientEvent::DirectConsentNeeded>(r.c());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].identity, r.peer());
  EXPECT_FALSE(asked[0].nearby);
  EXPECT_TRUE(r.c().slot_need_relay());
  EXPECT_EQ(r.plan(i), nullptr);
  EXPECT_EQ(r.c().node().init_hs_count(), 0u);
}

TEST(ClientRendezvousPlan, ChainBindingUsesOneTokenOnBothSides) {
  // Two devices of one contact under IP protection, each with its own relay.
  const Secret<32> secret = secret_of(9);
  std::vector<std::optional<Client>> sides;
  std::vector<std::shared_ptr<MemStore>> stores;
  for (std::uint64_t seed : {11, 12}) {
    ClientConfig config;
    config.ip_protect = true;
    config.relay = seed == 11 ? kRelayO : kRelayP;
    stores.push_back(std::make_shared<MemStore>());
    auto c = open_on(stores.back(), config, seed);
    ASSERT_TRUE(c);
    sides.emplace_back(std::move(*c));
  }
  Client& a = *sides[0];
  Client& b = *sides[1];
  for (auto [me, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    Secret<32> s = secret.clone();
    me->install_contact(other->id(), s);
    me->start(kNow);
    me->rendezvous_keys(kNow, other->id());
  }
  const std::size_t ia = a.slots().size() - 1;
  const std::size_t ib = b.slots().size() - 1;
  a.on_slot_plain(kNow, ia, payload(kNowS, offer_of({}, false, 0, kRelayP)));
  b.on_slot_plain(kNow, ib, payload(kNowS, offer_of({}, false, 0, kRelayO)));
  const Id32 k = a.slots()[ia].relay_token;
  ASSERT_EQ(k, b.slots()[ib].relay_token);
  const Id32 t = blake3::derive_key("wxr/v3/chain-token", k).array();
  // Each side binds the chain token at its own relay (the first side chains on to
  // the other's relay), and neither asks for consent: a relay carries the meeting.
  EXPECT_TRUE(a.relay_service().binding(t, kRelayO));
  EXPECT_TRUE(b.relay_service().binding(t, kRelayP));
  for (Client* c : {&a, &b}) {
    EXPECT_TRUE(queued<ClientEvent::DirectConsentNeeded>(*c).empty());
    // Only the dialing side dials, through the relay under the chain token.
    EXPECT_EQ(c->node().init_hs_count(), c->slots().back().side == 1 ? 1u : 0u);
  }
}

// ---- Dials ----

TEST(ClientRendezvousDial, AtMostEightDirectDialsOnTheDialingSide) {
  std::vector<SocketAddr> ten;
  for (std::uint8_t k = 1; k <= 10; ++k) ten.push_back(SocketAddr::v4({198, 51, 100, k}, 4000));
  for (const bool dials : {true, false}) {
    Rdv r;
    const std::size_t i = r.contact(dials);
    r.c().on_slot_plain(kNow, i, payload(kNowS, offer_of(ten)));
    EXPECT_EQ(r.c().node().init_hs_count(), dials ? 8u : 0u);
    EXPECT_EQ(r.c().tables().attempts.contains(r.token(i)), dials);
  }
}

TEST(ClientRendezvousDial, PrivateUnannouncedAddressIsNeitherPunchedNorDialled) {
  ClientConfig config;
  config.lan_after_internet = true;
  Rdv r(config);
  const std::size_t i = r.contact(true);
  const SocketAddr lan = SocketAddr::v4({192, 168, 1, 7}, 5000);
  const SocketAddr loop = SocketAddr::v4({127, 0, 0, 1}, 6000);
  r.c().on_slot_plain(kNow, i, payload(kNowS, offer_of({lan, loop})));
  const Punch* plan = r.plan(i);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->candidates, std::vector<SocketAddr>{loop});
  EXPECT_EQ(r.c().node().init_hs_count(), 1u);
}

TEST(ClientRendezvousDial, RelayedDialRunsOnce) {
  Rdv r;
  const Id32 key = id32(0x42);
  auto& attempts = r.c().tables().attempts;
  EXPECT_FALSE(r.c().dial_via_relay(kNow, key));
  Attempt a;
  a.active = true;
  a.deadline = kNow + kSecond;
  attempts.insert_or_assign(key, std::move(a));
  EXPECT_FALSE(r.c().dial_via_relay(kNow, key));  // no relay
  attempts.at(key).relay = kRelayP;
  attempts.at(key).kind = 1;
  EXPECT_FALSE(r.c().dial_via_relay(kNow, key));  // an upgrade
  attempts.at(key).kind = 0;
  EXPECT_TRUE(r.c().dial_via_relay(kNow, key));
  EXPECT_TRUE(r.c().dial_via_relay(kNow, key));
  EXPECT_EQ(r.c().node().init_hs_count(), 1u);
  EXPECT_EQ(attempts.at(key).deadline, kNow + 20 * kSecond);
  EXPECT_EQ(r.c().last_punch(), " -> relay 1.2.3.4:5");
  attempts.at(key).active = false;
  EXPECT_TRUE(r.c().dial_via_relay(kNow, key));  // its relay-dialed flag
}

TEST(ClientRendezvousDial, PunchedDialFallsBackToTheRelayAfterOneAndAHalfSeconds) {
  Rdv r;
  const std::size_t i = r.contact(true);
  r.c().on_slot_plain(kNow, i, payload(kNowS, offer_of({kRelayO}, false, 0, kRelayP)));
  EXPECT_EQ(*r.c().last_punch(), "me=easy peer=easy spray=false aux=0 relay=Some(1.2.3.4:5)");
  EXPECT_EQ(r.c().node().init_hs_count(), 1u);  // the direct dial
  r.c().on_timeout(kNow + 1'400'000);
  EXPECT_FALSE(r.c().tables().attempts.at(r.token(i)).relay_dialed);
  r.c().on_timeout(kNow + 1'500'000);
  EXPECT_TRUE(r.c().tables().attempts.at(r.token(i)).relay_dialed);
  EXPECT_TRUE(r.c().last_punch()->ends_with(" -> relay 1.2.3.4:5"));
}

// ---- Punch candidates ----

TEST(ClientRendezvousCandidates, PredictedPortsByStep) {
  const SocketAddr hi = SocketAddr::v4({198, 51, 100, 9}, 65'500);
  std::vector<std::uint16_t> want{65'500};
  for (int k = -24; k <= 11; ++k) {
    if (k != 0) want.push_back(static_cast<std::uint16_t>(65'500 + 3 * k));
  }
  std::vector<std::uint16_t> got;
  for (const SocketAddr& a : punch_candidates(offer_of({hi}, true, 3))) got.push_back(a.port);
  EXPECT_EQ(got, want);
  EXPECT_EQ(got[1], 65'428);
  EXPECT_EQ(got.back(), 65'533);

  const SocketAddr a = SocketAddr::v4({198, 51, 100, 9}, 100);
  const auto zero = punch_candidates(offer_of({a}, true, 0));
  EXPECT_EQ(zero, std::vector<SocketAddr>(49, a));
  const auto down = punch_candidates(offer_of({a}, true, -2));
  ASSERT_EQ(down.size(), 49u);
  EXPECT_EQ(down[1].port, 148);
  EXPECT_EQ(down.back().port, 52);
  EXPECT_EQ(punch_candidates(offer_of({a, hi}, false, 5)), (std::vector<SocketAddr>{a, hi}));
  // Eight symmetric addresses give 392 candidates, all of which a plan keeps.
  std::vector<SocketAddr> eight(8, SocketAddr::v4({198, 51, 100, 9}, 30'000));
  EXPECT_EQ(punch_candidates(offer_of(eight, true, 1)).size(), punch::kMaxCandidates);
}

// ---- The own-device rendezvous ----

TEST(ClientRendezvousOwn, RedeemAtZeroOnlyDefersUntilTheTick) {
  Rdv r;
  r.c().own_rdv_start_redeem(0);
  EXPECT_TRUE(r.c().own_rdv_deferred());
  EXPECT_EQ(r.c().own_rdv_until(), 0u);
  const std::size_t before = r.c().slots().size();
  r.c().tick(kNow);
  EXPECT_FALSE(r.c().own_rdv_deferred());
  EXPECT_EQ(r.c().own_rdv_until(), kNow + 1'800 * kSecond);
  // The redeeming slot takes the place of the hosting one.
  ASSERT_EQ(r.c().slots().size(), before);
  const MlSlot& s = r.c().slots().back();
  EXPECT_TRUE(r.c().is_own_rdv_token(s.relay_token));
  EXPECT_EQ(s.side, 0);
  EXPECT_FALSE(s.expected_peer);
  EXPECT_EQ(s.deadline, kNow + 1'800 * kSecond);
  EXPECT_TRUE(r.c().node().psk_kind(s.psk_id));
}

TEST(ClientRendezvousOwn, HostingSlotDialsAndFollowsTheRoot) {
  Rdv r;
  // A fresh store holds a root: starting hosts the own-device slot.
  const auto own = std::find_if(r.c().slots().begin(), r.c().slots().end(), [&](const MlSlot& s) {
    return r.c().is_own_rdv_token(s.relay_token);
  });
  ASSERT_NE(own, r.c().slots().end());
  EXPECT_EQ(own->side, 1);
  EXPECT_EQ(own->deadline, 9'223'372'036'854ull * kSecond);
  const PskKind kind = *r.c().node().psk_kind(own->psk_id);
  EXPECT_EQ(kind.kind, PskKind::OneTime);
  EXPECT_EQ(kind.stamp, 9'223'372'036'854ull);
  EXPECT_FALSE(r.c().is_own_rdv_token(id32(1)));
}

}  // namespace
}  // namespace wxr::client::test
