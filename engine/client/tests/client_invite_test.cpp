// Invites between client engines: the link round trip in SimNet and over real
// sockets, refusals and expiry, what an invite carries and what accepting dials,
// short codes over a small own DHT, multi-invites with their gate and lobby, and
// guest sessions.
#include <gtest/gtest.h>

#include <algorithm>

#include "client/derive.h"
#include "client/store_keys.h"
#include "client/testing/simnet.h"
#include "client/tests/client_fixture.h"
#include "client/tests/client_loopback.h"
#include "client/tests/rdv_fixture.h"
#include "keys/blake3.h"
#include "keys/mls.h"
#include "messaging/framing.h"

namespace wxr::client::test {
namespace {

namespace k = client::keys;
using testing::SimNet;

// All addresses but kPublic lie in private ranges, and the cases rely on that: under IP protection
// the private ones may still be dialled directly while kPublic may not. kB is also the address a
// Solo client takes as its own bound one.
const SocketAddr kA = SocketAddr::v4({10, 0, 0, 2}, 4000);
const SocketAddr kB = SocketAddr::v4({10, 0, 0, 3}, 4000);
const SocketAddr kC = SocketAddr::v4({10, 0, 0, 4}, 4000);
const SocketAddr kRelay = SocketAddr::v4({10, 0, 0, 9}, 4000);
const std::vector<SocketAddr> kDhtNodes = {SocketAddr::v4({10, 0, 1, 1}, 4000),
                                           SocketAddr::v4({10, 0, 1, 2}, 4000),
                                           SocketAddr::v4({10, 0, 1, 3}, 4000)};
const SocketAddr kPublic = SocketAddr::v4({203, 0, 113, 7}, 4000);
// Client time runs in microseconds, while invite expiries and lifetimes are in seconds. The tests
// therefore divide by kSec to get an expiry and multiply by it to get a point in time.
constexpr std::uint64_t kSec = 1'000'000;

// An invite's ids are derived from its secret under separate labels, so a test can work them out
// from the link alone. The psk-id names the stored invite record and the PSK in the node; the
// relay-token is the key of the dial attempt in the attempts table.
Id16 psk_id_of(const invite::Invite& inv) { return invite_key<16>(inv.secret, "psk-id").array(); }
Id32 token_of(const invite::Invite& inv) {
  return invite_key<32>(inv.secret, "relay-token").array();
}

// Runs f as a job on client i and hands back what it returned.
template <class F>
auto on(SimNet& net, std::size_t i, F f) {
  // The optional lets f return a type without a default constructor. It can't hold void, which is
  // why jobs with nothing to report return 0.
  std::optional<decltype(f(std::declval<Client&>(), std::uint64_t{}))> out;
  // The job captures f and out by reference. That works because it runs inside the run_for below,
  // before this frame ends; the result is then read without a check, so the job must have run
  // within that simulated millisecond. Each call to on thus also moves the network's clock.
  net.post(i, [&](Client& c, std::uint64_t now) { out.emplace(f(c, now)); });
  net.run_for(1000);
  return std::move(*out);
}

// With flags 0 the invite is single-use and with 1 it is multi-use. The lifetime is one day, far
// longer than the tests that use this helper run.
std::string make_link(SimNet& net, std::size_t i, std::uint8_t flags = 0) {
  return on(net, i, [&](Client& c, std::uint64_t now) {
    return c.create_invite_with(now, 86'400, flags).to_link();
  });
}

// True means only that the link was read and taken. The handshake happens later, so a caller must
// run the network before it looks for a contact or a refusal.
bool accept(SimNet& net, std::size_t i, const std::string& link) {
  return on(net, i,
            [&](Client& c, std::uint64_t now) { return c.accept_invite(now, link).has_value(); });
}

// The exporter secret of the connection client c keeps to peer.
ByteArray<32> live_exporter(const Client& c, const Id32& peer) {
  // Two lookups, from peer to connection id and from there to its state. Both throw when there is
  // no live connection, so callers assert that connection_index holds the peer first.
  const auto& t = c.tables();
  return t.conn_states.at(t.connection_index.at(peer)).exporter.array();
}

const Id16 kGroupId{0x61, 0x62};
const Id16 kChannelId{0x71};

// Writes a group record straight into the store, with no client taking part. Callers do this
// before a client is opened on that store, so the group is there from the client's start.
void put_group(Store& s, const Id16& gid = kGroupId) {
  const auto g = mls::Group::create_with_suite(
      gid, crypto::Identity::from_seed(Secret<32>(ByteArray<32>{3})), 2);
  put(s, k::key(k::kGroup, gid), g.save().view());
}

ClientConfig with_bootstrap() {
  ClientConfig c = ClientConfig::defaults();
  c.bootstrap = kDhtNodes;
  return c;
}

// Clients on a network of three bare DHT nodes that offer relaying.
struct DhtNet {
  SimNet net;
  explicit DhtNet(std::uint64_t seed) : net(seed) {
    for (const SocketAddr& a : kDhtNodes) net.add_node(a);
  }
  // The bootstrap is posted as a job, so it starts only when the network next runs. Tests let
  // several simulated seconds pass after add before they use the DHT.
  std::size_t add(const SocketAddr& at, ClientConfig config = with_bootstrap(),
                  std::shared_ptr<Store> store = nullptr) {
    const std::size_t i = net.add_client(at, std::move(config), std::move(store));
    net.post(i, [](Client& c, std::uint64_t now) { c.dht_bootstrap(now, kDhtNodes); });
    return i;
  }
};

// ---- The round trip ----

TEST(ClientInvite, LinkRoundTripMakesAContactOnceAndSurvivesRestarts) {
  SimNet net(3);
  const std::size_t a = net.add_client(kA);
  const std::size_t b = net.add_client(kB);
  const std::size_t c = net.add_client(kC);
  const Id32 ida = net.client(a).id();
  const Id32 idb = net.client(b).id();
  const std::string link = make_link(net, a);
  const auto inv = invite::Invite::from_link(link);
  ASSERT_TRUE(inv);
  // The record's key is worked out from the link up front, because the same key is checked twice:
  // the record must exist after creation and be gone once the single use is spent.
  const std::string invite_key_text = k::key(k::kInvite, psk_id_of(*inv));
  ASSERT_TRUE(net.store(a)->get(invite_key_text));
  ASSERT_TRUE(accept(net, b, link));
  net.run_for(15 * kSec);

  const auto ca = events_of<ClientEvent::Contact>(net, a);
  const auto cb = events_of<ClientEvent::Contact>(net, b);
  ASSERT_EQ(ca.size(), 1u);
  ASSERT_EQ(cb.size(), 1u);
  EXPECT_EQ(ca[0].identity, idb);
  EXPECT_EQ(cb[0].identity, ida);
  // Both hold a plain contact: the inviter chose whom to hand the invite; one
  // session secret.
  EXPECT_FALSE(net.client(a).is_quarantined(idb));
  EXPECT_FALSE(net.client(b).is_quarantined(ida));
  const Bytes two{2};
  EXPECT_EQ(net.store(a)->get(k::key(k::kContactVersion, idb)), two);
  EXPECT_EQ(net.store(b)->get(k::key(k::kContactVersion, ida)), two);
  // The contact records are compared byte for byte across the two devices. They can match only if
  // both sides stored the same secret, so this covers the agreement without decoding the record.
  EXPECT_EQ(net.store(a)->get(k::key(k::kContact, idb)),
            net.store(b)->get(k::key(k::kContact, ida)));
  EXPECT_FALSE(net.store(a)->get(invite_key_text));

  // The spent link refuses a third device on both sides.
  ASSERT_TRUE(accept(net, c, link));
  net.run_for(10 * kSec);
  const auto refused = events_of<ClientEvent::InviteRefused>(net, a);
  // The number of refusals depends on how many handshakes C tries, so the test asks for at least
  // one and checks the reason on each.
  ASSERT_FALSE(refused.empty());  // one per handshake C tries
  for (const auto& r : refused) EXPECT_EQ(r.reason, "used");
  const auto status = events_of<ClientEvent::InviteStatus>(net, c);
  ASSERT_FALSE(status.empty());
  for (const auto& st : status) {
    EXPECT_EQ(st.reason, "used_up");
    EXPECT_EQ(st.inviter, ida);
  }
  EXPECT_TRUE(events_of<ClientEvent::Contact>(net, c).empty());

  // After the restarts neither side uses the link again; its record is gone. The connection has to
  // come back from the stored contacts.
  net.restart(a);
  net.restart(b);
  net.run_for(30 * kSec);
  EXPECT_TRUE(net.client(a).tables().connection_index.contains(idb));
  EXPECT_TRUE(net.client(b).tables().connection_index.contains(ida));
  // The collected events include those from before the restart, so a count of one means that
  // reconnecting raised no second Contact.
  EXPECT_EQ(events_of<ClientEvent::Contact>(net, a).size(), 1u);
}

TEST(ClientInvite, DirectAndRelayedHandshakesOfOneRedemptionSettleOnOneSession) {
  // A single-use invite, whose PSK the first handshake spends, and a multi-use one,
  // whose second session the duplicate rules must settle the same way on both sides.
  for (const auto& [seed, flags] :
       {std::pair<std::uint64_t, std::uint8_t>{5, 0}, {6, 0}, {7, 1}, {8, 1}}) {
    SCOPED_TRACE(seed);
    SimNet net(seed);
    net.add_node(kRelay);
    ClientConfig relayed = ClientConfig::defaults();
    relayed.relay = kRelay;
    const std::size_t a = net.add_client(kA, relayed);
    ClientConfig eager = ClientConfig::defaults();
    eager.relay_first = true;  // B dials through the relay as soon as it is bound there
    const std::size_t b = net.add_client(kB, eager);
    // The direct path gets a 20 ms delay so that the direct handshake doesn't finish before the
    // relayed one has started. Without the overlap there would be no duplicate to settle.
    net.configure(kA, kB, {.delay_us = 20'000});  // both handshakes meet at A
    const Id32 ida = net.client(a).id();
    const Id32 idb = net.client(b).id();
    const std::string link = make_link(net, a, flags);
    // B learns of the relay only from the link. If the invite didn't list it, B would have just
    // the direct path and the case would test nothing.
    ASSERT_EQ(invite::Invite::from_link(link)->relays, std::vector{kRelay});
    ASSERT_TRUE(accept(net, b, link));
    net.run_for(70 * kSec);
    // B ends the other handshake with the session: A refuses at most a copy of it
    // that was already on its way.
    EXPECT_LE(events_of<ClientEvent::InviteRefused>(net, a).size(), 1u);

    ASSERT_TRUE(net.client(a).tables().connection_index.contains(idb));
    ASSERT_TRUE(net.client(b).tables().connection_index.contains(ida));
    // First the live connections are compared, then the stored contacts. If the two sides had kept
    // different handshakes, the exporters would differ; if one had kept the right connection but
    // an older secret, only the later contact checks would show it.
    const ByteArray<32> e = live_exporter(net.client(a), idb);
    EXPECT_EQ(e, live_exporter(net.client(b), ida));
    const Secret<32> expected = session_secret(Secret<32>(e));
    EXPECT_EQ(net.client(a).tables().contacts.at(idb).secret.array(), expected.array());
    EXPECT_EQ(net.client(b).tables().contacts.at(ida).secret.array(), expected.array());
  }
}

// B dials A directly and through the relay with one single-use invite; one of the
// two makes the session. The acceptor's node sends the other no more from then on,
// so the inviter refuses at most a copy already on the wire, and the acceptor
// reports no "used_up" for its own redemption.
TEST(ClientInvite, HandshakesLeftOverFromARedemptionEndWithItsSession) {
  SimNet net(1);
  net.add_node(kRelay);
  ClientConfig relayed = ClientConfig::defaults();
  relayed.relay = kRelay;
  const std::size_t a = net.add_client(kA, relayed);
  ClientConfig eager = ClientConfig::defaults();
  eager.relay_first = true;
  const std::size_t b = net.add_client(kB, eager);
  net.configure(kA, kB, {.delay_us = 20'000});
  // The leg from B to the relay takes 1 ms against 20 ms for the direct path. The relayed
  // handshake gets a head start, while direct messages are still in flight.
  net.configure(kB, kRelay, {.delay_us = 1'000});
  const Id32 ida = net.client(a).id();
  // When B's message 1s leave toward A: direct, or wrapped for the relay to pass on.
  const auto msg1 = [](ByteView d) {
    // The size test comes first so that both index reads stay within the datagram. The same check
    // serves for a bare datagram and for the inner part of a relayed one.
    return d.size() > 1 && d[0] == 1 && (d[1] == 1 || d[1] == 5);
  };
  std::vector<std::uint64_t> msg1_at;
  net.set_tap([&](const SocketAddr& from, const SocketAddr& to, ByteView d) {
    // More than 35 bytes are required because the wrapped datagram starts at offset 35. This keeps
    // the header reads in range and makes sure that something is left for msg1 to look at.
    const bool wrapped = to == kRelay && d.size() > 35 && d[1] == 0x30 && d[2] == 3;
    if (from == kB && ((to == kA && msg1(d)) || (wrapped && msg1(d.subspan(35)))))
      msg1_at.push_back(net.now());
  });
  const std::string link = make_link(net, a);
  ASSERT_TRUE(accept(net, b, link));
  // The network advances in steps of 10 ms, for at most 1000 steps or 10 s, and stops once B has
  // its session. The time noted in up is therefore at most one step late, which the later count
  // depends on.
  for (int i = 0; i < 1000 && !net.client(b).tables().connection_index.contains(ida); ++i)
    net.run_for(10'000);
  ASSERT_TRUE(net.client(b).tables().connection_index.contains(ida));
  const std::uint64_t up = net.now();
  // Checked at once, before more time passes: the handshake that lost must be dropped when the
  // session starts, not left to run into a timeout.
  EXPECT_EQ(net.client(b).node().init_hs_count(), 0u);
  // A whole minute passes so that a handshake still being retried would send again and be seen by
  // the tap.
  net.run_for(60 * kSec);
  ASSERT_FALSE(msg1_at.empty());  // the direct dial went out before the session

  // Sends up to 100 ms after the session are tolerated. With up at 3,000,000, for instance, a
  // message 1 at 3,100,000 passes and one at 3,100,001 fails the test.
  EXPECT_EQ(std::count_if(msg1_at.begin(), msg1_at.end(),
                          [&](std::uint64_t t) { return t > up + 100'000; }),
            0);
  EXPECT_LE(events_of<ClientEvent::InviteRefused>(net, a).size(), 1u);
  EXPECT_TRUE(events_of<ClientEvent::InviteStatus>(net, b).empty());
  EXPECT_EQ(events_of<ClientEvent::Contact>(net, b).size(), 1u);
  EXPECT_TRUE(net.client(b).tables().connection_index.contains(ida));
}

// A spent invite refuses a stranger with "used_up", but one who is already the
// inviter's contact hears nothing: the contact it would make is there.
TEST(ClientInvite, ASpentInviteRaisesNoStatusForAnExistingContact) {
  SimNet net(4);
  const std::size_t a = net.add_client(kA);
  const std::size_t b = net.add_client(kB);
  const std::size_t c = net.add_client(kC);
  const Id32 ida = net.client(a).id();
  ASSERT_TRUE(accept(net, b, make_link(net, a)));
  net.run_for(10 * kSec);
  ASSERT_EQ(events_of<ClientEvent::Contact>(net, b).size(), 1u);
  // The second invite is spent by C, not by B. When B then tries it, the invite is used up by
  // someone else while B is already a contact through the first one.
  const std::string second = make_link(net, a);
  ASSERT_TRUE(accept(net, c, second));
  net.run_for(10 * kSec);
  ASSERT_EQ(events_of<ClientEvent::Contact>(net, c).size(), 1u);
  ASSERT_TRUE(accept(net, b, second));
  net.run_for(10 * kSec);
  // The inviter still raises its own refusal event, so the handshake was turned down as usual.
  // Only the acceptor's side stays quiet.
  EXPECT_FALSE(events_of<ClientEvent::InviteRefused>(net, a).empty());
  EXPECT_TRUE(events_of<ClientEvent::InviteStatus>(net, b).empty());
  EXPECT_TRUE(net.client(b).tables().contacts.contains(ida));
}

TEST(ClientInvite, RevokedInviteIsRefusedAtTheHandshake) {
  SimNet net(9);
  const std::size_t a = net.add_client(kA);
  const std::size_t b = net.add_client(kB);
  const std::string link = make_link(net, a);
  // Revoking takes the PSK id and not the link, so the id is derived from the link's secret first.
  const Id16 pid = psk_id_of(*invite::Invite::from_link(link));
  on(net, a, [&](Client& c, std::uint64_t) {
    c.revoke_invite(pid);
    return 0;
  });
  EXPECT_FALSE(net.store(a)->get(k::key(k::kInvite, pid)));
  ASSERT_TRUE(accept(net, b, link));
  net.run_for(10 * kSec);
  EXPECT_TRUE(events_of<ClientEvent::Contact>(net, a).empty());
  EXPECT_TRUE(events_of<ClientEvent::Contact>(net, b).empty());
  // The one using it hears once that it is used, rather than nothing; the one who
  // withdrew it is not told about it again.
  const auto status = events_of<ClientEvent::InviteStatus>(net, b);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status.back().reason, "used_up");
  EXPECT_TRUE(events_of<ClientEvent::InviteRefused>(net, a).empty());
  // The PSK entry outlives the deleted invite record and is marked used. That mark lets the
  // inviter answer the handshake as spent; with no entry at all the id would simply be unknown to
  // it.
  const auto kind = net.client(a).node().psk_kind(pid);
  ASSERT_TRUE(kind);
  EXPECT_TRUE(kind->used);
  EXPECT_TRUE(net.client(a).tables().conn_states.empty());
}

// ---- Accepting: time, parsing and what is dialled ----

struct Solo {
  std::shared_ptr<MemStore> store = opened_store(21);
  Client c;
  explicit Solo(ClientConfig config = ClientConfig::defaults(),
                const std::function<void(Store&)>& prepare = {})
      : c(std::move(*open_on(prepared(store, prepare), std::move(config), 21))) {
    // No socket is bound here, so the local address is supplied by hand. New invites and the check
    // for the client's own addresses read it.
    c.net().local_candidates = {SocketAddr::v4({10, 0, 0, 3}, 4000)};
    c.start(kNow);
  }
  // Runs the preparation and returns the store, so that it can sit inside the initializer and
  // finish before the client opens on it. An empty function is skipped. The returned reference is
  // to the argument, which has to outlive its use.
  static const std::shared_ptr<MemStore>& prepared(const std::shared_ptr<MemStore>& s,
                                                   const std::function<void(Store&)>& f) {
    if (f) f(*s);
    return s;
  }
  // Destinations of everything queued to send.
  std::vector<SocketAddr> sent(std::uint64_t now) {
    // Polling empties the queue, so a second call returns only what was queued in between. Tests
    // use this to drop the start-up traffic before they look at what one step sends.
    std::vector<SocketAddr> out;
    while (auto d = c.poll_transmit(now)) out.push_back(d->first);
    return out;
  }
};

bool has(const std::vector<SocketAddr>& list, const SocketAddr& a) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

// An invite from an identity that never answers, for tests that look only at what accepting
// records and queues. The expiry is in seconds. The extra addresses are DHT nodes to bootstrap
// from, not places to dial the inviter.
invite::Invite foreign_invite(std::uint64_t expiry, std::vector<SocketAddr> relays,
                              std::vector<SocketAddr> cands, std::vector<SocketAddr> extra = {}) {
  invite::Invite inv = invite::Invite::create(id32(0x77), expiry, std::move(relays));
  inv.cands = std::move(cands);
  inv.extra = std::move(extra);
  return inv;
}

TEST(ClientInvite, AcceptanceRefusesBadLinksAndLateOnesWithoutChangingAnything) {
  // The invite expires in the very second of kNow, so the case times count straight from the
  // expiry. The grace is 300 s: 299 s after expiry is still accepted and 300 s is refused.
  const std::uint64_t expiry = kNow / kSec;
  const std::string link = foreign_invite(expiry, {}, {kA}).to_link();
  std::string flipped = link;
  // Position 20 lies behind the link's 11-character prefix, in the encoded part. The replacement
  // is another valid base32 letter, so the text still decodes and it is the checksum that fails.
  flipped[20] = flipped[20] == 'a' ? 'b' : 'a';
  struct Case {
    std::string_view name;
    std::string text;
    std::uint64_t at_s;
    std::optional<invite::InviteError> error;
  };
  const Case cases[] = {
      {"just in grace", link, expiry + 299, std::nullopt},
      {"grace over", link, expiry + 300, invite::InviteError::Expired},
      {"not a link", "wexmor://i/not-base32!", expiry, invite::InviteError::Malformed},
      {"checksum", flipped, expiry, invite::InviteError::Checksum},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Solo s;
    // The store and the progress start are recorded before the call. A refused link has to leave
    // both as they were, along with the tables, so the checks on the link must come before any
    // state is written.
    const auto before = snapshot(*s.store);
    const std::uint64_t progress = s.c.progress_start();
    const auto r = s.c.accept_invite(t.at_s * kSec, t.text);
    if (!t.error) {
      ASSERT_TRUE(r);
      EXPECT_TRUE(s.c.invites().tables().expected_invitations.contains(id32(0x77)));
      EXPECT_TRUE(
          s.c.node().dialing(Path::direct(kA), psk_id_of(*invite::Invite::from_link(link))));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), *t.error);
    EXPECT_TRUE(s.c.invites().tables().expected_invitations.empty());
    EXPECT_TRUE(s.c.tables().attempts.empty());
    EXPECT_TRUE(s.c.tables().dial_index.empty());
    EXPECT_EQ(s.c.progress_start(), progress);
    EXPECT_EQ(snapshot(*s.store), before);
  }
}

TEST(ClientInvite, WhatAcceptingDialsWithAndWithoutIpProtection) {
  const SocketAddr boot = SocketAddr::v4({10, 0, 1, 1}, 4000);
  // The invite offers one address of each sort: a private and a public candidate, a relay, and a
  // DHT node in a private range. Each can then be seen either dialled or held back under
  // protection.
  const auto inv = foreign_invite(kNow / kSec + 3600, {kRelay}, {kA, kPublic}, {boot});
  const Id16 pid = psk_id_of(inv);
  for (const bool protect : {false, true}) {
    SCOPED_TRACE(protect);
    ClientConfig config = ClientConfig::defaults();
    config.ip_protect = protect;
    Solo s(config);
    (void)s.sent(kNow);
    ASSERT_TRUE(s.c.accept_invite(kNow, inv.to_link()));
    const auto to = s.sent(kNow);
    EXPECT_TRUE(s.c.node().dialing(Path::direct(kA), pid));
    EXPECT_EQ(s.c.node().dialing(Path::direct(kPublic), pid), !protect);
    EXPECT_TRUE(has(to, boot));
    EXPECT_EQ(has(to, kPublic), !protect);  // dialled and bootstrapped, or neither
    EXPECT_EQ(has(to, kRelay), !protect);   // the bind waits under protection
    // Under protection, accepting records a consent for the inviter. Without protection no entry
    // is made.
    EXPECT_EQ(s.c.reach().tables().session_consents.contains({id32(0x77), true}), protect);
    const client::Attempt& a = s.c.tables().attempts.at(token_of(inv));
    // Because the invite names a relay, the attempt doesn't begin by punching. The next test shows
    // the opposite for an invite without one.
    EXPECT_FALSE(a.punching);
    EXPECT_FALSE(s.c.poll_aux());
    if (!protect) continue;
    // The relay is held back for 12 s under protection. An attempt without a relay gets 20 s, so
    // the deadline has to reach 12 + 20 = 32 s or the relay path would be cut short.
    EXPECT_GE(a.deadline, kNow + 32 * kSec);
    // At 11 s the timer pass must send nothing to the relay, and at 12 s it must. Draining the
    // queue in between ensures that the second check sees only new datagrams.
    s.c.on_timeout(kNow + 11 * kSec);
    EXPECT_FALSE(has(s.sent(kNow + 11 * kSec), kRelay));
    s.c.on_timeout(kNow + 12 * kSec);
    EXPECT_TRUE(has(s.sent(kNow + 12 * kSec), kRelay));
  }
}

TEST(ClientInvite, InviteWithoutRelayPunchesAndOneWithNothingMakesNoAttempt) {
  Solo punch;
  const auto inv = foreign_invite(kNow / kSec + 3600, {}, {kA});
  ASSERT_TRUE(punch.c.accept_invite(kNow, inv.to_link()));
  const client::Attempt& a = punch.c.tables().attempts.at(token_of(inv));
  // With no relay to wait for, the attempt counts as signalled from the start and goes straight to
  // punching. relay_dialed stays false because there is nothing to bind to.
  EXPECT_TRUE(a.active && a.signalled && a.punching && a.dialed && !a.relay_dialed);
  EXPECT_EQ(a.deadline, kNow + 20 * kSec);

  Solo empty;
  // An invite without addresses is still valid and is accepted. There is nothing to dial, so no
  // attempt is made that could only time out.
  ASSERT_TRUE(empty.c.accept_invite(kNow, foreign_invite(kNow / kSec + 3600, {}, {}).to_link()));
  EXPECT_TRUE(empty.c.tables().attempts.empty());
  EXPECT_TRUE(empty.c.tables().dial_index.empty());
}

TEST(ClientInvite, LocalAddressesWaitForInternetOnesUnlessOwnOrLoopback) {
  ClientConfig config = ClientConfig::defaults();
  config.lan_after_internet = true;
  Solo s(config);
  const Id32 peer = id32(5);
  const SocketAddr announced = SocketAddr::v4({192, 168, 7, 7}, 4000);
  // The peer itself announced this local address. The last two cases differ only in whether that
  // peer is named: the same address is refused without the peer and allowed with it.
  s.c.tables().announced_addrs[peer] = {announced};
  const struct {
    SocketAddr a;
    std::optional<Id32> peer;
    bool allowed;
  } cases[] = {
      {SocketAddr::v4({192, 168, 1, 9}, 4000), std::nullopt, false},
      {SocketAddr::v4({10, 0, 0, 3}, 4000), std::nullopt, true},  // own bound address
      {SocketAddr::v4({127, 0, 0, 5}, 4000), std::nullopt, true},
      {kPublic, std::nullopt, true},
      {announced, std::nullopt, false},
      {announced, peer, true},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.a.to_string());
    EXPECT_EQ(s.c.lan_addr_allowed(t.peer, t.a), t.allowed);
  }
  const auto inv = foreign_invite(kNow / kSec + 60, {}, {SocketAddr::v4({192, 168, 1, 9}, 4000)});
  // Accepting succeeds although its only candidate is held back. The rule filters what is dialled,
  // not which invites are valid.
  ASSERT_TRUE(s.c.accept_invite(kNow, inv.to_link()));
  EXPECT_TRUE(s.c.tables().dial_index.empty());
  // With the setting at its default the same kind of local address is allowed at once, so the
  // refusals above come from lan_after_internet alone.
  Solo off;
  EXPECT_TRUE(off.c.lan_addr_allowed(std::nullopt, SocketAddr::v4({192, 168, 1, 9}, 4000)));
}

TEST(ClientInvite, GroupPartNeedsExactlyThirtyTwoDigits) {
  // The invite has no addresses, so accepting it dials nothing and the cases differ only in the
  // suffix.
  const std::string link = foreign_invite(kNow / kSec + 60, {}, {}).to_link();
  const std::string digits = "00112233445566778899aabbccddeeff";
  const Id16 group = *bytes_from_hex<16>(digits);
  const struct {
    std::string suffix;
    bool grouped;
  } cases[] = {
      {"?g=" + digits.substr(0, 31), false}, {"?g=" + digits, true},
      {"?g=" + digits + "0", false},         {"?x=1&g=" + digits, true},
      {"?g=" + std::string(32, 'z'), false},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.suffix);
    Solo s;
    // A bad group part doesn't spoil the link: 31 digits, 33 digits or 32 that aren't hex are
    // accepted like a link without a group. Only the expected group is left out.
    ASSERT_TRUE(s.c.accept_invite(kNow, link + t.suffix));
    EXPECT_EQ(s.c.invites().tables().expected_groups.contains(id32(0x77)), t.grouped);
    EXPECT_EQ(link_group(link + t.suffix), t.grouped ? std::optional{group} : std::nullopt);
  }
}

// ---- What an invite carries ----

TEST(ClientInvite, AddressListOfANewInvite) {
  // A client bound only to a public address has no local one to offer. Unless public addresses are
  // allowed, its invite then lists loopback with the same port, so the list isn't empty.
  const SocketAddr pub_bound = SocketAddr::v4({198, 51, 100, 4}, 4100);
  const struct {
    std::string_view name;
    std::vector<SocketAddr> bound;
    bool public_ok, protect;
    std::vector<SocketAddr> want;
  } cases[] = {
      {"local only", {kA}, false, false, {kA}},
      {"public allowed", {kA}, true, false, {kA, kPublic}},
      {"public allowed, protected", {kA}, true, true, {kA}},
      {"loopback fallback", {pub_bound}, false, false, {SocketAddr::v4({127, 0, 0, 1}, 4100)}},
      {"fallback kept when protected",
       {pub_bound},
       false,
       true,
       {SocketAddr::v4({127, 0, 0, 1}, 4100)}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    ClientConfig config = ClientConfig::defaults();
    config.invite_public_addrs = t.public_ok;
    config.ip_protect = t.protect;
    Solo s(config);
    s.c.net().local_candidates = t.bound;
    // One node reports having seen the client at kPublic. This is where the public candidate comes
    // from; whether it enters the invite depends on both settings, and protection outweighs the
    // permission.
    add_observation(s.c.tables().stun_observations, kDhtNodes[0], kPublic);
    const invite::Invite inv = s.c.create_invite_with(kNow, 3600, 0);
    EXPECT_EQ(inv.cands, t.want);
    EXPECT_EQ(inv.expiry, kNow / kSec + 3600);
    const auto stored = s.store->get(k::key(k::kInvite, psk_id_of(inv)));
    ASSERT_TRUE(stored);
    // The stored record is one byte followed by the link text. The byte is 0 for a single-use
    // invite and 1 for a multi-use one, as the multi-invite test checks.
    EXPECT_EQ((*stored)[0], 0);
    EXPECT_EQ(std::string(stored->begin() + 1, stored->end()), inv.to_link());
    EXPECT_EQ(s.c.node().psk_kind(psk_id_of(inv))->kind, PskKind::OneTime);
  }
}

TEST(ClientInvite, RelayAndBootstrapListsFromTheDht) {
  const SocketAddr fixed = SocketAddr::v4({10, 0, 0, 50}, 4000);
  for (const bool configured : {true, false}) {
    SCOPED_TRACE(configured);
    DhtNet d(11);
    ClientConfig config = with_bootstrap();
    if (configured) config.relay = fixed;
    const std::size_t a = d.add(kA, config);
    d.net.run_for(20 * kSec);
    const auto relays =
        on(d.net, a, [](Client& c, std::uint64_t now) { return c.dht().relays(now); });
    ASSERT_EQ(relays.size(), 3u);
    // One DHT relay is also an own candidate (as NAT observations can make it).
    const invite::Invite inv = on(d.net, a, [&](Client& c, std::uint64_t now) {
      // Planting one relay as an own candidate checks that the lists don't repeat an address. Of
      // the three relays one is already listed, so 3 - 1 = 2 remain as extra nodes.
      add_observation(c.tables().stun_observations, SocketAddr::v4({10, 0, 9, 9}, 1), relays[0]);
      return c.create_invite_with(now, 600, 0);
    });
    EXPECT_EQ(inv.extra.size(), 2u);
    EXPECT_FALSE(has(inv.extra, relays[0]));
    for (const SocketAddr& x : inv.extra) EXPECT_TRUE(has(relays, x));
    ASSERT_EQ(inv.relays.size(), 1u);
    // A configured relay is always the one listed, even though the DHT offers three. Without a
    // configured one, the invite takes one from the DHT.
    EXPECT_TRUE(configured ? inv.relays[0] == fixed : has(relays, inv.relays[0]));
  }
}

// ---- Short codes ----

ByteArray<32> epoch_name_at(std::uint64_t now) {
  // An epoch lasts 21,600,000,000 microseconds, or six hours, and its number is the time divided
  // by that, rounded down. The tests compute the name themselves, so they find a record only if
  // the client uses the same derivation.
  wire::Writer w;
  w.put_u64(now / 21'600'000'000ull);
  return blake3::derive_key("wxr/v3/slot-epoch", w.bytes()).array();
}
crypto::Identity code_signer(const code::Payload& code) {
  // The signing key comes from the code alone. Inviter and redeemer can therefore arrive at the
  // same record key without exchanging anything but the code.
  return crypto::Identity::from_seed(blake3::derive_key("wxr/v3/code-slot", code));
}
dht::Key code_record_key(const code::Payload& code, std::uint64_t now) {
  // The key depends on the signer and on the epoch, so one code has a different key in the DHT
  // every six hours. A record published in one epoch isn't found by a lookup for the next.
  return dht::Record::key_for(code_signer(code).public_key(), epoch_name_at(now));
}

TEST(ClientInviteCode, RedeemedOverTheDhtIntoASession) {
  // A plain invite, a group's multi-invite whose code names the group, and a plain
  // one redeemed to link the device.
  for (const int variant : {0, 1, 2}) {
    SCOPED_TRACE(variant);
    const bool group = variant == 1, device = variant == 2;
    DhtNet d(13);
    auto store_a = opened_store(31);
    // The group is stored in all three variants, but only the multi-invite needs it, since
    // creating one for a group the client doesn't hold returns nothing.
    put_group(*store_a);
    const std::size_t a = d.add(kA, with_bootstrap(), store_a);
    const std::size_t b = d.add(kB);
    d.net.run_for(10 * kSec);
    const Id32 ida = d.net.client(a).id();
    const std::string text = on(d.net, a, [&](Client& c, std::uint64_t now) {
      return c.invite_code(now, group ? *c.create_multi_invite(now, 1, kGroupId, 3600, 0, false)
                                      : c.create_invite_with(now, 3600, 0));
    });
    ASSERT_EQ(text.size(), 32u);
    EXPECT_TRUE(text.starts_with("WX-"));
    // The text is "WX" and six groups of a hyphen and four characters: 2 + 6 * 5 = 32. The hyphens
    // sit at 2, 7, 12, 17, 22 and 27.
    for (std::size_t i = 2; i < 32; i += 5) EXPECT_EQ(text[i], '-') << i;
    // The record needs time to reach the DHT nodes before B looks it up. Redeeming at once might
    // find nothing and go into retries.
    d.net.run_for(5 * kSec);
    ASSERT_TRUE(on(d.net, b,
                   [&](Client& c, std::uint64_t now) { return c.redeem_code(now, text, device); }));
    d.net.run_for(15 * kSec);
    EXPECT_EQ(d.net.client(b).pending_link().has_value(), device);
    if (device) EXPECT_EQ(d.net.client(b).pending_link()->first, ida);
    // The note that a code was redeemed for linking is used up when the code resolves, so a later
    // redemption can't take it over. What remains is the pending link with the inviter's identity.
    EXPECT_TRUE(d.net.client(b).invites().tables().device_codes.empty());
    const auto resolved = events_of<ClientEvent::CodeResolved>(d.net, b);
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0].inviter, ida);
    EXPECT_EQ(resolved[0].group, group ? std::optional{kGroupId} : std::nullopt);
    EXPECT_EQ(d.net.client(b).invites().tables().expected_groups.contains(ida), group);
    EXPECT_TRUE(events_of<ClientEvent::CodeFailed>(d.net, b).empty());
    EXPECT_TRUE(d.net.client(b).tables().connection_index.contains(ida));
    const auto& stages = d.net.client(b).tables().progress_stages;
    EXPECT_TRUE(std::any_of(stages.begin(), stages.end(),
                            [](const auto& s) { return s.first == "code_resolved"; }));
  }
}

TEST(ClientInviteCode, MissingAndUnopenableRecordsGiveNotFound) {
  DhtNet d(15);
  const std::size_t b = d.add(kB);
  d.net.run_for(10 * kSec);
  // Nobody publishes under this payload. It encodes to a proper code, so the redemption starts and
  // it is the lookup that comes back empty.
  const code::Payload nothing{1, 2, 3};
  const std::uint64_t began = d.net.now();
  ASSERT_TRUE(on(d.net, b, [&](Client& c, std::uint64_t now) {
    return c.redeem_code(now, code::encode(nothing));
  }));
  d.net.run_for(13 * kSec);
  // After 13 s the lookup has found nothing, yet no failure is reported: the record may still be
  // on its way, so the code waits for another try. By 18 s the client has given up, reported once
  // and cleared the retry.
  EXPECT_TRUE(events_of<ClientEvent::CodeFailed>(d.net, b).empty());
  EXPECT_FALSE(d.net.client(b).invites().tables().code_lookup_retries.empty());
  d.net.run_for(5 * kSec);
  auto failed = events_of<ClientEvent::CodeFailed>(d.net, b);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].reason, "NotFound");
  EXPECT_TRUE(d.net.client(b).invites().tables().code_lookup_retries.empty());
  (void)began;

  // A record under the code's key whose value does not open, found 16 s after the
  // redemption began: reported at once, not retried.
  const code::Payload bad{9, 9, 9};
  on(d.net, b, [&](Client& c, std::uint64_t now) {
    const Bytes garbage(40, 0x5a);
    // The record is signed with the code's own key, under the current epoch and with a future
    // expiry, so the DHT takes and returns it. Only its 40-byte value can't be opened.
    auto r =
        dht::Record::sign(code_signer(bad), epoch_name_at(now), now, now / kSec + 600, garbage);
    return c.dht().put(now, *r);
  });
  d.net.run_for(3 * kSec);
  on(d.net, b, [&](Client& c, std::uint64_t now) {
    const bool ok = c.redeem_code(now, code::encode(bad));
    // This must follow redeem_code, since a redemption that starts sets the progress time itself.
    // Moving it back 16 s puts the client late in its retry period without waiting for it.
    c.set_progress_start(now - 16 * kSec);
    return ok;
  });
  d.net.run_for(5 * kSec);
  failed = events_of<ClientEvent::CodeFailed>(d.net, b);
  // The list still holds the failure of the first code, so the new one is the second entry.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[1].reason, "NotFound");
  EXPECT_TRUE(d.net.client(b).invites().tables().code_lookup_retries.empty());
}

TEST(ClientInviteCode, RepublishedEveryTwoMinutesAndUnderEachEpoch) {
  constexpr std::uint64_t kEpoch = 21'600'000'000ull;
  const std::uint64_t boundary = (kNow / kEpoch + 1) * kEpoch;
  Solo s;
  // The code is made 30 s before the epoch changes. Both timer calls below, at 119 s and 120 s,
  // therefore fall in the new epoch, and only the two-minute schedule tells them apart.
  const std::uint64_t t0 = boundary - 30 * kSec;
  const std::string text = s.c.invite_code(t0, s.c.create_invite_with(t0, 3600, 0));
  const code::Payload code = *code::decode(text);
  ASSERT_EQ(s.c.invites().tables().code_slots.size(), 1u);
  EXPECT_EQ(s.c.invites().tables().code_slots[0].next_publish, t0 + 120 * kSec);
  EXPECT_TRUE(s.c.dht().records().find(code_record_key(code, t0)));
  EXPECT_FALSE(s.c.dht().records().find(code_record_key(code, boundary)));
  // The timer pass asks to be woken for the republication.
  EXPECT_LE(*s.c.next_timeout(), t0 + 120 * kSec);
  // The new epoch is already 89 s old here and still has no record. Crossing the boundary
  // publishes nothing by itself; the next scheduled publication does.
  s.c.on_timeout(t0 + 119 * kSec);
  EXPECT_FALSE(s.c.dht().records().find(code_record_key(code, boundary)));
  s.c.on_timeout(t0 + 120 * kSec);
  const dht::Record* r = s.c.dht().records().find(code_record_key(code, boundary));
  ASSERT_TRUE(r);
  // The sequence number is the time of publication, so a later copy outranks an earlier one. The
  // expiry stays that of the invite, and republishing doesn't prolong the code.
  EXPECT_EQ(r->seq, t0 + 120 * kSec);
  EXPECT_EQ(r->expiry, t0 / kSec + 3600);
  // The link inside opens with the code's key and names the inviter.
  const auto plain = invite::open_blob(blake3::derive_key("wxr/v3/code-key", code),
                                       as_bytes(std::string_view("wxr/v3/code")), r->value);
  ASSERT_TRUE(plain);
  const auto inv = invite::Invite::from_link(std::string(plain->begin(), plain->end()));
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->inviter, s.c.id());
}

TEST(ClientInviteCode, LinkOfACodeKeepsToLocalAddressesUnderProtection) {
  ClientConfig config = ClientConfig::defaults();
  // Public addresses are allowed and protection is on at once, to show that protection wins for a
  // code's link as well.
  config.invite_public_addrs = true;
  config.ip_protect = true;
  Solo s(config);
  add_observation(s.c.tables().stun_observations, kDhtNodes[0], kPublic);
  invite::Invite inv = s.c.create_invite_with(kNow, 3600, 0);
  inv.cands = {kPublic};  // whatever the invite says, the code's link is filtered again
  (void)s.c.invite_code(kNow, inv);
  const auto link = invite::Invite::from_link(s.c.invites().tables().code_slots.at(0).link);
  ASSERT_TRUE(link);
  // The public candidate is gone and the client's own local address has taken its place, so the
  // list is built anew and not merely shortened.
  EXPECT_EQ(link->cands, std::vector{SocketAddr::v4({10, 0, 0, 3}, 4000)});
}

TEST(ClientInviteCode, TextThatIsNoCodeStartsNothing) {
  Solo s;
  const std::size_t lookups = s.c.dht().lookup_count();
  // The last text has the right length and hyphens but ends in a character that no code contains,
  // so checking the shape alone wouldn't be enough to refuse it.
  for (const std::string_view text : {"WX-1234", "", "hello", "WX-ABCD-EFGH-JKMN-PQRS-TVWX-YZ0!"}) {
    SCOPED_TRACE(text);
    // The call is made one second after the start, so that a changed progress time could be told
    // from the old one. Refused text has to leave it alone, together with the lookups.
    EXPECT_FALSE(s.c.redeem_code(kNow + kSec, text));
  }
  EXPECT_EQ(s.c.dht().lookup_count(), lookups);
  EXPECT_TRUE(s.c.invites().tables().code_lookups.empty());
  EXPECT_NE(s.c.progress_start(), kNow + kSec);
}

// ---- Real sockets ----

TEST(ClientInviteLoopback, InviteAcceptedAndFirstMessageDelivered) {
  Device a, b;
  a.start();
  b.start();
  const std::string link = a.engine->call([](CheckedClient& c, std::uint64_t now) {
    return c.create_invite_with(now, 600, 0).to_link();
  });
  ASSERT_TRUE(b.engine->call(
      [&](CheckedClient& c, std::uint64_t now) { return c.accept_invite(now, link).has_value(); }));
  // Both sides must report the connection before the message goes out, because each device learns
  // of the session at its own moment. The test then follows one message id to its arrival at A and
  // its confirmation at B.
  ASSERT_TRUE(b.got_connected(a));
  ASSERT_TRUE(a.got_connected(b));
  const auto mid = b.send(a, "hello inviter");
  ASSERT_TRUE(mid);
  ASSERT_TRUE(a.got_message(*mid));
  ASSERT_TRUE(b.got_delivered(*mid));
  EXPECT_TRUE(a.guard->taken().empty());
  EXPECT_TRUE(b.guard->taken().empty());
}

// ---- Multi-invites ----

// A session of peer on connection conn made with the PSK of psk_id, as the node
// reports it.
NodeEvent::Connected session(std::uint64_t conn, const Id32& peer, const Id16& psk_id) {
  // The connection number goes into the exporter, so sessions with different numbers get different
  // secrets as long as their low bytes differ. The path is a private address and initiator is
  // false, which makes the client under test the inviter.
  return NodeEvent::Connected{
      .id = conn,
      .path = Path::direct(SocketAddr::v4({10, 0, 0, 9}, 5000)),
      .peer = peer,
      .exporter = Secret<32>(ByteArray<32>{static_cast<std::uint8_t>(conn), 0x33}),
      .psk_id = psk_id,
      .initiator = false};
}

TEST(ClientInvite, LanSessionUnderProtectionPassesAConsentCachedAsAbsent) {
  ClientConfig config = ClientConfig::defaults();
  config.ip_protect = true;
  Solo s(config);
  const invite::Invite inv = s.c.create_invite_with(kNow, 3600, 0);
  const Id32 peer = id32(0x52);
  EXPECT_FALSE(s.c.has_consent(peer, true));  // the lookup caches the key as absent
  // Accepting the session has to replace the cached "absent" as well as write the store. If the
  // old answer stayed in the cache, the protected client would go on treating its new contact as
  // one without consent.
  s.c.on_connected(kNow, session(1, peer, psk_id_of(inv)));
  EXPECT_TRUE(s.c.has_consent(peer, true));
  EXPECT_TRUE(s.store->get(k::key(k::kContact, peer)).has_value());
}

TEST(ClientInviteMulti, CreationNeedsAHeldGroupForGroupKindsAndBoundsTheLifetime) {
  const Id16 unheld{0x99};
  const struct {
    // Kinds 0 to 2 refer to a group and need one the client holds. Kinds 3 and 4 take any target,
    // and no group is noted for their joiners.
    std::uint8_t kind;
    Id16 target;
    bool made, targeted;
  } cases[] = {
      {0, kGroupId, true, true}, {1, kGroupId, true, true}, {2, kGroupId, true, true},
      {0, unheld, false, false}, {1, unheld, false, false}, {2, unheld, false, false},
      {3, unheld, true, false},  {4, unheld, true, false},
  };
  Solo s(ClientConfig::defaults(), [](Store& st) { put_group(st); });
  for (const auto& t : cases) {
    SCOPED_TRACE(int(t.kind));
    const auto before = s.c.invites().tables().multi_invites.size();
    const auto inv = s.c.create_multi_invite(kNow, t.kind, t.target, 100, 3, false);
    ASSERT_EQ(inv.has_value(), t.made);
    if (!inv) {
      // A refused creation must leave no entry behind, so the table size is compared with the one
      // taken before the call.
      EXPECT_EQ(s.c.invites().tables().multi_invites.size(), before);
      continue;
    }
    const Id16 id = psk_id_of(*inv);
    EXPECT_EQ(s.c.invites().tables().invite_targets.contains(id), t.targeted);
    EXPECT_EQ(s.c.node().psk_kind(id)->kind, PskKind::MultiUse);
    EXPECT_EQ((*s.store->get(k::key(k::kInvite, id)))[0], 1);
    const auto rec = s.store->get(k::key(k::kMultiInvite, id));
    ASSERT_TRUE(rec);
    const auto m = MultiInvite::decode(*rec);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, t.kind);
    EXPECT_EQ(m->target, t.target);
    EXPECT_EQ(m->use_limit, 3u);
    EXPECT_EQ(m->expiry, kNow / kSec + 100);
  }
  // A lifetime of 0 becomes the default of 43,200 s, or 12 hours. Anything above 2,592,000 s, or
  // 30 days, is cut to that, and exactly 30 days is kept.
  for (const auto& [ttl, want] : {std::pair<std::uint64_t, std::uint64_t>{0, 43'200},
                                  {10'000'000, 2'592'000},
                                  {2'592'000, 2'592'000}}) {
    const auto inv = s.c.create_multi_invite(kNow, 3, kChannelId, ttl, 0, false);
    EXPECT_EQ(inv->expiry, kNow / kSec + want) << ttl;
  }
  EXPECT_EQ(InviteKind::parse("live"), 4);
  EXPECT_EQ(InviteKind::parse("Group"), 0);
}

TEST(ClientInviteMulti, JoinGateCountsSessionsUsesAndTime) {
  constexpr std::uint64_t kHour = 3600 * kSec;
  // The joins start on a whole hour so that the six allowed ones and the seventh, 6 * 61 = 366 s
  // later, fall in the same hour. The join one full hour later is admitted again.
  const std::uint64_t h0 = (kNow / kHour + 1) * kHour;
  Solo s;
  std::uint64_t conn = 100;
  // Admitted: the session got client state. Gate-closed: queued for now without a
  // status. Refused: a status was due and the close comes 2 s later.
  enum Outcome { Admitted, GateClosed, Refused };
  const auto join = [&](std::uint64_t at, const Id32& peer, const Id16& id) {
    // Each join gets a new connection number, so its state or its pending close can be told from
    // those of earlier joins.
    const std::uint64_t x = ++conn;
    s.c.on_connected(at, session(x, peer, id));
    if (s.c.tables().conn_states.contains(x)) return Admitted;
    const auto& pc = s.c.tables().pending_closes;
    const auto it = std::find_if(pc.begin(), pc.end(), [&](const auto& p) { return p.conn == x; });
    EXPECT_NE(it, pc.end());
    // The due time of the close tells the two refusals apart. If no close is found at all, the
    // expectation above has already failed the test, and the returned value only avoids reading
    // past the end.
    return it != pc.end() && it->time == at ? GateClosed : Refused;
  };
  const Id16 open = psk_id_of(*s.c.create_multi_invite(kNow, 3, kChannelId, 86'400, 0, false));
  // Six sessions of one joiner an hour; they are a minute apart, so none is a
  // duplicate of the one before.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(join(h0 + i * 61 * kSec, id32(1), open), Admitted) << i;
  EXPECT_EQ(join(h0 + 6 * 61 * kSec, id32(1), open), GateClosed);
  EXPECT_EQ(join(h0 + kHour, id32(1), open), Admitted);
  // Ten other joiners in the same hour all pass through the same invite, so the hourly limit
  // applies to each joiner and not to the invite as a whole.
  for (std::uint8_t p = 10; p < 20; ++p) EXPECT_EQ(join(h0, id32(p), open), Admitted);

  const Id16 three = psk_id_of(*s.c.create_multi_invite(kNow, 3, kChannelId, 86'400, 3, false));
  EXPECT_EQ(join(h0, id32(1), three), Admitted);  // already a contact: uses nothing
  for (std::uint8_t p = 30; p < 33; ++p) EXPECT_EQ(join(h0, id32(p), three), Admitted);
  // The three new joiners have spent the limit. The stored count stays at 3 afterwards: neither
  // the existing contact nor this refused joiner adds to it.
  EXPECT_EQ(join(h0, id32(33), three), Refused);
  EXPECT_EQ(MultiInvite::decode(*s.store->get(k::key(k::kMultiInvite, three)))->uses, 3u);

  const auto lapsing = *s.c.create_multi_invite(kNow, 3, kChannelId, 100, 0, false);
  const std::uint64_t e = lapsing.expiry * kSec;
  // Multi-invites have the same 300 s of grace as single ones, measured here when the session
  // arrives: 299 s after expiry is admitted and 300 s is not.
  EXPECT_EQ(join(e + 299 * kSec, id32(40), psk_id_of(lapsing)), Admitted);
  EXPECT_EQ(join(e + 300 * kSec, id32(41), psk_id_of(lapsing)), Refused);

  const Id16 revoked = psk_id_of(*s.c.create_multi_invite(kNow, 3, kChannelId, 86'400, 0, false));
  EXPECT_TRUE(s.c.revoke_multi_invite(revoked));
  EXPECT_FALSE(s.c.revoke_multi_invite(Id16{0x55}));
  // The refusal comes after the handshake, with a status due to the joiner. That needs the PSK of
  // the revoked invite to remain in the node, since otherwise no session would exist to send the
  // status over.
  EXPECT_EQ(join(h0, id32(50), revoked), Refused);
  EXPECT_TRUE(s.c.node().psk_kind(revoked));  // the PSK stays installed
}

TEST(ClientInviteMulti, GroupTargetsAskJoinersInOnceAndSkipRemovedOnes) {
  Solo s(ClientConfig::defaults(), [](Store& st) { put_group(st); });
  const Bytes one{1};
  const auto removed = [&](const Id32& p) { return s.store->get(k::group_removed(kGroupId, p)); };
  const Id16 multi = psk_id_of(*s.c.create_multi_invite(kNow, 1, kGroupId, 600, 0, false));
  const Id16 single = psk_id_of(s.c.create_invite_with(kNow, 600, 0));
  s.c.invites().tables_for_test().invite_targets[single] = kGroupId;
  // Three peers are marked as removed from the group beforehand. Whether a mark is still in the
  // store after a session shows whether that session counted as a new invitation.
  for (const std::uint8_t p : {1, 2, 3}) put(*s.store, k::group_removed(kGroupId, id32(p)), one);

  s.c.on_connected(kNow, session(1, id32(1), multi));  // removed: a link does not undo it
  EXPECT_TRUE(removed(id32(1)));
  s.c.on_connected(kNow, session(2, id32(2), single));  // a direct invitation does
  EXPECT_FALSE(removed(id32(2)));
  EXPECT_FALSE(s.c.invites().tables().invite_targets.contains(single));  // and invites once
  EXPECT_TRUE(s.c.invites().tables().invite_targets.contains(multi));
  const Id16 later = psk_id_of(s.c.create_invite_with(kNow, 600, 0));
  s.c.invites().tables_for_test().invite_targets[later] = kGroupId;
  // The peer is put into the lobby before it connects with the single-use invite. Its invitation
  // has to wait for approval, so both the removal mark and the invite's target must remain for
  // later.
  s.c.invites().tables_for_test().lobby[id32(3)] = {multi, kGroupId};
  s.c.on_connected(kNow, session(3, id32(3), later));  // waiting in the lobby: not yet
  EXPECT_TRUE(removed(id32(3)));
  EXPECT_TRUE(s.c.invites().tables().invite_targets.contains(later));
}

TEST(ClientInviteMulti, RotationKeepsWhatIsLeftAndPruningWaitsADay) {
  Solo s;
  const auto id_of = [](const std::optional<invite::Invite>& i) { return psk_id_of(*i); };
  const Id16 short_lived = id_of(s.c.create_multi_invite(kNow, 3, kChannelId, 100, 0, false));
  // At 70 s the old invite has 30 s left. Rotation passes on the remaining time but at least 60 s,
  // so the new one expires at 70 + 60 = 130 s. The old one is revoked in the same call.
  const auto rotated = s.c.rotate_multi_invite(kNow + 70 * kSec, short_lived);
  ASSERT_TRUE(rotated);
  EXPECT_EQ(rotated->expiry, kNow / kSec + 70 + 60);
  EXPECT_TRUE(s.c.multi_invite_info(short_lived)->flags & MultiInvite::kFlagRevoked);

  const Id16 spent = id_of(s.c.create_multi_invite(kNow, 4, kChannelId, 1000, 5, true));
  // All five uses are spent, which leaves 5 - 5 = 0. As a limit 0 would mean unlimited, so the new
  // invite gets 1 instead. An invite that was unlimited to begin with keeps its 0.
  s.c.invites().tables_for_test().multi_invites.at(spent).uses = 5;
  const auto again = s.c.rotate_multi_invite(kNow, spent);
  const auto info = s.c.multi_invite_info(psk_id_of(*again));
  EXPECT_EQ(info->use_limit, 1u);
  EXPECT_EQ(info->kind, 4);
  EXPECT_TRUE(info->flags & MultiInvite::kFlagApproval);

  const Id16 unlimited = id_of(s.c.create_multi_invite(kNow, 3, kChannelId, 1000, 0, false));
  EXPECT_EQ(s.c.multi_invite_info(id_of(s.c.rotate_multi_invite(kNow, unlimited)))->use_limit, 0u);
  EXPECT_FALSE(s.c.rotate_multi_invite(kNow, Id16{0x55}));

  const std::uint64_t e = (kNow / kSec + 100) * kSec;
  // Calling start again plays the part of a restart, which is when old invites are cleared out.
  // The record lasts until exactly 86,400 s after expiry, so a late joiner can still be told what
  // became of the invite.
  s.c.start(e + 86'399 * kSec);
  EXPECT_TRUE(s.c.multi_invite_info(short_lived));
  s.c.start(e + 86'400 * kSec);
  EXPECT_FALSE(s.c.multi_invite_info(short_lived));
  EXPECT_FALSE(s.store->get(k::key(k::kMultiInvite, short_lived)));
}

TEST(ClientInviteMulti, StatusFromAnInviterIsReportedOnlyWhenExpected) {
  Solo s;
  const Id32 inviter = id32(8);
  // An answer counts only if this inviter is expected and no more than a day has passed since the
  // noted time. The two calls that follow break one condition each.
  s.c.invites().tables_for_test().expected_invitations[inviter] = kNow;
  s.c.invites().tables_for_test().expected_groups[inviter] = kGroupId;
  s.c.on_invite_status(kNow, id32(9), 1);                  // not expected
  s.c.on_invite_status(kNow + 86'401 * kSec, inviter, 1);  // a day too late
  EXPECT_TRUE(queued<ClientEvent::InviteStatus>(s.c).empty());
  // A code without a known meaning is still reported, as "unknown", and doesn't end the
  // expectation: the answer one second later gets through.
  s.c.on_invite_status(kNow + kSec, inviter, 9);
  s.c.on_invite_status(kNow + 2 * kSec, inviter, 4);
  const auto st = queued<ClientEvent::InviteStatus>(s.c);
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].reason, "unknown");
  EXPECT_EQ(st[0].group, kGroupId);
  EXPECT_EQ(st[1].reason, "pending");
  // A pending answer keeps the expectation a day, across restarts.
  const std::uint64_t until = kNow + 2 * kSec + 86'400 * kSec;
  EXPECT_EQ(s.c.invites().tables().expected_invitations.at(inviter), until);
  const auto rec = s.store->get(k::key(k::kExpectFrom, inviter));
  ASSERT_TRUE(rec);
  // The 24 bytes have room for an 8-byte time and the 16-byte group id, the two values that the
  // reopened client reads back.
  ASSERT_EQ(rec->size(), 24u);
  auto reopened = open_on(s.store);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->invites().tables().expected_invitations.at(inviter), until);
  EXPECT_EQ(reopened->invites().tables().expected_groups.at(inviter), kGroupId);
}

// Joiners of multi-invites in SimNet, each reading the status its inviter sent.
TEST(ClientInviteMulti, JoinersReadTheInvitersAnswer) {
  SimNet net(23);
  auto store_a = opened_store(31);
  put_group(*store_a);
  const std::size_t a = net.add_client(kA, ClientConfig::defaults(), store_a);
  const Id32 ida = net.client(a).id();
  const auto make = [&](std::uint8_t kind, const Id16& target, std::uint32_t uses, bool approval) {
    return on(net, a, [&](Client& c, std::uint64_t now) {
      return c.create_multi_invite(now, kind, target, 3600, uses, approval)->to_link();
    });
  };
  const std::string one_use = make(3, kChannelId, 1, false);
  const std::string kind0 = make(0, kGroupId, 0, false);
  const std::string lobby = make(1, kGroupId, 0, true);
  const Id16 kind0_id = psk_id_of(*invite::Invite::from_link(kind0));
  on(net, a, [&](Client& c, std::uint64_t) { return c.revoke_multi_invite(kind0_id); });
  // The restart comes before any joiner uses the revoked link, so the answer "revoked" has to come
  // from what was stored and not from memory.
  net.restart(a);  // a revoked kind-0 invite is still known after a restart
  ASSERT_TRUE(net.client(a).multi_invite_info(kind0_id));

  std::vector<std::size_t> joiners;
  const auto join = [&](const SocketAddr& at, const std::string& link) {
    // Each join uses a new client with its own identity. A repeated one would already be a contact
    // and would neither spend a use nor get the same answer.
    const std::size_t j = net.add_client(at);
    joiners.push_back(j);
    EXPECT_TRUE(accept(net, j, link));
    net.run_for(10 * kSec);
    return j;
  };
  const auto words = [&](std::size_t j) {
    std::vector<std::string_view> out;
    for (const auto& st : events_of<ClientEvent::InviteStatus>(net, j)) {
      EXPECT_EQ(st.inviter, ida);
      out.push_back(st.reason);
    }
    return out;
  };
  using W = std::vector<std::string_view>;
  const std::size_t first = join(SocketAddr::v4({10, 0, 0, 11}, 4000), one_use);
  // A plain admission sends no status; the new contact is the answer. The second joiner of the
  // same single-use link is told "used_up".
  EXPECT_EQ(words(first), W{});
  EXPECT_EQ(words(join(SocketAddr::v4({10, 0, 0, 12}, 4000), one_use)), W{"used_up"});
  EXPECT_EQ(words(join(SocketAddr::v4({10, 0, 0, 13}, 4000), kind0)), W{"revoked"});

  const std::size_t waiting = join(SocketAddr::v4({10, 0, 0, 14}, 4000), lobby);
  const std::size_t denied = join(SocketAddr::v4({10, 0, 0, 15}, 4000), lobby);
  const Id32 idw = net.client(waiting).id();
  const Id32 idd = net.client(denied).id();
  EXPECT_EQ(words(waiting), W{"pending"});
  EXPECT_EQ(words(waiting).size(), 1u);
  // The lobby lists its entries by identity and not by arrival. The identities aren't fixed by
  // this test, so the expected order is built with min and max.
  EXPECT_EQ(net.client(a).join_lobby(),
            (std::vector<std::pair<Id32, Id16>>{{std::min(idw, idd), kGroupId},
                                                {std::max(idw, idd), kGroupId}}));
  EXPECT_TRUE(net.store(a)->get(k::key(k::kLobby, idw)));
  EXPECT_TRUE(net.store(waiting)->get(k::key(k::kExpectFrom, ida)));
  // Both survive restarts; the lobby is reported again on opening.
  net.restart(a);
  net.restart(waiting);
  // Two requests from the first arrivals and two more when A opened again: 2 + 2 = 4.
  EXPECT_EQ(events_of<ClientEvent::JoinRequest>(net, a).size(), 4u);
  EXPECT_TRUE(net.client(waiting).invites().tables().expected_invitations.contains(ida));
  // The restarted clients need their connections back before A decides, or the answers would have
  // nobody to reach.
  net.run_for(30 * kSec);

  EXPECT_TRUE(on(net, a, [&](Client& c, std::uint64_t now) { return c.approve_joiner(now, idw); }));
  // The first decision removes the joiner from the lobby, so repeating it returns false and
  // changes nothing. Denying works the same way.
  EXPECT_FALSE(
      on(net, a, [&](Client& c, std::uint64_t now) { return c.approve_joiner(now, idw); }));
  EXPECT_TRUE(on(net, a, [&](Client& c, std::uint64_t) { return c.deny_joiner(idd); }));
  EXPECT_FALSE(on(net, a, [&](Client& c, std::uint64_t) { return c.deny_joiner(idd); }));
  net.run_for(5 * kSec);
  EXPECT_EQ(words(waiting), (W{"pending", "admitted"}));
  EXPECT_EQ(words(denied), (W{"pending", "denied"}));
  EXPECT_TRUE(net.client(a).join_lobby().empty());
  EXPECT_FALSE(net.store(a)->get(k::key(k::kLobby, idw)));
}

// ---- Guests ----

TEST(ClientInviteGuest, LiveInviteMakesGuestsOnBothSidesWhoOnlyMeet) {
  SimNet net(29);
  const std::size_t a = net.add_client(kA);
  const std::size_t b = net.add_client(kB);
  const Id32 ida = net.client(a).id();
  const Id32 idb = net.client(b).id();
  const std::string link = on(net, a, [](Client& c, std::uint64_t now) {
    return c.create_multi_invite(now, 4, kChannelId, 600, 0, false)->to_link();
  });
  ASSERT_TRUE(on(net, b, [&](Client& c, std::uint64_t now) {
    return c.accept_guest_invite(now, link).has_value();
  }));
  net.run_for(10 * kSec);
  const auto ga = events_of<ClientEvent::GuestSession>(net, a);
  const auto gb = events_of<ClientEvent::GuestSession>(net, b);
  ASSERT_EQ(ga.size(), 1u);
  ASSERT_EQ(gb.size(), 1u);
  EXPECT_EQ(ga[0].identity, idb);
  EXPECT_EQ(ga[0].target, kChannelId);
  EXPECT_TRUE(ga[0].host);
  EXPECT_EQ(gb[0].identity, ida);
  // The guest's side has no target to name and reports an all-zero id; only the host knows which
  // channel the invite was for.
  EXPECT_EQ(gb[0].target, Id16{});
  EXPECT_FALSE(gb[0].host);
  EXPECT_TRUE(events_of<ClientEvent::Contact>(net, a).empty());
  EXPECT_TRUE(events_of<ClientEvent::Contact>(net, b).empty());
  EXPECT_EQ(net.client(a).guests(), (std::vector<std::pair<Id32, Id16>>{{idb, kChannelId}}));

  // The guest's meeting signals arrive; its stream-0 envelopes are read and dropped.
  const auto frame = [](std::string_view text) { return *Framer::frame(as_bytes(text)); };
  const Envelope chat{envelope::Chat{
      direct_conv(ida, idb), MessageId{1}, 1, 1, {ida, idb}, bytes_of("not for a guest")}};
  on(net, b, [&](Client& c, std::uint64_t) {
    // The connection is looked up inside the job, because the reference belongs to the client and
    // must not be kept beyond it. The session has to be live by now, as the result isn't checked.
    Conn& conn = c.conn_for(ida)->conn;
    conn.stream_send(6, frame("signal 1"));
    // The chat is sent between the two signals. When the second signal arrives as well, the
    // dropped envelope has not ended the session or blocked the other stream.
    conn.stream_send(0, *Framer::frame(Envelope::encode(chat)));
    conn.stream_send(6, frame("signal 2"));
    return 0;
  });
  net.run_for(2 * kSec);
  const auto meets = events_of<ClientEvent::Meet>(net, a);
  ASSERT_EQ(meets.size(), 2u);
  EXPECT_EQ(meets[1].data, bytes_of("signal 2"));
  EXPECT_TRUE(events_of<ClientEvent::Message>(net, a).empty());
}

TEST(ClientInviteGuest, TheGuestTableHoldsTwoHundredFiftySix) {
  Solo s;
  const Id16 live = psk_id_of(*s.c.create_multi_invite(kNow, 4, kChannelId, 600, 0, false));
  for (int i = 0; i < 256; ++i) {
    Id32 g{};
    // The first byte runs from 0 to 255, which gives 256 different identities and fills the table
    // exactly.
    g[0] = static_cast<std::uint8_t>(i);
    g[1] = 0xee;
    s.c.tables().guests[g] = kChannelId;
  }
  // This is the entry made for i = 0, so the second session belongs to a guest who already has a
  // place. The newcomer before it finds the table full and is turned away, while the known guest
  // returns without adding an entry.
  Id32 known{};
  known[1] = 0xee;
  s.c.on_connected(kNow, session(1, id32(0x42), live));
  EXPECT_FALSE(s.c.tables().conn_states.contains(1));
  s.c.on_connected(kNow, session(2, known, live));
  EXPECT_TRUE(s.c.tables().conn_states.contains(2));
  const auto g = queued<ClientEvent::GuestSession>(s.c);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].identity, known);
  EXPECT_EQ(s.c.tables().guests.size(), 256u);
}

}  // namespace
}  // namespace wxr::client::test
