// The offline mesh's hooks: nearby secrets and dialing a contact the mesh saw.
#include <gtest/gtest.h>

#include <algorithm>

#include "client/derive.h"
#include "client/store_keys.h"
#include "client/tests/client_fixture.h"
#include "client/tests/views_fixture.h"

namespace wxr::client::test {
namespace {

namespace k = client::keys;

// Covers what a client hands to a nearby mesh and how it acts when the mesh reports a contact at a
// local address. The first tests look at the per-contact secrets: how they are derived, and which
// contacts stay listed when IP protection is on. The others report addresses through dial_nearby
// and then look at the client's output, to see whether a datagram went out, an event asked for
// consent, or the remembered address list changed.
const SocketAddr kLan = SocketAddr::v4({192, 168, 1, 7}, 4000);

ClientConfig protected_config() {
  ClientConfig c = ClientConfig::defaults();
  c.ip_protect = true;
  return c;
}

// A client with three contacts: 0x11 and 0x12 plain, 0x13 revoked.
std::shared_ptr<MemStore> with_contacts() {
  auto s = opened_store();
  for (const std::uint8_t n : {0x11, 0x12, 0x13}) {
    const ByteArray<32> secret{n};
    put(*s, k::key(k::kContact, id32(n)), secret);
  }
  // The revocation is a second record and the contact record stays, so 0x13 drops out of the
  // secrets but can still be dialled.
  put(*s, k::key(k::kRevoked, id32(0x13)), Bytes{1});
  return s;
}

std::vector<Id32> ids_of(const std::vector<std::pair<Id32, Secret<32>>>& list) {
  std::vector<Id32> out;
  for (const auto& [id, secret] : list) out.push_back(id);
  return out;
}

TEST(ClientNearbySecrets, BothSidesDeriveTheSameSecret) {
  Pair p(51);
  const auto sa = p.ca().nearby_secrets();
  const auto sb = p.cb().nearby_secrets();
  ASSERT_EQ(sa.size(), 1u);
  ASSERT_EQ(sb.size(), 1u);
  EXPECT_EQ(sa[0].first, p.idb);
  EXPECT_EQ(sb[0].first, p.ida);
  EXPECT_TRUE(std::equal(sa[0].second.view().begin(), sa[0].second.view().end(),
                         sb[0].second.view().begin()));
  // Agreement between the two sides would survive a changed label, so the value is also derived
  // here from the pair's contact secret.
  const Secret<32> contact(ByteArray<32>{0x42, 0x17});
  const Secret<32> want = crypto::hkdf<32>("wxr/v1/nearby", contact.view(), as_bytes("mesh"));
  EXPECT_TRUE(std::equal(want.view().begin(), want.view().end(), sa[0].second.view().begin()));
}

TEST(ClientNearbySecrets, ProtectionKeepsOnlyNearConsent) {
  auto off = open_on(with_contacts());
  ASSERT_TRUE(off);
  EXPECT_EQ(ids_of(off->nearby_secrets()), (std::vector<Id32>{id32(0x11), id32(0x12)}));
  auto on = open_on(with_contacts(), protected_config());
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->nearby_secrets().empty());
  // The first flag is nearness: 0x12 gets listed with it, while 0x11 stays out although its other
  // two flags are set.
  on->set_direct_consent(kNow, id32(0x12), true, true, true);
  on->set_direct_consent(kNow, id32(0x11), false, true, true);  // not near: not listed
  EXPECT_EQ(ids_of(on->nearby_secrets()), std::vector<Id32>{id32(0x12)});
}

TEST(ClientNearbyDial, WithoutNearConsentAsksAndDialsNothing) {
  auto c = open_on(with_contacts(), protected_config());
  ASSERT_TRUE(c);
  // Empties the queue first, so that what comes out below stems from the dial.
  while (c->poll_transmit(kNow)) {
  }
  c->dial_nearby(kNow, id32(0x11), kLan);
  bool dialed = false;
  while (auto d = c->poll_transmit(kNow)) dialed = dialed || d->first == kLan;
  EXPECT_FALSE(dialed);
  EXPECT_FALSE(c->tables().announced_addrs.contains(id32(0x11)));
  std::optional<ClientEvent> e = c->poll_event();
  ASSERT_TRUE(e);
  const auto* need = std::get_if<ClientEvent::DirectConsentNeeded>(&e->v);
  ASSERT_TRUE(need);
  EXPECT_EQ(need->identity, id32(0x11));
  EXPECT_TRUE(need->nearby);
  // An unknown id must not even raise the consent question, although protection is on and no
  // consent exists for it.
  c->dial_nearby(kNow, id32(0x99), kLan);  // no contact: nothing at all
  EXPECT_FALSE(c->poll_event());
}

TEST(ClientNearbyDial, ReportsGoToTheFrontOnceAndKeepEight) {
  auto c = open_on(with_contacts());
  ASSERT_TRUE(c);
  const Id32 peer = id32(0x11);
  c->dial_nearby(kNow, peer, kLan);
  bool dialed = false;
  while (auto d = c->poll_transmit(kNow)) dialed = dialed || d->first == kLan;
  EXPECT_TRUE(dialed);
  // Each report goes to the front. After ports 5000 to 5007 the list is full and kLan has dropped
  // out; reporting kLan again puts it first and pushes out 5000, so 5001 is last.
  for (std::uint16_t i = 0; i < 8; ++i) {
    c->dial_nearby(kNow, peer,
                   SocketAddr::v4({192, 168, 1, 20}, static_cast<std::uint16_t>(5000 + i)));
  }
  c->dial_nearby(kNow, peer, kLan);
  const std::vector<SocketAddr>& list = c->tables().announced_addrs.at(peer);
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list.front(), kLan);
  EXPECT_EQ(std::count(list.begin(), list.end(), kLan), 1);
  EXPECT_EQ(list.back(), SocketAddr::v4({192, 168, 1, 20}, 5001));  // the oldest fell off
  c->dial_nearby(kNow, id32(0x13), kLan);  // a revoked contact is dialled too
  EXPECT_EQ(c->tables().announced_addrs.at(id32(0x13)).front(), kLan);
}

TEST(ClientNearbyDial, ConnectedContactOnlyReorders) {
  Pair p(52);
  p.connect();
  const SocketAddr seen = SocketAddr::v4({10, 0, 0, 3}, 4100);
  const std::size_t trace_from = p.net.trace().size();
  p.job(p.a, [&](Client& c, std::uint64_t now) { c.dial_nearby(now, p.idb, seen); });
  EXPECT_EQ(p.ca().tables().announced_addrs.at(p.idb).front(), seen);
  // A trace line names the sender before the receiver. Only lines added after the mark are
  // searched, and none may show A sending to the reported address.
  const std::string needle = kAddrA.to_string() + " > " + seen.to_string();
  EXPECT_TRUE(std::none_of(
      p.net.trace().begin() + static_cast<std::ptrdiff_t>(trace_from), p.net.trace().end(),
      [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

}  // namespace
}  // namespace wxr::client::test
