// The own account and its devices at the client: linking with approval and the
// lock time, own and contact device lists, revocation and restoring the root.
#include <gtest/gtest.h>

#include "client/derive.h"
#include "client/tests/devices_fixture.h"

namespace wxr::client::test {
namespace {

namespace k = client::keys;
using account::DeviceList;
using testing::SimNet;

constexpr std::uint8_t kRoot = 0x77;
constexpr std::uint8_t kOtherRoot = 0x78;

Bytes log_value(const Id32& a, const Id32& b, const MessageId& mid, std::string_view text) {
  const std::vector<Id32> members = a < b ? std::vector{a, b} : std::vector{b, a};
  return log_record(direct_conv(a, b), members, Entry{bytes_of(text), mid, a, 1, kNow / 1000});
}

// The full link: invite, session, proposal, approval, adoption, history.
TEST(ClientDevicesLink, ApprovedDeviceAdoptsTheAccountAndReceivesHistory) {
  SimNet net(3);
  const Id32 ida = id_of(0xa1), idd = id_of(0xd1), idc = id_of(0xc1);
  auto sa = device_store(0xa1, std::nullopt, std::nullopt);
  befriend(*sa, idc, std::nullopt);  // an offline contact of A
  const MessageId old{0x01};
  ASSERT_TRUE(sa->put(log_key(direct_conv(ida, idc), ida, old), log_value(ida, idc, old, "hi C")));
  const std::size_t a = net.add_client(addr_of(2), ClientConfig::defaults(), sa);
  const std::size_t d = net.add_client(addr_of(3), ClientConfig::defaults(),
                                       device_store(0xd1, std::nullopt, std::nullopt));
  const Bytes d_root = net.store(d)->get(k::kRoot).value();

  std::optional<invite::Invite> inv;
  net.post(a, [&](Client& c, std::uint64_t now) { inv = c.create_link_invite(now); });
  net.run_for(kSec);
  ASSERT_TRUE(inv);
  const std::uint64_t accepted = net.now();
  net.post(d, [&](Client& c, std::uint64_t now) {
    c.expect_link(now, inv->inviter);
    c.node().connect(now, Path::direct(addr_of(2)),
                     crypto::hkdf<16>("wxr/v1/invite", inv->secret.view(), "psk-id").array(),
                     crypto::hkdf<32>("wxr/v1/invite", inv->secret.view(), "psk"), ida);
  });
  net.run_for(5 * kSec);
  ASSERT_TRUE(linked(net, a, d));
  const auto pending = events_of<ClientEvent::LinkPending>(net, a);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].device, idd);
  EXPECT_EQ(pending[0].unlock_at, accepted / kSec + 86'400);
  EXPECT_EQ(net.client(a).own_account().tables().pending_links, std::vector{idd});
  EXPECT_TRUE(net.client(a).invites().tables().link_invites.empty());

  net.post(a, [&](Client& c, std::uint64_t now) {
    ASSERT_TRUE(c.approve_link(now, idd, true));
    // Only the new device's copy carries the adopt flag.
    const auto to_c = queued_lists(c, idc);
    const auto to_d = queued_lists(c, idd);
    ASSERT_EQ(to_c.size(), 1u);
    ASSERT_EQ(to_d.size(), 1u);
    EXPECT_FALSE(to_c[0].flag);
    EXPECT_TRUE(to_d[0].flag);
  });
  net.run_for(20 * kSec);

  Client& cd = net.client(d);
  const DeviceList& list = *net.client(a).own_list();
  EXPECT_EQ(list.active, (std::vector{ida, idd}));
  ASSERT_TRUE(cd.own_list());
  EXPECT_EQ(*cd.own_list(), list);
  EXPECT_FALSE(cd.account());
  EXPECT_FALSE(net.store(d)->get(k::kRoot));
  EXPECT_EQ(net.store(d)->get(k::kRootPrelink), d_root);
  EXPECT_FALSE(cd.pending_link());
  EXPECT_FALSE(events_of<ClientEvent::Account>(net, d).empty());
  EXPECT_TRUE(net.client(a).own_account().tables().pending_links.empty());
  // The new device asked for history and took it in.
  const auto sync = events_of<ClientEvent::HistorySync>(net, d);
  ASSERT_FALSE(sync.empty());
  EXPECT_TRUE(sync.back().done);
  EXPECT_FALSE(sync.back().failed);
  EXPECT_EQ(sync.back().chats, 1u);
  EXPECT_EQ(sync.back().messages, 1u);
  EXPECT_FALSE(net.store(d)->get(k::kHistWant));
  EXPECT_TRUE(net.store(d)->get(log_key(direct_conv(ida, idc), ida, old)));
}

// A link survives a restart of either side at each step, and the waiting device
// always hears how it ended: approved, refused or timed out.
TEST(ClientDevicesLink, RestartsOnEitherSideKeepTheLinkAndEveryWaitEnds) {
  using R = ClientEvent::LinkOutcome::Result;
  enum class Restart { None, InviterBeforeUse, InviterWithProposal, DeviceWhileWaiting };
  enum class Answer { Approve, Refuse, Never };
  struct Case {
    const char* name;
    Restart restart;
    Answer answer;
    R outcome;
  } cases[] = {
      {"inviter restarted before the invite was used", Restart::InviterBeforeUse, Answer::Approve,
       R::Approved},
      {"inviter restarted with the proposal pending", Restart::InviterWithProposal,
       Answer::Approve, R::Approved},
      {"new device restarted while waiting", Restart::DeviceWhileWaiting, Answer::Approve,
       R::Approved},
      {"refused", Restart::None, Answer::Refuse, R::Refused},
      {"refused after the inviter restarted", Restart::InviterWithProposal, Answer::Refuse,
       R::Refused},
      {"never answered, new device restarted", Restart::DeviceWhileWaiting, Answer::Never,
       R::TimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimNet net(3);
    const Id32 ida = id_of(0xa1), idd = id_of(0xd1);
    const std::size_t a = net.add_client(addr_of(2), ClientConfig::defaults(),
                                         device_store(0xa1, std::nullopt, std::nullopt));
    const std::size_t d = net.add_client(addr_of(3), ClientConfig::defaults(),
                                         device_store(0xd1, std::nullopt, std::nullopt));
    std::optional<invite::Invite> inv;
    net.post(a, [&](Client& cl, std::uint64_t now) { inv = cl.create_link_invite(now); });
    net.run_for(kSec);
    ASSERT_TRUE(inv);
    if (c.restart == Restart::InviterBeforeUse) net.restart(a);
    net.post(d, [&](Client& cl, std::uint64_t now) {
      cl.expect_link(now, inv->inviter);
      cl.node().connect(now, Path::direct(addr_of(2)),
                        crypto::hkdf<16>("wxr/v1/invite", inv->secret.view(), "psk-id").array(),
                        crypto::hkdf<32>("wxr/v1/invite", inv->secret.view(), "psk"), ida);
    });
    net.run_for(5 * kSec);
    ASSERT_TRUE(linked(net, a, d));
    ASSERT_EQ(events_of<ClientEvent::LinkPending>(net, a).size(), 1u);
    if (c.restart == Restart::InviterWithProposal) {
      net.restart(a);
      net.run_for(5 * kSec);
      // Told again after the restart, with the same unlock time.
      const auto pending = events_of<ClientEvent::LinkPending>(net, a);
      ASSERT_EQ(pending.size(), 2u);
      EXPECT_EQ(pending[1].unlock_at, pending[0].unlock_at);
      EXPECT_EQ(net.client(a).own_account().tables().pending_links, std::vector{idd});
    }
    if (c.restart == Restart::DeviceWhileWaiting) {
      net.restart(d);
      net.run_for(5 * kSec);
      ASSERT_TRUE(net.client(d).pending_link());
    }
    if (c.answer != Answer::Never) {
      net.post(a, [&](Client& cl, std::uint64_t now) {
        ASSERT_TRUE(cl.approve_link(now, idd, c.answer == Answer::Approve));
      });
    }
    net.run_for(c.answer == Answer::Never ? 600 * kSec : 20 * kSec);

    const auto outcome = events_of<ClientEvent::LinkOutcome>(net, d);
    ASSERT_EQ(outcome.size(), 1u);
    EXPECT_EQ(outcome[0].inviter, ida);
    EXPECT_EQ(outcome[0].result, c.outcome);
    Client& cd = net.client(d);
    EXPECT_FALSE(cd.pending_link());
    EXPECT_FALSE(net.store(d)->get(k::kLinkWait));
    EXPECT_EQ(cd.account().has_value(), c.outcome != R::Approved);
    if (c.outcome == R::Approved) {
      EXPECT_EQ(*cd.own_list(), *net.client(a).own_list());
      EXPECT_TRUE(net.client(a).own_list()->is_active(idd));
    }
    if (c.answer != Answer::Never) {
      EXPECT_TRUE(net.store(a)->keys(k::kLinkProposal).empty());
      EXPECT_TRUE(net.client(a).own_account().tables().pending_links.empty());
    }
    EXPECT_TRUE(net.store(a)->keys(k::kLinkInvite).empty());
    // Nothing ends twice: a later restart of both tells nothing new.
    net.restart(a);
    net.restart(d);
    net.run_for(5 * kSec);
    EXPECT_EQ(events_of<ClientEvent::LinkOutcome>(net, d).size(), 1u);
    // A proposal nobody answered is still pending at the inviter, and told again.
    EXPECT_EQ(events_of<ClientEvent::LinkPending>(net, a).size(),
              1u + (c.restart == Restart::InviterWithProposal) + (c.answer == Answer::Never));
  }
}

// A device D that accepted A's link invite, handed lists directly.
TEST(ClientDevicesLink, AdoptionNeedsTheInviterInTimeAndAFreshAccount) {
  const Id32 ida = id_of(0xa1), idb = id_of(0xb1), idd = id_of(0xd1), idx = id_of(0x51);
  const DeviceList link = signed_list(kRoot, 2, {ida, id_of(0xd1)});
  struct Case {
    const char* name;
    Id32 sender;
    DeviceList list;
    bool flag;
    std::uint64_t after;  // s after accepting
    bool two_devices;     // D's own account already has a second device
    bool adopted;
  };
  const Case cases[] = {
      {"adopted at the deadline", ida, link, true, 600, false, true},
      {"601 s late", ida, link, true, 601, false, false},
      {"no adopt flag", ida, link, false, 1, false, false},
      {"another sender", idb, signed_list(kRoot, 2, {ida, idb, idd}), true, 1, false, false},
      {"list without this device", ida, signed_list(kRoot, 2, {ida, idx}), true, 1, false, false},
      {"two active devices", ida, link, true, 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = device_store(0xd1, std::nullopt, std::nullopt);
    Client d = open_store(s);
    const Secret<32> own_root = d.root_seed().value();
    if (c.two_devices) {
      const DeviceList two =
          DeviceList::make_signed(crypto::Identity::from_seed(own_root), 2, {idd, idx}, {});
      d.on_envelope(kNow, idx, list_update(two, false));
      ASSERT_EQ(d.account()->list(), two);
    }
    d.expect_link(kNow, ida);
    d.on_envelope(kNow + c.after * kSec, c.sender, list_update(c.list, c.flag));
    EXPECT_EQ(d.own_list() == c.list, c.adopted);
    EXPECT_EQ(d.account().has_value(), !c.adopted);
    EXPECT_EQ(s->get(k::kRoot).has_value(), !c.adopted);
    EXPECT_EQ(s->get(k::kHistWant).has_value(), c.adopted);
    // Any list not adopted is a contact's: A's account gets a view.
    if (!c.two_devices && c.list.is_active(c.sender)) {
      EXPECT_TRUE(s->get(k::key(k::kView, c.list.root_ed)));
    }
  }
}

TEST(ClientDevicesLink, DenyUnlockTimeAndTheDeviceCap) {
  ClientConfig config = ClientConfig::defaults();
  config.link_lock_s = 120;
  const Id32 idx = id_of(0x51), idy = id_of(0x52);
  Client a = open_store(device_store(0xa1, kRoot, std::nullopt), config);

  a.propose_link(kNow, idx);
  const auto pending = events_of<ClientEvent::LinkPending>(a);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].unlock_at, kNow / kSec + 120);
  ASSERT_TRUE(a.approve_link(kNow, idx, false));
  EXPECT_TRUE(a.own_account().tables().pending_links.empty());
  EXPECT_TRUE(a.account()->proposals().empty());
  EXPECT_EQ(a.own_list()->seq, 1u);
  EXPECT_EQ(a.outbox().size(), 0u);
  EXPECT_FALSE(a.approve_link(kNow, idx, true));
  EXPECT_FALSE(a.approve_link(kNow, idy, true));

  // Not approved by the user: the timer pass adds it once its unlock time passed.
  a.propose_link(kNow, idy);
  a.on_timeout(kNow + 119 * kSec);
  EXPECT_EQ(a.own_list()->seq, 1u);
  EXPECT_EQ(a.account_deadline(), kNow + 120 * kSec);
  a.on_timeout(kNow + 120 * kSec);
  EXPECT_EQ(a.own_list()->seq, 2u);
  EXPECT_TRUE(a.own_list()->is_active(idy));
  EXPECT_TRUE(a.own_account().tables().pending_links.empty());

  // Sixteen devices in effect: the proposal is refused and nothing is recorded.
  std::vector<Id32> sixteen{id_of(0xa1)};
  for (std::uint8_t i = 0; i < 15; ++i) sixteen.push_back(id_of(0x60 + i));
  Client full = open_store(device_store(0xa1, kRoot, signed_list(kRoot, 2, sixteen)));
  ASSERT_EQ(full.account()->list().seq, 2u);
  const std::size_t events = full.events().size();
  full.propose_link(kNow, idx);
  EXPECT_EQ(full.events().size(), events);
  EXPECT_TRUE(full.own_account().tables().pending_links.empty());
  EXPECT_TRUE(full.account()->proposals().empty());

  // Without the account there is nothing to link with.
  Client linked_dev = open_store(device_store(0xd1, std::nullopt, signed_list(kRoot, 2, sixteen)));
  EXPECT_FALSE(linked_dev.create_link_invite(kNow));
  linked_dev.propose_link(kNow, idx);
  EXPECT_TRUE(linked_dev.own_account().tables().pending_links.empty());
  EXPECT_FALSE(linked_dev.revoke_device(kNow, idx));
}

// D is a linked device of kRoot's account with A and B; B is a contact.
TEST(ClientDevicesOwnList, WhichOwnListsAreTakenAndWhatTheyRevoke) {
  const Id32 ida = id_of(0xa1), idb = id_of(0xb1), idd = id_of(0xd1), idx = id_of(0x51);
  const DeviceList base = signed_list(kRoot, 5, {ida, idb, idd});
  struct Case {
    const char* name;
    DeviceList list;
    bool taken;
    bool b_forgotten;
  };
  const Case cases[] = {
      {"newer, adds a device", signed_list(kRoot, 6, {ida, idb, idd, idx}), true, false},
      {"another post-quantum root", mixed_root_list(kRoot, kOtherRoot, 6, {ida, idd}, {idb}), false,
       false},
      {"equal sequence", signed_list(kRoot, 5, {ida, idd}, {idb}), false, true},
      {"older", signed_list(kRoot, 4, {ida, idd}, {idb}), false, true},
      // X is no contact: nothing to forget for it.
      {"newer, revokes B and X", signed_list(kRoot, 6, {ida, idd}, {idb, idx}), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = device_store(0xd1, std::nullopt, base);
    befriend(*s, idb, std::nullopt);
    Client d = open_store(s);
    d.on_envelope(kNow, ida, list_update(c.list, false));
    EXPECT_EQ(*d.own_list(), c.taken ? c.list : base);
    EXPECT_EQ(events_of<ClientEvent::Account>(d).size(), c.taken ? 1u : 0u);
    EXPECT_EQ(s->get(k::key(k::kRevoked, idb)).has_value(), c.b_forgotten);
    EXPECT_EQ(d.tables().contacts.at(idb).revoked, c.b_forgotten);
    EXPECT_EQ(events_of<ClientEvent::DeviceRevoked>(d).size(), c.b_forgotten ? 1u : 0u);
    EXPECT_FALSE(d.self_revoked());
    // Hearing it again forgets nothing twice.
    d.on_envelope(kNow, ida, list_update(c.list, false));
    EXPECT_EQ(events_of<ClientEvent::DeviceRevoked>(d).size(), c.b_forgotten ? 1u : 0u);
  }

  // A list that revokes this device: SelfRevoked, and sending stops.
  auto s = device_store(0xd1, std::nullopt, base);
  befriend(*s, ida, std::nullopt);
  Client d = open_store(s);
  d.on_envelope(kNow, ida, list_update(signed_list(kRoot, 6, {ida, idb}, {idd}), false));
  EXPECT_TRUE(d.self_revoked());
  EXPECT_EQ(events_of<ClientEvent::SelfRevoked>(d).size(), 1u);
  EXPECT_FALSE(d.send_message(kNow, direct_conv(idd, ida), bytes_of("x")));
}

TEST(ClientDevicesOwnList, RootHolderTakesASiblingHoldersNewerList) {
  const Id32 ida = id_of(0xa1), idb = id_of(0xb1), idx = id_of(0x51);
  Client a = open_store(device_store(0xa1, kRoot, signed_list(kRoot, 3, {ida, idb})));
  ASSERT_EQ(a.account()->list().seq, 3u);
  // Without this device active it is not taken, even though it is newer.
  a.on_envelope(kNow, idb, list_update(signed_list(kRoot, 4, {idb}), false));
  EXPECT_EQ(a.own_list()->seq, 3u);
  const DeviceList newer = signed_list(kRoot, 5, {ida, idb, idx});
  a.on_envelope(kNow, idb, list_update(newer, false));
  EXPECT_EQ(*a.own_list(), newer);
  EXPECT_EQ(a.account()->list(), newer);
  // The next change builds on it.
  ASSERT_TRUE(a.revoke_device(kNow, idx));
  EXPECT_EQ(a.own_list()->seq, 6u);
  EXPECT_EQ(a.own_list()->active, (std::vector{ida, idb}));
}

// A root holder and its linked device B, contacts of each other, in SimNet.
TEST(ClientDevicesRevoke, RevokedDeviceIsCutOffAndStopsSending) {
  SimNet net(5);
  const Id32 ida = id_of(0xa1), idb = id_of(0xb1);
  const DeviceList list = signed_list(kRoot, 2, {ida, idb});
  auto sa = device_store(0xa1, kRoot, list);
  auto sb = device_store(0xb1, std::nullopt, list);
  befriend(*sa, idb, addr_of(3));
  befriend(*sb, ida, addr_of(2));
  const std::size_t a = net.add_client(addr_of(2), ClientConfig::defaults(), sa);
  const std::size_t b = net.add_client(addr_of(3), ClientConfig::defaults(), sb);
  net.run_for(10 * kSec);
  ASSERT_TRUE(linked(net, a, b));
  ASSERT_NE(net.client(a).ratchets().sid(idb), ratchet::Sid{});

  net.post(a, [&](Client& c, std::uint64_t now) {
    EXPECT_FALSE(c.revoke_device(now, ida));          // this device
    EXPECT_FALSE(c.revoke_device(now, id_of(0x51)));  // not in the list
    EXPECT_TRUE(c.revoke_device(now, idb));
    EXPECT_TRUE(c.tables().connection_index.contains(idb));  // closed a second later
  });
  net.run_for(3 * kSec);
  Client& ca = net.client(a);
  Client& cb = net.client(b);
  EXPECT_TRUE(cb.self_revoked());
  EXPECT_EQ(events_of<ClientEvent::SelfRevoked>(net, b).size(), 1u);
  EXPECT_FALSE(cb.send_message(net.now(), direct_conv(ida, idb), bytes_of("x")));
  EXPECT_EQ(events_of<ClientEvent::DeviceRevoked>(net, a).size(), 1u);
  EXPECT_TRUE(events_of<ClientEvent::DeviceRevoked>(net, b).empty());  // not itself
  EXPECT_TRUE(sa->get(k::key(k::kRevoked, idb)));
  EXPECT_EQ(ca.ratchets().sid(idb), ratchet::Sid{});
  const auto psk_id = contact_key<16>(ca.tables().contacts.at(idb).secret, "psk-id").array();
  const auto kind = ca.node().psk_kind(psk_id);
  ASSERT_TRUE(kind);
  EXPECT_EQ(kind->kind, PskKind::OneTime);
  EXPECT_TRUE(kind->used);
  EXPECT_FALSE(ca.tables().connection_index.contains(idb));
  // What was queued for it can never arrive: it failed, and no retry stays due.
  EXPECT_TRUE(ca.outbox().pending_for(idb).empty());
  EXPECT_GT(ca.next_timeout().value_or(UINT64_MAX), net.now());

  // B keeps dialling with the old key and never gets back in.
  net.run_for(60 * kSec);

  EXPECT_FALSE(ca.tables().connection_index.contains(idb));
  EXPECT_EQ(events_of<ClientEvent::DeviceRevoked>(net, a).size(), 1u);
}

// M hears lists of S's account (kRoot); T is a contact in its own right, U a
// contact that joins S's account.
TEST(ClientDevicesContacts, ContactListsAttributeDevicesAndReportChanges) {
  const Id32 ids = id_of(0x31), idt = id_of(0x32), idu = id_of(0x33), idv = id_of(0x34),
             idw = id_of(0x35);
  auto s = device_store(0xe1, std::nullopt, std::nullopt);
  for (const Id32& c : {ids, idt, idu}) befriend(*s, c, std::nullopt);
  Client m = open_store(s);
  const Id32 root = signed_list(kRoot, 1, {}).root_ed;
  const auto view_seq = [&] { return m.tables().contact_views.at(root).list().seq; };
  const auto changes = [&] { return events_of<ClientEvent::DevicesChanged>(m); };

  m.on_envelope(kNow, ids, list_update(signed_list(kRoot, 1, {ids}), false));
  EXPECT_EQ(view_seq(), 1u);
  EXPECT_EQ(m.tables().device_accounts.at(ids), root);
  EXPECT_TRUE(changes().empty());

  struct Step {
    const char* name;
    Id32 sender;
    DeviceList list;
    std::uint64_t seq_after;
  };
  const Step steps[] = {
      {"adds V", ids, signed_list(kRoot, 2, {ids, idv}), 2},
      {"equal sequence", ids, signed_list(kRoot, 2, {ids}), 2},
      {"older", ids, signed_list(kRoot, 1, {ids}), 2},
      {"claims T, a contact of its own", ids, signed_list(kRoot, 3, {ids, idv, idt}), 2},
      {"U joins, telling it itself", idu, signed_list(kRoot, 3, {ids, idv, idu}), 3},
      {"W, not in the list and not recorded", idw, signed_list(kRoot, 4, {ids}), 3},
      {"revokes U", ids, signed_list(kRoot, 4, {ids, idv}, {idu}), 4},
      {"S no longer active, but recorded", ids, signed_list(kRoot, 5, {idv}, {idu}), 5},
      {"another account claims S", idt, signed_list(kOtherRoot, 1, {idt, ids}), 5},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    m.on_envelope(kNow, st.sender, list_update(st.list, false));
    EXPECT_EQ(view_seq(), st.seq_after);
  }
  EXPECT_FALSE(m.tables().contact_views.contains(signed_list(kOtherRoot, 1, {}).root_ed));
  EXPECT_EQ(m.tables().device_accounts.at(idu), root);
  EXPECT_FALSE(m.tables().device_accounts.contains(idt));

  const auto ch = changes();
  ASSERT_EQ(ch.size(), 3u);
  EXPECT_EQ(ch[0].added, std::vector{idv});
  EXPECT_EQ(ch[1].added, std::vector{idu});
  EXPECT_EQ(ch[2].account, root);
  EXPECT_TRUE(ch[2].added.empty());
  EXPECT_EQ(ch[2].revoked, std::vector{idu});
  EXPECT_TRUE(m.tables().contacts.at(idu).revoked);
  EXPECT_TRUE(s->get(k::key(k::kRevoked, idu)));
  EXPECT_EQ(events_of<ClientEvent::DeviceRevoked>(m).size(), 1u);
  EXPECT_TRUE(s->get(k::key(k::kView, root)));
}

TEST(ClientDevicesRestore, WhichRootsAreTakenOverWhat) {
  const Id32 idd = id_of(0xd1), idx = id_of(0x51);
  struct Case {
    const char* name;
    std::shared_ptr<MemStore> store;
    std::uint8_t restore;
    std::uint8_t result;
    std::uint64_t seq_after;
  };
  const Case cases[] = {
      {"the stored user-chosen root", device_store(0xd1, kRoot, signed_list(kRoot, 3, {idd, idx})),
       kRoot, 255, 4},
      {"another over a user-chosen root",
       device_store(0xd1, kRoot, signed_list(kRoot, 3, {idd, idx})), kOtherRoot, 2, 3},
      {"the stored root revoking this device",
       device_store(0xd1, kRoot, signed_list(kRoot, 3, {idx}, {idd})), kRoot, 2, 3},
      {"over the automatic root of one device", device_store(0xd1, std::nullopt, std::nullopt),
       kOtherRoot, 255, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client d = open_store(c.store);
    const auto before = snapshot(*c.store);
    EXPECT_EQ(d.restore_root(seed_of(c.restore)), c.result);
    EXPECT_EQ(d.own_list()->seq, c.seq_after);
    if (c.result == 2) {
      EXPECT_EQ(snapshot(*c.store), before);
      continue;
    }
    const Id32 root = signed_list(c.restore, 1, {}).root_ed;
    EXPECT_EQ(d.own_list()->root_ed, root);
    EXPECT_EQ(d.account()->root_public(), root);
    EXPECT_TRUE(d.own_list()->is_active(idd));
    const Secret<32> seed = seed_of(c.restore);
    EXPECT_EQ(c.store->get(k::kRoot), Bytes(seed.view().begin(), seed.view().end()));
    EXPECT_EQ(DeviceList::decode(c.store->get(k::kAccountList).value()), *d.own_list());
    EXPECT_FALSE(c.store->get(k::kRootAuto));
  }
}

// A fresh device F restores A's root, is added by A and takes A's newer list.
TEST(ClientDevicesRestore, RestoredDeviceTakesTheHoldersNewerList) {
  SimNet net(9);
  const Id32 ida = id_of(0xa1), idf = id_of(0xf1);
  auto sa = device_store(0xa1, kRoot, signed_list(kRoot, 4, {ida}));
  auto sf = device_store(0xf1, std::nullopt, std::nullopt);
  befriend(*sa, idf, addr_of(3));
  befriend(*sf, ida, addr_of(2));
  const std::size_t a = net.add_client(addr_of(2), ClientConfig::defaults(), sa);
  const std::size_t f = net.add_client(addr_of(3), ClientConfig::defaults(), sf);
  net.run_for(10 * kSec);
  ASSERT_TRUE(linked(net, a, f));
  net.post(f, [&](Client& c, std::uint64_t) { EXPECT_EQ(c.restore_root(seed_of(kRoot)), 255); });
  net.post(a, [&](Client& c, std::uint64_t now) {
    c.propose_link(now, idf);
    EXPECT_TRUE(c.approve_link(now, idf, true));
  });
  net.run_for(5 * kSec);
  const DeviceList& list = *net.client(a).own_list();
  EXPECT_EQ(list.active, (std::vector{ida, idf}));
  Client& cf = net.client(f);
  EXPECT_EQ(*cf.own_list(), list);
  ASSERT_TRUE(cf.account());
  EXPECT_EQ(cf.account()->list(), list);
  EXPECT_TRUE(cf.is_own_device(ida));
  EXPECT_TRUE(net.client(a).is_own_device(idf));
}

TEST(ClientDevicesInfo, DevicesInListOrderWithNamesAndRevocation) {
  const Id32 ida = id_of(0xa1), idb = id_of(0xb1), idd = id_of(0xd1);
  auto s = device_store(0xd1, std::nullopt, signed_list(kRoot, 2, {ida, idd, idb}, {idb}));
  befriend(*s, ida, std::nullopt);
  befriend(*s, idb, std::nullopt);
  ASSERT_TRUE(s->put(k::key(k::kPeerName, ida), as_bytes(std::string_view("laptop"))));
  ASSERT_TRUE(s->put(k::kProfileName, as_bytes(std::string_view("phone"))));
  Client d = open_store(s);
  const auto devs = d.devices();
  ASSERT_EQ(devs.size(), 3u);
  EXPECT_EQ(devs[0].device, ida);
  EXPECT_EQ(devs[0].name, "laptop");
  EXPECT_FALSE(devs[0].this_device);
  EXPECT_TRUE(devs[1].this_device);
  EXPECT_EQ(devs[1].name, "phone");
  EXPECT_TRUE(devs[2].revoked);
  EXPECT_EQ(d.own_devices(), std::vector{ida});
  EXPECT_FALSE(d.is_own_device(idb));
}

}  // namespace
}  // namespace wxr::client::test
