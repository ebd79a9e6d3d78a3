// An owner, an admin and subscribers exchanging real channel records in one
// process, each member kept in its own sealed FileStore and reopened.
#include "messaging/channel_store.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>

#include "store/store.h"
#include "messaging/tests/channel_fixture.h"
#include "store/tests/temp_dir.h"

namespace wxr::channel {
namespace {

using testing::identity;
using testing::text;

Secret<32> store_key(std::uint8_t fill) {
  ByteArray<32> k;
  k.fill(fill);
  return Secret<32>(k);
}

struct Member {
  std::string name;
  crypto::Identity id;
  std::string dir;
  std::unique_ptr<FileStore> store;
  std::optional<Channel> chan;
  std::vector<std::string> bodies;  // plaintexts reported, in order

  void open() {
    store = *FileStore::open_with_counter(dir, store_key(0x5a), FileStore::counter_path_for(dir));
  }
  void save() { ASSERT_TRUE(channel::save(*store, *chan)) << name; }
};

// Members by key; posts travel as encoded bytes through a FIFO, and every accepted
// post goes on to the neighbours the receiver chose.
class Mesh {
 public:
  Member& add(const std::string& name, std::uint8_t seed, const std::string& dir) {
    auto m = std::make_unique<Member>(Member{name, identity(seed), dir, nullptr, {}, {}});
    m->open();
    Member& ref = *m;
    by_key_[ref.id.public_key()] = std::move(m);
    return ref;
  }
  Member& at(const Key& k) { return *by_key_.at(k); }

  void send(const Key& from, const std::vector<Key>& to, const Post& p) {
    for (const Key& k : to) queue_.push_back({from, k, p.encode()});
  }
  // Delivers until quiet; returns refusals seen, by kind.
  std::map<ReceiveError, int> run(std::uint64_t now) {
    std::map<ReceiveError, int> refused;
    while (!queue_.empty()) {
      auto [from, to, bytes] = std::move(queue_.front());
      queue_.pop_front();
      Member& m = at(to);
      auto post = Post::decode(bytes);
      if (!post) continue;
      auto got = m.chan->receive(*post, from, now);
      if (!got) {
        refused[got.error()]++;
        continue;
      }
      if (got->body) m.bodies.push_back(testing::as_text(*got->body));
      m.save();
      send(to, got->forward_to, *post);
    }
    return refused;
  }
  std::size_t delivered_everywhere(const PostId& id) {
    std::size_t n = 0;
    for (auto& [k, m] : by_key_) {
      for (const HeldPost& h : m->chan->posts()) n += h.id == id;
    }
    return n;
  }

 private:
  struct Item {
    Key from, to;
    Bytes bytes;
  };
  std::map<Key, std::unique_ptr<Member>> by_key_;
  std::deque<Item> queue_;
};

class ChannelPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    owner = &mesh.add("owner", 1, tmp.sub("owner"));
    admin = &mesh.add("admin", 2, tmp.sub("admin"));
    reader = &mesh.add("reader", 3, tmp.sub("reader"));
    relay = &mesh.add("relay", 4, tmp.sub("relay"));
    outsider = &mesh.add("outsider", 5, tmp.sub("outsider"));
    owner->chan = Channel::create(owner->id, "Launch news");
    // The invite and the admin list travel as bytes.
    const Bytes inv = owner->chan->invite().encode();
    const Bytes adm = owner->chan->admins().encode();
    for (Member* m : {admin, reader, relay, outsider}) {
      m->chan = Channel::join(*ChannelInvite::decode(inv), *AdminList::decode(adm), m != relay, {});
    }
    // A ring: owner - admin - reader - relay - outsider - owner.
    link({owner, admin, reader, relay, outsider});
    for (Member* m : all()) m->save();
  }
  void link(const std::vector<Member*>& ring) {
    for (std::size_t i = 0; i < ring.size(); ++i) {
      const Member* prev = ring[(i + ring.size() - 1) % ring.size()];
      const Member* next = ring[(i + 1) % ring.size()];
      ring[i]->chan->set_neighbours({prev->id.public_key(), next->id.public_key()});
    }
  }
  std::vector<Member*> all() { return {owner, admin, reader, relay, outsider}; }
  void publish(Member& m, std::uint64_t t, const std::string& body) {
    auto pub = m.chan->publish(m.id, t, text(body));
    ASSERT_TRUE(pub) << m.name;
    m.save();
    mesh.send(m.id.public_key(), pub->forward_to, pub->post);
  }
  void broadcast_admins(const AdminList& list) {
    const Bytes bytes = list.encode();
    for (Member* m : all()) {
      if (m->chan->update_admins(*AdminList::decode(bytes))) m->save();
    }
  }
  void reopen_all() {
    for (Member* m : all()) {
      const Bytes before_state = encode_state(*m->chan);
      std::vector<Bytes> before_posts;
      for (const HeldPost& h : m->chan->posts()) before_posts.push_back(h.post.encode());
      m->chan.reset();
      ASSERT_TRUE(m->store->sync());  // as the end of every timer pass does
      m->store.reset();
      m->open();
      auto back = load(*m->store, owner_chan_id);
      ASSERT_TRUE(back) << m->name;
      std::vector<Bytes> after_posts;
      for (const HeldPost& h : back->posts()) after_posts.push_back(h.post.encode());
      EXPECT_EQ(after_posts, before_posts) << m->name;
      Channel::Saved s = decode_state(before_state)->saved;
      EXPECT_EQ(back->neighbours(), s.neighbours) << m->name;
      EXPECT_EQ(back->counters(), s.counters) << m->name;
      EXPECT_EQ(back->read(), s.read) << m->name;
      EXPECT_EQ(back->rng_state(), s.rng) << m->name;
      EXPECT_EQ(decode_state(encode_state(*back))->admins, decode_state(before_state)->admins);
      m->chan = std::move(*back);
    }
  }

  wxr::testing::TempDir tmp;
  Mesh mesh;
  Member* owner = nullptr;
  Member* admin = nullptr;
  Member* reader = nullptr;
  Member* relay = nullptr;
  Member* outsider = nullptr;
  ChannelId owner_chan_id{};
};

TEST_F(ChannelPeers, PostsAdminChangesRefusalsAndReopen) {
  owner_chan_id = owner->chan->id();
  const std::uint64_t t0 = 1766300000000;

  publish(*owner, t0, "first");
  EXPECT_TRUE(mesh.run(t0)[ReceiveError::Duplicate] > 0);  // the ring brings it back
  EXPECT_EQ(mesh.delivered_everywhere(owner->chan->posts().back().id), 5u);
  EXPECT_EQ(reader->bodies, std::vector<std::string>{"first"});
  EXPECT_TRUE(relay->bodies.empty()) << "a relay-only member reports no plaintext";

  // Before being named, the admin cannot publish, and a post it signs anyway is
  // refused by everyone.
  EXPECT_FALSE(admin->chan->publish(admin->id, t0 + 1, text("early")));
  mesh.send(admin->id.public_key(), admin->chan->neighbours(),
            *Post::create(admin->chan->invite(), admin->id, t0 + 1, text("early")));
  EXPECT_EQ(mesh.run(t0 + 1)[ReceiveError::NotAdmin], 2);

  AdminList v2 = *AdminList::sign(owner->id, owner_chan_id, 2,
                                  {owner->id.public_key(), admin->id.public_key()});
  broadcast_admins(v2);
  for (Member* m : all()) EXPECT_EQ(m->chan->admins().version, 2u) << m->name;
  publish(*admin, t0 + 2, "from the admin");
  mesh.run(t0 + 2);
  EXPECT_EQ(reader->bodies.back(), "from the admin");

  // An outsider forges an admin list naming itself and posts: nobody takes either.
  AdminList forged = *AdminList::sign(outsider->id, owner_chan_id, 9, {outsider->id.public_key()});
  broadcast_admins(forged);
  for (Member* m : all()) EXPECT_EQ(m->chan->admins(), v2) << m->name;
  EXPECT_FALSE(outsider->chan->publish(outsider->id, t0 + 3, text("spam")));
  mesh.send(outsider->id.public_key(), outsider->chan->neighbours(),
            *Post::create(outsider->chan->invite(), outsider->id, t0 + 3, text("spam")));
  EXPECT_EQ(mesh.run(t0 + 3)[ReceiveError::NotAdmin], 2);

  reopen_all();

  // After the reopen: a replayed post and a replayed old admin list change nothing.
  const Post first = owner->chan->posts().front().post;
  mesh.send(owner->id.public_key(), {reader->id.public_key()}, first);
  EXPECT_EQ(mesh.run(t0 + 4)[ReceiveError::Duplicate], 1);
  AdminList v1 = *AdminList::sign(owner->id, owner_chan_id, 1, {owner->id.public_key()});
  EXPECT_FALSE(reader->chan->update_admins(v1));

  // The owner removes the admin; the admin's next post is refused everywhere,
  // even sent from a member that has not heard of the removal.
  AdminList v3 = *AdminList::sign(owner->id, owner_chan_id, 3, {owner->id.public_key()});
  for (Member* m : {owner, reader, relay, outsider}) {
    ASSERT_TRUE(m->chan->update_admins(v3));
    m->save();
  }
  publish(*admin, t0 + 5, "after removal");  // its own copy still has v2
  EXPECT_EQ(mesh.run(t0 + 5)[ReceiveError::NotAdmin], 2);
  EXPECT_EQ(reader->bodies.back(), "from the admin");

  // The relay misses posts while away, then repairs from a neighbour's digest.
  relay->chan->set_neighbours({});
  relay->save();
  auto away = owner->chan->publish(owner->id, t0 + 6, text("while away"));
  owner->save();
  for (Member* m : {admin, reader, outsider}) {
    ASSERT_TRUE(m->chan->receive(away->post, owner->id.public_key(), t0 + 6));
    m->save();
  }
  const std::vector<PostId> theirs = relay->chan->digest(50);
  for (const Post& p : reader->chan->missing_for(theirs, 20)) {
    mesh.send(reader->id.public_key(), {relay->id.public_key()}, p);
  }
  EXPECT_TRUE(mesh.run(t0 + 7).empty());
  EXPECT_EQ(relay->chan->digest(1), owner->chan->digest(1));

  reopen_all();
  EXPECT_EQ(relay->chan->posts().size(), owner->chan->posts().size());
  EXPECT_EQ(reader->chan->admins().version, 3u);
}

TEST(ChannelStore, EvictedPostsLeaveTheStoreAndTheFloorSurvives) {
  MemStore store;
  const crypto::Identity owner = identity(1);
  Channel c = Channel::create(owner, "busy");
  for (std::uint64_t t = 1; t <= kMaxPosts + 20; ++t) {
    ASSERT_TRUE(c.publish(owner, t, text("p")));
    ASSERT_TRUE(save(store, c));
  }
  EXPECT_EQ(store.keys(post_key(c.id(), std::nullopt)).size(), kMaxPosts);
  auto back = load(store, c.id());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->posts().size(), kMaxPosts);
  EXPECT_EQ(back->floor(), 20u);
  // The ids of evicted posts were not kept: the floor time itself is refused now.
  EXPECT_EQ(back->seen_floor(), 21u);
  Post at_floor = *Post::create(c.invite(), owner, 20, text("replay?"));
  EXPECT_EQ(back->receive(at_floor, testing::key(9), 30).error(), ReceiveError::Duplicate);
  EXPECT_EQ(back->receive(c.posts().back().post, testing::key(9), 30).error(),
            ReceiveError::Duplicate);
  EXPECT_EQ(load_all(store).size(), 1u);
}

TEST(ChannelStore, FailedWritesLoseNothingHeldAndAreRetried) {
  MemStore store;
  const crypto::Identity owner = identity(1);
  Channel c = Channel::create(owner, "flaky");
  ASSERT_TRUE(c.publish(owner, 1, text("a")));
  ASSERT_TRUE(save(store, c));
  ASSERT_TRUE(c.publish(owner, 2, text("b")));
  store.set_fail_writes(true);
  EXPECT_FALSE(save(store, c));
  store.set_fail_writes(false);
  EXPECT_EQ(load(store, c.id())->posts().size(), 1u);  // the last good save
  ASSERT_TRUE(save(store, c));
  EXPECT_EQ(load(store, c.id())->posts().size(), 2u);
}

TEST(ChannelStore, StateDecodeErrors) {
  const crypto::Identity owner = identity(1);
  Channel c = Channel::create(owner, "s");
  c.set_neighbours({testing::key(1)});
  const Bytes good = encode_state(c);
  ASSERT_TRUE(decode_state(good));
  auto with = [&](std::size_t at, std::uint8_t v) {
    Bytes b = good;
    b.at(at) = v;
    return b;
  };
  Bytes many = good;
  many.resize(good.size() - 33);
  wire::Writer w(many);
  w.varint(kMaxNeighbours + 1);
  const struct {
    const char* name;
    Bytes input;
    WireError want;
  } cases[] = {
      {"empty", {}, WireError::Truncated},
      {"magic", with(0, 'X'), WireError::Malformed},
      {"version", with(4, 2), WireError::Malformed},
      {"invite damaged", with(7, 9), WireError::Malformed},
      {"cut short", Bytes(good.begin(), good.end() - 1), WireError::Truncated},
      {"too many neighbours", std::move(w).finish(), WireError::Invalid},
  };
  for (const auto& k : cases) {
    auto r = decode_state(k.input);
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error(), k.want) << k.name;
  }
}

}  // namespace
}  // namespace wxr::channel
