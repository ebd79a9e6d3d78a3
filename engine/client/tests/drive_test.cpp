/*
 * Drives a Client by hand through start, incoming datagrams, timer passes and its diagnostic line,
 * with a MemStore behind it and the time passed into the calls in microseconds. Input enters
 * through start(), handle() and on_timeout(); the results are read from the poll_transmit() queue,
 * the service tables, the events and the store. Where a test needs stored records, it writes them
 * before opening the client under test and then calls start(), which restores or deletes them.
 */
#include <gtest/gtest.h>

#include "client_fixture.h"
#include "rdv_fixture.h"
#include "keys/invite.h"
#include "overlay/node_wire.h"
#include "transport/stun.h"

namespace wxr::client {
namespace {

using namespace test;
namespace k = keys;

// Invite and multi-invite expiries are in whole seconds, while the client's clock runs in
// microseconds.
constexpr std::uint64_t kNowS = kNow / 1'000'000;
const SocketAddr kRelay = SocketAddr::v4({198, 51, 100, 1}, 7000);

// The default store is made anew at each call, so clients share data only when a test passes the
// same store twice.
Client fresh(ClientConfig config = ClientConfig::defaults(),
             std::shared_ptr<MemStore> store = std::make_shared<MemStore>()) {
  auto c = open_on(store, std::move(config));
  EXPECT_TRUE(c);
  return std::move(*c);
}

// Empties the send queue in sending order. The datagrams are gone from the client afterwards, so a
// test has to take all it needs from one call.
std::vector<std::pair<SocketAddr, Bytes>> drain(Client& c, std::uint64_t now = kNow) {
  std::vector<std::pair<SocketAddr, Bytes>> out;
  while (auto d = c.poll_transmit(now)) out.push_back(std::move(*d));
  return out;
}

// ---- Start ----

Bytes invite_record(std::uint8_t flags, const invite::Invite& inv) {
  // A stored invite is one flag byte followed by the link text. Flag 0 comes back as a one-time
  // key and flag 1 as a multi-use key.
  Bytes v{flags};
  const std::string link = inv.to_link();
  v.insert(v.end(), link.begin(), link.end());
  return v;
}

// The same 16-byte id names the invite in the store and its key in the node. It is derived from
// the secret alone, so the labels must equal the client's or the lookups below would miss.
node::PskId invite_psk_id(const invite::Invite& inv) {
  return crypto::hkdf<16>("wxr/v1/invite", inv.secret.view(), "psk-id").array();
}

TEST(ClientStart, StoredInvitesReinstalledOrDeleted) {
  auto store = opened_store();
  // Opened first only to learn the device's id, which the invites have to name as their inviter.
  Client probe = fresh(ClientConfig::defaults(), store);
  // These two sit on either side of the grace limit: 299 s past expiry is still restored, 300 s
  // past is deleted.
  const auto in_grace = invite::Invite::create(probe.id(), kNowS - 299, {kRelay});
  const auto lapsed = invite::Invite::create(probe.id(), kNowS - 300, {});
  const auto multi = invite::Invite::create(probe.id(), kNowS + 600, {});
  const auto key = [](const invite::Invite& inv) { return k::key(k::kInvite, invite_psk_id(inv)); };
  put(*store, key(in_grace), invite_record(0, in_grace));
  put(*store, key(lapsed), invite_record(0, lapsed));
  put(*store, key(multi), invite_record(1, multi));
  put(*store, "invite/empty", Bytes{});
  // Flag 0 and then two bytes that are no link, the first of them outside ASCII. start() has to
  // delete such a record and carry on with the others.
  put(*store, "invite/latin1", Bytes{0, 0xe9, 0x41});
  Bytes cut = invite_record(0, in_grace);
  // Keeps the flag byte and the first 19 characters of the link, too little to parse.
  cut.resize(20);
  put(*store, "invite/garbage", cut);

  Client c = fresh(ClientConfig::defaults(), store);
  c.start(kNow);
  // Only the two usable invites remain. The order of their keys depends on the derived ids, so min
  // and max put the expected pair in sorted order.
  EXPECT_EQ(store->keys("invite/"), (std::vector{std::min(key(in_grace), key(multi)),
                                                 std::max(key(in_grace), key(multi))}));
  const auto one_time = c.node().psk_kind(invite_psk_id(in_grace));
  ASSERT_TRUE(one_time);
  EXPECT_EQ(one_time->kind, PskKind::OneTime);
  // The stamp is the invite's own expiry in seconds, not the time of the restart.
  EXPECT_EQ(one_time->stamp, kNowS - 299);
  EXPECT_EQ(c.node().psk_kind(invite_psk_id(multi))->kind, PskKind::MultiUse);
  EXPECT_FALSE(c.node().psk_kind(invite_psk_id(lapsed)));
  // The inviter waits at its relay: a passive attempt and a binding under the token.
  const ByteArray<32> token =
      crypto::hkdf<32>("wxr/v1/invite", in_grace.secret.view(), "relay-token").array();
  ASSERT_TRUE(c.tables().attempts.contains(token));
  EXPECT_FALSE(c.tables().attempts.at(token).active);
  EXPECT_TRUE(c.relay_service().binding(token, kRelay));
}

TEST(ClientStart, LapsedMultiInvitesArePruned) {
  auto store = opened_store();
  // Stores a multi-invite whose id differs only in its first byte, and returns that id for the
  // lookups after start().
  const auto put_minv = [&](std::uint8_t n, std::uint64_t expiry) {
    MultiInvite m;
    m.kind = 1;
    m.expiry = expiry;
    ByteArray<16> id{};
    id[0] = n;
    put(*store, k::key(k::kMultiInvite, id), m.encode());
    return id;
  };
  // A multi-invite is kept for one day past its expiry: at 86,400 s it is pruned, at 86,399 s it
  // stays. Pruning has to clear both tables and the stored record, or the entry would come back at
  // the next start.
  const auto pruned = put_minv(1, kNowS - 86'400);
  const auto kept = put_minv(2, kNowS - 86'399);
  Client c = fresh(ClientConfig::defaults(), store);
  c.start(kNow);
  EXPECT_FALSE(c.invites().tables().multi_invites.contains(pruned));
  EXPECT_FALSE(c.invites().tables().invite_targets.contains(pruned));
  EXPECT_FALSE(store->get(k::key(k::kMultiInvite, pruned)));
  EXPECT_TRUE(c.invites().tables().multi_invites.contains(kept));
  EXPECT_TRUE(store->get(k::key(k::kMultiInvite, kept)));
  // The first dial is due at once, and the startup phase lasts 30 s from start().
  EXPECT_EQ(c.next_dial(), kNow);
  EXPECT_EQ(c.startup_until(), kNow + 30'000'000);
}

TEST(ClientStart, ContactTokensBoundAtTheConfiguredRelayAndSeedsPinged) {
  auto store = opened_store();
  put(*store, k::key(k::kContact, id32(1)), Bytes(32, 0x11));
  put(*store, k::key(k::kContact, id32(2)), Bytes(32, 0x22));
  // Contact 2 is also marked as revoked, yet its relay token is expected to be bound below just
  // like that of contact 1.
  put(*store, k::key(k::kRevoked, id32(2)), Bytes{1});
  ClientConfig config = ClientConfig::defaults();
  config.relay = kRelay;
  const SocketAddr seed_a = SocketAddr::v4({192, 0, 2, 1}, 5000);
  const SocketAddr seed_b = SocketAddr::v4({192, 0, 2, 2}, 5000);
  config.bootstrap = {seed_a, seed_b};
  Client c = fresh(config, store);
  c.start(kNow);
  // The fill bytes repeat the secrets stored above, because the token is derived from the shared
  // secret and not from the contact's id.
  for (std::uint8_t s : {0x11, 0x22}) {
    EXPECT_TRUE(c.relay_service().binding(contact_relay_token(Secret<32>(id32(s))), kRelay));
  }
  std::vector<SocketAddr> dht_to;
  std::size_t to_relay = 0;
  for (const auto& [to, d] : drain(c)) {
    // The second byte of a node datagram is its kind; the size test keeps the index in range.
    if (d.size() > 1 && d[1] == node::kind::kDht) dht_to.push_back(to);
    if (to == kRelay) ++to_relay;
  }
  EXPECT_EQ(dht_to, (std::vector{seed_a, seed_b}));
  EXPECT_EQ(to_relay, 2u);
}

TEST(ClientStart, DhtWarmWithoutStoredNodes) {
  Client c = fresh();
  c.start(kNow);
  // The result is the number of stored nodes taken in. Even with none, the call sets the time at
  // which the DHT started.
  EXPECT_EQ(c.dht_warm(kNow + 5), 0u);
  EXPECT_EQ(c.dht_started(), kNow + 5);
  // A later bootstrap must not move the start time that is already set.
  c.dht_bootstrap(kNow + 9, {});
  EXPECT_EQ(c.dht_started(), kNow + 5);
  EXPECT_EQ(c.next_timeout(), kNow + 5);  // only the first tick, due at once
  EXPECT_TRUE(drain(c).empty());
}

TEST(ClientStart, DhtWarmImportsTheStoredNodes) {
  auto store = opened_store();
  wire::Writer w;
  const SocketAddr known = SocketAddr::v4({192, 0, 2, 40}, 4000);
  // A stored node is its 32-byte id followed directly by its address.
  w.put(id32(0x40));
  addr::write_addr(w, known);
  put(*store, k::kDhtNodes, std::move(w).finish());
  Client c = fresh(ClientConfig::defaults(), store);
  c.start(kNow);
  EXPECT_EQ(c.dht_warm(kNow), 1u);
  const auto out = drain(c);
  // The imported node is contacted straight away, and nothing else is waiting to be sent.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].first, known);
}

TEST(ClientTimer, LapsedAttemptsEndAndEveryPassSyncs) {
  auto store = std::make_shared<MemStore>();
  Client c = fresh(ClientConfig::defaults(), store);
  c.start(kNow);
  // Expires ten seconds after kNowS. The attempt has to end at that very second, unlike a stored
  // invite, which is still restored during its grace time.
  const auto inv = invite::Invite::create(c.id(), kNowS + 10, {kRelay});
  c.install_invite(kNow, inv, false);
  const ByteArray<32> token =
      crypto::hkdf<32>("wxr/v1/invite", inv.secret.view(), "relay-token").array();
  ASSERT_TRUE(c.relay_service().binding(token, kRelay));
  const std::size_t syncs = store->sync_count();
  // A pass with nothing lapsed still syncs the store, and does so exactly once.
  c.on_timeout(kNow + 1);
  EXPECT_EQ(store->sync_count(), syncs + 1);
  EXPECT_TRUE(c.tables().attempts.contains(token));
  // The expiry turned back into microseconds, so this pass runs at the first instant at which the
  // attempt has lapsed.
  c.on_timeout((kNowS + 10) * 1'000'000);
  EXPECT_FALSE(c.tables().attempts.contains(token));
  EXPECT_FALSE(c.relay_service().binding(token, kRelay));
  EXPECT_TRUE(c.events().empty());  // a passive attempt ends silently
  EXPECT_EQ(c.last_pass(), (kNowS + 10) * 1'000'000);
}

// ---- Receiving ----

Bytes stun_answer(const ByteArray<12>& txid, const SocketAddr& mapped) {
  wire::Writer w;
  // The length 12 covers one attribute: a 4-byte header and an 8-byte value made of a zero byte,
  // the family, a 2-byte port and four address octets. The mapped address must therefore be IPv4.
  w.put_u16(0x0101).put_u16(12).put(stun::kMagicCookie).put(txid);
  w.put_u16(0x0001).put_u16(8).put_u8(0).put_u8(1).put_u16(mapped.port).put(mapped.octets());
  return std::move(w).finish();
}

ByteArray<12> txid_of(const Bytes& request) {
  ByteArray<12> t{};
  // The transaction id follows the 2-byte type, the 2-byte length and the 4-byte cookie, so it
  // fills bytes 8 to 19. The request must have at least 20 bytes.
  std::copy_n(request.begin() + 8, 12, t.begin());
  return t;
}

// The client is never started, so a probe is the only thing in its send queue and probe() can take
// the first datagram as its own.
struct StunFixture {
  Client c = fresh();
  SocketAddr server = SocketAddr::v4({203, 0, 113, 3}, 3478);
  SocketAddr mapped = SocketAddr::v4({198, 51, 100, 77}, 40000);

  ByteArray<12> probe(std::uint64_t now) {
    EXPECT_EQ(c.stun_probe(now, {server}), 1u);
    auto out = c.poll_transmit(now);
    EXPECT_TRUE(out && out->first == server);
    return txid_of(out->second);
  }
  // The node cannot use a STUN answer and counts it as dropped. A rise in this counter thus shows
  // that the client passed a datagram on.
  std::uint64_t to_node() const { return c.node().counters().dropped; }
};

TEST(ClientHandle, StunAnswers) {
  struct Case {
    const char* name;
    std::uint64_t delay;
    bool right_source;
    bool observed;
  };
  // The time limit is inclusive: an answer after 700,000 microseconds is recorded, one microsecond
  // later it is not.
  const Case cases[] = {
      {"at 0.7 s", 700'000, true, true},
      {"late", 700'001, true, false},
      {"wrong source", 1'000, false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    StunFixture f;
    const ByteArray<12> tx = f.probe(kNow);
    const Bytes answer = stun_answer(tx, f.mapped);
    const SocketAddr from = tc.right_source ? f.server : SocketAddr::v4({203, 0, 113, 4}, 3478);
    const std::uint64_t before = f.to_node();
    f.c.handle(kNow + tc.delay, from, answer);
    EXPECT_EQ(f.c.tables().stun_observations.size(), tc.observed ? 1u : 0u);
    // In all three cases the client consumes the first answer by its transaction id, even when it
    // is too late or from the wrong address to be recorded.
    EXPECT_EQ(f.to_node(), before);
    // The transaction is gone: a second copy goes on to the node.
    f.c.handle(kNow + tc.delay, from, answer);
    EXPECT_EQ(f.to_node(), before + 1);
  }
}

TEST(ClientHandle, OneObservationPerServerAndTheOtherDatagrams) {
  StunFixture f;
  // Both probes are sent before either is answered, so two transactions to one server are open
  // together. The second answer reports port 40001, but the first observation, with port 40000, is
  // the one kept.
  const ByteArray<12> a = f.probe(kNow);
  const ByteArray<12> b = f.probe(kNow + 1);
  f.c.handle(kNow + 10, f.server, stun_answer(a, f.mapped));
  f.c.handle(kNow + 10, f.server, stun_answer(b, SocketAddr::v4({198, 51, 100, 77}, 40001)));
  ASSERT_EQ(f.c.tables().stun_observations.size(), 1u);
  EXPECT_EQ(f.c.tables().stun_observations[0].observed, f.mapped);

  const std::uint64_t before = f.to_node();
  f.c.handle(kNow, f.server, stun_answer(ByteArray<12>{}, f.mapped));  // unknown transaction
  f.c.handle(kNow, f.server, {});                                      // empty
  EXPECT_EQ(f.to_node(), before + 2);
  f.c.handle(kNow, f.server, bytes_of("d1:ad2:id20:aaaaaaaaaaaaaaaaaaaae1:q4:ping1:t2:aa1:y1:qe"));
  EXPECT_EQ(f.to_node(), before + 2);  // bencoded: never the node's
  // Counts each handle() call of this test: two matching answers, the unknown one, the empty one
  // and the bencoded one.
  EXPECT_NE(f.c.diag_line(kNow).find(" ioRecv=5 "), std::string::npos);
}

TEST(ClientHandle, ForwardedMainlineRepliesAreDrainedAfterTheNode) {
  Client c = fresh();
  c.node().set_my_relay(kRelay, id32(5));
  // Builds a relay frame around a bencoded reply: the subtype byte, a 32-byte id, the address of
  // the original sender, then the payload.
  wire::Writer w = wire::prefix(node::kind::kRelay);
  w.put_u8(0x06).put(id32(0));
  addr::write_addr(w, SocketAddr::v4({192, 0, 2, 50}, 6881));
  w.put(bytes_of("d1:rd2:id20:bbbbbbbbbbbbbbbbbbbbe1:t2:aa1:y1:re"));
  c.handle(kNow, kRelay, std::move(w).finish());
  // Nothing else runs the client after handle(), so the reply must already have been taken out of
  // the inbox when that call returns.
  EXPECT_EQ(c.forward_service().ml_inbox_size(), 0u);
}

TEST(ClientHandle, OwnQueueLeavesBeforeTheNodes) {
  ClientConfig config = ClientConfig::defaults();
  config.bootstrap = {SocketAddr::v4({192, 0, 2, 1}, 5000)};
  Client c = fresh(config);
  c.start(kNow);
  const SocketAddr server = SocketAddr::v4({203, 0, 113, 3}, 3478);
  // Queued after the ping that start() left with the node, yet it has to be sent first: the
  // client's own queue is emptied before the node's.
  c.stun_probe(kNow, {server});
  const auto out = drain(c);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].first, server);
  EXPECT_EQ(out[1].first, config.bootstrap[0]);
  ASSERT_TRUE(c.next_timeout());  // the ping waits for its answer
  EXPECT_GT(*c.next_timeout(), kNow);
}

// ---- Small operations ----

TEST(ClientDrive, ConnectProgressKeepsTheFirstTimeOfAStage) {
  Client c = fresh();
  c.set_progress_start(kNow);
  // Stages are kept in milliseconds since the progress start: 5,000 microseconds give 5. The
  // repeat at 9,000 still raises an event with 9, but the table keeps the 5.
  c.note_progress(kNow + 5'000, id32(1), "relay");
  c.note_progress(kNow + 9'000, id32(1), "relay");
  ASSERT_EQ(c.tables().progress_stages.size(), 1u);
  EXPECT_EQ(c.tables().progress_stages[0].second, 5u);
  ASSERT_EQ(c.events().size(), 2u);
  EXPECT_EQ(std::get<ClientEvent::ConnectProgress>(c.events()[1].v).ms, 9u);
  // A time before the start counts as 0; a plain unsigned subtraction would wrap to a huge number.
  c.note_progress(kNow - 1, id32(1), "direct");
  EXPECT_EQ(c.tables().progress_stages[1].second, 0u);
}

TEST(ClientDrive, LocalAddressesAndRouteWords) {
  struct Case {
    const char* addr;
    bool local;
  };
  const Case cases[] = {
      {"10.1.2.3:1", true},          {"172.16.0.1:1", true},
      {"172.32.0.1:1", false},       {"192.168.1.1:1", true},
      {"169.254.9.9:1", true},       {"127.0.0.1:1", true},
      {"100.64.0.1:1", false},       {"8.8.8.8:1", false},
      {"0.0.0.0:1", false},          {"[::1]:1", true},
      {"[fd00::1]:1", true},         {"[fe80::1]:1", true},
      {"[::ffff:10.0.0.1]:1", true}, {"[::ffff:8.8.8.8]:1", false},
      {"[2001:db8::1]:1", false},    {"[::]:1", false},
  };
  for (const Case& tc : cases) {
    const SocketAddr a = *SocketAddr::parse(tc.addr);
    EXPECT_EQ(is_local_ip(a), tc.local) << tc.addr;
    // The word for a direct path follows from the same test of locality, so the two must agree in
    // each row.
    EXPECT_EQ(route_word(Path::direct(a)), tc.local ? "lan" : "direct") << tc.addr;
  }
  EXPECT_EQ(route_word(Path{Path::Relayed{kRelay, id32(1)}}), "relay");
  Client c = fresh();
  // With no connection there is no current route, while last_route() still answers from its table.
  EXPECT_FALSE(c.route_of(id32(1)));
  c.tables().last_routes[id32(1)] = {"lan", 77};
  EXPECT_EQ(c.last_route(id32(1)), (LastRoute{"lan", 77}));
}

TEST(ClientDiag, GoldenLines) {
  Client c = fresh();
  // The whole line is compared, so renaming, adding or reordering a field means changing both
  // expected texts.
  EXPECT_EQ(c.diag_line(kNow),
            "dht=0 anchors=0 seeds=0/0 seedAvoid=false relay=false relayed=0 nat=unknown "
            "reach=offline contacts=0 online=0 pub=0 found=0 stale=0 moved=false protect=false "
            "consent=0 stunObs=0 stunNext=0 ml=false mlNodes=0 mlJoins=0 mlSent=0 mlRecv=0 "
            "mlDrop=0 ioSent=0 ioErr=0 errno=0 ioRecv=0 mlBoot=0 binds=0 bindFail=0 rescues=0 "
            "netChg=0 lastAddr=0 burst=false quiet=0 rlyServe=false rlySess=0 rlyKB=0 rlyMin=0 "
            "rlyDrop=0");
  c.start(kNow);
  // The TCP count of 9 does not appear in the line: ioRecv stays 0, as it counts datagrams given
  // to handle() and there were none.
  c.net().io = udp::IoCounters{.io_sent = 12,
                               .io_err = 3,
                               .last_errno = -1,
                               .binds = 1,
                               .bind_fail = 2,
                               .rescues = 4,
                               .tcp_received = 9};
  // A single private address is enough to move reach from offline to lan_only.
  c.net().local_candidates = {SocketAddr::v4({192, 168, 1, 5}, 4000)};
  c.set_ip_protect(kNow, true);
  EXPECT_EQ(c.diag_line(kNow + 1),
            "dht=0 anchors=0 seeds=0/0 seedAvoid=false relay=false relayed=0 nat=unknown "
            "reach=lan_only contacts=0 online=0 pub=0 found=0 stale=0 moved=false protect=true "
            "consent=0 stunObs=0 stunNext=off ml=false mlNodes=0 mlJoins=0 mlSent=0 mlRecv=0 "
            "mlDrop=0 ioSent=12 ioErr=3 errno=-1 ioRecv=0 mlBoot=0 binds=1 bindFail=2 rescues=4 "
            "netChg=0 lastAddr=0 burst=true quiet=0 rlyServe=false rlySess=0 rlyKB=0 rlyMin=0 "
            "rlyDrop=0");
  // Besides the line, the steps above must leave a wake request for the host and a stored byte 1
  // under kIpMax.
  EXPECT_TRUE(c.net().wake_request);
  EXPECT_EQ(c.store().get(k::kIpMax), Bytes{1});
}

// Three contact slots, two of the contacts connected, one with consent for direct
// connections; a network change shows as moved for its hurry, then no longer.
TEST(ClientDiag, GoldenLineWithContactsOnlineAndAMove) {
  Client c = fresh();
  c.start(kNow);
  for (std::uint8_t b : {0x31, 0x32, 0x33}) {
    Secret<32> s = secret_of(b);
    c.install_contact(id32(b), s);
    c.rendezvous_keys(kNow, id32(b));
  }
  // The index is filled by hand in place of real handshakes. Of the three contacts 0x31 and 0x33
  // are in it, which gives online=2.
  c.tables().connection_index[id32(0x31)] = 1;
  c.tables().connection_index[id32(0x33)] = 2;
  c.tables().connection_index[id32(0x44)] = 3;  // not a contact: no slot
  // Consent goes to the one contact that is not connected, so consent=1 shows that the count does
  // not depend on being online.
  c.set_direct_consent(kNow, id32(0x32), false, true, false);
  c.network_changed(kNow);
  const std::string moved = c.diag_line(kNow + 1);
  // The spaces on both sides make the match cover the whole value; without the last one, online=2
  // would also match online=20.
  EXPECT_NE(moved.find(" contacts=3 online=2 "), std::string::npos) << moved;
  EXPECT_NE(moved.find(" moved=true "), std::string::npos) << moved;
  EXPECT_NE(moved.find(" consent=1 "), std::string::npos) << moved;
  EXPECT_NE(moved.find(" netChg=1 "), std::string::npos) << moved;
  // 31 s after the change the hurry is over, so moved is false again.
  const std::string later = c.diag_line(kNow + 31'000'000);
  EXPECT_NE(later.find(" moved=false "), std::string::npos) << later;
}

}  // namespace
}  // namespace wxr::client
