#include "keys/account.h"

#include <gtest/gtest.h>

#include "keys/pqsig.h"

namespace wxr::account {
namespace {

crypto::Identity root_identity(std::uint8_t fill) {
  ByteArray<32> seed;
  seed.fill(fill);
  return crypto::Identity::from_seed(Secret<32>(seed));
}

DeviceId dev(std::uint32_t n) {
  DeviceId d{};
  d[0] = 0xd0;
  d[28] = static_cast<std::uint8_t>(n >> 24);
  d[29] = static_cast<std::uint8_t>(n >> 16);
  d[30] = static_cast<std::uint8_t>(n >> 8);
  d[31] = static_cast<std::uint8_t>(n);
  return d;
}

std::vector<DeviceId> devs(std::uint32_t from, std::uint32_t count) {
  std::vector<DeviceId> v;
  for (std::uint32_t i = 0; i < count; ++i) v.push_back(dev(from + i));
  return v;
}

// Well-shaped but unsigned: enough for the decoder, which checks no signature.
DeviceList unsigned_list(std::vector<DeviceId> active, std::vector<DeviceId> revoked) {
  DeviceList l;
  l.root_ed.fill(0x11);
  l.root_pq.assign(crypto::kPqPublicLen, 0x22);
  l.seq = 7;
  l.active = std::move(active);
  l.revoked = std::move(revoked);
  l.sig_ed.fill(0x33);
  l.sig_pq.assign(crypto::kPqSignatureLen, 0x44);
  return l;
}

ViewEvent added(const DeviceId& d) { return {ViewEvent::Kind::Added, d}; }
ViewEvent revoked(const DeviceId& d) { return {ViewEvent::Kind::Revoked, d}; }
using Events = std::vector<ViewEvent>;

TEST(DeviceListCodec, RoundTripAndLayout) {
  const DeviceList l = DeviceList::make_signed(root_identity(1), 9, devs(1, 3), devs(100, 2));
  const Bytes enc = l.encode();
  ASSERT_EQ(enc.size(), 18u + 32 + 1952 + 8 + 2 + 3 * 32 + 2 + 2 * 32 + 64 + 3309);
  EXPECT_EQ(std::string(enc.begin(), enc.begin() + 18), "wxr/v2/device-list");
  EXPECT_EQ(Bytes(enc.begin(), enc.end() - 64 - 3309), l.signing_bytes());
  EXPECT_EQ(DeviceList::decode(enc), l);
  EXPECT_TRUE(l.verify());
}

TEST(DeviceListCodec, CapsOnActiveAndRevoked) {
  struct Case {
    const char* name;
    std::uint32_t active, revoked;
    bool ok;
  };
  const Case cases[] = {
      {"64 active", 64, 0, true},       {"65 active", 65, 0, false},
      {"1,024 revoked", 1, 1024, true}, {"1,025 revoked", 1, 1025, false},
      {"empty lists", 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DeviceList l = unsigned_list(devs(0, c.active), devs(5000, c.revoked));
    const auto got = DeviceList::decode(l.encode());
    if (c.ok) {
      EXPECT_EQ(got, l);
    } else {
      EXPECT_EQ(got, std::unexpected(WireError::Invalid));
    }
  }
}

TEST(DeviceListCodec, EveryDefectIsInvalid) {
  const Bytes good = unsigned_list(devs(0, 2), devs(10, 1)).encode();
  ASSERT_TRUE(DeviceList::decode(good));
  // Every proper prefix, the empty input and the 2,001-byte one included.
  for (std::size_t n = 0; n < good.size(); ++n) {
    ASSERT_EQ(DeviceList::decode(ByteView(good).first(n)), std::unexpected(WireError::Invalid))
        << n;
  }
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes magic = good;
  magic[17] = '!';
  Bytes active_over = good;
  active_over[2010] = 0xff;  // high byte of the active count
  Bytes revoked_over = good;
  revoked_over[2012 + 64] = 0x04;  // revoked count 0x0401
  for (const Bytes* b : {&trailing, &magic, &active_over, &revoked_over}) {
    EXPECT_EQ(DeviceList::decode(*b), std::unexpected(WireError::Invalid));
  }
}

TEST(DeviceListVerify, BothSignaturesMustHold) {
  const auto root = root_identity(1);
  const DeviceList good = DeviceList::make_signed(root, 3, devs(1, 2), {});
  ASSERT_TRUE(good.verify());
  ASSERT_TRUE(auth::verify_list(good));

  // sig_pq under another context: sig_ed alone still verifies, the list does not.
  DeviceList other_ctx = good;
  other_ctx.sig_pq =
      crypto::RootPq::from_root_seed(root.seed()).sign(good.signing_bytes(), "wxr/v2/other");
  ASSERT_TRUE(crypto::verify(other_ctx.root_ed, other_ctx.signing_bytes(), other_ctx.sig_ed));
  EXPECT_FALSE(other_ctx.verify());
  EXPECT_FALSE(auth::verify_list(other_ctx));

  DeviceList bad_ed = good;
  bad_ed.sig_ed[0] ^= 1;
  DeviceList bad_pq = good;
  bad_pq.sig_pq[100] ^= 1;
  DeviceList short_pq_key = good;
  short_pq_key.root_pq.pop_back();
  DeviceList changed_seq = good;
  changed_seq.seq += 1;
  DeviceList changed_active = good;
  changed_active.active.push_back(dev(9));
  for (const DeviceList* l : {&bad_ed, &bad_pq, &short_pq_key, &changed_seq, &changed_active}) {
    EXPECT_FALSE(l->verify());
  }
}

TEST(ProposalId, MatchesIndependentDerivation) {
  // b3sum --derive-key wxr/v1/pending-id over 01 || 20*32 || 00*32 || BE64(1800000000).
  DeviceId device, proposer{};
  device.fill(0x20);
  const ProposalId want = {0x37, 0xcc, 0xac, 0x1b, 0x6a, 0xa8, 0xf4, 0x7e,
                           0x6e, 0x2e, 0x5a, 0x69, 0x99, 0x5e, 0xbf, 0xd2};
  EXPECT_EQ(proposal_id(Change::add_device(device), proposer, 1'800'000'000), want);
}

// Runs a contact's view alongside the account: every list the account produces
// is applied, and the events are what a contact would see.
class AccountScenario : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kT = 1'800'000'000;

  void SetUp() override {
    acc.emplace(Account::create(root_identity(1), dev(0)));
    auto v = ContactView::create(acc->list());
    ASSERT_TRUE(v);
    view.emplace(std::move(*v));
  }
  Events follow(const DeviceList& l) {
    EXPECT_EQ(DeviceList::decode(l.encode()), l);  // always readable by contacts
    auto ev = view->apply_list(l);
    EXPECT_TRUE(ev) << static_cast<int>(ev.error());
    return ev ? *ev : Events{};
  }

  std::optional<Account> acc;
  std::optional<ContactView> view;
};

TEST_F(AccountScenario, LinkingRevokingAndTheContactsView) {
  EXPECT_EQ(acc->list().seq, 1u);
  EXPECT_EQ(acc->list().active, devs(0, 1));
  EXPECT_TRUE(acc->list().revoked.empty());
  EXPECT_EQ(view->pinned_root(), acc->root_public());

  // Devices 1..14: fifteen in effect, each an Added for the contact.
  for (std::uint32_t i = 1; i <= 14; ++i) {
    auto l = acc->add_device(dev(i));
    ASSERT_TRUE(l);
    EXPECT_EQ(l->seq, i + 1);
    EXPECT_EQ(follow(*l), Events{added(dev(i))});
  }
  EXPECT_EQ(acc->propose(kT, dev(99), Change::add_device(dev(50))),
            std::unexpected(AccountError::NotAllowed));
  auto p = acc->propose(kT, dev(0), Change::add_device(dev(50)));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->unlock, kT + 86'400);
  EXPECT_EQ(p->created, kT);
  EXPECT_EQ(p->id, proposal_id(Change::add_device(dev(50)), dev(0), kT));
  EXPECT_EQ(acc->proposals(), std::vector{*p});

  // A sixteenth device in effect blocks further proposals.
  ASSERT_TRUE(acc->add_device(dev(15)));
  EXPECT_EQ(follow(acc->list()), Events{added(dev(15))});
  EXPECT_EQ(acc->propose(kT, dev(0), Change::add_device(dev(51))),
            std::unexpected(AccountError::TooManyDevices));

  // Revoking: the target leaves active but stays revoked; the contact sees it once.
  auto r = acc->revoke(dev(0), dev(15));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->is_active(dev(15)));
  EXPECT_EQ(r->revoked, devs(15, 1));
  EXPECT_EQ(std::count(r->active.begin(), r->active.end(), dev(15)), 0);
  EXPECT_EQ(follow(*r), Events{revoked(dev(15))});

  // The time lock: nothing one second early, one approval at the unlock time.
  const std::uint64_t seq_before = acc->list().seq;
  EXPECT_TRUE(acc->tick(kT + 86'399).empty());
  EXPECT_EQ(acc->proposals().size(), 1u);
  auto out = acc->tick(kT + 86'400);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].kind, Outcome::Kind::Approved);
  EXPECT_EQ(out[0].change, Change::add_device(dev(50)));
  EXPECT_EQ(out[0].list.seq, seq_before + 1);
  EXPECT_TRUE(out[0].list.is_active(dev(50)));
  EXPECT_EQ(out[0].list, acc->list());
  EXPECT_TRUE(acc->proposals().empty());
  EXPECT_EQ(follow(out[0].list), Events{added(dev(50))});

  // Make room, then two due proposals for one device: two outcomes, consecutive
  // seqs, the second differing only in seq and signatures.
  ASSERT_TRUE(acc->revoke(dev(0), dev(14)));
  ASSERT_TRUE(acc->revoke(dev(0), dev(13)));
  // The contact skipped a list: it sees both revocations, in list order.
  EXPECT_EQ(follow(acc->list()), (Events{revoked(dev(14)), revoked(dev(13))}));
  ASSERT_TRUE(acc->propose(kT + 10, dev(1), Change::add_device(dev(60))));
  ASSERT_TRUE(acc->propose(kT + 10, dev(2), Change::add_device(dev(60))));
  for (auto& q : acc->proposals()) q.unlock = 0;  // approved by the user at once
  out = acc->tick(kT + 11);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].list.seq, out[0].list.seq + 1);
  DeviceList same = out[1].list;
  same.seq = out[0].list.seq;
  same.sig_ed = out[0].list.sig_ed;
  same.sig_pq = out[0].list.sig_pq;
  EXPECT_EQ(same, out[0].list);
  EXPECT_EQ(follow(out[0].list), Events{added(dev(60))});
  EXPECT_EQ(follow(out[1].list), Events{});

  // A veto is handled at once, whatever the unlock time: dropped, no re-signing.
  ASSERT_TRUE(acc->propose(kT + 20, dev(0), Change::add_device(dev(70))));
  acc->proposals().back().veto = dev(1);
  const DeviceList before_veto = acc->list();
  EXPECT_TRUE(acc->tick(kT + 20).empty());
  EXPECT_TRUE(acc->proposals().empty());
  EXPECT_EQ(acc->list(), before_veto);

  // Refused revocations change nothing.
  struct Refused {
    const char* name;
    DeviceId actor, target;
  };
  const Refused refused[] = {
      {"itself", dev(0), dev(0)},
      {"by a revoked device", dev(15), dev(1)},
      {"by a stranger", dev(99), dev(1)},
      {"a device not in active", dev(0), dev(99)},
      {"an already revoked device", dev(0), dev(15)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(acc->revoke(c.actor, c.target), std::unexpected(AccountError::NotAllowed));
    EXPECT_EQ(acc->list(), before_veto);
  }

  // Revoking a device drops the proposals it made, and only those.
  ASSERT_TRUE(acc->propose(kT + 30, dev(2), Change::add_device(dev(80))));
  ASSERT_TRUE(acc->propose(kT + 30, dev(0), Change::add_device(dev(81))));
  ASSERT_TRUE(acc->propose(kT + 31, dev(2), Change::add_device(dev(82))));
  ASSERT_TRUE(acc->revoke(dev(0), dev(2)));
  ASSERT_EQ(acc->proposals().size(), 1u);
  EXPECT_EQ(acc->proposals()[0].proposer, dev(0));
  EXPECT_EQ(follow(acc->list()), Events{revoked(dev(2))});
}

TEST_F(AccountScenario, ContactViewRefusals) {
  const auto root = root_identity(1);
  ASSERT_TRUE(acc->add_device(dev(1)));
  ASSERT_TRUE(acc->revoke(dev(0), dev(1)));
  // The contact jumps from seq 1 to 4 and sees the net change.
  ASSERT_EQ(follow(acc->add_device(dev(2)).value()), (Events{added(dev(2)), revoked(dev(1))}));
  const DeviceList held = view->list();

  DeviceList tampered = DeviceList::make_signed(root, held.seq + 1, held.active, held.revoked);
  tampered.sig_ed[0] ^= 1;
  const auto other_root = root_identity(2);
  const DeviceList foreign = DeviceList::make_signed(other_root, held.seq + 1, held.active, {});
  // The pinned Ed25519 root with another ML-DSA key: refused on the roots alone.
  DeviceList other_pq = DeviceList::make_signed(root, held.seq + 1, held.active, held.revoked);
  other_pq.root_pq = foreign.root_pq;
  DeviceList stale_and_bad = held;
  stale_and_bad.sig_pq[0] ^= 1;

  struct Case {
    const char* name;
    DeviceList list;
    AccountError want;
  };
  const Case cases[] = {
      {"same seq", held, AccountError::Stale},
      {"lower seq", DeviceList::make_signed(root, held.seq - 1, held.active, held.revoked),
       AccountError::Stale},
      {"revocation undone", DeviceList::make_signed(root, held.seq + 1, devs(0, 3), {}),
       AccountError::Unrevoked},
      {"another root", foreign, AccountError::RootMismatch},
      {"another ML-DSA root", other_pq, AccountError::RootMismatch},
      {"bad signature", tampered, AccountError::BadSignature},
      {"bad signature beats stale", stale_and_bad, AccountError::BadSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(view->apply_list(c.list), std::unexpected(c.want));
    EXPECT_EQ(view->list(), held);
  }

  EXPECT_EQ(ContactView::create(tampered).error(), AccountError::BadSignature);
}

TEST(ContactView, IdBothActiveAndRevokedIsNotAdded) {
  const auto root = root_identity(1);
  auto v = ContactView::create(DeviceList::make_signed(root, 1, devs(0, 1), {}));
  ASSERT_TRUE(v);
  // A list from elsewhere may keep a revoked id in active.
  const DeviceList l = DeviceList::make_signed(root, 2, {dev(0), dev(1), dev(2)}, {dev(1)});
  EXPECT_FALSE(l.is_active(dev(1)));
  EXPECT_EQ(l.in_effect_count(), 2u);
  EXPECT_EQ(v->apply_list(l), (Events{added(dev(2)), revoked(dev(1))}));
}

TEST(Account, CreateTakesTheRootAndWipesTheCallersCopy) {
  auto root = root_identity(5);
  const auto pub = root.public_key();
  const Account acc = Account::create(std::move(root), dev(0));
  EXPECT_EQ(root.seed().array(), ByteArray<32>{});
  EXPECT_EQ(acc.root_public(), pub);
  EXPECT_EQ(acc.list().root_ed, pub);
  EXPECT_TRUE(acc.list().verify());
}

TEST(Account, ResumeReSignsAndKeepsRevocationsPermanent) {
  const DeviceList stored =
      DeviceList::make_signed(root_identity(1), 5, {dev(0), dev(1)}, {dev(2)});

  auto joined = Account::resume(root_identity(1), stored, dev(3));
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->list().seq, 6u);
  EXPECT_EQ(joined->list().active, (std::vector{dev(0), dev(1), dev(3)}));
  EXPECT_EQ(joined->list().revoked, stored.revoked);
  EXPECT_TRUE(joined->list().verify());

  auto again = Account::resume(root_identity(1), stored, dev(1));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->list().active, stored.active);

  // A revoked device cannot bring itself back.
  EXPECT_EQ(Account::resume(root_identity(1), stored, dev(2)).error(), AccountError::NotAllowed);

  // The stored root is not compared: the list is re-signed under the given root.
  auto moved = Account::resume(root_identity(9), stored, dev(0));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->list().root_ed, root_identity(9).public_key());
  EXPECT_TRUE(moved->list().verify());

  // An id kept in both lists elsewhere leaves active when this device re-signs.
  const DeviceList both = DeviceList::make_signed(root_identity(1), 5, devs(0, 3), {dev(1)});
  auto pruned = Account::resume(root_identity(1), both, dev(0));
  ASSERT_TRUE(pruned);
  EXPECT_EQ(pruned->list().active, (std::vector{dev(0), dev(2)}));
  EXPECT_EQ(pruned->list().revoked, devs(1, 1));
}

TEST(Account, OwnListStaysWithinTheDecoderCaps) {
  Account acc = Account::create(root_identity(1), dev(0));
  // Two proposals queued while few devices are in effect...
  ASSERT_TRUE(acc.propose(1, dev(0), Change::add_device(dev(500))));
  ASSERT_TRUE(acc.propose(1, dev(0), Change::add_device(dev(501))));
  for (auto& p : acc.proposals()) p.unlock = 0;
  // ...then devices up to the cap of 64.
  for (std::uint32_t i = 1; i < 63; ++i) ASSERT_TRUE(acc.add_device(dev(i)));
  const DeviceList at_63 = acc.list();
  // The first proposal fills the 64th slot; the second would overflow and is dropped.
  const auto out = acc.tick(2);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].change.device, dev(500));
  EXPECT_EQ(acc.list().active.size(), 64u);
  EXPECT_TRUE(acc.proposals().empty());
  EXPECT_EQ(acc.add_device(dev(1000)), std::unexpected(AccountError::TooManyDevices));
  EXPECT_EQ(acc.list().seq, at_63.seq + 1);

  // Revoked devices free their slot, so linking goes on and the list still decodes.
  ASSERT_TRUE(acc.revoke(dev(0), dev(1)));
  auto l = acc.add_device(dev(1000));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->active.size(), 64u);
  EXPECT_EQ(l->revoked, devs(1, 1));
  EXPECT_EQ(DeviceList::decode(l->encode()), *l);
}

TEST(Account, QueuedProposalsCountAgainstTheCap) {
  Account acc = Account::create(root_identity(1), dev(0));
  for (std::uint32_t i = 1; i < 15; ++i) ASSERT_TRUE(acc.add_device(dev(i)));
  for (std::uint32_t i = 0; i < 64 - 15; ++i) {
    ASSERT_TRUE(acc.propose(i, dev(0), Change::add_device(dev(100 + i)))) << i;
  }
  EXPECT_EQ(acc.propose(99, dev(0), Change::add_device(dev(999))),
            std::unexpected(AccountError::TooManyDevices));
  EXPECT_EQ(acc.proposals().size(), 49u);
}

TEST(Account, RevocationsStopAtTheCap) {
  std::vector<DeviceId> full = devs(10'000, kMaxRevoked);
  auto acc = Account::resume(
      root_identity(1), DeviceList::make_signed(root_identity(1), 1, devs(0, 2), full), dev(0));
  ASSERT_TRUE(acc);
  const DeviceList before = acc->list();
  EXPECT_EQ(acc->revoke(dev(0), dev(1)), std::unexpected(AccountError::TooManyDevices));
  EXPECT_EQ(acc->list(), before);
  EXPECT_EQ(DeviceList::decode(before.encode()), before);
}

// A sibling holder of the same root re-signed the list; this holder takes it so
// its next change builds on the sibling's instead of dropping it.
TEST(Account, AdoptTakesOnlyANewerListOfTheSameRoot) {
  Account acc = Account::create(root_identity(1), dev(0));
  Account sibling = Account::create(root_identity(1), dev(0));
  ASSERT_TRUE(sibling.add_device(dev(1)));
  const DeviceList newer = *sibling.add_device(dev(2));  // seq 3

  DeviceList forged = newer;
  forged.active.push_back(dev(9));
  DeviceList other_pq = DeviceList::make_signed(root_identity(1), 9, devs(0, 2), {});
  other_pq.root_pq = DeviceList::make_signed(root_identity(2), 9, {}, {}).root_pq;
  struct Case {
    const char* name;
    DeviceList list;
    AccountError error;
  };
  const Case refused[] = {
      {"another root", DeviceList::make_signed(root_identity(2), 9, devs(0, 2), {}),
       AccountError::RootMismatch},
      {"another ML-DSA root", other_pq, AccountError::RootMismatch},
      {"bad signature", forged, AccountError::BadSignature},
      {"equal sequence", DeviceList::make_signed(root_identity(1), 1, devs(0, 2), {}),
       AccountError::Stale},
  };
  const DeviceList before = acc.list();
  for (const Case& c : refused) {
    EXPECT_EQ(acc.adopt(c.list), std::unexpected(c.error)) << c.name;
    EXPECT_EQ(acc.list(), before) << c.name;
  }

  ASSERT_TRUE(acc.adopt(newer));
  EXPECT_EQ(acc.list(), newer);
  const auto next = acc.revoke(dev(0), dev(1));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->seq, 4u);
  EXPECT_EQ(next->active, (std::vector{dev(0), dev(2)}));
  EXPECT_EQ(acc.adopt(newer), std::unexpected(AccountError::Stale));
}

}  // namespace
}  // namespace wxr::account
