/*
 * Checks what opening a client makes of the records already in its store: what it creates, what it
 * loads, what it skips and when it refuses. Many cases go through reopen_with, which lays raw
 * records over a store that was opened before, opens it again and leaves the test to compare
 * tables, settings and events. Cases that must change nothing compare a snapshot from before the
 * opening with one from after it. The two contact tests at the end work on a client that is
 * already open.
 */
#include <gtest/gtest.h>

#include "client/derive.h"
#include "client/testing/relay_pool.h"
#include "client_fixture.h"
#include "keys/crypto.h"
#include "store/tests/temp_dir.h"

namespace wxr::client {
namespace {

using namespace test;
namespace k = keys;

TEST(ClientOpen, FreshStoreGetsIdentityRootAndDeviceList) {
  auto s = std::make_shared<MemStore>();
  auto c = open_on(s);
  ASSERT_TRUE(c);
  const auto identity = s->get(k::kIdentity);
  ASSERT_TRUE(identity);
  ASSERT_EQ(identity->size(), 32u);
  // The stored 32 bytes are the seed, not the id; the id is the public key derived from them.
  EXPECT_EQ(crypto::Identity::from_seed(Secret<32>::from(*identity)).public_key(), c->id());
  EXPECT_EQ(s->get(k::kRoot)->size(), 32u);
  EXPECT_EQ(s->get(k::kRootAuto), Bytes{0x01});
  const auto list = account::DeviceList::decode(*s->get(k::kAccountList));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->active, std::vector{c->id()});
  EXPECT_TRUE(list->revoked.empty());
  ASSERT_TRUE(c->account());
  EXPECT_EQ(c->own_list(), *list);
  EXPECT_FALSE(c->self_revoked());
  EXPECT_TRUE(c->tables().contacts.empty());
  EXPECT_TRUE(c->tables().logs.empty());
  EXPECT_TRUE(c->events().empty());

  // The second opening draws from another random seed, so an identity or root generated anew would
  // show up both in the id and in the snapshot.
  const auto before = snapshot(*s);
  auto again = open_on(s, ClientConfig::defaults(), /*seed=*/2);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id(), c->id());
  EXPECT_EQ(again->own_list(), c->own_list());
  EXPECT_EQ(snapshot(*s), before);
}

// The areas reach the client through a context the client points at itself, so a
// client moved after opening (open() hands it back by value) keeps them working on
// the new object, and a second move too.
TEST(ClientOpen, AreasFollowAMovedClient) {
  auto s = std::make_shared<MemStore>();
  auto opened = open_on(s);
  ASSERT_TRUE(opened);
  // Both moved-from objects stay in scope to the end of the test, so a context still pointing at
  // one of them would answer from an emptied client and fail the checks below.
  Client first = std::move(*opened);
  Client c = std::move(first);
  const Id16 gid = c.groups().create_group("Moved");
  EXPECT_EQ(c.groups().group_name(gid), "Moved");
  EXPECT_TRUE(s->get(k::key(k::kGroup, gid)));
  EXPECT_EQ(c.groups().group_members(gid), std::vector{c.id()});
  ASSERT_NE(c.find_log(gid), nullptr);
  EXPECT_EQ(c.find_log(gid)->members(), std::vector{c.id()});
  // The invites area asks the groups area whether the target is held.
  const auto inv = c.invites().create_multi_invite(0, client::InviteKind::kGroup, gid, 0, 0, false);
  ASSERT_TRUE(inv);
  // The table and the store record are keyed by an id derived from the invite's secret, so the
  // test derives the same 16 bytes. The link invite further down is looked up in the same way.
  const Id16 invite_id = client::invite_key<16>(inv->secret, "psk-id").array();
  EXPECT_TRUE(c.invites().multi_invite_info(invite_id));
  EXPECT_TRUE(s->get(k::key(k::kMultiInvite, invite_id)));
  c.offline().fetch_mail(0);  // no holder known: nothing asked
  EXPECT_TRUE(c.offline().tables().mb_fetches.empty());
  EXPECT_FALSE(c.files().download_progress(FileId{}));
  EXPECT_EQ(c.files().held_bytes(), 0u);
  // The account area reads the own list from the client and notes its link
  // invite with the invites area.
  const auto devices = c.own_account().devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_TRUE(devices[0].this_device);
  const auto link = c.own_account().create_link_invite(0);
  ASSERT_TRUE(link);
  EXPECT_TRUE(c.invites().is_link_invite(client::invite_key<16>(link->secret, "psk-id").array()));
  c.own_account().propose_link(0, id32(5));
  EXPECT_EQ(c.own_account().tables().pending_links, std::vector{id32(5)});
  EXPECT_TRUE(s->get(k::key(k::kLinkProposal, id32(5))));
  c.own_account().want_history(0);
  EXPECT_TRUE(c.own_account().history_wanted(0));
  // The rendezvous area finds the contact on the client and looks its record up in
  // the client's DHT.
  Secret<32> secret = Secret<32>::from(Bytes(32, 0x42));
  c.install_contact(id32(9), secret);
  c.rendezvous().connect_contact(0, id32(9));
  ASSERT_EQ(c.rendezvous().tables().lookups.size(), 1u);
  EXPECT_EQ(c.rendezvous().tables().lookups.begin()->second, id32(9));
  // The reach area writes its records through the moved client's store and reads
  // its config.
  const Id32 peer = id32(0x51);
  const std::uint8_t one[] = {1};
  EXPECT_FALSE(c.reach().has_consent(peer, false));
  // A record holding the single byte 1 grants consent for the false variant of the question and
  // leaves the true variant refused.
  c.reach().put(k::key(k::kIpOk, peer), one);
  EXPECT_TRUE(s->get(k::key(k::kIpOk, peer)));
  EXPECT_TRUE(c.reach().has_consent(peer, false));
  EXPECT_FALSE(c.reach().has_consent(peer, true));
  // Mode 0 is also the answer when no record exists, so ip_mode_set() is what tells an unset mode
  // from a stored one.
  EXPECT_EQ(c.reach().ip_mode(), 0);
  EXPECT_FALSE(c.reach().ip_mode_set());
  c.reach().put(k::kIpMode, one);
  EXPECT_EQ(c.reach().ip_mode(), 1);
  EXPECT_TRUE(c.reach().ip_mode_set());
  c.reach().natka_tick(0);  // no connection: nothing to cap
  // The relays area builds its pool from the moved client's DHT and adopts a relay
  // from it.
  const SocketAddr self = SocketAddr::v4({198, 51, 100, 50}, 4000);
  const SocketAddr relay = SocketAddr::v4({192, 0, 2, 1}, 7000);
  c.net().local_candidates = {self};
  testing::RelayPool pool{self};
  pool.add(relay, 1);
  // The loop after this carries the client's datagrams to the simulated pool until none are left,
  // all at one fixed time. It has to finish before refresh_pool, which adopts the relay from what
  // the client has learned by then.
  pool.learn(c, kNow);
  while (auto d = c.poll_transmit(kNow)) (void)pool.route(c, kNow, d->first, d->second);
  c.relays().refresh_pool(kNow);
  EXPECT_EQ(c.relays().pool(), std::vector{relay});
  EXPECT_EQ(c.relays().pool_relay(), relay);
  // Protection through the reach area: the switch and its record on the moved
  // client, consent and enforcement over its tables.
  c.reach().set_ip_protect(kNow, true);
  EXPECT_TRUE(c.ip_protect());
  EXPECT_EQ(s->get(k::kIpMax), Bytes{1});
  EXPECT_EQ(c.reach().protection(id32(9)), 2);  // not connected: waiting
  EXPECT_FALSE(c.reach().consent_for_addr(id32(9), relay));
  // The same contact and relay address are asked about before and after this call, so the change
  // from refused to granted comes from the consent recorded here.
  c.reach().set_direct_consent(kNow + 1, id32(9), false, true, false);
  EXPECT_TRUE(s->get(k::key(k::kIpOk, id32(9))));
  EXPECT_TRUE(c.reach().consent_for_addr(id32(9), relay));
  // Enforcing at kNow + 2 makes the next dial due at that same time, which shows that the area
  // reached the moved client's dial schedule.
  c.reach().enforce_protection(kNow + 2);
  EXPECT_EQ(c.next_dial(), kNow + 2);
}

// Lengths of 31 and 33 sit on either side of the valid 32. Replacing the identity is allowed here
// because the store holds nothing else that depends on it; with a contact present, the next test
// expects a refusal.
TEST(ClientOpen, WrongLengthIdentityInAnEmptyStoreIsReplaced) {
  for (std::size_t len : {31u, 33u}) {
    auto s = std::make_shared<MemStore>();
    put(*s, k::kIdentity, Bytes(len, 0x11));
    auto c = open_on(s);
    ASSERT_TRUE(c);
    EXPECT_EQ(s->get(k::kIdentity)->size(), 32u);
    EXPECT_TRUE(s->get(k::kRoot));
  }
}

TEST(ClientOpen, UnreadableIdentityOrAccountFailsAndChangesNothing) {
  struct Case {
    const char* name;
    void (*prepare)(Store&);
    OpenError error;
  };
  const Case cases[] = {
      {"contact, no identity", [](Store& s) { s.del(k::kIdentity); },
       OpenError::IdentityUnreadable},
      {"contact, 31-byte identity", [](Store& s) { s.put(k::kIdentity, Bytes(31, 1)); },
       OpenError::IdentityUnreadable},
      {"root of 31 bytes", [](Store& s) { s.put(k::kRoot, Bytes(31, 1)); },
       OpenError::RootUnreadable},
      {"device list garbage, no root",
       [](Store& s) {
         // A missing root alone does not stop an opening as long as the list decodes, as
         // AStoredDeviceListWithoutRootIsKept shows. The undecodable list is what makes this case
         // fail.
         s.del(k::kRoot);
         s.put(k::kAccountList, Bytes{1, 2, 3});
       },
       OpenError::AccountListUnreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = opened_store();
    // The contact makes the store one that is in use, so a lost or damaged identity must be
    // reported and not silently replaced: a new identity would no longer be the one this contact
    // knows.
    put(*s, k::key(k::kContact, id32(7)), Bytes(32, 9));
    c.prepare(*s);
    // Taken after prepare(), so the damaged records themselves are among the things that must stay
    // as they are.
    const auto before = snapshot(*s);
    const auto opened = open_on(s);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.error);
    EXPECT_EQ(snapshot(*s), before);
  }
}

// Every file of a directory tree with its bytes.
std::map<std::string, Bytes> files_of(const std::string& dir) {
  std::map<std::string, Bytes> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    // Full paths are the keys, so a file that was added, removed or altered makes two maps differ.
    // An empty directory does not show.
    if (e.is_regular_file()) out[e.path().string()] = wxr::testing::read_bytes(e.path().string());
  }
  return out;
}

// The same refusal as above, on a store kept in files. Comparing raw bytes also catches writes
// that would leave the readable records equal.
TEST(ClientOpen, SealedStoreWithAnUnreadableIdentityIsLeftAsItWas) {
  wxr::testing::TempDir dir;
  const Secret<32> key(id32(0x4b));
  const auto file_store = [&] {
    return std::move(*FileStore::open_with_counter(dir.sub("data"), key, dir.sub("data.ctr")));
  };
  {
    // The inner scope destroys the first client and its store before the files are opened a second
    // time.
    auto c = Client::open(file_store(), ClientConfig::defaults(), testing::seeded_random(1));
    ASSERT_TRUE(c);
    // The contact goes in along with the 33-byte identity; without it the identity could simply be
    // replaced, as in the empty store.
    put(c->store(), k::key(k::kContact, id32(7)), Bytes(32, 9));
    put(c->store(), k::kIdentity, Bytes(33, 1));
    ASSERT_TRUE(c->store().sync());
  }
  auto store = file_store();
  // Read after the store has been reopened, so whatever opening the store itself writes is already
  // included and just the effect of Client::open is measured.
  const auto before = files_of(dir.path());
  const auto opened = Client::open(std::move(store), ClientConfig::defaults());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), OpenError::IdentityUnreadable);
  EXPECT_EQ(files_of(dir.path()), before);
}

TEST(ClientOpen, AStoredDeviceListWithoutRootIsKept) {
  auto s = opened_store();
  const Bytes list = *s->get(k::kAccountList);
  s->del(k::kRoot);
  auto c = open_on(s);
  ASSERT_TRUE(c);
  // In a fresh store both the root and the list are created. Here a list that decodes keeps a root
  // from being made, and without a root the client has no account object.
  EXPECT_FALSE(c->account());
  EXPECT_EQ(c->own_list()->encode(), list);
  EXPECT_FALSE(s->get(k::kRoot));  // no new root: this device joined another account
  EXPECT_FALSE(c->root_seed());
}

TEST(ClientOpen, RootSeedIsTheStoredThirtyTwoBytesOnly) {
  auto s = opened_store();
  auto c = open_on(s);
  ASSERT_TRUE(c);
  const auto seed = c->root_seed();
  ASSERT_TRUE(seed);
  EXPECT_EQ(Bytes(seed->view().begin(), seed->view().end()), *s->get(k::kRoot));
  // The client shares this store and root_seed() reads the record at each call, so the 33-byte
  // value takes effect at once, without another opening.
  s->put(k::kRoot, Bytes(33, 1));
  EXPECT_FALSE(c->root_seed());
}

// One record (or a few) on top of an opened store, then a second opening.
struct Reopened {
  // Kept beside the client so that a test can check which records survived the opening.
  std::shared_ptr<MemStore> store;
  std::optional<Client> client;
};
// Records are written in the order given, over a store that already has its identity, root and
// device list. The checks are EXPECT because ASSERT cannot be used in a function that returns a
// value; client stays empty if the opening fails.
Reopened reopen_with(std::initializer_list<std::pair<std::string, Bytes>> records,
                     ClientConfig config = ClientConfig::defaults()) {
  Reopened r{opened_store(), std::nullopt};
  for (const auto& [key, value] : records) EXPECT_TRUE(r.store->put(key, value));
  auto c = open_on(r.store, std::move(config));
  EXPECT_TRUE(c);
  if (c) r.client.emplace(std::move(*c));
  return r;
}

TEST(ClientOpen, ProtectionAndOnionSettings) {
  ClientConfig on = ClientConfig::defaults();
  on.ip_protect = true;
  // The stored record overrides the config in both directions: one zero byte switches off a config
  // that is on, and 0x01 switches on the default, which is off. Two zero bytes do not count as off
  // and read as on.
  EXPECT_FALSE(reopen_with({{"ip_max", {0x00}}}, on).client->config().ip_protect);
  EXPECT_TRUE(reopen_with({{"ip_max", {0x01}}}).client->config().ip_protect);
  EXPECT_TRUE(reopen_with({{"ip_max", {0x00, 0x00}}}).client->config().ip_protect);
  {
    // A record under this key is deleted at opening and has no say: 0x01 does not switch
    // protection on, and 0x00 does not switch off a config that has it on.
    auto r = reopen_with({{"ip_protect", {0x01}}});
    EXPECT_FALSE(r.store->get("ip_protect"));
    EXPECT_FALSE(r.client->config().ip_protect);
    EXPECT_TRUE(reopen_with({{"ip_protect", {0x00}}}, on).client->config().ip_protect);
  }
  // Without a record the mode is Seimbang. Words are matched with their case, so the upper-case
  // spelling falls back to the same mode.
  EXPECT_EQ(reopen_with({}).client->onion().mode(), onion::Mode::Seimbang);
  EXPECT_EQ(reopen_with({{"onion_mode", bytes_of("maksimal")}}).client->onion().mode(),
            onion::Mode::Maksimal);
  EXPECT_EQ(reopen_with({{"onion_mode", bytes_of("MAKSIMAL")}}).client->onion().mode(),
            onion::Mode::Seimbang);
  EXPECT_EQ(reopen_with({{"onion_mode", bytes_of("off")}}).client->onion().mode(),
            onion::Mode::Off);
}

TEST(ClientOpen, RelayBudgetOnlyFromTwentyFourBytes) {
  const RelayBudget b{20'000, 5'000, 60'000'000};
  EXPECT_EQ(reopen_with({{"relay_budget", b.encode()}}).client->relay_service().budget(), b);
  for (std::size_t len : {16u, 32u}) {
    // The encoded budget is cut to 16 bytes or padded to 32. Either way the whole record is
    // ignored and the default budget stands, with no field taken over in part.
    Bytes v = b.encode();
    v.resize(len, 0);
    EXPECT_EQ(reopen_with({{"relay_budget", v}}).client->relay_service().budget(), RelayBudget{})
        << len;
  }
}

TEST(ClientOpen, LastRoutesLines) {
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  const std::string c(64, 'c');
  // Five lines, two routes left. The line for a loads as written, the one for b is dropped for its
  // word wifi, and the one without commas is skipped. The last number for c exceeds the largest
  // 64-bit value, 18446744073709551615, and is stored as 0, while its word direct is kept.
  const std::string text = a + ",relay,42\n" + b + ",wifi,5\nno commas here\n" + c +
                           ",lan,+7,extra\n" + c + ",direct,99999999999999999999\n";
  auto r = reopen_with({{"lroutes", bytes_of(text)}});
  const auto& routes = r.client->tables().last_routes;
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes.at(*crypto_id_from_hex(a)), (LastRoute{"relay", 42}));
  EXPECT_EQ(routes.at(*crypto_id_from_hex(c)), (LastRoute{"direct", 0}));  // the later line wins
}

// Target and secret are the same in each record made here, so the entries can be told apart only
// by the id in their store key.
Bytes multi_invite(std::uint8_t kind, std::uint64_t expiry = 4'000'000'000) {
  MultiInvite m;
  m.kind = kind;
  m.target.fill(0x77);
  m.expiry = expiry;
  m.psk = Secret<32>(id32(0x55));
  return m.encode();
}

TEST(ClientOpen, MultiInviteKinds) {
  // Returns the id together with its store key, since the tables are checked by id and the store
  // by key.
  const auto key = [](std::uint8_t n) {
    ByteArray<16> id{};
    id[15] = n;
    return std::pair{id, k::key(k::kMultiInvite, id)};
  };
  const auto [id0, k0] = key(0);
  const auto [id3, k3] = key(3);
  const auto [id4, k4] = key(4);
  const auto [id5, k5] = key(5);
  const auto [id6, k6] = key(6);
  Bytes short_one = multi_invite(1);
  short_one.pop_back();
  // Of six records three load: kinds 0, 3 and 4. Kind 5 is skipped, as are the record that is one
  // byte short and the one whose key has 31 digits after the prefix.
  auto r = reopen_with({{k0, multi_invite(0)},
                        {k3, multi_invite(3)},
                        {k4, multi_invite(4)},
                        {k5, multi_invite(5)},
                        {k6, short_one},
                        {"minv/" + std::string(31, '0'), multi_invite(1)}});
  const auto& t = r.client->invites().tables();
  EXPECT_EQ(t.multi_invites.size(), 3u);
  EXPECT_TRUE(t.multi_invites.contains(id0) && t.multi_invites.contains(id3) &&
              t.multi_invites.contains(id4));
  // Of the three loaded invites, the one of kind 0 is the only one that gets a target entry.
  EXPECT_EQ(t.invite_targets.size(), 1u);
  EXPECT_TRUE(t.invite_targets.contains(id0));
  const auto psk = r.client->node().psk_kind(id3);
  ASSERT_TRUE(psk);
  EXPECT_EQ(psk->kind, PskKind::MultiUse);
  // The stamp is the expiry from the record.
  EXPECT_EQ(psk->stamp, 4'000'000'000u);
  EXPECT_FALSE(r.client->node().psk_kind(id5));
  EXPECT_TRUE(r.store->get(k5));  // skipped records stay
  EXPECT_TRUE(r.store->get(k6));
}

TEST(ClientOpen, LobbyJoinersAreReportedAtOpening) {
  // The first 16 bytes are 0x01 and the last 16 are 0x02, so a target beginning with 0x02 must
  // come from the second half. The identity comes from the key. The 31-byte record yields neither
  // an event nor a table entry.
  Bytes v(32, 0x01);
  std::fill(v.begin() + 16, v.end(), 0x02);
  auto r = reopen_with({{k::key(k::kLobby, id32(3)), v}, {k::key(k::kLobby, id32(4)), Bytes(31)}});
  ASSERT_EQ(r.client->events().size(), 1u);
  const auto& e = std::get<ClientEvent::JoinRequest>(r.client->events().front().v);
  EXPECT_EQ(e.identity, id32(3));
  EXPECT_EQ(e.target[0], 0x02);
  EXPECT_EQ(r.client->invites().tables().lobby.size(), 1u);
}

TEST(ClientOpen, ContactsRevokedOrNot) {
  const Bytes secret_a(32, 0xa1);
  const Bytes secret_b(32, 0xb2);
  // Contact a is plain, b also has a revocation record, and c has a 31-byte secret and is not
  // loaded at all.
  auto r = reopen_with({{k::key(k::kContact, id32(0xa)), secret_a},
                        {k::key(k::kContact, id32(0xb)), secret_b},
                        {k::key(k::kRevoked, id32(0xb)), {0x01}},
                        {k::key(k::kContact, id32(0xc)), Bytes(31, 1)}});
  const Tables& t = r.client->tables();
  ASSERT_EQ(t.contacts.size(), 2u);
  EXPECT_TRUE(t.contacts.at(id32(0xb)).revoked);
  // The revoked contact stays in both indexes; what it loses is its key at the node, so psk_kind
  // finds nothing for it below.
  EXPECT_EQ(t.psk_index.size(), 2u);
  EXPECT_EQ(t.relay_token_index.size(), 2u);
  const auto psk_id = [](const Bytes& s) {
    return crypto::hkdf<16>("wxr/v1/contact", s, "psk-id").array();
  };
  EXPECT_EQ(r.client->node().psk_kind(psk_id(secret_a))->kind, PskKind::Contact);
  EXPECT_FALSE(r.client->node().psk_kind(psk_id(secret_b)));
  // A revoked contact keeps its conversation log too. Own and peer id are held in sorted order,
  // whichever of them is smaller.
  for (std::uint8_t who : {0xa, 0xb}) {
    const auto log = t.logs.find(direct_conv(r.client->id(), id32(who)));
    ASSERT_NE(log, t.logs.end());
    EXPECT_EQ(log->second.members().size(), 2u);
    EXPECT_TRUE(std::is_sorted(log->second.members().begin(), log->second.members().end()));
  }
}

// The count byte is separate from the number of addresses written, so a test can build a record
// that claims more entries than it holds. The last octet runs from 0.
Bytes addr_record(std::uint8_t count, std::size_t n) {
  wire::Writer w;
  w.put_u8(count);
  for (std::size_t i = 0; i < n; ++i) {
    addr::write_addr(w, SocketAddr::v4({192, 0, 2, static_cast<std::uint8_t>(i)}, 1000));
  }
  return std::move(w).finish();
}

TEST(ClientOpen, PeerRecords) {
  // Claims three entries but holds one address and a stray tag; the one address still loads.
  Bytes bad_tag = addr_record(3, 1);
  bad_tag.push_back(9);  // an unknown tag at the end: nothing follows it
  // A bad entry between good ones (an IPv4-sized and an IPv6-sized one) is stepped
  // over; the addresses after it still load.
  const auto middle = [](std::size_t bad_len) {
    // The count of 4 covers one good address, the bad entry of bad_len bytes with its tag, and two
    // more good ones. The tail is built as a record of its own and loses its count byte. The
    // result is octets 0, 0 and 1.
    Bytes v = addr_record(4, 1);
    v.push_back(9);
    v.insert(v.end(), bad_len - 1, 0x77);
    const Bytes tail = addr_record(0, 2);
    v.insert(v.end(), tail.begin() + 1, tail.end());
    return v;
  };
  // Nine addresses are capped at eight, and an empty record gives an empty list. An expectation of
  // 8 bytes loads without a group, one of 24 bytes brings a group, and a suffix after the id does
  // not hinder it. A key cut to 40 characters is dropped, which leaves two expectations.
  auto r = reopen_with({
      {k::key(k::kPeerAddrs, id32(1)), addr_record(9, 9)},
      {k::key(k::kPeerAddrs, id32(2)), bad_tag},
      {k::key(k::kPeerAddrs, id32(8)), middle(7)},
      {k::key(k::kPeerAddrs, id32(9)), middle(19)},
      {k::key(k::kPeerAddrs, id32(3)), {}},
      {k::key(k::kExpectFrom, id32(4)), Bytes(8, 0x01)},
      {k::key(k::kExpectFrom, id32(5)) + "/extra", Bytes(24, 0x02)},
      {k::key(k::kExpectFrom, id32(6)).substr(0, 40), Bytes(24, 0x02)},
      {k::key(k::kPeerName, id32(7)), {0xff, 0xfe}},
  });
  const Tables& t = r.client->tables();
  EXPECT_EQ(t.announced_addrs.at(id32(1)).size(), 8u);
  EXPECT_EQ(t.announced_addrs.at(id32(2)).size(), 1u);
  EXPECT_TRUE(t.announced_addrs.at(id32(3)).empty());
  for (const std::uint8_t who : {8, 9}) {
    SCOPED_TRACE(who);
    const std::vector<SocketAddr> want{SocketAddr::v4({192, 0, 2, 0}, 1000),
                                       SocketAddr::v4({192, 0, 2, 0}, 1000),
                                       SocketAddr::v4({192, 0, 2, 1}, 1000)};
    EXPECT_EQ(t.announced_addrs.at(id32(who)), want);
  }
  const auto& expected = r.client->invites().tables();
  EXPECT_EQ(expected.expected_invitations.size(), 2u);
  // All eight bytes are equal, so this number does not depend on byte order.
  EXPECT_EQ(expected.expected_invitations.at(id32(4)), 0x0101010101010101u);
  EXPECT_FALSE(expected.expected_groups.contains(id32(4)));
  EXPECT_EQ(expected.expected_groups.at(id32(5))[0], 0x02);
  // The bytes are not valid UTF-8: the entry is kept, but its name is empty.
  EXPECT_EQ(t.peer_names.at(id32(7)), "");
}

TEST(ClientOpen, HelperOnlyWhenAcceptedAndNoRelayConfigured) {
  wire::Writer w;
  const SocketAddr helper = SocketAddr::v4({198, 51, 100, 9}, 4000);
  addr::write_addr(w, helper);
  const Bytes record = std::move(w).finish();
  ClientConfig accept = ClientConfig::defaults();
  accept.accept_helpers = true;
  EXPECT_EQ(reopen_with({{"helper", record}}, accept).client->config().relay, helper);
  EXPECT_FALSE(reopen_with({{"helper", record}}).client->config().relay);
  // Helpers are accepted here as well, so the configured relay is what keeps the stored one out.
  ClientConfig fixed = accept;
  fixed.relay = SocketAddr::v4({203, 0, 113, 1}, 1);
  EXPECT_EQ(reopen_with({{"helper", record}}, fixed).client->config().relay, fixed.relay);
}

TEST(ClientContacts, InstallReplacesAndWipesTheSecret) {
  auto c = open_on(std::make_shared<MemStore>());
  ASSERT_TRUE(c);
  Secret<32> first(id32(0x31));
  c->install_contact(id32(1), first);
  // The caller's secret is zeroed by the call, so anyone who still needs it has to copy it
  // beforehand.
  EXPECT_EQ(first.array(), id32(0));
  Secret<32> second(id32(0x32));
  c->install_contact(id32(1), second);
  EXPECT_EQ(second.array(), id32(0));
  EXPECT_EQ(c->tables().contacts.size(), 1u);
  EXPECT_EQ(c->tables().contacts.at(id32(1)).secret.array(), id32(0x32));
  EXPECT_EQ(c->tables().psk_index.size(), 2u);  // both ids still name the identity
}

TEST(ClientContacts, OnlineIdsAndPqSlot) {
  auto c = open_on(std::make_shared<MemStore>());
  ASSERT_TRUE(c);
  // Entries are set directly, with no real connection behind them, and out of order, because the
  // result must come back sorted. Id 3 has a request record and id 6 is blocked, so 1 and 9
  // remain.
  for (std::uint8_t i : {9, 3, 6, 1}) c->tables().connection_index[id32(i)] = i;
  put(c->store(), k::key(k::kRequest, id32(3)), Bytes{1});
  put(c->store(), k::key(k::kBlocked, id32(6)), Bytes{1});
  EXPECT_EQ(c->online_ids(), (std::vector{id32(1), id32(9)}));

  // The own slot is the SHA-256 hash of the root_pq field in the device list; an identity without
  // one gives an empty result.
  const ByteArray<32> h = crypto::sha256(c->own_list()->root_pq);
  EXPECT_EQ(c->pq_slot(c->id()), Bytes(h.begin(), h.end()));
  EXPECT_TRUE(c->pq_slot(id32(5)).empty());
}

}  // namespace
}  // namespace wxr::client
