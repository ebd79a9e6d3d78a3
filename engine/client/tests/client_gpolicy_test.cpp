// Group policy: its encoding, the feed-interaction and commit checks, and policies
// set, sent, received and enforced among client engines in SimNet.
#include "client/client_gpolicy.h"

#include <gtest/gtest.h>

#include "client/tests/client_groups_fixture.h"

namespace wxr::client::test {
namespace {

using namespace groups;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::vector<Id32> keys(std::size_t n) {
  std::vector<Id32> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(id32(static_cast<std::uint8_t>(i + 1)));
  return out;
}

TEST(ClientGroupPolicyCodec, SizesRoundTripAndRefusals) {
  for (const auto& [n, size] :
       {std::pair<std::size_t, std::size_t>{0, 16}, {64, 2064}, {65, 2064}}) {
    SCOPED_TRACE(n);
    const GroupPolicy p{keys(n), 7, true, false, true};
    const Bytes b = p.encode();
    ASSERT_EQ(b.size(), size);
    const auto back = GroupPolicy::decode(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->admins, keys(std::min<std::size_t>(n, 64)));
    EXPECT_EQ(back->version, 7u);
    EXPECT_TRUE(back->send_admins && back->ann_admins && !back->info_admins);
  }
  const Bytes good = GroupPolicy{keys(2), 1, false, true, false}.encode();
  EXPECT_EQ(good[14], 0x02);
  const auto edit = [&](auto f) {
    Bytes b = good;
    f(b);
    return b;
  };
  const struct {
    const char* name;
    Bytes bytes;
  } refused[] = {
      {"one byte too many", edit([](Bytes& b) { b.push_back(0); })},
      {"one byte short", edit([](Bytes& b) { b.pop_back(); })},
      {"shorter than the header", Bytes(good.begin(), good.begin() + 15)},
      {"flags 0x08", edit([](Bytes& b) { b[14] = 0x08; })},
      {"wrong magic", edit([](Bytes& b) { b[5] = '2'; })},
      {"n above 64",
       [] {
         Bytes b = GroupPolicy{keys(64), 1, false, false, false}.encode();
         b[15] = 65;
         b.insert(b.end(), 32, 0x01);
         return b;
       }()},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(GroupPolicy::decode(c.bytes));
  }
}

TEST(ClientGroupPolicyCodec, FeedInteractions) {
  const struct {
    const char* body;
    bool feed;
  } cases[] = {
      {R"({"t":"feed","o":"cmt","text":"nice"})", true},
      {R"({"t":"feed","o":"rx","e":"+1"})", true},
      {R"({"t":"feed","o":"cdel","id":"1"})", true},
      {R"({"t":"feed","o":"seen"})", true},
      {R"({"t":"feed","o":"cmt","o":"cmt"})", false},           // the comment marker twice
      {R"({"t":"feed","o":"cmt","q":"\"o\":\"cmt\""})", true},  // escaped: no second marker
      {R"({"t":"feed","o":"cmt","o":"rx"})", false},            // the operation key twice
      {R"({"t":"feed","t":"feed","o":"rx"})", false},           // the kind marker twice
      {R"({"t":"post","o":"cmt"})", false},
      {R"({"t":"feed","o":"edit"})", false},
      {R"("o":"rx")", false},  // 8 bytes: too short for anything
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(gpolicy::feed_interaction(text(c.body)), c.feed);
  }
}

TEST(ClientGroupPolicyCodec, CommitAllowed) {
  const Id16 gid = id16(1);
  std::vector<crypto::Identity> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(crypto::Identity::generate());
  mls::Group g = mls::Group::create_with_suite(gid, ids[0], mls::kSuiteClassic);
  std::vector<mls::KeyPackage> adds;
  for (int i = 1; i < 4; ++i) adds.push_back(mls::KeyPackage::generate(ids[i]).package);
  ASSERT_TRUE(g.commit(adds, {}));
  const auto key = [&](int i) { return ids[i].public_key(); };
  const auto refresh = [&](int i) { return mls::KeyPackage::generate(ids[i]).package; };
  const auto commit = [](std::uint32_t sender, std::vector<std::uint32_t> removes,
                         std::vector<mls::KeyPackage> adds) {
    mls::Commit c;
    c.sender = sender;
    c.removes = std::move(removes);
    c.adds = std::move(adds);
    return c;
  };
  const struct {
    const char* name;
    mls::Commit commit;
    std::vector<Id32> admins;
    bool allowed;
  } cases[] = {
      {"the creator removes an admin", commit(0, {2}, {}), {key(2)}, true},
      {"a member commits without removals", commit(3, {}, {refresh(1)}), {}, true},
      {"a member refreshes another's leaf", commit(3, {1}, {refresh(1)}), {}, true},
      {"the same without the re-add", commit(3, {1}, {}), {}, false},
      {"an admin removes a member", commit(2, {1}, {}), {key(2)}, true},
      {"an admin removes the creator", commit(2, {0}, {}), {key(2)}, false},
      {"an admin removes the creator with a re-add", commit(2, {0}, {refresh(0)}), {key(2)}, false},
      {"an admin removes another admin", commit(2, {3}, {}), {key(2), key(3)}, false},
      {"a removal of an empty leaf", commit(2, {9}, {}), {key(2)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gpolicy::commit_allowed(g, c.commit, c.admins), c.allowed);
  }
}

// Four members: 0 the creator, then 1, 2 and 3.
struct Four : Mesh {
  explicit Four(std::uint64_t seed, std::size_t joined = 4) : Mesh(seed, 4) {
    create(0);
    for (std::size_t j = 1; j < joined; ++j) invite(0, j);
  }
  bool put(std::size_t i, std::vector<Id32> admins, bool send, bool ann) {
    bool ok = false;
    job(i, [&](Client& c, std::uint64_t now) {
      ok = c.groups().put_group_policy(now, gid, std::move(admins), send, true, ann);
    });
    net.run_for(2 * kSec);
    return ok;
  }
  bool sends(std::size_t i, std::string_view body) {
    const bool sent = send(i, body).has_value();
    net.run_for(2 * kSec);
    return sent;
  }
};

TEST(ClientGroupPolicy, SetByTheCreatorAloneAndReceivedByEveryone) {
  Four f(40, 3);
  // Not at leaf 0: refused and nothing stored.
  EXPECT_FALSE(f.put(1, {f.ids[2]}, true, false));
  EXPECT_FALSE(f.net.store(f.host[1])->get(k::key(k::kGroupPolicy, f.gid)));
  const Id32 stranger = id32(0x99);
  ASSERT_TRUE(f.put(0, {f.ids[2], f.ids[1], f.ids[2], f.ids[0], stranger}, false, false));
  std::vector<Id32> want = {f.ids[1], f.ids[2]};
  std::sort(want.begin(), want.end());
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(f.c(i).groups().group_policy(f.gid).admins, want);
    EXPECT_EQ(f.c(i).groups().group_policy(f.gid).version, 1u);
    EXPECT_TRUE(f.c(i).groups().group_policy(f.gid).info_admins);
  }
  // Versions only rise; a policy written by another member changes nothing.
  ASSERT_TRUE(f.put(0, {f.ids[1]}, false, false));
  GroupPolicy forged{{f.ids[2]}, 50, true, false, false};
  f.job(1, [&](Client& c, std::uint64_t now) {
    ASSERT_TRUE(c.groups().send_group_payload(now, f.gid, forged.encode()));
  });
  f.net.run_for(2 * kSec);
  const struct {
    const char* name;
    std::size_t author;
    Bytes body;
    bool taken;
  } updates[] = {
      {"not from leaf 0", 1, forged.encode(), false},
      {"an older version", 0, GroupPolicy{{}, 1, false, false, false}.encode(), false},
      {"the same version", 0, GroupPolicy{{}, 2, false, false, false}.encode(), false},
      {"not a policy", 0, text("\0gpol1 nothing"), false},
  };
  for (const auto& u : updates) {
    SCOPED_TRACE(u.name);
    EXPECT_EQ(f.c(2).groups().apply_policy_update(f.gid, f.ids[u.author], u.body), u.taken);
  }
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(f.c(i).groups().group_policy(f.gid),
              (GroupPolicy{{f.ids[1]}, 2, false, true, false}));
  }
  // A member added later receives the policy after the commit that added it.
  f.invite(0, 3);
  EXPECT_EQ(f.c(3).groups().group_policy(f.gid).version, 2u);
  EXPECT_EQ(f.c(3).groups().group_policy(f.gid).admins, (std::vector<Id32>{f.ids[1]}));
}

TEST(ClientGroupPolicy, WhoMaySendWhat) {
  Four f(41);
  const std::string comment = R"({"t":"feed","o":"cmt","text":"hi"})";
  // Announcement mode: plain members send feed interactions only.
  ASSERT_TRUE(f.put(0, {f.ids[1]}, false, true));
  EXPECT_TRUE(f.sends(2, comment));
  EXPECT_FALSE(f.sends(2, "an announcement"));
  EXPECT_FALSE(f.sends(2, R"({"t":"feed","o":"cmt","o":"rx"})"));
  EXPECT_TRUE(f.sends(1, "an admin's announcement"));
  EXPECT_TRUE(f.sends(0, "the creator's announcement"));
  // Only admins send: a plain member's feed interaction too is refused, and a copy
  // made past the check is not logged by the others.
  ASSERT_TRUE(f.put(0, {f.ids[1]}, true, false));
  EXPECT_FALSE(f.sends(2, comment));
  const std::size_t logged = f.logged(1);
  f.apply(1, 2, app_gossip(f.group(2), f.c(2).identity(), f.gid, comment, id16(0x42)));
  EXPECT_EQ(f.logged(1), logged);
  EXPECT_FALSE(f.sends(0, std::string("\0gpol1", 6) + "as a text"));  // the policy marker
  // Another device of the admin's account counts for sending, not for removing.
  for (std::size_t i = 0; i < 4; ++i) {
    f.c(i).tables().device_accounts[f.ids[1]] = id32(0xAC);
    f.c(i).tables().device_accounts[f.ids[3]] = id32(0xAC);
  }
  EXPECT_TRUE(f.c(0).groups().is_group_admin(f.gid, f.ids[3]));
  EXPECT_TRUE(f.sends(3, "from the admin's second device"));
  EXPECT_EQ(f.logged(2), f.logged(0));
  bool removed = true;
  f.job(3, [&](Client& c, std::uint64_t now) {
    removed = c.groups().remove_group_member(now, f.gid, f.ids[2]);
  });
  EXPECT_FALSE(removed);
  EXPECT_FALSE(f.c(0).groups().is_group_admin(f.gid, id32(0x99)));
  EXPECT_EQ(f.c(2).groups().group_admin(f.gid), f.ids[0]);
}

}  // namespace
}  // namespace wxr::client::test
