#include "keys/mls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wxr::mls {
namespace {

using crypto::Identity;

const ByteArray<16> kGroupId = {0x47, 0x52, 0x50, 1};

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Every member of one group, each with its own state, talking through encoded bytes.
class Members {
 public:
  explicit Members(std::uint8_t suite) {
    ids_.push_back(Identity::generate());
    groups_.push_back(Group::create_with_suite(kGroupId, ids_[0], suite));
  }

  std::size_t size() const { return groups_.size(); }
  Group& at(std::size_t i) { return groups_[i]; }
  const Identity& id(std::size_t i) const { return ids_[i]; }

  // Commits on a copy at member `by`, as a caller would, and has every other
  // member (except those listed as gone) process the decoded commit.
  CommitResult commit(std::size_t by, const std::vector<KeyPackage>& adds,
                      const std::vector<std::uint32_t>& removes,
                      const std::vector<std::size_t>& gone = {}) {
    Group work = groups_[by].clone();
    auto r = work.commit(adds, removes);
    EXPECT_TRUE(r.has_value()) << static_cast<int>(r.error());
    groups_[by] = std::move(work);
    auto decoded = Commit::decode(r->commit.encode());
    EXPECT_TRUE(decoded.has_value());
    for (std::size_t i = 0; i < groups_.size(); ++i) {
      if (i == by || std::find(gone.begin(), gone.end(), i) != gone.end()) continue;
      auto p = groups_[i].process(*decoded);
      EXPECT_TRUE(p.has_value()) << "member " << i << " error " << static_cast<int>(p.error());
    }
    return std::move(*r);
  }

  // Adds a fresh device through member `by`; returns its index.
  std::size_t add(std::size_t by) {
    ids_.push_back(Identity::generate());
    const KeyPackageSecret kps = KeyPackage::generate(ids_.back());
    CommitResult r = commit(by, {kps.package}, {});
    EXPECT_EQ(r.welcomes.size(), 1u);
    auto welcome = Welcome::decode(r.welcomes[0].encode());
    auto joined = Group::join(*welcome, kps);
    EXPECT_TRUE(joined.has_value()) << static_cast<int>(joined.error());
    groups_.push_back(std::move(*joined));
    return groups_.size() - 1;
  }

  void expect_agreement(const std::vector<std::size_t>& gone = {}) {
    std::optional<std::size_t> first;
    for (std::size_t i = 0; i < groups_.size(); ++i) {
      if (std::find(gone.begin(), gone.end(), i) != gone.end()) continue;
      if (!first) {
        first = i;
        continue;
      }
      EXPECT_EQ(groups_[i].epoch(), groups_[*first].epoch()) << i;
      EXPECT_EQ(groups_[i].epoch_secret().array(), groups_[*first].epoch_secret().array()) << i;
      EXPECT_EQ(groups_[i].public_tree(), groups_[*first].public_tree()) << i;
    }
  }

  void expect_everyone_reads_everyone(const std::vector<std::size_t>& gone = {}) {
    auto absent = [&](std::size_t i) {
      return std::find(gone.begin(), gone.end(), i) != gone.end();
    };
    for (std::size_t s = 0; s < groups_.size(); ++s) {
      if (absent(s)) continue;
      const Bytes payload = text("from " + std::to_string(s));
      auto m = groups_[s].encrypt(payload);
      ASSERT_TRUE(m.has_value());
      auto wire_m = AppMessage::decode(m->encode());
      ASSERT_TRUE(wire_m.has_value());
      for (std::size_t r = 0; r < groups_.size(); ++r) {
        if (r == s || absent(r)) continue;
        auto plain = groups_[r].decrypt(*wire_m);
        ASSERT_TRUE(plain.has_value()) << s << "->" << r << " " << static_cast<int>(plain.error());
        EXPECT_EQ(*plain, payload);
      }
    }
  }

 private:
  std::vector<Identity> ids_;
  std::vector<Group> groups_;
};

TEST(MlsGroup, OneMemberKeyUpdate) {
  Group g = Group::create_with_suite(kGroupId, Identity::generate(), kSuiteHybrid);
  const ByteArray<32> before = g.epoch_secret().array();
  auto r = g.commit({}, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->commit.path.empty());
  EXPECT_TRUE(r->welcomes.empty());
  EXPECT_EQ(r->commit.epoch, 0u);
  EXPECT_EQ(g.epoch(), 1u);
  EXPECT_NE(g.epoch_secret().array(), before);
}

TEST(MlsGroup, FiveMembersGrowTheTreeAgreeAndTalk) {
  Members m(kSuiteHybrid);
  const std::uint32_t widths[] = {2, 4, 4, 8};
  for (std::size_t k = 1; k <= 4; ++k) {
    // Each add is committed by a different member.
    const std::size_t joiner = m.add(k - 1);
    EXPECT_EQ(m.at(joiner).own_leaf(), k);
    EXPECT_EQ(m.at(0).width(), widths[k - 1]);
    EXPECT_EQ(m.at(0).epoch(), k);
    m.expect_agreement();
  }
  m.expect_everyone_reads_everyone();

  // A key update from a member in the middle.
  const ByteArray<32> before = m.at(0).epoch_secret().array();
  CommitResult update = m.commit(2, {}, {});
  EXPECT_TRUE(update.welcomes.empty());
  EXPECT_EQ(update.commit.path.size(), 3u);
  EXPECT_EQ(m.at(0).epoch(), 5u);
  EXPECT_NE(m.at(0).epoch_secret().array(), before);
  m.expect_agreement();
  m.expect_everyone_reads_everyone();
  EXPECT_EQ(m.at(3).leaf_of(m.id(4).public_key()), 4u);
  EXPECT_EQ(m.at(3).member_keys().size(), 5u);
  EXPECT_EQ(m.at(1).exporter("x").array(), m.at(4).exporter("x").array());
}

TEST(MlsGroup, RemovedMemberIsLockedOut) {
  Members m(kSuiteHybrid);
  for (std::size_t k = 0; k < 3; ++k) m.add(k);  // four members, width 4
  Group removed_before = m.at(2).clone();
  CommitResult r = m.commit(3, {}, {2}, /*gone=*/{2});
  EXPECT_EQ(m.at(2).process(r.commit).error(), MlsError::NotMember);
  m.expect_agreement({2});
  EXPECT_FALSE(m.at(0).leaf_of(m.id(2).public_key()).has_value());

  auto later = m.at(1).encrypt(text("after the removal"));
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(m.at(2).decrypt(*later).error(), MlsError::WrongEpoch);
  m.expect_everyone_reads_everyone({2});
  // The old member's state is untouched by the refused commit.
  EXPECT_EQ(m.at(2).epoch(), removed_before.epoch());
}

TEST(MlsGroup, RemoveAndAddInOneCommitReusesTheSlot) {
  Members m(kSuiteHybrid);
  m.add(0);  // width 2, full
  const Identity newcomer = Identity::generate();
  const KeyPackageSecret kps = KeyPackage::generate(newcomer);
  CommitResult r = m.commit(0, {kps.package}, {1}, /*gone=*/{1});
  ASSERT_EQ(r.welcomes.size(), 1u);
  EXPECT_EQ(r.welcomes[0].leaf, 1u);
  EXPECT_EQ(m.at(0).width(), 2u);
  auto joined = Group::join(r.welcomes[0], kps);
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->epoch_secret().array(), m.at(0).epoch_secret().array());
  auto msg = joined->encrypt(text("hi"));
  EXPECT_EQ(*m.at(0).decrypt(*msg), text("hi"));
}

TEST(MlsGroup, FullGroupOfTwoDoublesToFour) {
  Members m(kSuiteClassic);
  m.add(0);
  const std::size_t third = m.add(1);
  EXPECT_EQ(m.at(third).own_leaf(), 2u);
  EXPECT_EQ(m.at(0).width(), 4u);
  EXPECT_EQ(m.at(0).suite(), kSuiteClassic);
  m.expect_agreement();
  m.expect_everyone_reads_everyone();
}

TEST(MlsGroup, ClassicPackagesJoinClassicGroups) {
  Group creator = Group::create_with_suite(kGroupId, Identity::generate(), kSuiteClassic);
  const Identity twice = Identity::generate();
  const KeyPackageSecret first =
      KeyPackageSecret::from_parts(crypto::random_secret<32>(), std::nullopt, twice);
  const KeyPackageSecret second =
      KeyPackageSecret::from_parts(crypto::random_secret<32>(), std::nullopt, twice);
  auto r = creator.commit({first.package, second.package}, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->commit.uses_form2());
  ASSERT_EQ(r->welcomes.size(), 2u);
  EXPECT_EQ(creator.leaf_of(twice.public_key()), 1u);  // the lower of slots 1 and 2
  auto a = Group::join(r->welcomes[0], first);
  auto b = Group::join(r->welcomes[1], second);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(b->own_leaf(), 2u);
  EXPECT_EQ(a->epoch_secret().array(), b->epoch_secret().array());
  EXPECT_EQ(*b->decrypt(*a->encrypt(text("same device key"))), text("same device key"));
  // Each welcome opens only with its own package.
  EXPECT_EQ(Group::join(r->welcomes[0], second).error(), MlsError::Decrypt);
}

TEST(MlsGroup, ProcessErrorsLeaveTheGroupUnchanged) {
  Members m(kSuiteHybrid);
  m.add(0);
  m.add(1);  // three members, width 4
  Group committer = m.at(0).clone();
  const Commit good = committer.commit({}, {})->commit;
  const SecretBytes before = m.at(1).save();

  Commit flipped = good;
  flipped.signature[3] ^= 1;
  Commit short_path = good;
  short_path.path.pop_back();
  short_path.signature = m.id(0).sign(short_path.body());
  Commit wrong_key = good;
  wrong_key.path.back().pub.x25519[0] ^= 1;
  wrong_key.signature = m.id(0).sign(wrong_key.body());
  Commit no_entries = good;
  for (auto& node : no_entries.path) node.secrets.clear();
  no_entries.signature = m.id(0).sign(no_entries.body());
  Commit own_sender = good;
  own_sender.sender = 1;
  Commit empty_sender = good;
  empty_sender.sender = 3;
  Commit far_sender = good;
  far_sender.sender = 4;
  Commit removes_sender = good;
  removes_sender.removes = {0};
  Commit repeat_remove = good;
  repeat_remove.removes = {2, 2};
  Commit removes_me = good;
  removes_me.removes = {1};
  removes_me.signature = m.id(0).sign(removes_me.body());
  Commit other_suite = good;
  other_suite.suite = kSuiteClassic;
  Commit old_epoch = good;
  old_epoch.epoch = good.epoch + 1;

  const std::vector<std::pair<const Commit*, MlsError>> cases = {
      {&flipped, MlsError::BadSignature},    {&short_path, MlsError::TreeMismatch},
      {&wrong_key, MlsError::TreeMismatch},  {&no_entries, MlsError::MissingKey},
      {&own_sender, MlsError::Malformed},    {&empty_sender, MlsError::NotMember},
      {&far_sender, MlsError::Malformed},    {&removes_sender, MlsError::Malformed},
      {&repeat_remove, MlsError::Malformed}, {&removes_me, MlsError::NotMember},
      {&other_suite, MlsError::Malformed},   {&old_epoch, MlsError::WrongEpoch},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = m.at(1).process(*cases[i].first);
    ASSERT_FALSE(r.has_value()) << i;
    EXPECT_EQ(r.error(), cases[i].second) << i;
    EXPECT_EQ(m.at(1).save().view().size(), before.size());
    EXPECT_TRUE(
        std::equal(before.view().begin(), before.view().end(), m.at(1).save().view().begin()))
        << i;
  }
  ASSERT_TRUE(m.at(1).process(good).has_value());
  EXPECT_EQ(m.at(1).epoch_secret().array(), committer.epoch_secret().array());
  EXPECT_EQ(m.at(1).process(good).error(), MlsError::WrongEpoch);
}

TEST(MlsGroup, CommitRefusalsChangeNothing) {
  Members m(kSuiteHybrid);
  m.add(0);
  Group& g = m.at(0);
  const SecretBytes before = g.save();
  auto same = [&] {
    const SecretBytes now = g.save();
    return std::equal(before.view().begin(), before.view().end(), now.view().begin(),
                      now.view().end());
  };
  const KeyPackageSecret classic =
      KeyPackageSecret::from_parts(crypto::random_secret<32>(), std::nullopt, Identity::generate());
  EXPECT_EQ(g.commit({classic.package}, {}).error(), MlsError::MissingKey);
  EXPECT_TRUE(same());
  EXPECT_EQ(g.commit({}, {0}).error(), MlsError::Malformed);  // the committer's own leaf
  EXPECT_TRUE(same());
  KeyPackage forged = KeyPackage::generate(Identity::generate()).package;
  forged.signature[0] ^= 1;
  EXPECT_EQ(g.commit({forged}, {}).error(), MlsError::BadSignature);
  EXPECT_TRUE(same());
  EXPECT_EQ(g.commit({}, {1, 1}).error(), MlsError::Malformed);
  EXPECT_EQ(g.commit({}, {2}).error(), MlsError::Malformed);
  EXPECT_TRUE(same());
}

TEST(MlsGroup, JoinRefusals) {
  Members m(kSuiteHybrid);
  const Identity joiner_id = Identity::generate();
  const KeyPackageSecret kps = KeyPackage::generate(joiner_id);
  const KeyPackageSecret other = KeyPackage::generate(joiner_id);
  Group work = m.at(0).clone();
  const Welcome w = work.commit({kps.package}, {})->welcomes[0];

  KeyPackageSecret no_seed = kps.clone();
  no_seed.kem_seed.reset();
  EXPECT_EQ(Group::join(w, no_seed).error(), MlsError::MissingKey);
  EXPECT_EQ(Group::join(w, other).error(), MlsError::Decrypt);
  Welcome flipped = w;
  flipped.ciphertext.back() ^= 1;
  EXPECT_EQ(Group::join(flipped, kps).error(), MlsError::Decrypt);
  Welcome moved = w;
  moved.leaf = 5;  // outside the width of 2
  EXPECT_EQ(Group::join(moved, kps).error(), MlsError::Malformed);
  moved.leaf = 0;  // inside, but not the slot the tree gives this package
  EXPECT_EQ(Group::join(moved, kps).error(), MlsError::TreeMismatch);
  EXPECT_TRUE(Group::join(w, kps).has_value());
}

TEST(MlsGroup, DecryptChecks) {
  Members m(kSuiteHybrid);
  m.add(0);
  auto msg = m.at(0).encrypt(text("hello"));
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->generation, 0u);
  EXPECT_EQ(m.at(0).encrypt(text("again"))->generation, 1u);
  // Duplicates open again: replay detection is the caller's.
  EXPECT_EQ(*m.at(1).decrypt(*msg), text("hello"));
  EXPECT_EQ(*m.at(1).decrypt(*msg), text("hello"));

  AppMessage bad_sig = *msg;
  bad_sig.signature[0] ^= 1;
  AppMessage bad_ct = *msg;
  bad_ct.ciphertext[0] ^= 1;
  AppMessage far = *msg;
  far.sender = 9;
  AppMessage wrong_generation = *msg;
  wrong_generation.generation = 1;
  // Signed by the right member, but not sealed under the message key.
  AppMessage resealed = *msg;
  resealed.ciphertext[0] ^= 1;
  wire::Writer signed_part;
  signed_part.put(kGroupId).put_u64(msg->epoch).put_u32(msg->sender).put_u32(msg->generation);
  signed_part.put(resealed.ciphertext);
  resealed.signature = m.id(0).sign(signed_part.bytes());
  const std::vector<std::pair<const AppMessage*, MlsError>> cases = {
      {&bad_sig, MlsError::BadSignature},
      {&bad_ct, MlsError::BadSignature},  // the signature covers the ciphertext
      {&far, MlsError::NotMember},
      {&wrong_generation, MlsError::BadSignature},
      {&resealed, MlsError::Decrypt},
  };
  for (const auto& [message, err] : cases) EXPECT_EQ(m.at(1).decrypt(*message).error(), err);

  m.commit(1, {}, {});
  auto stale = m.at(0).decrypt(*msg);
  EXPECT_EQ(stale.error(), MlsError::WrongEpoch);
}

TEST(MlsGroup, PlaintextLimit) {
  Group g = Group::create_with_suite(kGroupId, Identity::generate(), kSuiteClassic);
  const Bytes largest(kMaxAppCiphertext - 16, 1);
  auto m = g.encrypt(largest);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(AppMessage::decode(m->encode()).has_value());
  EXPECT_EQ(g.encrypt(Bytes(kMaxAppCiphertext - 15, 1)).error(), MlsError::Malformed);
}

// ---- Persistence ----

TEST(MlsState, SaveAndLoadMidScenario) {
  Members m(kSuiteHybrid);
  m.add(0);
  m.add(1);
  ASSERT_TRUE(m.at(1).encrypt(text("one")).has_value());
  const SecretBytes saved = m.at(1).save();
  auto loaded = Group::load(saved.view());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->generation(), 1u);
  EXPECT_EQ(loaded->suite(), kSuiteHybrid);
  const SecretBytes again = loaded->save();
  EXPECT_TRUE(std::equal(saved.view().begin(), saved.view().end(), again.view().begin(),
                         again.view().end()));
  m.at(1) = std::move(*loaded);
  m.commit(1, {}, {});  // the loaded member commits
  m.add(2);             // and processes an add
  m.commit(0, {}, {2}, {2});
  m.expect_agreement({2});
  m.expect_everyone_reads_everyone({2});
}

TEST(MlsState, LoadRefusesDefects) {
  Members m(kSuiteHybrid);
  m.add(0);
  const SecretBytes saved = m.at(0).save();
  const Bytes good(saved.view().begin(), saved.view().end());
  // Layout: version, suite, group id (16), epoch (8), width (4) at 26, own leaf (4) at 30.
  auto with = [&](std::size_t at, std::uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  const std::size_t tree_len = 3 * (1 + 32 + kKemKeyLen) + 2 * 33;
  const std::size_t count_at = 34 + tree_len;
  const std::size_t first_secret_at = count_at + 4;
  std::vector<std::pair<std::string, Bytes>> cases = {
      {"empty", {}},
      {"version 3", with(0, 3)},
      {"suite 3", with(1, 3)},
      {"width 3", with(29, 3)},
      {"width 2^21",
       [&] {
         Bytes b = with(27, 0x20);
         b[29] = 0;
         return b;
       }()},
      {"own leaf 2", with(33, 2)},
      {"tree tag 2", with(34, 2)},
      {"too many secrets", with(count_at + 3, 5)},
      {"secret index 3", with(first_secret_at + 3, 3)},
      {"secret tag 2", with(first_secret_at + 4 + 32, 2)},
      {"truncated", Bytes(good.begin(), good.end() - 1)},
      {"trailing",
       [&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       }()},
  };
  for (const auto& [name, bytes] : cases) {
    auto r = Group::load(bytes);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), MlsError::Malformed) << name;
  }
  for (std::size_t cut = 0; cut < good.size(); cut += 97) {
    EXPECT_FALSE(Group::load(ByteView(good).first(cut)).has_value()) << cut;
  }
}

// A format-1 (classic) save of a one-member group, written field by field.
Bytes classic_fixture(const Identity& id, const Secret<32>& leaf_secret) {
  wire::Writer w;
  w.put_u8(0x01).put(kGroupId).put_u64(7).put_u32(1).put_u32(0);
  w.put_u8(0x01).put(crypto::DhSecret(leaf_secret.clone()).public_key());  // node 0
  w.put_u8(0x01).put(id.public_key());                                     // slot 0
  w.put_u32(1).put_u32(0).put(leaf_secret.view());                         // one secret
  w.put(ByteArray<32>{1}).put(ByteArray<32>{2}).put(ByteArray<32>{3});     // epoch, init, app
  w.put(id.seed().view()).put_u32(4);
  return std::move(w).finish();
}

TEST(MlsState, ClassicFixtureLoadsAndContinues) {
  Secret<32> seed;
  seed[0] = 0x5e;
  const Identity id = Identity::from_seed(seed);
  Secret<32> leaf_secret;
  leaf_secret[0] = 0x1f;
  const Bytes fixture = classic_fixture(id, leaf_secret);
  ASSERT_EQ(fixture.size(), 1 + 16 + 8 + 4 + 4 + 33 + 33 + 4 + 36 + 96 + 32 + 4u);
  auto g = Group::load(fixture);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->suite(), kSuiteClassic);
  EXPECT_EQ(g->epoch(), 7u);
  EXPECT_EQ(g->generation(), 4u);
  EXPECT_EQ(g->leaf_of(id.public_key()), 0u);
  EXPECT_EQ(g->epoch_secret().array(), ByteArray<32>{1});

  // It adds a device whose generated package is hybrid: the commit takes form 2,
  // the welcome is classic and the join ignores the package's ML-KEM seed.
  const KeyPackageSecret kps = KeyPackage::generate(Identity::generate());
  auto r = g->commit({kps.package}, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->commit.uses_form2());
  EXPECT_EQ(r->welcomes[0].suite, kSuiteClassic);
  auto joined = Group::join(*Welcome::decode(r->welcomes[0].encode()), kps);
  ASSERT_TRUE(joined.has_value()) << static_cast<int>(joined.error());
  EXPECT_EQ(joined->suite(), kSuiteClassic);
  EXPECT_TRUE(joined->public_tree().nodes[2]->kem == std::nullopt);
  EXPECT_EQ(joined->epoch_secret().array(), g->epoch_secret().array());
  auto msg = joined->encrypt(text("classic"));
  EXPECT_EQ(*g->decrypt(*msg), text("classic"));
  // The saved classic member comes back through format 2.
  auto reloaded = Group::load(joined->save().view());
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ(*reloaded->decrypt(*g->encrypt(text("back"))), text("back"));
}

}  // namespace

// Reaches the generation counter, which no public call can set this far.
struct GroupTesting {
  static void set_generation(Group& g, std::uint32_t v) { g.generation_ = v; }
};

namespace {

TEST(MlsGroup, GenerationDoesNotWrap) {
  Group g = Group::create_with_suite(kGroupId, Identity::generate(), kSuiteClassic);
  GroupTesting::set_generation(g, UINT32_MAX - 1);
  auto last = g.encrypt(text("last"));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->generation, UINT32_MAX - 1);
  EXPECT_EQ(g.encrypt(text("one too many")).error(), MlsError::MissingKey);
  EXPECT_EQ(g.generation(), UINT32_MAX);
}

TEST(MlsGroup, RaisedGenerationOnlyRisesAndIsUsedNext) {
  Group g = Group::create_with_suite(kGroupId, Identity::generate(), kSuiteClassic);
  Group peer = g.clone();
  g.raise_generation(7);
  g.raise_generation(3);
  EXPECT_EQ(g.generation(), 7u);
  auto m = g.encrypt(text("after a restart"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->generation, 7u);
  EXPECT_EQ(peer.decrypt(*m), text("after a restart"));
  // The saved state carries the raised position.
  auto loaded = Group::load(g.save().view());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->generation(), 8u);
}

}  // namespace
}  // namespace wxr::mls
