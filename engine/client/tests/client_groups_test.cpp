// Groups among client engines in SimNet: joining through KeyPackages and Welcomes,
// group messages with receipts, forwards and duplicates, commits, removals, lost
// and concurrent commits, restarts and offline members.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "client/tests/client_groups_fixture.h"

namespace wxr::client::test {
namespace {

using namespace groups;

TEST(ClientGroupJoin, InvitedContactsJoinAndAllAgree) {
  Mesh m(3);
  m.create(0, "Friends");
  ASSERT_EQ(m.group(0).suite(), mls::kSuiteHybrid);
  EXPECT_EQ(m.c(0).groups().group_members(m.gid), (std::vector<Id32>{m.ids[0]}));
  m.invite(0, 1);
  const auto joined = events_of<ClientEvent::GroupJoined>(m.net, m.host[1]);
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].conv, m.gid);
  EXPECT_EQ(joined[0].name, "Friends");
  EXPECT_FALSE(m.c(1).groups().tables().key_package_secrets.contains(m.gid));
  EXPECT_FALSE(m.net.store(m.host[1])->get(k::key(k::kGroupKeyPackage, m.gid)));
  m.invite(0, 2);
  const std::vector<Id32> all = {m.ids[0], m.ids[1], m.ids[2]};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(m.c(i).groups().group_members(m.gid), all);
    EXPECT_EQ(m.c(i).tables().logs.at(m.gid).members(), all);
    EXPECT_EQ(m.group(i).epoch(), 2u);
    EXPECT_EQ(m.exporter(i), m.exporter(0));
    EXPECT_EQ(*m.c(i).groups().group_name(m.gid), "Friends");
  }
  // The exporter changes with the epoch; the offline secret is the exporter of its context.
  const Bytes before = m.exporter(0);
  m.job(1, [&](Client& c, std::uint64_t now) {
    EXPECT_TRUE(c.groups().update_group_path(now, m.gid));
  });
  m.net.run_for(2 * kSec);
  EXPECT_NE(m.exporter(0), before);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(m.exporter(i), m.exporter(0));
  const auto off = m.c(2).groups().group_offline_secret(m.gid);
  const auto exp =
      m.c(2).groups().group_exporter(m.gid, as_bytes(std::string_view("wxr/v1/offline")));
  ASSERT_TRUE(off && exp);
  EXPECT_EQ(off->first.view()[0], exp->first.view()[0]);
  EXPECT_TRUE(std::equal(off->first.data(), off->first.data() + 32, exp->first.data()));
  EXPECT_EQ(off->second, 3u);
}

TEST(ClientGroupMessages, EachMemberLogsAcknowledgesAndForwardsOnce) {
  Trio t(5);
  const auto mid = t.send(0, "hello group");
  ASSERT_TRUE(mid);
  t.net.run_for(3 * kSec);
  for (const std::size_t i : {1u, 2u}) {
    SCOPED_TRACE(i);
    const auto msgs = t.messages(i);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].from, t.ids[0]);
    EXPECT_EQ(msgs[0].body, bytes_of("hello group"));
    EXPECT_EQ(t.logged(i), 1u);
    EXPECT_TRUE(t.net.store(t.host[i])->get(log_key(t.gid, t.ids[0], *mid)));
    // One forward, to the other member only, and that member's copy was a duplicate
    // it acknowledged.
    const std::size_t other = i == 1 ? 2 : 1;
    const Id16 fwd = forward_id(*mid, t.ids[0]);
    const Store& si = *t.net.store(t.host[i]);
    EXPECT_EQ(t.c(i).outbox().state(si, fwd, t.ids[0]), std::nullopt);
    EXPECT_EQ(t.c(i).outbox().state(si, fwd, t.ids[other]), OutState::Delivered);
    // The author's copy was acknowledged.
    EXPECT_EQ(t.c(0).outbox().state(*t.net.store(t.host[0]), *mid, t.ids[i]),
              OutState::Delivered);
  }
  EXPECT_EQ(t.logged(0), 1u);
}

TEST(ClientGroupMessages, CopiesUnderAnotherIdOrEncodingAreTakenOnce) {
  Trio t(6);
  const auto mid = t.send(0, "once");
  // Taken while queued: once acknowledged the item leaves the outbox.
  const auto sent = t.queued(0, *mid, 1);
  t.net.run_for(2 * kSec);
  ASSERT_EQ(t.messages(1).size(), 1u);
  // The author's AppMessage with its ciphertext length in the 8-byte varint form.
  ASSERT_TRUE(sent);
  const auto s = gossip::Signed::from_msg(
      *gossip::Msg::decode(std::get<envelope::GroupGossip>(sent->body).message));
  const auto app = std::get<envelope::GroupApp>(Envelope::decode(s->bytes)->body);
  const auto m = mls::AppMessage::decode(app.message);
  wire::Writer w;
  w.put_u64(m->epoch).put_u32(m->sender).put_u32(m->generation);
  w.put_u8(0xC0).put_u8(0).put_u8(0).put_u8(0).put_u32(
      static_cast<std::uint32_t>(m->ciphertext.size()));
  w.put(m->ciphertext).put(m->signature);
  const Bytes long_form = std::move(w).finish();
  ASSERT_TRUE(mls::AppMessage::decode(long_form));
  ASSERT_NE(long_form, app.message);
  const crypto::Identity& author = t.c(0).identity();
  const struct {
    const char* name;
    Id16 id;
  } cases[] = {{"same message id", *mid}, {"another message id", id16(0x77)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    envelope::GroupApp copy = app;
    copy.message_id = c.id;
    copy.message = long_form;
    t.apply(1, 2, gossip_of(author, t.gid, Envelope{copy}, 1));
    EXPECT_EQ(t.messages(1).size(), 1u);
    EXPECT_EQ(t.logged(1), 1u);
    EXPECT_EQ(t.c(1)
                  .outbox()
                  .state(*t.net.store(t.host[1]), forward_id(c.id, t.ids[0]), t.ids[2])
                  .has_value(),
              c.id == *mid);  // only the first copy's forward exists
  }
}

TEST(ClientGroupMessages, HopCountGrowsByOneAndSaturates) {
  Trio t(7);
  for (const auto& [hop, want] :
       {std::pair<std::uint16_t, std::uint16_t>{7, 8}, {65'535, 65'535}}) {
    SCOPED_TRACE(hop);
    const Id16 mid = id16(static_cast<std::uint8_t>(hop));
    // C's message handed to A by C: A forwards it to B alone.
    t.apply(0, 2, app_gossip(t.group(2), t.c(2).identity(), t.gid, "hop", mid, hop));
    const auto fwd = t.queued(0, forward_id(mid, t.ids[2]), 1);
    ASSERT_TRUE(fwd);
    const auto msg = gossip::Msg::decode(std::get<envelope::GroupGossip>(fwd->body).message);
    EXPECT_EQ(std::get<gossip::msg::Data>(msg->body).hop, want);
    EXPECT_TRUE(gossip::Signed::from_msg(*msg));
  }
}

TEST(ClientGroupMessages, RejectedAndIgnoredMessagesAreNotLogged) {
  Trio t(8);
  const crypto::Identity& a = t.c(0).identity();
  const crypto::Identity& c = t.c(2).identity();
  // C's MLS message signed by A: the signature is valid, the sender leaf is not A's.
  t.apply(1, 0, app_gossip(t.group(2), a, t.gid, "forged", id16(1)));
  EXPECT_EQ(t.logged(1), 0u);
  EXPECT_FALSE(t.queued(1, forward_id(id16(1), t.ids[0]), 2));
  // A blocked author relayed by A, and a body the policy refuses: no entry.
  t.job(1, [&](Client& cl, std::uint64_t) {
    ASSERT_TRUE(cl.store().put(k::key(k::kBlocked, t.ids[2]), Bytes{}));
  });
  t.apply(1, 0, app_gossip(t.group(2), c, t.gid, "from a blocked author", id16(2)));
  EXPECT_EQ(t.logged(1), 0u);
  EXPECT_FALSE(t.queued(1, forward_id(id16(2), t.ids[2]), 0));
  EXPECT_TRUE(t.messages(1).empty());
}

TEST(ClientGroupMessages, LateMessagesNeedTheBaseStateAndAMember) {
  Trio t(9);
  // C writes two messages at epoch 2 that reach nobody yet.
  const Bytes early = app_gossip(t.group(2), t.c(2).identity(), t.gid, "late 1", id16(1));
  const Bytes after_removal = app_gossip(t.group(2), t.c(2).identity(), t.gid, "late 2", id16(2));
  const Bytes too_old = app_gossip(t.group(1), t.c(1).identity(), t.gid, "old", id16(3));
  t.job(0, [&](Client& c, std::uint64_t now) {
    ASSERT_TRUE(c.groups().update_group_path(now, t.gid));
  });
  t.net.run_for(2 * kSec);
  ASSERT_EQ(t.group(1).epoch(), 3u);
  t.apply(1, 2, early);
  ASSERT_EQ(t.messages(1).size(), 1u);
  EXPECT_EQ(t.messages(1)[0].body, bytes_of("late 1"));
  // Once C is removed its late message is refused, although epoch 2 is still kept.
  t.job(0, [&](Client& c, std::uint64_t now) {
    ASSERT_TRUE(c.groups().remove_group_member(now, t.gid, t.ids[2]));
  });
  t.net.run_for(2 * kSec);
  ASSERT_EQ(t.group(1).epoch(), 4u);
  t.apply(1, 0, after_removal);
  EXPECT_EQ(t.messages(1).size(), 1u);
  // Epoch 2 of B's own message is three commits back after two more: gone.
  for (int i = 0; i < 2; ++i) {
    t.job(0, [&](Client& c, std::uint64_t now) {
      ASSERT_TRUE(c.groups().update_group_path(now, t.gid));
    });
    t.net.run_for(2 * kSec);
  }
  ASSERT_EQ(t.group(0).epoch(), 6u);
  EXPECT_EQ(t.c(0).groups().tables().base_groups.at(t.gid).size(), 3u);
  EXPECT_EQ(t.c(0).groups().tables().base_groups.at(t.gid).front().epoch(), 3u);
  t.apply(0, 1, too_old);
  EXPECT_TRUE(t.messages(0).empty());
}

TEST(ClientGroupMessages, MessageBeforeTheWelcomeIsHeldThenApplied) {
  Mesh m(10);
  m.create(0);
  m.invite(0, 1);
  // C is cut off from A: the Welcome waits in A's outbox while B's message reaches C.
  m.net.cut(Mesh::addr_of(0), Mesh::addr_of(2));
  m.add_directly(0, 2);
  m.net.run_for(2 * kSec);
  ASSERT_EQ(m.group(1).epoch(), 2u);
  ASSERT_FALSE(m.c(2).groups().tables().groups.contains(m.gid));
  ASSERT_TRUE(m.send(1, "early"));
  m.net.run_for(kSec);
  // B's message and B's forward of the commit that adds C, each once though its
  // unacknowledged copies come again.
  EXPECT_EQ(m.c(2).groups().tables().held_group_messages.size(), 2u);
  EXPECT_TRUE(m.messages(2).empty());
  m.net.cut(Mesh::addr_of(0), Mesh::addr_of(2), false);
  m.net.run_for(30 * kSec);
  ASSERT_TRUE(m.c(2).groups().tables().groups.contains(m.gid));
  ASSERT_EQ(m.messages(2).size(), 1u);
  EXPECT_EQ(m.messages(2)[0].body, bytes_of("early"));
  EXPECT_TRUE(m.c(2).groups().tables().held_group_messages.empty());
}

TEST(ClientGroupMessages, OfflineMemberGetsTheMessageAfterReconnecting) {
  Trio t(11);
  for (const std::size_t j : {0u, 1u}) t.net.cut(Mesh::addr_of(2), Mesh::addr_of(j));
  ASSERT_TRUE(t.send(0, "while you were out"));
  t.net.run_for(5 * kSec);
  EXPECT_TRUE(t.messages(2).empty());
  for (const std::size_t j : {0u, 1u}) t.net.cut(Mesh::addr_of(2), Mesh::addr_of(j), false);
  t.net.run_for(120 * kSec);
  ASSERT_EQ(t.messages(2).size(), 1u);
  EXPECT_EQ(t.logged(2), 1u);
}

TEST(ClientGroupMessages, RestartKeepsStateAndNeverReusesAGeneration) {
  Trio t(12);
  ASSERT_TRUE(t.send(0, "before"));
  t.job(0, [&](Client& c, std::uint64_t now) {
    ASSERT_TRUE(c.groups().put_group_policy(now, t.gid, {t.ids[1]}, false, true, false));
  });
  t.net.run_for(2 * kSec);
  const std::uint64_t epoch = t.group(0).epoch();
  const std::uint32_t generation = t.group(0).generation();
  // "group/" still holds generation 0 from the last commit; "gsend/" the real position.
  t.net.restart(t.host[0]);
  EXPECT_EQ(t.group(0).epoch(), epoch);
  EXPECT_EQ(t.group(0).generation(), generation);
  EXPECT_EQ(*t.c(0).groups().group_name(t.gid), "Friends");
  EXPECT_EQ(t.c(0).groups().tables().base_groups.at(t.gid).size(), 1u);
  EXPECT_EQ(t.c(0).groups().tables().last_commit.at(t.gid).epoch, epoch - 1);
  EXPECT_EQ(t.c(0).groups().group_policy(t.gid).admins, (std::vector<Id32>{t.ids[1]}));
  t.net.run_for(15 * kSec);
  ASSERT_TRUE(t.send(0, "after"));
  t.net.run_for(3 * kSec);
  for (const std::size_t i : {1u, 2u}) {
    SCOPED_TRACE(i);
    ASSERT_EQ(t.messages(i).size(), 2u);
    EXPECT_EQ(t.messages(i)[1].body, bytes_of("after"));
    EXPECT_EQ(t.c(i).groups().group_policy(t.gid).version, 1u);
  }
  // The conversation goes on: a commit after the restart reaches everyone.
  t.job(0, [&](Client& c, std::uint64_t now) {
    ASSERT_TRUE(c.groups().update_group_path(now, t.gid));
  });
  t.net.run_for(3 * kSec);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(t.exporter(i), t.exporter(0));
}

TEST(ClientGroupCommit, PathUpdateMovesOneEpochAndReachesEveryMember) {
  Trio t(20);
  const std::uint64_t epoch = t.group(0).epoch();
  t.isolate(0);
  t.job(0, [&](Client& c, std::uint64_t now) {
    ASSERT_TRUE(c.groups().update_group_path(now, t.gid));
  });
  EXPECT_EQ(t.group(0).epoch(), epoch + 1);
  for (const std::size_t j : {1u, 2u})
    EXPECT_EQ(t.pending(0, j), (std::vector<std::string>{"commit"}));
  t.isolate(0, false);
  t.net.run_for(60 * kSec);
  EXPECT_TRUE(t.agree(3));
  EXPECT_EQ(t.c(1).groups().tables().last_commit.at(t.gid).leaf, 0u);
  EXPECT_EQ(t.c(1).groups().tables().last_commit.at(t.gid).epoch, epoch);
}

TEST(ClientGroupCommit, WhoMayRemoveWhom) {
  Trio t(21, 4);  // 0 creator; 1 and 2 admins; 3 a plain member
  t.job(0, [&](Client& c, std::uint64_t now) {
    ASSERT_TRUE(c.groups().put_group_policy(now, t.gid, {t.ids[1], t.ids[2]}, false, false, false));
  });
  t.net.run_for(2 * kSec);
  const struct {
    const char* name;
    std::size_t by, whom;
    bool made;
  } cases[] = {
      {"nobody removes the own device", 0, 0, false},
      {"a plain member removes nobody", 3, 2, false},
      {"an admin not the creator keeps the creator", 1, 0, false},
      {"an admin keeps another admin", 1, 2, false},
      {"an admin removes a plain member", 1, 3, true},
      {"the creator removes an admin", 0, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool made = false;
    t.job(c.by, [&](Client& cl, std::uint64_t now) {
      made = cl.groups().remove_group_member(now, t.gid, t.ids[c.whom]);
    });
    t.net.run_for(3 * kSec);
    EXPECT_EQ(made, c.made);
    EXPECT_EQ(t.c(c.whom).groups().tables().groups.contains(t.gid), !c.made);
  }
  EXPECT_EQ(t.c(0).groups().group_members(t.gid), (std::vector<Id32>{t.ids[0], t.ids[1]}));
  EXPECT_TRUE(t.agree(2));
}

TEST(ClientGroupCommit, RemovingAPersonRemovesEveryDeviceAndTheyLeave) {
  Trio t(22, 4);
  // 2 and 3 are devices of one account, as the creator knows from their device lists.
  t.c(0).tables().device_accounts[t.ids[2]] = id32(0xAA);
  t.c(0).tables().device_accounts[t.ids[3]] = id32(0xAA);
  Id16 commit_id{};
  t.job(0, [&](Client& c, std::uint64_t now) {
    ASSERT_TRUE(c.groups().remove_group_member(now, t.gid, t.ids[3]));
    for (const auto& [mid, item] : c.outbox().pending_for(t.ids[2])) commit_id = mid;
  });
  t.net.run_for(3 * kSec);
  EXPECT_EQ(t.c(0).groups().group_members(t.gid), (std::vector<Id32>{t.ids[0], t.ids[1]}));
  for (const std::size_t i : {2u, 3u}) {
    SCOPED_TRACE(i);
    // The removed got the commit that removed them, acknowledged it and left.
    EXPECT_EQ(t.c(0).outbox().state(*t.net.store(t.host[0]), commit_id, t.ids[i]),
              OutState::Delivered);
    EXPECT_FALSE(t.c(i).groups().tables().groups.contains(t.gid));
    EXPECT_FALSE(events_of<ClientEvent::GroupChanged>(t.net, t.host[i]).empty());
    EXPECT_TRUE(t.net.store(t.host[i])->get(k::key(k::kGroupLeft, t.gid)));
    EXPECT_FALSE(t.net.store(t.host[i])->get(k::key(k::kGroup, t.gid)));
    EXPECT_TRUE(t.net.store(t.host[i])->get(k::key(k::kGroupName, t.gid)));
    EXPECT_EQ(t.c(i).groups().left_group_ids(), (std::vector<Id16>{t.gid}));
    EXPECT_TRUE(t.net.store(t.host[0])->get(k::group_removed(t.gid, t.ids[i])));
  }
  EXPECT_TRUE(t.agree(2));
  // Asked again, 2 joins again and the group is no longer listed as left.
  t.job(0, [&](Client& c, std::uint64_t) { c.groups().clear_group_removed(t.gid, t.ids[2]); });
  t.invite(0, 2);
  EXPECT_TRUE(t.c(2).groups().tables().groups.contains(t.gid));
  EXPECT_TRUE(t.c(2).groups().left_group_ids().empty());
  // Dropping a group not held writes nothing and reports nothing.
  const auto before = snapshot(*t.net.store(t.host[3]));
  const std::size_t events = t.net.client_events(t.host[3]).size();
  t.job(3, [&](Client& c, std::uint64_t) { c.groups().drop_group(t.gid); });
  EXPECT_EQ(snapshot(*t.net.store(t.host[3])), before);
  EXPECT_EQ(t.net.client_events(t.host[3]).size(), events);
}

TEST(ClientGroupCommit, MissedCommitIsHeldAndTheMemberIsReAdded) {
  Trio t(23);
  // B keeps its state of epoch 2 aside, as if it had lost the commit to 3 ...
  const mls::Group stale = t.group(1).clone();
  t.job(0, [&](Client& c, std::uint64_t now) {
    ASSERT_TRUE(c.groups().update_group_path(now, t.gid));
  });
  t.net.run_for(2 * kSec);
  // ... and is offline for the commit to 4.
  t.isolate(1);
  t.job(0, [&](Client& c, std::uint64_t now) {
    ASSERT_TRUE(c.groups().update_group_path(now, t.gid));
  });
  t.net.run_for(2 * kSec);
  t.c(1).groups().put_state_for_test(t.gid, stale.clone());
  const std::uint64_t back = t.net.now();
  t.isolate(1, false);
  t.net.run_for(10 * kSec);
  ASSERT_TRUE(t.c(1).groups().tables().group_resyncs.contains(t.gid));
  const client::GroupResync r = t.c(1).groups().tables().group_resyncs.at(t.gid);
  EXPECT_EQ(r.peer, t.ids[0]);
  EXPECT_EQ(r.last_request, 0u);
  EXPECT_FALSE(t.c(1).groups().tables().held_group_messages.empty());
  EXPECT_EQ(t.group(1).epoch(), 2u);
  // The first pass 30 s after the notice sends a fresh KeyPackage; its Welcome
  // replaces the stale state.
  t.net.run_for(back + 40 * kSec - t.net.now());
  EXPECT_FALSE(t.c(1).groups().tables().group_resyncs.contains(t.gid));
  EXPECT_TRUE(t.agree(3));
  EXPECT_EQ(t.group(0).epoch(), 5u);
  EXPECT_EQ(events_of<ClientEvent::GroupJoined>(t.net, t.host[1]).size(), 2u);
  ASSERT_TRUE(t.send(1, "back again"));
  t.net.run_for(2 * kSec);
  EXPECT_EQ(t.messages(0).size(), 1u);
  EXPECT_EQ(t.messages(2).size(), 1u);
}

TEST(ClientGroupCommit, RaceOnOneEpochEndsOnTheLowerLeafAndRecommits) {
  Trio t(24, 4);
  const std::uint64_t epoch = t.group(0).epoch();
  const std::size_t changes = events_of<ClientEvent::GroupChanged>(t.net, t.host[3]).size();
  // Leaves 1 and 3 commit on the same epoch at the same instant.
  t.net.post(t.host[1], [&](Client& c, std::uint64_t now) {
    ASSERT_TRUE(c.groups().update_group_path(now, t.gid));
  });
  t.net.post(t.host[3], [&](Client& c, std::uint64_t now) {
    ASSERT_TRUE(c.groups().update_group_path(now, t.gid));
  });
  t.net.run_for(5 * kSec);
  EXPECT_TRUE(t.agree(4));
  EXPECT_EQ(t.group(0).epoch(), epoch + 2);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(t.c(i).groups().tables().last_commit.at(t.gid).epoch, epoch + 1);
    EXPECT_EQ(t.c(i).groups().tables().last_commit.at(t.gid).leaf, 3u);  // the recommit
  }
  EXPECT_TRUE(t.c(3).groups().tables().recommit_queue.empty());
  // Leaf 3: its own commit, the rollback onto leaf 1's, its commit made again.
  EXPECT_EQ(events_of<ClientEvent::GroupChanged>(t.net, t.host[3]).size(), changes + 3);
  ASSERT_TRUE(t.send(2, "after the race"));
  t.net.run_for(2 * kSec);
  for (const std::size_t i : {0u, 1u, 3u}) EXPECT_EQ(t.messages(i).size(), 1u);
}

TEST(ClientGroupJoin, ASessionOfAnInviteToAGroupBringsTheInvitation) {
  Mesh m(32, 2);
  m.create(0);
  const Id16 psk_id =
      contact_key<16>(m.c(0).tables().contacts.at(m.ids[1]).secret, "psk-id").array();
  m.c(0).invites().tables_for_test().invite_targets[psk_id] = m.gid;
  m.job(0, [&](Client& c, std::uint64_t) { c.groups().mark_removed(m.gid, m.ids[1]); });
  // A new session under that PSK: B comes back from a restart.
  m.net.restart(m.host[1]);
  m.job(1, [&](Client& c, std::uint64_t now) {
    c.invites().tables_for_test().expected_invitations[m.ids[0]] = now + 3600 * kSec;
  });
  m.net.run_for(20 * kSec);
  EXPECT_TRUE(m.c(1).groups().tables().groups.contains(m.gid));
  EXPECT_TRUE(m.agree(2));
  // A single-use invite invites once; the removal marker of the invited peer went.
  EXPECT_FALSE(m.c(0).invites().tables().invite_targets.contains(psk_id));
  EXPECT_FALSE(m.net.store(m.host[0])->get(k::group_removed(m.gid, m.ids[1])));
}

TEST(ClientGroupJoin, KeyPackagesThatAddNobody) {
  Mesh m(30);
  m.create(0);
  m.add_directly(0, 1);
  m.net.run_for(2 * kSec);
  ASSERT_EQ(m.group(0).epoch(), 1u);
  const auto kp_of = [&](std::size_t i) {
    return mls::KeyPackage::generate(m.c(i).identity()).package.encode();
  };
  const struct {
    const char* name;
    std::size_t from;
    bool ask;
    std::uint64_t late;
    Bytes kp;
  } cases[] = {
      {"never asked, no leaf", 2, false, 0, kp_of(2)},
      {"asked, 601 s later", 2, true, 601 * kSec, kp_of(2)},
      {"asked, another identity's package", 2, true, 0, kp_of(1)},
      {"the package that added B, again", 1, true, 0, m.first_package},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m.job(0, [&](Client& cl, std::uint64_t now) {
      if (c.ask) cl.groups().note_group_ask(now, m.gid, m.ids[c.from]);
      cl.groups().add_from_key_package(now + c.late, m.ids[c.from], m.gid, c.kp);
    });
    EXPECT_EQ(m.group(0).epoch(), 1u);
  }
  // A removal marker keeps a peer out unless it still holds a leaf.
  m.job(0, [&](Client& cl, std::uint64_t now) {
    cl.groups().mark_removed(m.gid, m.ids[2]);
    cl.groups().note_group_ask(now, m.gid, m.ids[2]);
    cl.groups().add_from_key_package(now, m.ids[2], m.gid, kp_of(2));
  });
  EXPECT_EQ(m.group(0).epoch(), 1u);
  // A member's new package replaces its leaf: no removal marker, and a Welcome.
  m.isolate(1);
  m.job(0, [&](Client& cl, std::uint64_t now) {
    cl.groups().add_from_key_package(now, m.ids[1], m.gid, kp_of(1));
  });
  EXPECT_EQ(m.group(0).epoch(), 2u);
  EXPECT_EQ(m.c(0).groups().group_members(m.gid), (std::vector<Id32>{m.ids[0], m.ids[1]}));
  EXPECT_FALSE(m.net.store(m.host[0])->get(k::group_removed(m.gid, m.ids[1])));
  EXPECT_EQ(m.pending(0, 1), (std::vector<std::string>{"welcome"}));
  // B holds the group and has no re-add pending: that Welcome changes nothing there.
  const Bytes before = m.exporter(1);
  m.isolate(1, false);
  m.net.run_for(10 * kSec);
  EXPECT_EQ(m.exporter(1), before);
  EXPECT_EQ(events_of<ClientEvent::GroupJoined>(m.net, m.host[1]).size(), 1u);
}

TEST(ClientGroupJoin, NamesAreCutToWholeCharactersThatFitTheEnvelope) {
  const std::string e_acute = "\xC3\xA9";        // 2 bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes
  std::string long_latin, long_acute, long_emoji;
  for (int i = 0; i < 100; ++i) long_latin += "x";
  for (int i = 0; i < 100; ++i) long_acute += e_acute;
  for (int i = 0; i < 80; ++i) long_emoji += emoji;
  const struct {
    const char* name;
    std::string given;
    std::size_t chars, bytes;
  } cases[] = {
      {"100 characters keep 80", long_latin, 80, 80},
      {"100 two-byte characters keep 80", long_acute, 80, 160},
      {"80 emoji keep what fits 256 bytes", long_emoji, 64, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mesh m(31);
    m.create(0, c.given);
    m.invite(0, 1);
    ASSERT_TRUE(m.c(1).groups().tables().groups.contains(m.gid));
    const std::string got = *m.c(1).groups().group_name(m.gid);
    EXPECT_EQ(got.size(), c.bytes);
    EXPECT_EQ(got, c.given.substr(0, c.bytes));
    EXPECT_EQ(
        std::count_if(got.begin(), got.end(),
                      [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; }),
        static_cast<std::ptrdiff_t>(c.chars));
  }
}

// One client on its own, for the bounded records and lists.
struct Lone {
  std::shared_ptr<MemStore> store = std::make_shared<MemStore>();
  Client c = *open_on(store);
  Id16 gid = c.groups().create_group("solo");
};

mls::KeyPackage package_with_leaf(std::uint32_t n) {
  mls::KeyPackage kp;
  for (int i = 0; i < 4; ++i) kp.x25519[i] = static_cast<std::uint8_t>(n >> (8 * i));
  kp.x25519[31] = 0x5A;
  return kp;
}

TEST(ClientGroupBounds, InitRecordAsksAndHeldList) {
  Lone l;
  // "ginit/": 4,097 keys keep the newest 4,096, and a known key is not added again.
  std::vector<mls::KeyPackage> adds;
  for (std::uint32_t i = 0; i < 4097; ++i) adds.push_back(package_with_leaf(i));
  l.c.groups().note_group_inits(l.gid, adds);
  l.c.groups().note_group_inits(l.gid, {package_with_leaf(4096)});
  const Bytes init = *l.store->get(k::key(k::kGroupInit, l.gid));
  EXPECT_EQ(init.size(), 131'072u);
  EXPECT_TRUE(std::equal(init.begin(), init.begin() + 32, package_with_leaf(1).x25519.begin()));
  // A recorded package is refused in a commit, except in one of the creator's.
  mls::Commit commit;
  commit.adds = {package_with_leaf(5)};
  for (const auto& [sender, reused] : {std::pair{0u, false}, {1u, true}}) {
    commit.sender = sender;
    EXPECT_EQ(l.c.groups().reused_key_package(l.gid, commit), reused);
  }
  commit.adds = {package_with_leaf(0)};  // pushed out of the record
  EXPECT_FALSE(l.c.groups().reused_key_package(l.gid, commit));

  // Asks: expired ones stay until 4,096 are recorded; the next removes them.
  for (std::uint32_t i = 0; i < 4096; ++i) {
    Id32 peer{};
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&i), 4, peer.begin());
    l.c.groups().note_group_ask(kNow + (i < 10 ? 0 : 700 * kSec), l.gid, peer);
  }
  EXPECT_EQ(l.c.groups().tables().group_asks.size(), 4096u);
  l.c.groups().note_group_ask(kNow + 601 * kSec, l.gid, id32(0xEE));
  EXPECT_EQ(l.c.groups().tables().group_asks.size(), 4087u);

  // Held: messages for a group not held; the 257th pushes out the oldest.
  const crypto::Identity author = crypto::Identity::generate();
  const Id16 other = id16(0x33);
  const auto held_for = [&](int n) {
    Id16 mid{};
    mid[0] = static_cast<std::uint8_t>(n);
    mid[1] = static_cast<std::uint8_t>(n >> 8);
    return gossip_of(author, other, Envelope{envelope::GroupApp{other, mid, 1, 1, Bytes(20, 1)}});
  };
  for (int n = 0; n < 257; ++n) l.c.groups().apply_group(kNow, id32(1), held_for(n));
  l.c.groups().apply_group(kNow, id32(2), held_for(200));  // an identical copy is held once
  const auto& held = l.c.groups().tables().held_group_messages;
  ASSERT_EQ(held.size(), 256u);
  EXPECT_EQ(held.front().second, held_for(1));
  EXPECT_EQ(held.back().second, held_for(256));
  // Garbage and envelopes of other kinds or another group are dropped unheld.
  const Envelope wrong_group{envelope::GroupApp{id16(0x44), id16(9), 1, 1, Bytes(20, 9)}};
  const Bytes cases[] = {Bytes{1, 2, 3}, gossip_of(author, other, Envelope{envelope::Delivered{}}),
                         gossip_of(author, other, wrong_group)};
  for (const Bytes& b : cases) l.c.groups().apply_group(kNow, id32(1), b);
  EXPECT_EQ(held.size(), 256u);
  EXPECT_EQ(held.back().second, held_for(256));
}

TEST(ClientGroupBounds, AReplayRunsAtMostFourPasses) {
  Trio t(33);
  const std::uint64_t epoch = t.group(1).epoch();
  t.isolate(1);
  for (int i = 0; i < 6; ++i) {
    t.job(0, [&](Client& c, std::uint64_t now) {
      ASSERT_TRUE(c.groups().update_group_path(now, t.gid));
    });
  }
  std::map<std::uint64_t, Bytes> commits;  // by the epoch they start from
  for (const auto& [mid, env] : t.c(0).outbox().pending_for(t.ids[1])) {
    const auto g = std::get<envelope::GroupGossip>(Envelope::decode(env)->body).message;
    const auto s = gossip::Signed::from_msg(*gossip::Msg::decode(g));
    const auto gc = std::get<envelope::GroupCommit>(Envelope::decode(s->bytes)->body);
    commits[mls::Commit::decode(gc.commit)->epoch] = g;
  }
  ASSERT_EQ(commits.size(), 6u);
  // The five later commits arrive newest first and are held; the first one lets a
  // replay apply one more per pass.
  for (std::uint64_t e = epoch + 5; e > epoch; --e) t.apply(1, 0, commits.at(e));
  EXPECT_EQ(t.c(1).groups().tables().held_group_messages.size(), 5u);
  t.apply(1, 0, commits.at(epoch));
  EXPECT_EQ(t.group(1).epoch(), epoch + 5);
  EXPECT_EQ(t.c(1).groups().tables().held_group_messages.size(), 1u);
}

}  // namespace
}  // namespace wxr::client::test
