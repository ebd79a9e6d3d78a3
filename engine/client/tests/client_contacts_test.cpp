// Contacts and profiles: hellos, the own name, the push token, metadata, contact
// views, requests, blocking, and deleting a contact so that its old keys admit
// nothing while a new invite still can.
#include <gtest/gtest.h>

#include "client/derive.h"
#include "client/tests/views_fixture.h"
#include "client/views.h"
#include "keys/invite.h"

namespace wxr::client::test {
namespace {

namespace k = client::keys;

// Appends the whole unit n times, so a multibyte unit gives n characters but more than n bytes: 66
// copies of U+00E9 are 132 bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// The order shows in the tab row. Its 67 characters lose three tabs and leave exactly 64. Cutting
// to 64 first would keep a tab, 32 y, a tab and 30 y, and cleaning would then leave 62.
TEST(ClientContacts, AnnouncedNamesAreCleanedThenCut) {
  const std::string sixty_one = repeat("a", 61);
  const struct {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"70 printable keep 64", repeat("x", 70), repeat("x", 64)},
      {"tabs are dropped before counting", "\t" + repeat("y", 32) + "\t" + repeat("y", 32) + "\t",
       repeat("y", 64)},
      {"C1 controls and DEL go",
       "a\u0085b\x7f"
       "c\u009f",
       "abc"},
      {"U+00A0 stays", "a\u00a0b", "a\u00a0b"},
      {"multibyte characters count once", repeat("\u00e9", 66), repeat("\u00e9", 64)},
      {"bytes that are not UTF-8 are dropped",
       "a\xff\xc0"
       "b",
       "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_name(c.in), c.out) << c.what;
  // The own name is only cut.
  EXPECT_EQ(first_chars("\t" + repeat("z", 70), kMaxNameChars), "\t" + repeat("z", 63));
  // 61 characters are under the limit, so the name comes back unchanged and unpadded.
  EXPECT_EQ(first_chars(sixty_one, kMaxNameChars), sixty_one);
}

// Two hellos whose names differ before cleaning must count as one profile: "Bo\tb" is cleaned to
// "Bob", which is then stored, so the second hello brings nothing new.
TEST(ClientContacts, HelloKeepsNameAndRelayOnceAndChecksTheDeviceList) {
  auto store = opened_store();
  auto c = open_on(store);
  ASSERT_TRUE(c);
  const Id32 peer = id32(0x0b);
  const SocketAddr relay = SocketAddr::v4({198, 51, 100, 7}, 5000);
  c->on_hello(kNow, peer, "Bo\tb", relay, {});
  c->on_hello(kNow, peer, "Bob", relay, {});  // the same once cleaned
  // Counted over both hellos, so a repeated event for an unchanged name would make this 2.
  std::size_t profiles = 0;
  for (const ClientEvent& e : c->events()) {
    if (const auto* pr = std::get_if<ClientEvent::Profile>(&e.v)) {
      ++profiles;
      EXPECT_EQ(pr->identity, peer);
      EXPECT_EQ(pr->name, "Bob");
    }
  }
  EXPECT_EQ(profiles, 1u);
  EXPECT_EQ(store->get(k::key(k::kPeerName, peer)), bytes_of("Bob"));
  // The expected value goes through the same address writer, so the comparison covers the stored
  // encoding and not just the parsed address.
  wire::Writer w;
  addr::write_addr(w, relay);
  EXPECT_EQ(store->get(k::key(k::kPeerRelay, peer)), std::move(w).finish());
  EXPECT_EQ(c->tables().peer_relays.at(peer), relay);
  // Names and relays come back at opening.
  auto reopened = open_on(store);
  // The second client is opened on the same store and has seen no hello itself, so what its tables
  // hold can come only from the stored keys.
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->tables().peer_names.at(peer), "Bob");
  EXPECT_EQ(reopened->tables().peer_relays.at(peer), relay);

  // Only a list whose root signatures hold is handed on.
  const auto root = crypto::Identity::from_seed(Secret<32>(id32(0x71)));
  const account::DeviceList list = account::DeviceList::make_signed(root, 3, {peer}, {});
  Bytes tampered = list.encode();
  // Flipping one bit of the last byte keeps the length and everything before it, so the list must
  // be refused for its content rather than for being cut short.
  tampered[tampered.size() - 1] ^= 0x01;
  EXPECT_TRUE(hello_device_list(list.encode()));
  EXPECT_FALSE(hello_device_list(tampered));
  EXPECT_FALSE(hello_device_list({}));
  EXPECT_FALSE(hello_device_list(bytes_of("WXDL garbage")));
}

// The sender cuts and the receiver cleans. The name has 70 characters: a tab, "Ann" and 66 n. A
// keeps the first 64, tab included, and B drops the tab and shows 63. All of it is ASCII, so
// substr's bytes are characters here.
TEST(ClientContacts, OwnNameGoesToConnectedPeersInAHello) {
  Pair p(51);
  p.connect();
  const std::string name = "\tAnn" + repeat("n", 66);
  p.job(p.a, [&](Client& c, std::uint64_t) { c.set_name(name); });
  p.net.run_for(kSec);
  EXPECT_EQ(p.ca().profile_name(), name.substr(0, 64));
  EXPECT_EQ(p.net.store(p.a)->get(k::kProfileName), bytes_of(name.substr(0, 64)));
  const auto profiles = events_of<ClientEvent::Profile>(p.net, p.b);
  ASSERT_FALSE(profiles.empty());
  EXPECT_EQ(profiles.back().identity, p.ida);
  EXPECT_EQ(profiles.back().name, clean_name(name.substr(0, 64)));
}

// Of the five recipients named, four fail for different reasons: no contact, a revoked device, an
// unanswered request and a changed key. The outbox must end up with one item, for the plain
// contact.
TEST(ClientContacts, PushTokenGoesOnlyToEligibleContacts) {
  auto store = opened_store();
  auto c = open_on(store);
  ASSERT_TRUE(c);
  const Id32 plain = id32(1), request = id32(2), revoked = id32(3), changed = id32(4);
  const Id32 stranger = id32(5);
  put(*store, k::key(k::kRevoked, revoked), Bytes{0x01});
  for (const Id32& who : {plain, request, revoked, changed}) {
    // Adding the id's first byte gives contacts with different first bytes different secrets.
    Secret<32> s(id32(static_cast<std::uint8_t>(0x40 + who[0])));
    c->install_contact(who, s);
  }
  put(*store, k::key(k::kRequest, request), Bytes{0x01});
  put(*store, k::key(k::kKeyChanged, changed), Bytes{0x01});
  ASSERT_TRUE(c->key_changed(changed));
  put(*store, k::kPushToken, bytes_of("old"));
  // An empty token is a withdrawal: it removes the stored "old" and is still sent, as a message
  // with an empty token, so that the contact learns of it.
  c->set_push_token(kNow, Bytes{}, {stranger, revoked, plain, request, changed});
  EXPECT_FALSE(store->get(k::kPushToken));
  ASSERT_EQ(c->outbox().size(), 1u);
  const auto items = c->outbox().pending_for(plain);
  ASSERT_EQ(items.size(), 1u);
  const auto env = Envelope::decode(items[0].second);
  ASSERT_TRUE(env);
  ASSERT_TRUE(std::holds_alternative<envelope::PushToken>(env->body));
  EXPECT_TRUE(std::get<envelope::PushToken>(env->body).token.empty());
  // With no recipients the token is still stored; storing does not depend on sending.
  c->set_push_token(kNow, bytes_of("tok"), {});
  EXPECT_EQ(store->get(k::kPushToken), bytes_of("tok"));
  c->set_push_token(kNow, std::nullopt, {});
  EXPECT_FALSE(store->get(k::kPushToken));
}

// Names are stored under "meta/" but listed without it, in sorted order: "draft" is put last and
// listed first. Putting an empty value deletes the key.
TEST(ClientContacts, MetadataKeys) {
  auto store = opened_store();
  auto c = open_on(store);
  ASSERT_TRUE(c);
  c->meta_put("ui/theme", bytes_of("dark"));
  c->meta_put("ui/lang", bytes_of("en"));
  c->meta_put("draft", bytes_of("x"));
  EXPECT_EQ(c->meta_get("ui/theme"), bytes_of("dark"));
  EXPECT_EQ(c->meta_keys(""), (std::vector<std::string>{"draft", "ui/lang", "ui/theme"}));
  EXPECT_EQ(c->meta_keys("ui/"), (std::vector<std::string>{"ui/lang", "ui/theme"}));
  c->meta_put("draft", {});
  EXPECT_FALSE(store->get("meta/draft"));
  EXPECT_EQ(c->meta_keys(""), (std::vector<std::string>{"ui/lang", "ui/theme"}));
}

TEST(ClientContacts, ContactViewsOfOneClient) {
  auto store = opened_store();
  auto c = open_on(store);
  ASSERT_TRUE(c);
  const Id32 lone = id32(1), multi = id32(2);
  for (const Id32& who : {lone, multi}) {
    Secret<32> s(id32(static_cast<std::uint8_t>(0x50 + who[0])));
    c->install_contact(who, s);
  }
  const auto root = crypto::Identity::from_seed(Secret<32>(id32(0x72)));
  auto view = account::ContactView::create(
      account::DeviceList::make_signed(root, 4, {multi, id32(7), id32(8)}, {id32(8)}));
  ASSERT_TRUE(view);
  // Two maps lead from the device to its list: device id to root key here, then root key to view
  // below. Both must use the same root key for the contact to show an account.
  c->tables().device_accounts[multi] = root.public_key();
  c->tables().contact_views.insert_or_assign(root.public_key(), std::move(*view));
  c->tables().peer_names[lone] = "Lo";
  // The marks go into the store behind the open client, so contact_info has to see them there when
  // it is called.
  put(*store, k::key(k::kRequest, lone), Bytes{0x01});
  put(*store, k::key(k::kBlocked, multi), Bytes{0x01});
  const auto infos = c->contact_info();
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].identity, lone);
  EXPECT_EQ(infos[0].name, "Lo");
  EXPECT_EQ(infos[0].devices, 1u);
  EXPECT_FALSE(infos[0].account);
  EXPECT_TRUE(infos[0].request);
  EXPECT_FALSE(infos[0].blocked);
  EXPECT_EQ(infos[0].protection, "off");
  EXPECT_FALSE(infos[0].connected);
  EXPECT_EQ(infos[1].devices, 2u);  // two active, one of three revoked
  EXPECT_EQ(infos[1].account, root.public_key());
  EXPECT_TRUE(infos[1].blocked);
  EXPECT_FALSE(infos[1].request);
}

TEST(ClientContacts, ContactViewOfAConnectedPeer) {
  Pair p(52);
  p.connect();
  const ContactInfo live = p.ca().contact_info_of(p.idb);
  EXPECT_TRUE(live.connected);
  EXPECT_FALSE(live.relayed);
  EXPECT_FALSE(live.other_network);
  ASSERT_TRUE(live.last_route);
  EXPECT_EQ(live.last_route->first, "lan");
  // Naming B's address among the old socket's peers is enough to flip other_network; the
  // connection itself is not touched.
  p.ca().net().old_socket_peers = {kAddrB};
  EXPECT_TRUE(p.ca().contact_info_of(p.idb).other_network);
}

TEST(ClientContacts, AcceptingARequestAndBlockingAConnectedPeer) {
  Pair p(53);
  p.connect();
  put(*p.net.store(p.a), k::key(k::kRequest, p.idb), Bytes{0x01});
  p.job(p.a, [&](Client& c, std::uint64_t) {
    EXPECT_TRUE(c.is_quarantined(p.idb));
    c.accept_request(p.idb);
    EXPECT_FALSE(c.is_quarantined(p.idb));
  });
  // Events pile up over the run, so the count is taken before blocking and compared as a
  // difference.
  const std::size_t gone = events_of<ClientEvent::Disconnected>(p.net, p.a).size();
  p.net.post(p.a, [&](Client& c, std::uint64_t) {
    c.set_blocked(p.idb, true);
    // The closed step ran at once.
    EXPECT_FALSE(c.tables().connection_index.contains(p.idb));
    EXPECT_TRUE(c.tables().conn_states.empty());
  });
  // Running on for five seconds would expose a second Disconnected for the same close, or B
  // getting back in while blocked.
  p.net.run_for(5 * kSec);
  EXPECT_EQ(events_of<ClientEvent::Disconnected>(p.net, p.a).size(), gone + 1);
  EXPECT_EQ(p.net.store(p.a)->get(k::key(k::kBlocked, p.idb)), Bytes{0x01});
  EXPECT_FALSE(p.ca().tables().connection_index.contains(p.idb));
  p.ca().set_blocked(p.idb, false);
  EXPECT_FALSE(p.ca().is_blocked(p.idb));
}

// A deletes B: B's old keys open nothing on A, A keeps the conversation and the
// name, and only a new invite brings B back, as a request.
TEST(ClientContacts, DeletedContactComesBackOnlyThroughANewInvite) {
  Pair p(54);
  p.connect();
  p.job(p.b, [](Client& c, std::uint64_t) { c.set_name("Bea"); });
  (void)p.send("before");
  p.net.run_for(2 * kSec);
  Store& sa = *p.net.store(p.a);
  // The name has to be stored before the deletion, or the later check that it survives would prove
  // nothing.
  ASSERT_TRUE(sa.get(k::key(k::kPeerName, p.idb)));
  const std::size_t b_connected = events_of<ClientEvent::Connected>(p.net, p.b).size();
  bool deleted = false;
  p.job(p.a, [&](Client& c, std::uint64_t now) { deleted = c.delete_contact(now, p.idb); });
  EXPECT_TRUE(deleted);
  // A second deletion finds no contact and reports false.
  EXPECT_FALSE(p.ca().delete_contact(p.net.now(), p.idb));
  const auto gone = events_of<ClientEvent::Disconnected>(p.net, p.a);
  ASSERT_FALSE(gone.empty());
  EXPECT_EQ(gone.back().identity, p.idb);
  for (const std::string_view prefix : {k::kContact, k::kContactVersion, k::kRequest}) {
    EXPECT_FALSE(sa.get(k::key(prefix, p.idb))) << prefix;
  }
  EXPECT_TRUE(sa.get(k::key(k::kPeerName, p.idb)));
  EXPECT_FALSE(p.ca().entries(p.conv()).empty());

  // B still holds A as a contact and keeps dialling with the old key.
  p.net.run_for(60 * kSec);
  EXPECT_FALSE(p.ca().tables().connection_index.contains(p.idb));
  EXPECT_FALSE(p.ca().tables().contacts.contains(p.idb));
  // B's own count is unchanged too, so none of its attempts completed on either side.
  EXPECT_EQ(events_of<ClientEvent::Connected>(p.net, p.b).size(), b_connected);

  // A new invite from A, which B redeems by dialling with the invite's key.
  const invite::Invite inv = invite::Invite::create(p.ida, p.net.now() / kSec + 600, {});
  // A must hold the invite before B dials, since B's handshake names a key derived from its
  // secret.
  p.ca().install_invite(p.net.now(), inv, false);
  // One invite secret yields both a 16-byte id and a 32-byte key, kept apart by their labels.
  const auto psk_id = crypto::hkdf<16>("wxr/v1/invite", inv.secret.view(), "psk-id").array();
  const auto psk = crypto::hkdf<32>("wxr/v1/invite", inv.secret.view(), "psk");
  p.net.post(p.b, [&](Client& c, std::uint64_t now) {
    (void)c.node().connect(now, Path::direct(kAddrA), psk_id, psk, p.ida);
  });
  p.net.run_for(5 * kSec);
  EXPECT_TRUE(p.ca().tables().contacts.contains(p.idb));
  // Redeeming the invite restores the contact but not its standing: B stays quarantined, as a
  // request does until it is accepted.
  EXPECT_TRUE(p.ca().is_quarantined(p.idb));
}

}  // namespace
}  // namespace wxr::client::test
