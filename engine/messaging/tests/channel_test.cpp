// Channel records (golden bytes, decoder errors) and a channel's intake rules.
#include "messaging/channel.h"

#include <gtest/gtest.h>

#include <numeric>

#include "keys/tests/test_util.h"
#include "base/wire.h"
#include "messaging/tests/channel_fixture.h"

namespace wxr::channel {
namespace {

using test_util::unhex;
using test_util::unhex_array;
using testing::identity;
using testing::key;
using testing::text;

// Computed with Node's crypto (Ed25519, ChaCha20-Poly1305) and b3sum (derive-key
// and plain BLAKE3), not with this code: owner seed 00..1f, admin seed 77 x 32,
// channel id a0..af, read key 40..5f, time 1,766,300,000,000 ms, nonce
// 0102030405060708, body "hello channel"; the admin list is version 2 naming owner
// and admin.
constexpr std::string_view kOwnerPub =
    "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8";
constexpr std::string_view kAdminPub =
    "c853ad0f0cd2b619aea92ceec4fd56a24d6499d584ce79257e45cfd8139b60a7";
constexpr std::string_view kGoldenPost =
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeafc853ad0f0cd2b619aea92ceec4fd56a24d6499d584ce79257e45cfd8"
    "139b60a70000019b3faf1f0001020304050607081dfe0fe88bd5189803a917dece7729555ac0c6db1c7464b5"
    "80f43cd7bd84618f2af62bfa926c31257458b1d0e0dd5a290daf44ca51241b3355dfb0b2669e92c45aca0c08"
    "1c424867aed4e090cbce498a19ec049137026120b1a4ce04b407";
constexpr std::string_view kGoldenPostId = "ed6fababa0cb7c6716f8142c5569a295";
constexpr std::string_view kGoldenAdmins =
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf00000000000000020203a107bff3ce10be1d70dd18e74bc09967e4d6"
    "309ba50d5f1ddc8664125531b8c853ad0f0cd2b619aea92ceec4fd56a24d6499d584ce79257e45cfd8139b60"
    "a7e7eda8a6457d7313c1794b1c955ed5b22db01d67d3be896fe81117cd5d8d403b148f4ff328e280b1a4b974"
    "33ef6afbed3d2acfbbddda2f9a7c8d97ee8c7f7a0c";
constexpr std::uint64_t kGoldenTime = 1766300000000;

crypto::Identity golden_owner() {
  ByteArray<32> seed;
  std::iota(seed.begin(), seed.end(), 0);
  return crypto::Identity::from_seed(Secret<32>(seed));
}

ChannelInvite golden_invite() {
  ChannelInvite inv;
  inv.name = "golden";
  std::iota(inv.id.begin(), inv.id.end(), 0xa0);
  inv.owner = golden_owner().public_key();
  ByteArray<32> rk;
  std::iota(rk.begin(), rk.end(), 0x40);
  inv.read_key = Secret<32>(rk);
  return inv;
}

TEST(ChannelGolden, PostAndAdminListMatchIndependentBytes) {
  const crypto::Identity owner = golden_owner();
  const crypto::Identity admin = identity(0x77);
  ASSERT_EQ(hex_lower(owner.public_key()), kOwnerPub);
  ASSERT_EQ(hex_lower(admin.public_key()), kAdminPub);
  const ChannelInvite inv = golden_invite();

  auto post =
      Post::create_with_nonce(inv, admin, kGoldenTime, 0x0102030405060708, text("hello channel"));
  ASSERT_TRUE(post);
  EXPECT_EQ(hex_lower(post->encode()), kGoldenPost);
  EXPECT_EQ(hex_lower(post->id()), kGoldenPostId);

  auto list = AdminList::sign(owner, inv.id, 2, {owner.public_key(), admin.public_key()});
  ASSERT_TRUE(list);
  EXPECT_EQ(hex_lower(list->encode()), kGoldenAdmins);
}

TEST(ChannelGolden, IndependentBytesDecodeVerifyAndOpen) {
  const ChannelInvite inv = golden_invite();
  auto post = Post::decode(unhex(kGoldenPost));
  ASSERT_TRUE(post);
  EXPECT_TRUE(post->sig_ok());
  EXPECT_EQ(post->time, kGoldenTime);
  auto body = post->open(inv.read_key);
  ASSERT_TRUE(body);
  EXPECT_EQ(testing::as_text(*body), "hello channel");

  auto list = AdminList::decode(unhex(kGoldenAdmins));
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->verify(inv.owner));
  Channel member = Channel::join(inv.clone(), *list, true, {});
  ASSERT_EQ(member.admins().version, 2u);
  auto got = member.receive(*post, key(9), kGoldenTime);
  ASSERT_TRUE(got);
  EXPECT_EQ(hex_lower(got->id), kGoldenPostId);
}

// Every tampered byte region of a signed post fails the signature or the AEAD.
TEST(ChannelPost, TamperingAnyFieldIsCaught) {
  const ChannelInvite inv = golden_invite();
  const Post good = *Post::decode(unhex(kGoldenPost));
  struct Case {
    const char* name;
    void (*mutate)(Post&);
  } cases[] = {
      {"channel", [](Post& p) { p.channel[0] ^= 1; }},
      {"author", [](Post& p) { p.author[0] ^= 1; }},
      {"time", [](Post& p) { p.time += 1; }},
      {"nonce", [](Post& p) { p.nonce += 1; }},
      {"ciphertext", [](Post& p) { p.ciphertext[0] ^= 1; }},
      {"signature", [](Post& p) { p.signature[10] ^= 1; }},
  };
  for (const Case& c : cases) {
    Post p = good;
    c.mutate(p);
    EXPECT_FALSE(p.sig_ok()) << c.name;
  }
  Post wrong_key = good;
  EXPECT_FALSE(wrong_key.open(Secret<32>(key(1)))) << "another read key";
}

TEST(ChannelPost, BodyLimit) {
  const ChannelInvite inv = golden_invite();
  const crypto::Identity admin = identity(0x77);
  auto max = Post::create(inv, admin, 1, Bytes(kMaxBody, 7));
  ASSERT_TRUE(max);
  EXPECT_EQ(max->ciphertext.size(), kMaxCiphertext);
  EXPECT_TRUE(max->sig_ok());
  EXPECT_FALSE(Post::create(inv, admin, 1, Bytes(kMaxBody + 1, 7)));
  auto back = Post::decode(max->encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *max);
}

Bytes with(Bytes b, std::size_t at, std::uint8_t v) {
  b.at(at) = v;
  return b;
}

Bytes cut(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + n); }

struct DecodeCase {
  const char* name;
  Bytes input;
  WireError want;
};

TEST(ChannelPost, DecodeErrors) {
  const Bytes good = unhex(kGoldenPost);
  Bytes head(good.begin(), good.begin() + 64);
  auto with_len = [&](std::uint64_t len, std::size_t extra) {
    wire::Writer w(head);
    w.varint(len);
    w.put(Bytes(extra, 0));
    return std::move(w).finish();
  };
  Bytes nonshortest = head;  // 13-byte ciphertext length written in two bytes
  nonshortest.push_back(0x40);
  nonshortest.push_back(13);
  nonshortest.insert(nonshortest.end(), good.begin() + 65, good.end());
  const DecodeCase cases[] = {
      {"empty", {}, WireError::Truncated},
      {"63 bytes", cut(good, 63), WireError::Truncated},
      {"no length", head, WireError::Truncated},
      {"length over 65,600", with_len(65601, 65601 + 64), WireError::Invalid},
      {"ciphertext past the end", with_len(100, 50), WireError::Truncated},
      {"signature short", cut(good, good.size() - 1), WireError::Truncated},
      {"non-shortest length", nonshortest, WireError::Malformed},
  };
  for (const DecodeCase& c : cases) {
    auto r = Post::decode(c.input);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
  // 65,600 decodes, but such a post never passes the signature check.
  auto big = Post::decode(with_len(65600, 65600 + 64));
  ASSERT_TRUE(big);
  EXPECT_FALSE(big->sig_ok());
  Bytes trailing = good;
  trailing.push_back(0xee);
  ASSERT_TRUE(Post::decode(trailing));
  EXPECT_EQ(hex_lower(Post::decode(trailing)->id()), kGoldenPostId);
}

TEST(ChannelAdminList, DecodeErrorsAndVerify) {
  const Bytes good = unhex(kGoldenAdmins);
  const DecodeCase cases[] = {
      {"24 bytes", cut(good, 24), WireError::Truncated},
      {"keys cut", cut(good, 25 + 40), WireError::Truncated},
      {"signature cut", cut(good, good.size() - 1), WireError::Truncated},
      {"count past the keys", with(good, 24, 5), WireError::Truncated},
  };
  for (const DecodeCase& c : cases) {
    auto r = AdminList::decode(c.input);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
  const crypto::Identity owner = golden_owner();
  const ChannelId id = golden_invite().id;
  std::vector<Key> keys(64, key(3));
  EXPECT_TRUE(AdminList::sign(owner, id, 1, keys)->verify(owner.public_key()));
  keys.push_back(key(4));
  EXPECT_FALSE(AdminList::sign(owner, id, 1, keys));
  AdminList over = *AdminList::sign(owner, id, 1, {});
  over.admins = keys;  // 65 keys decoded from a peer
  over.signature = owner.sign(over.signed_bytes());
  auto back = AdminList::decode(over.encode());
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->verify(owner.public_key()));
  EXPECT_FALSE(AdminList::decode(good)->verify(key(1)));
}

TEST(ChannelInviteCodec, RoundTripAndDecodeErrors) {
  ChannelInvite inv = golden_invite();
  inv.name = "Nachrichten \xc3\xbc";
  const Bytes good = inv.encode();
  auto back = ChannelInvite::decode(good);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, inv.name);
  EXPECT_EQ(back->id, inv.id);
  EXPECT_EQ(back->owner, inv.owner);
  EXPECT_EQ(back->read_key.array(), inv.read_key.array());

  auto named = [&](Bytes name, std::uint64_t len) {
    wire::Writer w(cut(good, 81));
    w.varint(len);
    w.put(name);
    return std::move(w).finish();
  };
  const DecodeCase cases[] = {
      {"empty", {}, WireError::Truncated},
      {"version 2", with(good, 0, 2), WireError::Malformed},
      {"80 bytes", cut(good, 80), WireError::Truncated},
      {"81 bytes, no name length", cut(good, 81), WireError::Truncated},
      {"name 201 bytes", named(Bytes(201, 'a'), 201), WireError::Invalid},
      {"name past the end", named(Bytes(5, 'a'), 6), WireError::Truncated},
      {"name not UTF-8", named(Bytes{0xc3, 0x28}, 2), WireError::Malformed},
  };
  for (const DecodeCase& c : cases) {
    auto r = ChannelInvite::decode(c.input);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
  EXPECT_TRUE(ChannelInvite::decode(named(Bytes(200, 'a'), 200)));
}

TEST(ChannelCreate, NameIsCutToEightyCharactersAndFitsTheInvite) {
  const crypto::Identity owner = identity(1);
  std::string wide;
  for (int i = 0; i < 90; ++i) wide += "\xf0\x9f\x98\x80";  // 4-byte characters
  const struct {
    const char* name;
    std::string in;
    std::size_t chars;
  } cases[] = {
      {"ascii", std::string(100, 'x'), 80},
      {"4-byte characters", wide, 50},  // 200 bytes
      {"short", "news", 4},
  };
  for (const auto& c : cases) {
    Channel ch = Channel::create(owner, c.in);
    const std::string& name = ch.invite().name;
    EXPECT_LE(name.size(), kMaxInviteName) << c.name;
    auto back = ChannelInvite::decode(ch.invite().encode());
    ASSERT_TRUE(back) << c.name;
    std::size_t chars = 0;
    for (unsigned char b : name) chars += (b & 0xc0) != 0x80;
    EXPECT_EQ(chars, c.chars) << c.name;
  }
  Channel ch = Channel::create(owner, "x");
  EXPECT_EQ(ch.admins().version, 1u);
  EXPECT_EQ(ch.admins().admins, std::vector<Key>{owner.public_key()});
  EXPECT_TRUE(ch.read());
  std::uint64_t seed = 0;
  for (int i = 7; i >= 0; --i) seed = (seed << 8) | ch.id()[i];
  EXPECT_EQ(ch.rng_state(), seed | 1);
}

// A channel whose owner publishes and a member who receives, with fixed keys.
class ChannelIntake : public ::testing::Test {
 protected:
  crypto::Identity owner = identity(1);
  crypto::Identity admin = identity(2);
  crypto::Identity outsider = identity(3);
  Channel source = Channel::create(owner, "news");
  Channel member = Channel::join(source.invite().clone(), source.admins(), true, {});

  Post post_by(const crypto::Identity& who, std::uint64_t time, const std::string& body = "b") {
    return *Post::create(source.invite(), who, time, text(body));
  }
};

TEST_F(ChannelIntake, RefusalsInOrder) {
  Channel other = Channel::create(owner, "other");
  const Post foreign = *Post::create(other.invite(), owner, 10, text("x"));
  Post forged = post_by(owner, 10);
  forged.signature[0] ^= 1;
  const Post by_outsider = post_by(outsider, 10);
  const Post good = post_by(owner, 10);
  ASSERT_TRUE(member.receive(good, key(9), 10));
  Post future = post_by(owner, 10 + kMaxAheadMs + 1);

  const struct {
    const char* name;
    const Post& post;
    ReceiveError want;
  } cases[] = {
      {"other channel", foreign, ReceiveError::WrongChannel},
      {"bad signature", forged, ReceiveError::Forged},
      {"not an admin", by_outsider, ReceiveError::NotAdmin},
      {"duplicate", good, ReceiveError::Duplicate},
      {"stamped ahead of the clock", future, ReceiveError::TooNew},
  };
  for (const auto& c : cases) {
    auto r = member.receive(c.post, key(9), 10);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
  EXPECT_EQ(member.posts().size(), 1u);
  EXPECT_EQ(member.seen_count(), 1u);
  // A refused forgery leaves no trace: the genuine post is still new elsewhere.
  EXPECT_TRUE(member.receive(future, key(9), 11 + kMaxAheadMs));
}

TEST_F(ChannelIntake, DuplicateIsNotForwardedAgain) {
  member.set_neighbours({key(7), key(8)});
  const Post p = post_by(owner, 5);
  auto first = member.receive(p, key(7), 5);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->forward_to, std::vector<Key>{key(8)});
  EXPECT_EQ(member.receive(p, key(8), 6).error(), ReceiveError::Duplicate);
  EXPECT_EQ(member.counters().total, 1u);
}

TEST_F(ChannelIntake, AfterFiveHundredAndOnePostsTheOldestIsGoneAndOlderIsRefused) {
  const Post late = post_by(owner, 999);  // stamped before the first evicted post
  for (std::uint64_t t = 1000; t < 1000 + kMaxPosts + 1; ++t) {
    ASSERT_TRUE(member.receive(post_by(owner, t), key(9), t));
  }
  EXPECT_EQ(member.posts().size(), kMaxPosts);
  EXPECT_EQ(member.posts().front().post.time, 1001u);
  EXPECT_EQ(member.floor(), 1000u);
  EXPECT_EQ(member.receive(late, key(9), 2000).error(), ReceiveError::Duplicate);
  // A new post at the floor's time is still taken.
  EXPECT_TRUE(member.receive(post_by(owner, 1000, "same ms"), key(9), 2000));
}

TEST_F(ChannelIntake, IdsForgottenFromSeenCannotComeBack) {
#ifdef WXR_SANITIZE
  GTEST_SKIP() << "20,001 signed posts are too slow here; the normal build runs it";
#endif
  // The seen set outlives the post list; once it forgets an id, posts of that time
  // and older are refused, so the forgotten post cannot be replayed.
  std::vector<Post> sent;
  for (std::uint64_t i = 0; i < kMaxSeen + 1; ++i) {
    Post p = post_by(owner, 100 + i / 4);
    if (i == 0) sent.push_back(p);
    ASSERT_TRUE(member.receive(p, key(9), 100 + i / 4)) << i;
  }
  EXPECT_EQ(member.seen_count(), kMaxSeen);
  EXPECT_EQ(member.seen_floor(), 101u);
  EXPECT_EQ(member.receive(sent[0], key(9), 10000).error(), ReceiveError::Duplicate);
}

TEST_F(ChannelIntake, AdminListUpdates) {
  source.set_neighbours({});
  AdminList v2 = *AdminList::sign(owner, source.id(), 2, {owner.public_key(), admin.public_key()});
  AdminList same_version =
      *AdminList::sign(owner, source.id(), 1, {owner.public_key(), outsider.public_key()});
  AdminList by_admin = *AdminList::sign(admin, source.id(), 3, {admin.public_key()});
  AdminList other_channel = *AdminList::sign(owner, ChannelId{}, 5, {outsider.public_key()});
  AdminList tampered = v2;
  tampered.admins.push_back(outsider.public_key());

  const struct {
    const char* name;
    const AdminList& list;
    bool taken;
  } cases[] = {
      {"same version", same_version, false},
      {"higher version signed by an admin", by_admin, false},
      {"another channel", other_channel, false},
      {"keys added after signing", tampered, false},
      {"higher version by the owner", v2, true},
      {"replayed", v2, false},
  };
  for (const auto& c : cases) EXPECT_EQ(member.update_admins(c.list), c.taken) << c.name;
  EXPECT_EQ(member.admins(), v2);
  EXPECT_TRUE(member.receive(post_by(admin, 1), key(9), 1));
  EXPECT_EQ(member.receive(post_by(outsider, 2), key(9), 2).error(), ReceiveError::NotAdmin);
}

TEST_F(ChannelIntake, RemovedAdminIsRefused) {
  ASSERT_TRUE(member.update_admins(
      *AdminList::sign(owner, source.id(), 2, {owner.public_key(), admin.public_key()})));
  ASSERT_TRUE(member.receive(post_by(admin, 1), key(9), 1));
  ASSERT_TRUE(member.update_admins(*AdminList::sign(owner, source.id(), 3, {owner.public_key()})));
  EXPECT_EQ(member.receive(post_by(admin, 2), key(9), 2).error(), ReceiveError::NotAdmin);
  EXPECT_TRUE(member.receive(post_by(owner, 3), key(9), 3));  // the owner always may
}

TEST_F(ChannelIntake, JoinDistrustsAnAdminListThatDoesNotVerify) {
  AdminList forged = *AdminList::sign(outsider, source.id(), 9, {outsider.public_key()});
  Channel joined = Channel::join(source.invite().clone(), forged, true, {});
  EXPECT_EQ(joined.admins(), AdminList::empty(source.id()));
  EXPECT_FALSE(joined.is_admin(outsider.public_key()));
  EXPECT_TRUE(joined.is_admin(owner.public_key()));
  EXPECT_EQ(joined.receive(post_by(outsider, 1), key(9), 1).error(), ReceiveError::NotAdmin);
}

TEST_F(ChannelIntake, HourlyBudgetStopsForwardingButNotIntake) {
  member.set_neighbours({key(7), key(8)});
  const std::uint64_t hour0 = 10 * kHourMs;
  for (std::uint32_t i = 0; i < 120; ++i) {
    auto r = member.receive(post_by(owner, hour0 + i), key(7), hour0 + i);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->forward_to.size(), 1u) << i;
  }
  auto over = member.receive(post_by(owner, hour0 + 200), key(7), hour0 + 200);
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->forward_to.empty());
  EXPECT_TRUE(over->body);
  EXPECT_EQ(member.posts().size(), 121u);
  auto next = member.receive(post_by(owner, hour0 + kHourMs), key(7), hour0 + kHourMs);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->forward_to.size(), 1u);
  EXPECT_EQ(member.counters().hour_posts, 1u);
  EXPECT_EQ(member.counters().total, 121u);
}

TEST_F(ChannelIntake, DailyByteBudget) {
  Channel tight =
      Channel::join(source.invite().clone(), source.admins(), true, RelayLimits{4, 3 * 1000, 120});
  tight.set_neighbours({key(7), key(8)});
  const std::string body(1000 - crypto::kTagLen, 'z');  // 1,000-byte ciphertext
  std::size_t forwarded = 0;
  for (int i = 0; i < 5; ++i) {
    auto r = tight.receive(post_by(owner, 1 + i, body), key(7), 1 + i);
    ASSERT_TRUE(r);
    forwarded += r->forward_to.size();
  }
  EXPECT_EQ(forwarded, 3u);  // one neighbour each, until 3,000 bytes
  EXPECT_EQ(tight.counters().day_bytes, 3000u);
  auto next_day = tight.receive(post_by(owner, kDayMs + 1, body), key(7), kDayMs + 1);
  EXPECT_EQ(next_day->forward_to.size(), 1u);

  // Two copies of 1,000 bytes fit 2,500 once; the second post would end the day at
  // 4,000, so it is not forwarded at all.
  Channel wide =
      Channel::join(source.invite().clone(), source.admins(), true, RelayLimits{4, 2500, 120});
  wide.set_neighbours({key(7), key(8), key(9)});
  EXPECT_EQ(wide.receive(post_by(owner, 1, body), key(7), 1)->forward_to.size(), 2u);
  EXPECT_TRUE(wide.receive(post_by(owner, 2, body), key(7), 2)->forward_to.empty());
  EXPECT_EQ(wide.counters().day_bytes, 2000u);
}

TEST_F(ChannelIntake, UnreadMemberStoresAndForwardsWithoutPlaintext) {
  Channel relay = Channel::join(source.invite().clone(), source.admins(), false, {});
  relay.set_neighbours({key(7), key(8)});
  auto r = relay.receive(post_by(owner, 1), key(7), 1);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->body);
  EXPECT_EQ(r->forward_to, std::vector<Key>{key(8)});
  EXPECT_EQ(relay.posts().size(), 1u);
}

TEST_F(ChannelIntake, FanOutToNeighbours) {
  source.set_neighbours({key(7), key(8), key(9)});
  auto own = source.publish(owner, 1, text("hi"));
  ASSERT_TRUE(own);
  std::vector<Key> all = own->forward_to;
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<Key>{key(7), key(8), key(9)}));

  member.set_neighbours({key(7), key(8), key(9)});
  auto relayed = member.receive(own->post, key(8), 1);
  ASSERT_TRUE(relayed);
  std::vector<Key> rest = relayed->forward_to;
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<Key>{key(7), key(9)}));

  // Twelve neighbours: an own post reaches 8, a relayed one 4, never the sender.
  std::vector<Key> many;
  for (std::uint8_t i = 20; i < 32; ++i) many.push_back(key(i));
  source.set_neighbours(many);
  member.set_neighbours(many);
  auto wide = source.publish(owner, 2, text("wide"));
  EXPECT_EQ(wide->forward_to.size(), 8u);
  auto on = member.receive(wide->post, key(20), 2);
  EXPECT_EQ(on->forward_to.size(), 4u);
  EXPECT_EQ(std::count(on->forward_to.begin(), on->forward_to.end(), key(20)), 0);
  EXPECT_FALSE(source.set_neighbours(std::vector<Key>(kMaxNeighbours + 1, key(1))));
}

TEST_F(ChannelIntake, PublishRules) {
  EXPECT_FALSE(source.publish(outsider, 1, text("no")));
  EXPECT_TRUE(source.publish(owner, 1, Bytes(kMaxBody, 1)));
  EXPECT_FALSE(source.publish(owner, 2, Bytes(kMaxBody + 1, 1)));
  EXPECT_EQ(source.posts().size(), 1u);
  auto got = member.receive(source.posts().back().post, key(1), 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body->size(), kMaxBody);
}

TEST_F(ChannelIntake, DigestAndMissing) {
  std::vector<PostId> ids;
  for (std::uint64_t t = 1; t <= 30; ++t) {
    auto r = member.receive(post_by(owner, t), key(9), t);
    ids.push_back(r->id);
  }
  auto digest = member.digest(3);
  EXPECT_EQ(digest, (std::vector<PostId>{ids[29], ids[28], ids[27]}));
  auto newest = member.missing_for({}, 10);
  ASSERT_EQ(newest.size(), 10u);
  EXPECT_EQ(newest.front().time, 21u);
  EXPECT_EQ(newest.back().time, 30u);
  const std::vector<PostId> theirs{ids[29], ids[27]};
  auto gap = member.missing_for(theirs, 2);
  ASSERT_EQ(gap.size(), 2u);
  EXPECT_EQ(gap[0].time, 27u);
  EXPECT_EQ(gap[1].time, 29u);
  EXPECT_TRUE(member.missing_for(ids, 5).empty());
  EXPECT_EQ(member.digest(100).size(), 30u);
}

}  // namespace
}  // namespace wxr::channel
