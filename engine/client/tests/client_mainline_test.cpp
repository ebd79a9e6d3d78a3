// Rendezvous slots and the Mainline fallback: slot keys by side, epochs, the
// publish and lookup schedule, sequence numbers, the Mainline step's gates and
// items, and meetings in SimNet through the own DHT, through a Mainline swarm
// alone and between two devices of one account.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "base/time_units.h"
#include "client/derive.h"
#include "client/store_keys.h"
#include "client/testing/simnet_mainline.h"
#include "client/tests/client_fixture.h"
#include "client/tests/rdv_fixture.h"
#include "keys/invite.h"

namespace wxr::client::test {
namespace {

constexpr std::uint64_t kEpochUs = 21'600 * kSecond;
const SocketAddr kA = SocketAddr::v4({203, 0, 113, 10}, 4000);
const SocketAddr kB = SocketAddr::v4({203, 0, 113, 20}, 4000);
const SocketAddr kC = SocketAddr::v4({203, 0, 113, 30}, 4000);
const std::vector<SocketAddr> kDhtNodes = {SocketAddr::v4({198, 51, 100, 1}, 4000),
                                           SocketAddr::v4({198, 51, 100, 2}, 4000),
                                           SocketAddr::v4({198, 51, 100, 3}, 4000)};

bool noted(const Client& c, std::string_view stage) {
  const auto& st = c.tables().progress_stages;
  return std::any_of(st.begin(), st.end(), [&](const auto& s) { return s.first == stage; });
}

template <class Events>
bool has_stage(const Events& events, std::string_view stage) {
  return std::any_of(events.begin(), events.end(), [&](const ClientEvent& e) {
    const auto* p = std::get_if<ClientEvent::ConnectProgress>(&e.v);
    return p && p->stage == stage;
  });
}

struct One {
  explicit One(ClientConfig config = ClientConfig::defaults(), std::uint64_t seed = 1,
               std::shared_ptr<MemStore> s = nullptr)
      : store(s ? std::move(s) : std::make_shared<MemStore>()) {
    auto opened = open_on(store, std::move(config), seed);
    EXPECT_TRUE(opened);
    c.emplace(std::move(*opened));
    c->set_mainline_bootstrap({});
    c->net().local_candidates = {kA};
    c->start(kNow);
  }
  // Drops the own-device slot so that a test sees only its own slots (the tick
  // puts it back; slot() finds the test's).
  void only_test_slots() { c->tables().ml.slots.clear(); }
  MlSlot& slot() {
    for (MlSlot& s : c->tables().ml.slots) {
      if (!c->is_own_rdv_token(s.relay_token)) return s;
    }
    throw std::logic_error("no slot");
  }
  std::size_t contact(const Id32& peer, std::uint8_t secret = 7) {
    Secret<32> s = secret_of(secret);
    c->install_contact(peer, s);
    c->rendezvous_keys(kNow, peer);
    return c->slots().size() - 1;
  }
  std::shared_ptr<MemStore> store;
  std::optional<Client> c;
};

// ---- Slots ----

TEST(ClientMainlineSlots, ContactSlotsAreMirrored) {
  One a({}, 1);
  One b({}, 2);
  const std::size_t ia = a.contact(b.c->id(), 5);
  const std::size_t ib = b.contact(a.c->id(), 5);
  const MlSlot& sa = a.c->slots()[ia];
  const MlSlot& sb = b.c->slots()[ib];
  EXPECT_EQ(sa.own_key, sb.peer_key);
  EXPECT_EQ(sa.peer_key, sb.own_key);
  EXPECT_NE(sa.own_key, sa.peer_key);
  EXPECT_EQ(sa.relay_token, sb.relay_token);
  EXPECT_EQ(sa.side + sb.side, 1);
  const bool a_first = std::lexicographical_compare(a.c->id().begin(), a.c->id().end(),
                                                    b.c->id().begin(), b.c->id().end());
  EXPECT_EQ(sa.side, a_first ? 1 : 0);
  EXPECT_EQ(sa.contact, b.c->id());
  EXPECT_EQ(sa.base_interval, 20 * kSecond);
  // A second call keeps the one slot.
  a.c->rendezvous_keys(kNow, b.c->id());
  EXPECT_EQ(a.c->slots().size(), ia + 1);
}

TEST(ClientMainlineSlots, ContactSlotFollowsTheContactSecret) {
  One a;
  const Id32 peer = id32(0x33);
  const std::size_t i = a.contact(peer, 5);
  const Id32 old_key = a.c->slots()[i].own_key;
  Secret<32> fresh = secret_of(6);
  a.c->install_contact(peer, fresh);
  const auto& slots = a.c->slots();
  ASSERT_EQ(
      std::count_if(slots.begin(), slots.end(), [&](const MlSlot& s) { return s.contact == peer; }),
      1);
  const MlSlot& now_slot =
      *std::find_if(slots.begin(), slots.end(), [&](const MlSlot& s) { return s.contact == peer; });
  EXPECT_NE(now_slot.own_key, old_key);
  EXPECT_EQ(now_slot.relay_token, contact_relay_token(secret_of(6)));
}

TEST(ClientMainlineSlots, InviteSlotsBySide) {
  One a({}, 1);
  One b({}, 2);
  const invite::Invite inv = a.c->create_invite_with(kNow, 3'600, 0);
  ASSERT_TRUE(b.c->accept_invite(kNow, inv.to_link()));
  const MlSlot& sa = a.c->slots().back();
  const MlSlot& sb = b.c->slots().back();
  EXPECT_EQ(sa.side, 0);
  EXPECT_EQ(sb.side, 1);
  EXPECT_EQ(sa.own_key, sb.peer_key);
  EXPECT_EQ(sb.own_key, sa.peer_key);
  EXPECT_FALSE(sa.expected_peer);
  EXPECT_EQ(sb.expected_peer, a.c->id());
  EXPECT_EQ(sa.deadline, inv.expiry * kSecond);
  EXPECT_EQ(sb.deadline, kNow + 180 * kSecond);
  EXPECT_EQ(sa.base_interval, 2 * kSecond);
  const std::size_t before = b.c->slots().size();
  b.c->tick_ml(kNow + 180 * kSecond - 1);
  EXPECT_EQ(b.c->slots().size(), before);
  b.c->tick_ml(kNow + 180 * kSecond);
  EXPECT_EQ(b.c->slots().size(), before - 1);
}

TEST(ClientMainlineSlots, EpochNameChangesEverySixHours) {
  const std::uint64_t boundary = (kNow / kEpochUs + 1) * kEpochUs;
  EXPECT_EQ(slot_epoch(boundary - kEpochUs), slot_epoch(boundary - 1));
  EXPECT_NE(slot_epoch(boundary - 1), slot_epoch(boundary));
  EXPECT_EQ(slot_epoch(boundary), slot_epoch(boundary + kEpochUs - 1));
}

TEST(ClientMainlineSlots, InviterLookupSchedule) {
  struct Case {
    std::uint64_t age_s;
    std::uint64_t every_s;  // in the foreground
  };
  const Case cases[] = {{0, 2},   {179, 2},  {239, 2},  {240, 4},  {299, 4},
                        {300, 8}, {360, 16}, {420, 32}, {480, 60}, {5'000, 60}};
  for (const bool fg : {true, false}) {
    One a;
    a.only_test_slots();
    (void)a.c->create_invite_with(kNow, 86'400, 0);
    a.c->set_foreground(kNow, fg);
    for (const Case& k : cases) {
      SCOPED_TRACE(::testing::Message() << fg << " " << k.age_s);
      a.slot().next_lookup = 0;
      const std::uint64_t at = kNow + k.age_s * kSecond;
      a.c->tick_ml(at);
      EXPECT_EQ(a.slot().next_lookup - at, k.every_s * kSecond * (fg ? 1 : 4));
    }
  }
}

TEST(ClientMainlineSlots, ContactScheduleAndHurry) {
  for (const bool fg : {true, false}) {
    One a;
    a.only_test_slots();
    a.c->set_foreground(kNow, fg);
    a.contact(id32(0x44));
    a.c->tick_ml(kNow);
    EXPECT_EQ(a.slot().next_lookup - kNow, (fg ? 20 : 120) * kSecond);
    EXPECT_EQ(a.slot().next_publish - kNow, (fg ? 60 : 600) * kSecond);
    const std::uint64_t later = kNow + 1'000 * kSecond;
    a.c->network_changed(later);
    a.c->tick_ml(later);
    EXPECT_EQ(a.slot().next_lookup - later, kSecond);
    EXPECT_EQ(a.slot().next_publish - later, 5 * kSecond);
    const std::uint64_t after = later + 31 * kSecond;
    a.c->tick_ml(after);
    EXPECT_EQ(a.slot().next_lookup - after, (fg ? 20 : 120) * kSecond);
  }
}

TEST(ClientMainlineSlots, SequenceNeverGoesBackwards) {
  auto store = std::make_shared<MemStore>();
  Id32 own{};
  {
    One a({}, 1, store);
    a.only_test_slots();
    a.contact(id32(0x55));
    own = a.slot().own_key;
    a.c->tick_ml(kNow);
    a.slot().next_publish = 0;
    a.c->tick_ml(kNow + 1);  // the same second again
    EXPECT_EQ(a.slot().next_seq, kNow / kSecond + 2);
  }
  One again({}, 1, store);
  EXPECT_EQ(again.c->slot_seq(own, kNow), kNow / kSecond + 2);
  // A stored value above the current second raises the first sequence; a value
  // of another length does not count.
  wire::Writer w;
  w.put_u64(kNow / kSecond + 1'000);
  ASSERT_TRUE(store->put(keys::key(keys::kMainlineSeq, own), w.bytes()));
  EXPECT_EQ(again.c->slot_seq(own, kNow), kNow / kSecond + 1'000);
  ASSERT_TRUE(store->put(keys::key(keys::kMainlineSeq, own), Bytes(7, 0xff)));
  EXPECT_EQ(again.c->slot_seq(own, kNow), kNow / kSecond);
}

Id32 nth_id(std::size_t k) {
  Id32 id = id32(0xd0);
  id[30] = static_cast<std::uint8_t>(k >> 8);
  id[31] = static_cast<std::uint8_t>(k);
  return id;
}

// Lookups that never end here (no DHT node answers): each step starts at most 128,
// the table never holds more than 256, a waiting slot stays due, and an entry is
// forgotten after a minute.
TEST(ClientMainlineSlots, LookupsStartAtMost128AStepAndWaitForRoom) {
  One a;
  a.only_test_slots();
  for (std::size_t k = 0; k < 300; ++k) a.contact(nth_id(k));
  const auto& lookups = a.c->tables().ml.lookups;
  // Slots (the own-device one too) not looked up since at.
  const auto waiting = [&](std::uint64_t at) {
    const auto& slots = a.c->slots();
    return static_cast<std::size_t>(std::count_if(
        slots.begin(), slots.end(), [&](const MlSlot& s) { return s.next_lookup <= at; }));
  };
  struct Step {
    std::uint64_t at;
    std::size_t held;
    std::size_t looked_up;  // since the step's time (all are due at the last one)
  };
  for (const Step& st : {Step{kNow, 128, 128}, Step{kNow + kSecond, 256, 256},
                         Step{kNow + 2 * kSecond, 256, 256}, Step{kNow + 61 * kSecond, 128, 128}}) {
    SCOPED_TRACE(st.at - kNow);
    a.c->tick_ml(st.at);
    EXPECT_EQ(lookups.size(), st.held);
    EXPECT_EQ(waiting(st.at), a.c->slots().size() - st.looked_up);
  }
}

// Publishes due at once (300 new contact slots) go out at most 128 a step, those
// due longest first, so every slot is out by the third step.
TEST(ClientMainlineSlots, PublishesGoOutAtMost128AStep) {
  One a;
  a.only_test_slots();
  for (std::size_t k = 0; k < 300; ++k) a.contact(nth_id(k));
  const auto pubs = [&](std::uint64_t at) {
    return std::stoull(diag_value(a.c->diag_line(at), "pub"));
  };
  const auto never_published = [&] {
    const auto& slots = a.c->slots();
    return static_cast<std::size_t>(std::count_if(
        slots.begin(), slots.end(),
        [](const MlSlot& s) { return s.contact && s.next_publish <= kNow; }));
  };
  std::uint64_t before = pubs(kNow);
  for (const auto& [at, left] : {std::pair{kNow, 172u}, std::pair{kNow + kSecond, 44u},
                                 std::pair{kNow + 2 * kSecond, 0u}}) {
    SCOPED_TRACE(at - kNow);
    a.c->tick_ml(at);
    const std::uint64_t now_pubs = pubs(at);
    EXPECT_LE(now_pubs - before, client::MlTables::kPublishesPerStep);
    EXPECT_LE(never_published(), left);
    before = now_pubs;
  }
  EXPECT_EQ(never_published(), 0u);
}

// ---- The Mainline step ----

TEST(ClientMainlineStep, JoinsAfterASecondOfNeed) {
  One a;
  a.only_test_slots();
  a.contact(id32(0x77));
  a.c->tick_mainline(kNow);
  a.c->tick_mainline(kNow + kSecond - 1);
  EXPECT_EQ(a.c->mainline(), nullptr);
  a.c->tick_mainline(kNow + kSecond);
  ASSERT_NE(a.c->mainline(), nullptr);
  EXPECT_TRUE(noted(*a.c, "mainline_join"));
  const std::string line = a.c->diag_line(kNow + kSecond);
  EXPECT_EQ(diag_value(line, "mlJoins"), "1");
  EXPECT_EQ(diag_value(line, "mlBoot"), "1");
  // Without nodes it bootstraps again 15 s later, and only then.
  a.c->tick_mainline(kNow + 15 * kSecond);
  EXPECT_EQ(diag_value(a.c->diag_line(kNow), "mlBoot"), "1");
  a.c->tick_mainline(kNow + 16 * kSecond);
  EXPECT_EQ(diag_value(a.c->diag_line(kNow), "mlBoot"), "2");
}

TEST(ClientMainlineStep, GatesUnderIpProtection) {
  struct Case {
    const char* name;
    std::optional<std::uint8_t> mode;
    bool consent;
    bool joins;
  };
  const Case cases[] = {{"mode 2, no consent", std::nullopt, false, false},
                        {"mode 1", 1, false, true},
                        {"consent", std::nullopt, true, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ClientConfig config;
    config.ip_protect = true;
    One a(config);
    a.only_test_slots();
    const Id32 peer = id32(0x78);
    if (k.mode) ASSERT_TRUE(a.store->put(keys::kIpMode, Bytes{*k.mode}));
    if (k.consent) ASSERT_TRUE(a.store->put(keys::key(keys::kIpOk, peer), Bytes{1}));
    a.contact(peer);
    a.c->kick_mainline(kNow);
    for (std::uint64_t t = 0; t <= 5; ++t) a.c->tick_mainline(kNow + t * kSecond);
    EXPECT_EQ(a.c->mainline() != nullptr, k.joins);
  }
}

TEST(ClientMainlineStep, ItemsAreSignedBep44UnderTheEpochAndNeverRepeatASequence) {
  One a;
  a.only_test_slots();
  a.contact(id32(0x79));
  a.c->kick_mainline(kNow);
  a.c->tick_mainline(kNow);
  ASSERT_NE(a.c->mainline(), nullptr);
  const MlSlot& s = a.c->slots().back();
  const ByteArray<32> e = slot_epoch(kNow);
  const mainline::Item* item = a.c->mainline()->item(mainline::target(s.own_key, e));
  ASSERT_NE(item, nullptr);
  EXPECT_TRUE(item->verify());
  EXPECT_EQ(item->k, s.own_key);
  EXPECT_EQ(item->salt, Bytes(e.begin(), e.end()));
  EXPECT_EQ(item->seq, static_cast<std::int64_t>(kNow / kSecond));
  const auto plain = invite::open_blob(s.seal_key, as_bytes("wxr/v3/rdv"), item->v);
  ASSERT_TRUE(plain);
  wire::Reader r(*plain);
  EXPECT_EQ(*r.u64(), kNow / kSecond);
  EXPECT_TRUE(Cands::decode(ByteView(*plain).subspan(8)));
  // A kick makes the slot due again at once; the sequence moves on within the second.
  a.c->kick_mainline(kNow + 10);
  EXPECT_TRUE(a.c->tables().ml.next_put.empty());
  EXPECT_EQ(a.c->tables().ml.needed_since.at(s.relay_token), kNow + 10 - kSecond);
  a.c->tick_mainline(kNow + 20);
  item = a.c->mainline()->item(mainline::target(s.own_key, e));
  EXPECT_EQ(item->seq, static_cast<std::int64_t>(kNow / kSecond + 1));
  // Mainline gets wait for room: with 256 pending the due slot waits (still due),
  // with a place free it goes; a get not ended within a minute is forgotten.
  auto& ops = a.c->tables().ml.ops;
  for (const std::size_t pending : {256u, 255u}) {
    SCOPED_TRACE(pending);
    ops.clear();
    for (std::uint64_t k = 0; ops.size() < pending; ++k) {
      ops[1'000'000 + k] = MlTables::Op{id32(2), kNow + 30};
    }
    a.c->kick_mainline(kNow + 30);
    a.c->tick_mainline(kNow + 40);
    EXPECT_EQ(ops.size(), 256u);
    EXPECT_EQ(a.c->tables().ml.next_put.contains(s.relay_token), pending == 255);
  }
  const std::uint64_t later = kNow + 30 + 60 * kSecond;
  a.c->tick_mainline(later);
  EXPECT_FALSE(ops.empty());
  EXPECT_TRUE(std::all_of(ops.begin(), ops.end(),
                          [&](const auto& op) { return op.second.started == later; }));
}

// ---- SimNet ----

// The own-DHT nodes relay too unless nodes_relay is false.
struct Net {
  explicit Net(std::uint64_t seed, bool dht_nodes, std::size_t swarm = 0, bool nodes_relay = true)
      : net(seed, wxr::testing::LinkConfig{.delay_us = 20'000}) {
    NodeConfig node = testing::helper_node_config();
    node.help_others = nodes_relay;
    if (dht_nodes) {
      for (const SocketAddr& a : kDhtNodes) net.add_node(a, node);
    }
    dht = dht_nodes;
    if (swarm) ml.emplace(net, swarm, seed);
  }
  std::size_t add(const SocketAddr& at, std::shared_ptr<Store> store = nullptr,
                  ClientConfig config = ClientConfig::defaults()) {
    const std::size_t i = net.add_client(at, std::move(config), std::move(store));
    if (!dht) return i;
    net.post(i, [](Client& c, std::uint64_t now) { c.dht_bootstrap(now, kDhtNodes); });
    return i;
  }
  bool connected(std::size_t i, const Id32& peer) {
    return net.client(i).tables().connection_index.contains(peer);
  }
  void run_until_connected(std::size_t i, std::size_t j, std::uint64_t limit) {
    for (std::uint64_t t = 0; t < limit; t += kSecond) {
      if (connected(i, net.client(j).id()) && connected(j, net.client(i).id())) return;
      net.run_for(kSecond);
    }
  }
  // No datagram went to a host outside the simulated network that is not local.
  void expect_nothing_escaped() {
    for (const std::string& e : net.escaped()) {
      const std::string to = e.substr(e.find("> ") + 2);
      EXPECT_TRUE(to.starts_with("127.")) << e;
    }
  }
  testing::SimNet net;
  std::optional<testing::MainlineSwarm> ml;
  bool dht = false;
};

// Makes peer a contact under the secret filled with b, with its slot.
void slot_contact(Client& c, std::uint64_t now, const Id32& peer, std::uint8_t b) {
  Secret<32> s = secret_of(b);
  c.install_contact(peer, s);
  c.rendezvous_keys(now, peer);
}

TEST(ClientRendezvousSimNet, ContactsMeetThroughTheirSlotsAndConnectDirect) {
  Net n(21, true);
  const std::size_t a = n.add(kA);
  const std::size_t b = n.add(kB);
  const Id32 ida = n.net.client(a).id();
  const Id32 idb = n.net.client(b).id();
  n.net.post(a, [&](Client& c, std::uint64_t now) { slot_contact(c, now, idb, 3); });
  n.net.post(b, [&](Client& c, std::uint64_t now) { slot_contact(c, now, ida, 3); });
  n.run_until_connected(a, b, 120 * kSecond);
  ASSERT_TRUE(n.connected(a, idb));
  ASSERT_TRUE(n.connected(b, ida));
  const auto path =
      n.net.client(a).node().conn_path(n.net.client(a).tables().connection_index.at(idb));
  ASSERT_TRUE(path);
  EXPECT_TRUE(std::holds_alternative<Path::Direct>(path->v));
  EXPECT_TRUE(has_stage(n.net.client_events(a), "found") ||
              has_stage(n.net.client_events(b), "found"));
  n.expect_nothing_escaped();

  // Re-punching the live connection: only while hurried or stalled.
  Client& ca = n.net.client(a);
  const std::uint64_t conn = ca.tables().connection_index.at(idb);
  const auto slot = std::find_if(ca.slots().begin(), ca.slots().end(),
                                 [&](const MlSlot& s) { return s.contact == idb; });
  ASSERT_NE(slot, ca.slots().end());
  const std::size_t i = static_cast<std::size_t>(slot - ca.slots().begin());
  Cands offer;
  offer.addrs = {kB};
  wire::Writer w;
  const std::uint64_t now = n.net.now();
  w.put_u64(now / kSecond + 100);
  w.put(offer.encode());
  ConnEntry* e = ca.node().conn_ref(conn);
  ASSERT_NE(e, nullptr);
  e->conn.set_keepalive_interval(15 * kSecond);
  ca.on_slot_plain(now, i, w.bytes());
  EXPECT_EQ(e->conn.keepalive_interval(), 15 * kSecond);
  ca.tables().stalled[idb] = now + 30 * kSecond;
  wire::Writer w2;
  w2.put_u64(now / kSecond + 101);
  w2.put(offer.encode());
  ca.on_slot_plain(now, i, w2.bytes());
  EXPECT_EQ(e->conn.keepalive_interval(), 300'000u);
  EXPECT_EQ(e->conn.keepalive_hold_until(), now + 5 * kSecond);
  EXPECT_NE(ca.punch_service().plan(punch::punch_id(slot->relay_token)), nullptr);
}

// At start the network task's first pass, and with it the first rendezvous step,
// comes before any bootstrap node has answered: what that step publishes and looks
// up reaches no one. The first step that knows a node does both again instead of
// leaving them to the 20 s / 60 s schedule; later steps keep to it. One DHT node
// that offers no relay: no relay adoption (nor a public address agreed by two
// observers) makes the slots due for another reason.
TEST(ClientRendezvousSimNet, FirstStepWithADhtNodeRedoesTheBlindOne) {
  Net n(22, false);
  NodeConfig node = testing::helper_node_config();
  node.help_others = false;
  n.net.add_node(kDhtNodes[0], node);
  const std::size_t a = n.net.add_client(kA, ClientConfig::defaults());
  const std::uint64_t t0 = n.net.now();
  n.net.post(a, [](Client& c, std::uint64_t now) {
    c.dht_bootstrap(now, {kDhtNodes[0]});
    slot_contact(c, now, id32(0x44), 3);
    c.tick_ml(now);
  });
  n.net.run_for(1);
  const auto slot = [&]() -> const MlSlot& {
    const auto& slots = n.net.client(a).slots();
    return *std::find_if(slots.begin(), slots.end(), [](const MlSlot& s) { return s.contact; });
  };
  ASSERT_EQ(n.net.client(a).dht().table().size(), 0u);
  ASSERT_EQ(slot().next_lookup, t0 + 20 * kSecond);
  const std::uint64_t seq = slot().next_seq;
  n.net.run_for(3 * kSecond);
  ASSERT_GT(n.net.client(a).dht().table().size(), 0u);
  EXPECT_GT(slot().next_seq, seq);  // published again
  const std::uint64_t redone = slot().next_lookup;
  EXPECT_GT(redone, t0 + 20 * kSecond);
  EXPECT_LE(redone, t0 + 22 * kSecond);
  n.net.run_for(5 * kSecond);
  EXPECT_EQ(slot().next_lookup, redone);
}

// A has 999 other contacts, all due at once; B publishes its slot but never looks
// A up, so only A's lookup of B, started in a later step, can bring them together.
TEST(ClientRendezvousSimNet, AThousandContactSlotsAreAllLookedUpInTime) {
  Net n(23, true);
  const std::size_t a = n.add(kA);
  const std::size_t b = n.add(kB);
  const Id32 ida = n.net.client(a).id();
  const Id32 idb = n.net.client(b).id();
  n.net.post(a, [&](Client& c, std::uint64_t now) {
    for (std::size_t k = 0; k < 999; ++k) slot_contact(c, now, nth_id(k), 9);
    slot_contact(c, now, idb, 3);
  });
  n.net.post(b, [&](Client& c, std::uint64_t now) {
    slot_contact(c, now, ida, 3);
    for (MlSlot& slot : c.tables().ml.slots) {
      if (slot.contact == ida) slot.next_lookup = MlSlot::kNever;
    }
  });
  std::size_t most = 0;
  for (int t = 0; t < 20 && !n.connected(a, idb); ++t) {
    n.net.run_for(kSecond);
    most = std::max(most, n.net.client(a).tables().ml.lookups.size());
  }
  EXPECT_LE(most, 256u);
  EXPECT_TRUE(n.connected(a, idb));
  EXPECT_TRUE(has_stage(n.net.client_events(a), "found"));
}

// ---- SimNet through NAT boxes ----

using testing::NatBox;
using testing::NatKind;

const std::vector<SocketAddr> kStun = {SocketAddr::v4({192, 0, 2, 1}, 3478),
                                       SocketAddr::v4({192, 0, 2, 2}, 3478),
                                       SocketAddr::v4({192, 0, 2, 3}, 3478)};

// Own-DHT nodes, STUN responders and helping clients (relays, reachable at their
// address) on the public side; each client sits alone behind a NAT box of its own,
// has asked the responders where it is seen, turns IP protection on when told
// (once it knows the DHT: DHT traffic through a relay is not what this shows), and
// is a slot contact of the other.
struct NatPair {
  NatPair(std::uint64_t seed, NatKind ka, NatKind kb, ClientConfig ca = ClientConfig::defaults(),
          ClientConfig cb = ClientConfig::defaults(), std::vector<SocketAddr> helpers = {},
          bool protect = false)
      : n(seed, true, 0, false) {
    for (const SocketAddr& s : kStun) n.net.add_stun(s);
    ClientConfig host = ClientConfig::defaults();
    host.help_others = true;
    for (const SocketAddr& h : helpers) {
      n.net.post(n.add(h, nullptr, host), [h](Client& c, std::uint64_t now) {
        c.set_mapped(now, h);
        c.dht().set_relay_offer(true);
      });
    }
    a = behind(ka, {203, 0, 113, 101}, std::move(ca));
    b = behind(kb, {203, 0, 113, 102}, std::move(cb));
    ida = n.net.client(a).id();
    idb = n.net.client(b).id();
    n.net.run_for(2 * kSecond);
    for (const std::size_t i : {a, b}) {
      if (protect) n.net.post(i, [](Client& c, std::uint64_t now) { c.set_ip_protect(now, true); });
    }
    trace_from = n.net.trace().size();
    n.net.post(a, [&](Client& c, std::uint64_t now) { slot_contact(c, now, idb, 4); });
    n.net.post(b, [&](Client& c, std::uint64_t now) { slot_contact(c, now, ida, 4); });
  }
  std::size_t behind(NatKind kind, ByteArray<4> ip, ClientConfig config) {
    const std::size_t box = n.net.add_nat(NatBox(kind, ip, 40'000, 1, ip[3]));
    const SocketAddr inside = SocketAddr::v4({192, 168, ip[3], 2}, 4000);
    const std::size_t i = n.net.add_client_behind(box, inside, std::move(config));
    n.net.post(i, [](Client& c, std::uint64_t now) {
      c.dht_bootstrap(now, kDhtNodes);
      (void)c.stun_probe(now, kStun);
    });
    return i;
  }
  // Runs for up to a minute until both are connected; then a's path to b.
  std::optional<Path> meet() {
    n.run_until_connected(a, b, 60 * kSecond);
    return path();
  }
  // The path of a's connection to b; none while there is none.
  std::optional<Path> path() {
    Client& c = n.net.client(a);
    const auto it = c.tables().connection_index.find(idb);
    if (it == c.tables().connection_index.end()) return std::nullopt;
    return c.node().conn_path(it->second);
  }
  Net n;
  std::size_t a = 0, b = 0;
  Id32 ida{}, idb{};
  std::size_t trace_from = 0;  // the first trace line after protection went on
};

TEST(ClientRendezvousSimNet, ConeAndConeMeetThroughSlotsAndConnectDirect) {
  NatPair p(31, NatKind::PortRestrictedCone, NatKind::PortRestrictedCone);
  const auto path = p.meet();
  ASSERT_TRUE(path);
  ASSERT_TRUE(std::holds_alternative<Path::Direct>(path->v));
  // The peer is reached at its box's public address, found through the slots.
  EXPECT_EQ(std::get<Path::Direct>(path->v).addr.ip, SocketAddr::v4({203, 0, 113, 102}, 0).ip);
  EXPECT_TRUE(has_stage(p.n.net.client_events(p.a), "found") ||
              has_stage(p.n.net.client_events(p.b), "found"));
  EXPECT_EQ(p.n.net.client(p.a).last_punch(), "me=easy peer=easy spray=false aux=0 relay=None");
  p.n.expect_nothing_escaped();
}

// The cone side sprays the random-symmetric box's address while the other side
// probes from its auxiliary sockets, each with a mapping of its own: a port they
// share opens both boxes, and no relay is needed.
TEST(ClientRendezvousSimNet, ConeAgainstRandomSymmetricConnectDirectThroughSprayAndAux) {
  NatPair p(37, NatKind::PortRestrictedCone, NatKind::SymmetricRandom);
  const auto path = p.meet();
  ASSERT_TRUE(path);
  ASSERT_TRUE(std::holds_alternative<Path::Direct>(path->v));
  EXPECT_EQ(p.n.net.client(p.a).last_punch(),
            "me=easy peer=sym-random spray=true aux=0 relay=None");
  EXPECT_EQ(p.n.net.client(p.b).last_punch(),
            "me=sym-random peer=easy spray=false aux=256 relay=None");
  p.n.expect_nothing_escaped();
}

// No plan can open two random-symmetric boxes: the slots send both to a third
// client relaying for them.
TEST(ClientRendezvousSimNet, RandomSymmetricOnBothSidesConnectThroughAThirdClient) {
  const SocketAddr kHelper = SocketAddr::v4({198, 51, 100, 50}, 4000);
  ClientConfig relayed = ClientConfig::defaults();
  relayed.relay = kHelper;
  NatPair p(33, NatKind::SymmetricRandom, NatKind::SymmetricRandom, relayed, relayed, {kHelper});
  const auto path = p.meet();
  ASSERT_TRUE(path);
  ASSERT_TRUE(std::holds_alternative<Path::Relayed>(path->v));
  EXPECT_EQ(std::get<Path::Relayed>(path->v).relay, kHelper);
  // Both take the same plan; the dialing side says where it dialled.
  const std::string plan =
      "me=sym-random peer=sym-random spray=false aux=0 relay=Some(" + kHelper.to_string() + ")";
  std::set<std::string> said;
  for (const std::size_t i : {p.a, p.b}) said.insert(p.n.net.client(i).last_punch().value_or(""));
  EXPECT_EQ(said, (std::set<std::string>{plan, plan + " -> relay " + kHelper.to_string()}));
  p.n.expect_nothing_escaped();
}

// Under IP protection without consent the slots carry no address, only each
// side's relay: both bind through the chain of the two relays and connect relayed,
// and no datagram passes between the two boxes' public addresses.
TEST(ClientRendezvousSimNet, UnderIpProtectionBothBindThroughTheRelayChain) {
  const SocketAddr kRa = SocketAddr::v4({198, 51, 100, 50}, 4000);
  const SocketAddr kRb = SocketAddr::v4({198, 51, 100, 51}, 4000);
  ClientConfig ca = ClientConfig::defaults();
  ca.relay = kRa;
  ClientConfig cb = ca;
  cb.relay = kRb;
  NatPair p(35, NatKind::PortRestrictedCone, NatKind::PortRestrictedCone, ca, cb, {kRa, kRb}, true);
  const auto path = p.meet();
  ASSERT_TRUE(path);
  ASSERT_TRUE(std::holds_alternative<Path::Relayed>(path->v));
  for (const std::size_t i : {p.a, p.b}) {
    EXPECT_FALSE(p.n.net.client(i).tables().ml.chain_tokens.empty());
    EXPECT_FALSE(p.n.net.client(i).tables().connection_index.empty());
  }
  // Both count as protected: the relayed path is the chain's.
  EXPECT_EQ(p.n.net.client(p.a).protection(p.n.net.client(p.b).id()), 0);
  EXPECT_EQ(p.n.net.client(p.b).protection(p.n.net.client(p.a).id()), 0);
  const std::string pa = "203.0.113.101:", pb = "203.0.113.102:";
  const auto& trace = p.n.net.trace();
  for (std::size_t t = p.trace_from; t < trace.size(); ++t) {
    const std::string& line = trace[t];
    const std::size_t arrow = line.find(" > ");
    if (arrow == std::string::npos) continue;
    const std::string from = line.substr(line.rfind(' ', arrow - 1) + 1);
    const std::string to = line.substr(arrow + 3);
    EXPECT_FALSE((from.starts_with(pa) && to.starts_with(pb)) ||
                 (from.starts_with(pb) && to.starts_with(pa)))
        << line;
  }
  p.n.expect_nothing_escaped();
}

TEST(ClientMainlineSimNet, InviteMeetsThroughTheMainlineSwarmAlone) {
  Net n(31, false, 50);
  const std::size_t a = n.add(kA);
  const std::size_t b = n.add(kB);
  std::string link;
  n.net.post(a, [&](Client& c, std::uint64_t now) {
    link = c.create_invite_with(now, 3'600, 0).to_link();
  });
  n.net.run_for(kSecond);
  ASSERT_FALSE(link.empty());
  n.net.post(b, [&](Client& c, std::uint64_t now) { ASSERT_TRUE(c.accept_invite(now, link)); });
  n.run_until_connected(a, b, 120 * kSecond);
  EXPECT_TRUE(n.connected(a, n.net.client(b).id()));
  EXPECT_TRUE(n.connected(b, n.net.client(a).id()));
  EXPECT_TRUE(noted(n.net.client(b), "mainline_join"));
  EXPECT_TRUE(noted(n.net.client(b), "mainline_found"));
  EXPECT_GT(n.ml->items(), 0u);
  // The swarm's votes become the public-address observation of 0.0.0.0:6881.
  const auto& obs = n.net.client(b).tables().stun_observations;
  const auto vote = std::find_if(obs.begin(), obs.end(), [](const natview::Observation& o) {
    return o.observer == SocketAddr::v4({0, 0, 0, 0}, 6881);
  });
  ASSERT_NE(vote, obs.end());
  EXPECT_EQ(vote->observed, kB);
  EXPECT_GT(n.net.client(b).mainline()->table().size(), 7u);
  n.expect_nothing_escaped();
}

// The answer that completes the Mainline get is taken at once: the invitee dials
// the inviter at the instant that answer arrives, not at the timer pass after it.
// Each swarm node sits at its own odd delay from the invitee, so that answers
// arrive at instants no timer pass shares.
TEST(ClientMainlineSimNet, AFoundSlotIsTakenWhenItsAnswerArrives) {
  Net n(31, false, 50);
  const std::size_t a = n.add(kA);
  const std::size_t b = n.add(kB);
  for (std::size_t i = 0; i < n.ml->size(); ++i) {
    n.net.configure(n.ml->addrs()[i], kB, wxr::testing::LinkConfig{.delay_us = 20'003 + 7 * i});
  }
  std::set<std::uint64_t> answers;  // instants a swarm datagram reached b
  std::optional<std::uint64_t> dialled;  // when b sent a its first node datagram
  n.net.set_tap([&](const SocketAddr& from, const SocketAddr& to, ByteView data) {
    if (to == kB && from.port == 6881) answers.insert(n.net.now());
    // Mainline traffic starts with 'd'; anything else of b to a is the dial.
    if (from == kB && to == kA && !data.empty() && data[0] != 'd' && !dialled) {
      dialled = n.net.now() - 20'000;  // the link's delay
    }
  });
  std::string link;
  n.net.post(a, [&](Client& c, std::uint64_t now) {
    link = c.create_invite_with(now, 3'600, 0).to_link();
  });
  n.net.run_for(kSecond);
  n.net.post(b, [&](Client& c, std::uint64_t now) { ASSERT_TRUE(c.accept_invite(now, link)); });
  n.run_until_connected(a, b, 120 * kSecond);
  ASSERT_TRUE(noted(n.net.client(b), "mainline_found"));
  ASSERT_TRUE(dialled);
  EXPECT_TRUE(answers.contains(*dialled)) << *dialled;
}

// A network change forgets the Mainline's address votes: the pass after it does not
// put the old network's address back among the observations.
TEST(ClientMainlineSimNet, NetworkChangeForgetsTheMainlineAddressVotes) {
  Net n(42, false, 50);
  const std::size_t a = n.add(kA);
  n.net.post(a, [](Client& c, std::uint64_t now) {
    Secret<32> s = secret_of(4);
    c.install_contact(id32(0x21), s);
    c.rendezvous_keys(now, id32(0x21));
  });
  n.net.run_for(10 * kSecond);
  const auto voted = [&] {
    const auto& obs = n.net.client(a).tables().stun_observations;
    return std::any_of(obs.begin(), obs.end(), [](const natview::Observation& o) {
      return o.observer == SocketAddr::v4({0, 0, 0, 0}, 6881);
    });
  };
  ASSERT_NE(n.net.client(a).mainline(), nullptr);
  ASSERT_TRUE(voted());
  n.net.post(a, [](Client& c, std::uint64_t now) {
    c.network_changed(now);
    c.on_timeout(now);
  });
  n.net.run_for(1);
  EXPECT_EQ(n.net.client(a).mainline()->vote_addr_count(), 0u);
  EXPECT_FALSE(voted());
}

TEST(ClientMainlineSimNet, NodeListSavedEveryFiveMinutesAndNoRebootstrapAboveSeven) {
  Net n(41, false, 50);
  const std::size_t a = n.add(kA);
  n.net.post(a, [&](Client& c, std::uint64_t now) {
    Secret<32> s = secret_of(4);
    c.install_contact(id32(0x21), s);
    c.rendezvous_keys(now, id32(0x21));
  });
  n.net.run_for(10 * kSecond);
  ASSERT_NE(n.net.client(a).mainline(), nullptr);
  ASSERT_GT(n.net.client(a).mainline()->table().size(), 7u);
  const std::string boot = diag_value(n.net.client(a).diag_line(n.net.now()), "mlBoot");
  (void)n.net.store(a)->del(keys::kMainlineNodes);
  n.net.run_for(290 * kSecond);
  EXPECT_EQ(diag_value(n.net.client(a).diag_line(n.net.now()), "mlBoot"), boot);
  EXPECT_FALSE(n.net.store(a)->get(keys::kMainlineNodes));
  n.net.run_for(10 * kSecond);
  const auto saved = n.net.store(a)->get(keys::kMainlineNodes);
  ASSERT_TRUE(saved);
  mainline::Mainline fresh;
  EXPECT_GT(fresh.import_nodes(*saved, n.net.now()), 7u);
  n.expect_nothing_escaped();
}

TEST(ClientRendezvousSimNet, OwnDevicesMeetThroughTheOwnDeviceRendezvous) {
  Net n(51, true);
  const std::size_t a = n.add(kA);
  const std::size_t b = n.add(kB);
  n.net.run_for(2 * kSecond);
  const std::optional<Secret<32>> root = n.net.client(a).root_seed();
  ASSERT_TRUE(root);
  const Id32 ida = n.net.client(a).id();
  const Id32 idb = n.net.client(b).id();
  // b takes a's root: it redeems, a hosts.
  n.net.post(b, [&](Client& c, std::uint64_t now) {
    EXPECT_EQ(c.restore_root(*root), 255);
    c.own_rdv_start_redeem(now);
  });
  n.run_until_connected(a, b, 120 * kSecond);
  ASSERT_TRUE(n.connected(a, idb));
  ASSERT_TRUE(n.connected(b, ida));
  ASSERT_TRUE(n.net.client(a).own_list());
  EXPECT_TRUE(n.net.client(a).own_list()->is_active(idb));
  EXPECT_FALSE(n.net.store(b)->get(keys::key(keys::kRequest, ida)));
  // The redeemer now hosts.
  EXPECT_EQ(n.net.client(b).own_rdv_until(), 0u);
  const auto& bslots = n.net.client(b).slots();
  const auto own = std::find_if(bslots.begin(), bslots.end(), [&](const MlSlot& s) {
    return n.net.client(b).is_own_rdv_token(s.relay_token);
  });
  ASSERT_NE(own, bslots.end());
  EXPECT_EQ(own->side, 1);

  // A third device redeeming later gets in too.
  const std::size_t c = n.add(kC);
  n.net.run_for(2 * kSecond);
  const Id32 idc = n.net.client(c).id();
  n.net.post(c, [&](Client& cl, std::uint64_t now) {
    EXPECT_EQ(cl.restore_root(*root), 255);
    cl.own_rdv_start_redeem(now);
  });
  for (std::uint64_t t = 0; t < 120 && !n.connected(c, ida) && !n.connected(c, idb); ++t) {
    n.net.run_for(kSecond);
  }
  EXPECT_TRUE(n.connected(c, ida) || n.connected(c, idb));
  n.net.run_for(2 * kSecond);
  const bool a_hosted = n.connected(c, ida);
  const Client& host = n.net.client(a_hosted ? a : b);
  ASSERT_TRUE(host.own_list());
  EXPECT_TRUE(host.own_list()->is_active(idc));
  n.expect_nothing_escaped();
}

}  // namespace
}  // namespace wxr::client::test
