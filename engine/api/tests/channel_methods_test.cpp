// Channels, channel posts and communities in the engine: the load of the store's
// records (as a pure step and through restarts of real engines, each inside a
// namespace of its own), the channel and post methods with their refusals, the
// community records, and two driver engines catching up by digest.
#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/channels.h"
#include "api/testing/engine_process.h"
#include "api/tests/engine_fixture.h"
#include "base/wire.h"
#include "messaging/channel.h"
#include "messaging/community.h"
#include "transport/tests/netns.h"

namespace wxr::api {
namespace {

using namespace wxr::api::testing;
using channel::AdminList;
using channel::Channel;
using channel::Key;
using channel::Post;

// The answer as JSON, or the error as shown (a JSON string).
Json ask(Engine& e, const std::string& method, const Json& params = Json::object()) {
  // Results and refusals come back in one type, so a test can compare either with the same f.eq
  // call. A refusal is a plain string such as "NO_CHANNEL: unknown channel".
  auto r = e.request(method, params.dump());
  return r ? Json::parse(*r) : Json(r.error().shown());
}

// The private half is dropped at once, so a key from here can stand for a neighbour, a sender or a
// named admin, but nothing in the test can sign with it.
Key random_key() { return crypto::Identity::generate().public_key(); }

// A channel made outside the engine under test, whose owner signs posts and lists.
struct Owner {
  // The identity must stay declared before the channel: members are initialised in declaration
  // order, and the channel is created from this identity.
  crypto::Identity id = crypto::Identity::generate();
  Channel ch = Channel::create(id, "news");

  [[nodiscard]] std::string invite() const { return hex_lower(ch.invite().encode()); }
  [[nodiscard]] std::string id_hex() const { return hex_lower(ch.id()); }
  // The author defaults to the owner. Creating a post does not check the author against an admin
  // list: the outsider's post in PublishReceiveAndRefusals is made here and refused only on
  // reception.
  [[nodiscard]] Post post(std::uint64_t ts, std::string_view body,
                          const crypto::Identity* author = nullptr) const {
    return *Post::create(ch.invite(), author ? *author : id, ts, as_bytes(body));
  }
  // The list is signed with the owner's key for this channel's id. The caller picks the version,
  // so a test can build an older, a newer or a first list at will.
  [[nodiscard]] AdminList admins(std::uint64_t version, std::vector<Key> keys) const {
    return *AdminList::sign(id, ch.id(), version, std::move(keys));
  }
  // A channel record as the engine writes it.
  [[nodiscard]] Json record(const AdminList& list) const {
    // The starting point has no neighbours and reading on. Tests change single fields of it to see
    // what the load makes of each.
    return Json{{"admins", hex_lower(list.encode())},
                {"inv", invite()},
                {"nb", Json::array()},
                {"read", true}};
  }
};

StoredRecord rec(std::string key, const std::string& value) {
  return {std::move(key), Bytes(value.begin(), value.end())};
}
// Key and value come from the engine's own functions, so the tests hand the load the same form
// that the engine stores.
StoredRecord post_rec(const Post& p) { return rec(post_record_key(p), post_record_value(p)); }

// A fixed present in milliseconds for the tests that call load_records directly. Tests with a
// running engine take e.now_ms() instead, as the engine judges stamps by its own clock.
constexpr std::uint64_t kNow = 1'800'000'000'000;

// ---- The load of stored records ----

TEST(ChannelLoad, UnreadableRecordsAreSkippedAndTheOthersLoad) {
  const Owner o;
  const std::string good = o.record(o.admins(1, {})).dump();
  // Each bad channel record fails one stage later than the one before: not JSON, not an object, no
  // inv, inv not a string, inv not hex, hex that is no invite. The good record sits among them, so
  // a load that stopped at the first failure would miss it.
  std::vector<StoredRecord> records = {
      rec("chan.a", "not json"),
      rec("chan.b", "[1,2]"),
      rec("chan.c", R"({"admins":"","nb":[]})"),
      rec("chan.d", R"({"inv":7})"),
      rec("chan.e", R"({"inv":"zz"})"),
      rec("chan.f", R"({"inv":"0011"})"),
      rec("chan.g", good),
      rec("chanpost.x", "zz"),
      rec("chanpost.y", "00ff"),
      rec("chanpost", "not a post key, so a channel record"),
  };
  ChannelMap map;
  load_records(map, records, kNow);
  // This has to be an ASSERT, because the next lines dereference map.begin().
  ASSERT_EQ(map.size(), 1u);
  // The map key is the channel's id, taken from the record's content: the stored key here was the
  // arbitrary chan.g.
  EXPECT_EQ(map.begin()->first, o.ch.id());
  EXPECT_EQ(map.begin()->second.admins().version, 1u);
}

// The load's view of the admin list is probed through posts. A post signed by the named admin
// survives the replay just when the list was accepted, while the owner's post is held in each
// case.
TEST(ChannelLoad, AdminsReadAndNeighbourFields) {
  const Owner o;
  const crypto::Identity admin = crypto::Identity::generate();
  const Key nb = random_key();
  std::vector<std::string> many;
  // The load cuts a stored list of 300 down to channel::kMaxNeighbours. The channel.neighbours
  // method treats an overlong list differently and refuses it whole.
  for (int i = 0; i < 300; ++i) many.push_back(hex_lower(random_key()));
  struct Case {
    const char* name;
    Json changes;  // merged over the record
    bool admin_may_post;
    bool read;
    std::size_t neighbours;
  };
  // A damaged field costs its own setting and not the channel. Unusable admins leave the owner as
  // the one accepted author, even when the list is validly signed but for another channel. A
  // missing or non-boolean read counts as true, and bad nb entries are dropped one by one.
  const Case cases[] = {
      {"as written", Json::object(), true, true, 0},
      {"admins absent", Json{{"admins", nullptr}}, false, true, 0},
      {"admins not hex", Json{{"admins", "zz"}}, false, true, 0},
      {"admins not a list", Json{{"admins", "00"}}, false, true, 0},
      {"admins of another channel",
       Json{{"admins", hex_lower(Owner{}.admins(1, {admin.public_key()}).encode())}}, false, true,
       0},
      {"read false", Json{{"read", false}}, true, false, 0},
      {"read absent", Json{{"read", nullptr}}, true, true, 0},
      {"read not a boolean", Json{{"read", 0}}, true, true, 0},
      {"nb mixed", Json{{"nb", Json{"zz", 7, hex_lower(nb)}}}, true, true, 1},
      {"nb not an array", Json{{"nb", hex_lower(nb)}}, true, true, 0},
      {"nb over the cap", Json{{"nb", many}}, true, true, channel::kMaxNeighbours},
  };
  for (const Case& c : cases) {
    // The base record names the admin at version 3 and would let its post in, so only the changed
    // field can explain a different outcome.
    Json r = o.record(o.admins(3, {admin.public_key()}));
    for (const auto& [k, v] : c.changes.items()) {
      // A null in a case means that the field is removed, not stored as null.
      if (v.is_null()) {
        r.erase(k);
      } else {
        r[k] = v;
      }
    }
    // The admin's post is stamped 5 ms before the owner's. The owner's post is thus last whether
    // one or two posts are held, and the check on back() fits each case.
    const Post by_admin = o.post(kNow - 10, "a", &admin);
    const Post by_owner = o.post(kNow - 5, "o");
    ChannelMap map;
    load_records(map, {rec("chan.x", r.dump()), post_rec(by_admin), post_rec(by_owner)}, kNow);
    ASSERT_EQ(map.size(), 1u) << c.name;
    const Channel& ch = map.begin()->second;
    EXPECT_EQ(ch.posts().size(), c.admin_may_post ? 2u : 1u) << c.name;
    EXPECT_EQ(ch.posts().back().post, by_owner) << c.name;
    EXPECT_EQ(ch.read(), c.read) << c.name;
    EXPECT_EQ(ch.neighbours().size(), c.neighbours) << c.name;
    // The identity of the survivor is checked just for the mixed list, where nb was the one valid
    // entry. For the list over the cap, the count is enough.
    if (c.neighbours == 1) {
      EXPECT_EQ(ch.neighbours()[0], nb);
    }
  }
}

// Six hundred posts are replayed into a channel that holds 500, so posts[0] to posts[99] must go
// and posts[100] to posts[599] stay, whatever order the store returns them in.
TEST(ChannelLoad, ReplayKeepsTheNewest500ByTimeAndSpendsNoBudget) {
  const Owner o;
  const Owner stranger;
  std::vector<Post> posts;
  // Stamps are one millisecond apart and unique, so an index in this vector is also the rank by
  // time. The order check below depends on that.
  for (std::uint64_t i = 0; i < 600; ++i) posts.push_back(o.post(kNow - 100'000 + i, "p"));
  // Keys follow the post ids, so the store's order is not the order of time.
  std::vector<StoredRecord> records;
  for (const Post& p : posts) records.push_back(post_rec(p));
  std::sort(records.begin(), records.end());
  // This post is newer than all the others but belongs to a channel without a record. It must
  // neither create a map entry nor push out a post of the held channel.
  records.push_back(post_rec(stranger.post(kNow - 1, "channel not held")));
  // Two records of one channel under different keys: the later one wins.
  const Key nb1 = random_key(), nb2 = random_key();
  Json first = o.record(o.admins(1, {}));
  first["nb"] = Json{hex_lower(random_key())};
  Json second = o.record(o.admins(2, {}));
  second["nb"] = Json{hex_lower(nb1), hex_lower(nb2)};
  // Both inserts keep chan.0 ahead of chan.1, and that order decides the result: version 2 with
  // nb1 and nb2 replaces version 1 with its single neighbour.
  records.insert(records.begin(), rec("chan.0", first.dump()));
  records.insert(records.begin() + 1, rec("chan.1", second.dump()));

  ChannelMap map;
  load_records(map, records, kNow);
  ASSERT_EQ(map.size(), 1u);
  Channel& ch = map.begin()->second;
  EXPECT_EQ(ch.admins().version, 2u);
  ASSERT_EQ(ch.posts().size(), 500u);
  // Held posts run from oldest to newest: index 0 is posts[100] and index 499 is posts[599].
  for (std::size_t i = 0; i < 500; ++i) {
    ASSERT_EQ(ch.posts()[i].post, posts[100 + i]) << i;
  }
  // The oldest posts are gone for good; a relayed newcomer still goes on.
  EXPECT_FALSE(ch.receive(posts[0], random_key(), kNow));
  // The post arrives from nb1, so nb2 is the only neighbour left to forward to. A non-empty list
  // also shows that 600 replayed posts took nothing from the forwarding budget, and that the
  // neighbour of the first record is gone.
  auto got = ch.receive(o.post(kNow, "new"), nb1, kNow);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->forward_to, std::vector<Key>{nb2});
}

// ---- Engines ----

// The engine's own identity key.
Key identity_of(Engine& e) {
  return e.call([](Client& c, std::uint64_t) { return c.id(); });
}

// This reads the store directly and not through the channel methods, so a test sees what was
// persisted and not what the engine holds in memory.
std::optional<Bytes> stored(Engine& e, const std::string& key) {
  return e.call([key](Client& c, std::uint64_t) { return c.meta_get(key); });
}

// The write goes past the loaded channel map. The engine reads its channel records once, so a
// record put here must be in place before the first channel method runs.
void store(Engine& e, const std::string& key, const std::string& value) {
  e.call([key, value](Client& c, std::uint64_t) { c.meta_put(key, as_bytes(value)); });
}

// Looking a channel up by id keeps the tests independent of the list's order. An id that is not
// listed gives null, which then fails the comparison at the caller.
Json find_view(const Json& list, const std::string& id) {
  for (const Json& v : list) {
    if (v["id"] == id) return v;
  }
  return Json();
}

// The result starts as an array, so that no keys give [] and not null. Order is kept, and the
// comparisons of admin lists rely on it.
Json keys_of(const std::vector<Key>& keys) {
  Json out = Json::array();
  for (const Key& k : keys) out.push_back(hex_lower(k));
  return out;
}

// The first engine makes all changes and is then destroyed. A second one on the same directory
// must show the last accepted state of both channels, the created one and the joined one.
TEST(ChannelMethods, CreateJoinAdminsNeighboursAndRestart) {
  WXR_IN_NETNS([]() -> std::string {
    TempDir t;
    Fails f;
    const Owner o;
    const Key peer = random_key();
    // The id is kept outside the inner block because the second engine needs it. The end of that
    // block destroys the first engine before the directory is opened again.
    std::string own;
    {
      auto started = start(t.sub("p"));
      if (!started) return started.error().shown();
      Engine& e = **started;
      const Key me = identity_of(e);
      // A name of 100 characters is cut to 80, not refused. Both the invite and the list must
      // carry the cut name.
      const Json made = ask(e, "channel.create", {{"name", std::string(100, 'n')}});
      own = made.value("id", "");
      const auto inv = channel::ChannelInvite::decode(*hex_decode(made.value("invite", "")));
      f.expect(inv && inv->name == std::string(80, 'n') && hex_lower(inv->id) == own,
               "invite of the new channel");
      f.eq(ask(e, "channel.join", {{"invite", o.invite()}}),
           Json{{"id", o.id_hex()}, {"name", "news"}}, "join");
      const Json list = ask(e, "channel.list");
      f.eq(list.size(), 2u, "two channels");
      f.eq(find_view(list, own)["name"], Json(std::string(80, 'n')), "cut name listed");
      f.eq(find_view(list, own)["admins"], keys_of({me}), "creator is the first admin");
      // The invite tells the joiner who the owner is but brings no admin list, so admins is empty
      // until a signed list arrives.
      f.eq(find_view(list, o.id_hex()),
           Json{{"admins", Json::array()},
                {"id", o.id_hex()},
                {"invite", o.invite()},
                {"name", "news"},
                {"owner", hex_lower(o.ch.invite().owner)},
                {"subscribersKnown", 0}},
           "fresh join");

      // Admin lists: signed by the owner only, each one version up.
      const Json v2 = ask(e, "channel.admins", {{"id", own}});
      const Json v3 = ask(e, "channel.admins", {{"id", own}, {"admins", keys_of({peer})}});
      const auto l2 = AdminList::decode(*hex_decode(v2.value("list", "")));
      const auto l3 = AdminList::decode(*hex_decode(v3.value("list", "")));
      f.expect(l2 && l2->version == 2 && l2->admins.empty(), "empty list at version 2");
      f.expect(l3 && l3->version == 3 && l3->admins == std::vector<Key>{peer}, "version 3");
      // Version 2 arrives while version 3 is held. That is a normal answer with applied false and
      // not an error, since old lists can turn up late.
      f.eq(ask(e, "channel.adminsUpdate", {{"list", v2["list"]}}), Json{{"applied", false}},
           "older list");
      std::vector<Key> too_many(65);
      for (Key& k : too_many) k = random_key();
      f.eq(ask(e, "channel.admins", {{"id", own}, {"admins", keys_of(too_many)}}),
           Json("BAD: too many admins"), "65 admins");
      f.eq(ask(e, "channel.admins", {{"id", own}, {"admins", Json{"zz"}}}),
           Json("invalid argument: hex: zz"), "bad admin key");

      // The joined channel: the owner's list applies, this device may not sign.
      const std::string owner_list = hex_lower(o.admins(1, {o.id.public_key(), me}).encode());
      // The joined channel holds no list yet, so version 1 is enough to be applied here.
      f.eq(ask(e, "channel.adminsUpdate", {{"list", owner_list}}), Json{{"applied", true}},
           "owner's list");
      f.eq(find_view(ask(e, "channel.list"), o.id_hex())["admins"],
           keys_of({o.id.public_key(), me}), "applied list shown");
      // The list just applied names this device as an admin. That gives the right to post, but
      // signing a new list stays with the owner.
      f.eq(ask(e, "channel.admins", {{"id", o.id_hex()}}),
           Json("NOT_OWNER: only the channel owner can change admins"), "named admin signs");
      // The refusals tell the stages apart: a well-formed list for a channel not held, text that
      // is not hex, and hex that does not decode to a list.
      f.eq(ask(e, "channel.adminsUpdate", {{"list", hex_lower(Owner{}.admins(1, {}).encode())}}),
           Json("NO_CHANNEL: unknown channel"), "list of a channel not held");
      f.eq(ask(e, "channel.adminsUpdate", {{"list", "xy"}}), Json("invalid argument: hex"),
           "list not hex");
      f.eq(ask(e, "channel.adminsUpdate", {{"list", "00"}}), Json("BAD_LIST: malformed"),
           "not a list");
      f.eq(ask(e, "channel.admins", {{"id", Owner{}.id_hex()}}),
           Json("NO_CHANNEL: unknown channel"), "admins of a channel not held");

      // Neighbours.
      f.eq(ask(e, "channel.neighbours", {{"id", own}, {"peers", Json{7, hex_lower(peer)}}}),
           Json{{"n", 1}}, "one neighbour");
      // A string that is not a key refuses the whole call, whereas the number 7 above was merely
      // skipped. The load from the store is more lenient and drops both kinds.
      f.eq(ask(e, "channel.neighbours", {{"id", own}, {"peers", Json{"zz"}}}),
           Json("invalid argument: hex: zz"), "bad neighbour");
      f.eq(ask(e, "channel.neighbours", {{"id", o.id_hex()}, {"peers", keys_of({peer})}}),
           Json{{"n", 1}}, "neighbour of the joined channel");
      // Leaving out peers sets an empty list; it does not mean "no change". The next call puts the
      // neighbour back so that the restart has one to find.
      f.eq(ask(e, "channel.neighbours", {{"id", o.id_hex()}}), Json{{"n", 0}}, "none empties");
      f.eq(ask(e, "channel.neighbours", {{"id", o.id_hex()}, {"peers", keys_of({peer})}}),
           Json{{"n", 1}}, "set again");
      // The crowd is one key repeated 257 times, so the limit applies to the entries as given, not
      // to distinct keys.
      std::vector<Key> crowd(257, peer);
      f.eq(ask(e, "channel.neighbours", {{"id", own}, {"peers", keys_of(crowd)}}),
           Json("BAD: too many neighbours"), "257 neighbours");
      f.eq(find_view(ask(e, "channel.list"), own)["subscribersKnown"], Json(1),
           "refused lists keep the old one");
      f.eq(ask(e, "channel.neighbours", {{"id", Owner{}.id_hex()}}),
           Json("NO_CHANNEL: unknown channel"), "neighbours of a channel not held");

      // Joining a held channel again changes nothing.
      const auto before = stored(e, channel_record_key(o.ch.id()));
      f.eq(ask(e, "channel.join", {{"invite", o.invite()}}),
           Json{{"id", o.id_hex()}, {"name", "news"}}, "second join");
      f.eq(stored(e, channel_record_key(o.ch.id())), before, "record kept");
      f.eq(find_view(ask(e, "channel.list"), o.id_hex())["subscribersKnown"], Json(1),
           "neighbours kept");
      f.eq(ask(e, "channel.join", {{"invite", "0102"}}), Json("BAD_INVITE: not a channel invite"),
           "not an invite");
      f.eq(ask(e, "channel.join", {{"invite", "q"}}), Json("invalid argument: hex"),
           "invite not hex");
      f.eq(ask(e, "channel.join"), Json("invalid argument: missing invite"), "no invite");
      // All the calls above, including the refused ones, were served from a single load of the
      // store.
      f.eq(e.channel_state().store_reads.load(), 1u, "one store read");
    }
    auto again = start(t.sub("p"));
    if (!again) return again.error().shown();
    const Json list = ask(**again, "channel.list");
    f.eq(list.size(), 2u, "both after a restart");
    // What survives is the version 3 list naming peer, the last one that was accepted, and not the
    // creator's first list.
    f.eq(find_view(list, own)["admins"], keys_of({peer}), "own admins kept");
    f.eq(find_view(list, own)["subscribersKnown"], Json(1), "own neighbours kept");
    f.eq(find_view(list, o.id_hex())["admins"].size(), 2u, "joined admins kept");
    f.eq(find_view(list, o.id_hex())["subscribersKnown"], Json(1), "joined neighbours kept");
    return f.out;
  });
}

TEST(ChannelMethods, PublishReceiveAndRefusals) {
  WXR_IN_NETNS([]() -> std::string {
    TempDir t;
    Fails f;
    auto started = start(t.sub("p"));
    if (!started) return started.error().shown();
    Engine& e = **started;
    const Key me = identity_of(e);
    const Owner o;
    const std::string own = ask(e, "channel.create", {{"name", "mine"}}).value("id", "");
    (void)ask(e, "channel.join", {{"invite", o.invite()}});

    // Body sizes and the neighbours a published post goes to.
    const auto publish = [&](const std::string& id, std::size_t size) {
      return ask(e, "channel.publish", {{"id", id}, {"body", std::string(size, 'b')}});
    };
    // The limit itself is allowed and one byte more is not. The refusal shares its text with the
    // one for authors who are not admins, so the message alone does not tell the two causes apart.
    f.expect(publish(own, channel::kMaxBody).contains("post"), "largest body");
    f.eq(publish(own, channel::kMaxBody + 1),
         Json("NOT_ADMIN: only channel admins can post (or body too large)"), "body too large");
    // Each pair is the number of neighbours set and the number expected in forwardTo. Publishing
    // goes to at most 8 of them: 12 give 8, while 3 and 0 are passed on in full.
    const std::pair<std::size_t, std::size_t> fanouts[] = {{12, 8}, {3, 3}, {0, 0}};
    for (const auto& [n, want] : fanouts) {
      std::vector<Key> nb(n);
      for (Key& k : nb) k = random_key();
      (void)ask(e, "channel.neighbours", {{"id", own}, {"peers", keys_of(nb)}});
      const Json p = publish(own, 5);
      f.eq(p["forwardTo"].size(), want, "forwardTo of " + std::to_string(n));
      const auto post = Post::decode(*hex_decode(p.value("post", "")));
      f.expect(post && post->author == me, "published post decodes");
      f.expect(stored(e, post_record_key(*post)).has_value(), "published post stored");
    }

    // A joined channel: only after the owner names this device.
    f.eq(publish(o.id_hex(), 5),
         Json("NOT_ADMIN: only channel admins can post (or body too large)"), "not yet an admin");
    (void)ask(e, "channel.adminsUpdate", {{"list", hex_lower(o.admins(1, {me}).encode())}});
    f.expect(publish(o.id_hex(), 5).contains("post"), "named admin publishes");
    f.eq(publish(Owner{}.id_hex(), 5), Json("NO_CHANNEL: unknown channel"), "channel not held");

    // Reception.
    const Key from = random_key();
    // Six neighbours are set and the sender is one of them. Five remain as targets, still more
    // than the 4 a relayed post goes to, so the checks below cover both the cap and the exclusion
    // of the sender.
    std::vector<Key> nb = {from};
    for (int i = 0; i < 5; ++i) nb.push_back(random_key());
    (void)ask(e, "channel.neighbours", {{"id", o.id_hex()}, {"peers", keys_of(nb)}});
    const auto receive = [&](const Post& p) {
      return ask(e, "channel.receive",
                 {{"post", hex_lower(p.encode())}, {"from", hex_lower(from)}});
    };
    // The time is read once from the engine's clock, so each stamp below has a fixed distance from
    // the others and no two posts share one by chance.
    const std::uint64_t now = e.now_ms();
    // The byte ff is not valid UTF-8 and JSON text cannot carry it. The answer holds U+FFFD in its
    // place, the three bytes ef bf bd.
    const Post p = o.post(now - 1000, "hello \xff");
    const Json got = receive(p);
    f.eq(got.value("status", ""), std::string("new"), "new");
    f.eq(got["author"], Json(hex_lower(o.id.public_key())), "author");
    f.eq(got["body"], Json("hello \xef\xbf\xbd"), "body with the bad byte replaced");
    f.eq(got["ts"], Json(now - 1000), "ts");
    f.eq(got["forwardTo"].size(), 4u, "fan-out 4");
    f.expect(std::find(got["forwardTo"].begin(), got["forwardTo"].end(), Json(hex_lower(from))) ==
                 got["forwardTo"].end(),
             "sender not forwarded to");
    f.expect(stored(e, post_record_key(p)).has_value(), "received post stored");
    f.eq(receive(p), Json{{"status", "duplicate"}}, "twice");
    Post forged = o.post(now - 900, "x");
    // Flipping one bit breaks the signature and leaves the post decodable, so the refusal comes
    // from the signature check and not from parsing.
    forged.signature[0] ^= 1;
    f.eq(receive(forged), Json{{"status", "forged"}}, "altered signature");
    // The outsider signs properly with its own key, so the signature holds and the missing admin
    // right is what decides.
    const crypto::Identity outsider = crypto::Identity::generate();
    f.eq(receive(o.post(now - 800, "x", &outsider)), Json{{"status", "notadmin"}}, "outsider");
    const Post ahead = o.post(now + 3'600'000, "x");
    f.eq(receive(ahead), Json{{"status", "toonew"}}, "stamped an hour ahead");
    f.expect(!stored(e, post_record_key(ahead)) && !stored(e, post_record_key(forged)),
             "refused posts not stored");
    const Owner other;
    f.eq(receive(other.post(now, "x")), Json("NO_CHANNEL: unknown channel"), "channel not held");
    // "00" is hex but no post, "0" has an odd number of digits, and "ab" is valid hex but one byte
    // long and so no key. For the sender the error repeats the value, for the post it does not.
    f.eq(ask(e, "channel.receive", {{"post", "00"}, {"from", hex_lower(from)}}),
         Json("BAD_POST: malformed post"), "not a post");
    f.eq(ask(e, "channel.receive", {{"post", "0"}, {"from", hex_lower(from)}}),
         Json("invalid argument: hex"), "post not hex");
    f.eq(ask(e, "channel.receive", {{"post", hex_lower(p.encode())}, {"from", "ab"}}),
         Json("invalid argument: hex: ab"), "short sender");

    // Signed by the owner, sealed under another read key: kept, never opened.
    channel::ChannelInvite wrong = o.ch.invite().clone();
    // Only the read key differs from the real invite. The owner's signature and the channel id
    // still match, so the post is accepted and stored, and just the opening of its body fails.
    wrong.read_key = crypto::random_secret<32>();
    const Post sealed_elsewhere = *Post::create(wrong, o.id, now - 700, as_bytes("secret"));
    const Json blind = receive(sealed_elsewhere);
    f.eq(blind["status"], Json("new"), "accepted");
    f.eq(blind["body"], Json(), "null body");
    const Json views = ask(e, "channel.posts", {{"id", o.id_hex()}});
    // The three are the post published as named admin, the "hello" post and the sealed one. The
    // duplicate and the refused posts added nothing.
    f.eq(views.size(), 3u, "held posts");
    f.eq(views.back(),
         Json{{"author", hex_lower(o.id.public_key())},
              {"body", nullptr},
              {"id", hex_lower(sealed_elsewhere.id())},
              {"ts", now - 700}},
         "post view of the unopenable post");
    f.eq(ask(e, "channel.posts", {{"id", "xyz"}}), Json("invalid argument: hex: xyz"), "bad id");
    return f.out;
  });
}

// One post more than the channel holds is published, so the first must fall out. The numbered
// bodies and the recorded ids then show exactly which posts each answer contains.
TEST(ChannelMethods, HeldPostsDigestAndMissing) {
  WXR_IN_NETNS([]() -> std::string {
    TempDir t;
    Fails f;
    auto started = start(t.sub("p"));
    if (!started) return started.error().shown();
    Engine& e = **started;
    const std::string id = ask(e, "channel.create", {{"name", "c"}}).value("id", "");
    std::vector<std::string> ids;
    for (int i = 0; i < 501; ++i) {
      const Json p = ask(e, "channel.publish", {{"id", id}, {"body", std::to_string(i)}});
      // The publish answer carries the encoded post, so its id comes from decoding it. After the
      // loop, ids[i] belongs to the post with body i.
      ids.push_back(hex_lower(Post::decode(*hex_decode(p.value("post", "")))->id()));
    }
    const Json views = ask(e, "channel.posts", {{"id", id}});
    f.eq(views.size(), 500u, "500 held");
    f.eq(views.front()["id"], Json(ids[1]), "the first one gone");
    f.eq(views.front()["body"], Json("1"), "bodies open");
    const Json digest = ask(e, "channel.digest", {{"id", id}});
    Json newest = Json::array();
    // These are ids[500] down to ids[451], which makes 50. The digest runs newest first, the
    // opposite of channel.posts.
    for (int i = 500; i > 450; --i) newest.push_back(ids[i]);
    f.eq(digest, Json{{"ids", newest}}, "digest: 50 newest first");

    Json all = Json::array();
    for (const Json& v : views) all.push_back(v["id"]);
    f.eq(ask(e, "channel.missing", {{"id", id}, {"ids", all}}), Json{{"posts", Json::array()}},
         "nothing missing");
    // Without ids the caller counts as holding nothing. The answer is still limited to 20 posts,
    // so a caller has to ask again with the ids it has gained.
    const Json none = ask(e, "channel.missing", {{"id", id}});
    const Json junk = ask(e, "channel.missing", {{"id", id}, {"ids", Json{7, "zz", ids[500]}}});
    f.eq(none["posts"].size(), 20u, "20 posts");
    std::vector<std::string> got;
    for (const Json& p : none["posts"]) {
      got.push_back(hex_lower(Post::decode(*hex_decode(p.get<std::string>()))->id()));
    }
    // ids[481] to ids[500] are the last 20 of 501.
    f.eq(got, std::vector<std::string>(ids.begin() + 481, ids.end()),
         "the 20 newest, oldest first");
    f.eq(junk["posts"].size(), 20u, "bad ids skipped");
    // With ids[500] named as held, the window moves down by one and ends at ids[499]. In the first
    // answer that post is at index 18, as 481 + 18 = 499.
    f.eq(junk["posts"].back(), none["posts"][18], "the named id left out");
    f.eq(ask(e, "channel.digest", {{"id", Owner{}.id_hex()}}), Json("NO_CHANNEL: unknown channel"),
         "digest of a channel not held");
    f.eq(ask(e, "channel.missing", {{"id", Owner{}.id_hex()}}), Json("NO_CHANNEL: unknown channel"),
         "missing of a channel not held");
    return f.out;
  });
}

// The records are written straight into the store of a running engine before any channel method is
// called, so the first method has to load them. The second engine then repeats the load from the
// same directory.
TEST(ChannelLoad, StoredRecordsLoadOnceAndReplayAcrossRestarts) {
  WXR_IN_NETNS([]() -> std::string {
    TempDir t;
    Fails f;
    const Owner o;
    const Owner gone;
    const Key nb = random_key();
    const Key from = random_key();
    {
      auto started = start(t.sub("p"));
      if (!started) return started.error().shown();
      Engine& e = **started;
      Json r = o.record(o.admins(1, {}));
      r["read"] = false;
      // Of the three entries only the last is a key, so one neighbour is expected after the load.
      r["nb"] = Json{"zz", 7, hex_lower(nb)};
      store(e, channel_record_key(o.ch.id()), r.dump());
      const std::uint64_t now = e.now_ms();
      // Stamps run from now - 600000 in steps of one millisecond. Holding the newest 500 means
      // that the posts for i from 100 to 599 remain, which the ts checks below confirm at both
      // ends.
      for (std::uint64_t i = 0; i < 600; ++i) {
        const Post p = o.post(now - 600'000 + i, "p");
        store(e, post_record_key(p), post_record_value(p));
      }
      const Post orphan = gone.post(now, "x");
      store(e, post_record_key(orphan), post_record_value(orphan));

      // Two threads race the first load; both see the loaded map.
      Json lists[2];
      // Each thread writes its own element of lists, and the join comes before either is read, so
      // no lock is needed. The read counter checked later shows that the race did not cause a
      // second load.
      std::thread racer([&] { lists[0] = ask(e, "channel.list"); });
      lists[1] = ask(e, "channel.list");
      racer.join();
      f.eq(lists[0].size(), 1u, "racer sees the channel");
      f.eq(lists[1].size(), 1u, "caller sees the channel");
      f.eq(lists[0][0]["subscribersKnown"], Json(1), "one neighbour of three");
      const Json views = ask(e, "channel.posts", {{"id", o.id_hex()}});
      f.eq(views.size(), 500u, "newest 500 held");
      f.eq(views.front()["ts"], Json(now - 600'000 + 100), "oldest held");
      f.eq(views.back()["ts"], Json(now - 600'000 + 599), "newest held");
      // The read setting affects channel.receive, which answers with a null body below, but not
      // channel.posts, which opens bodies on request.
      f.eq(views.back()["body"], Json("p"), "posts open bodies with read off");
      const Json got =
          ask(e, "channel.receive",
              {{"post", hex_lower(o.post(now, "n").encode())}, {"from", hex_lower(from)}});
      f.eq(got["body"], Json(), "read off: no body");
      // The sender is not a neighbour here, so nb is the full list of targets.
      f.eq(got["forwardTo"], keys_of({nb}), "forwarded: the replay spent no budget");
      f.eq(e.channel_state().store_reads.load(), 1u, "the store read once");
    }
    auto again = start(t.sub("p"));
    if (!again) return again.error().shown();
    Engine& e = **again;
    const Json got =
        ask(e, "channel.receive",
            {{"post", hex_lower(o.post(e.now_ms(), "m").encode())}, {"from", hex_lower(from)}});
    // The neighbour now comes from the stored record, and the budget is again untouched by the
    // replay at this start.
    f.eq(got["forwardTo"], keys_of({nb}), "forwarded after a restart");
    // The store has been given more than 500 posts for this channel by now, and the engine still
    // holds 500.
    f.eq(ask(e, "channel.posts", {{"id", o.id_hex()}}).size(), 500u, "500 after a restart");
    f.eq(ask(e, "channel.list").size(), 1u, "the orphan post makes no channel");
    f.eq(e.channel_state().store_reads.load(), 1u, "one read in this life too");
    return f.out;
  });
}

// ---- Communities ----

TEST(CommunityMethods, CreateEditCheck) {
  WXR_IN_NETNS([]() -> std::string {
    TempDir t;
    Fails f;
    auto started = start(t.sub("p"));
    if (!started) return started.error().shown();
    Engine& e = **started;
    const std::string announce(32, 'a');
    const std::string group(32, 'b');
    // The same leniency as for channels applies: the name is cut to 80 characters, and the number
    // among the groups is skipped. The check below sees one group left.
    const Json made =
        ask(e, "community.create",
            {{"name", std::string(100, 'c')}, {"groups", Json{7, group}}, {"announce", announce}});
    const std::string v1 = made.value("community", "");
    const Json checked = ask(e, "community.check", {{"community", v1}});
    // With no current record to compare against, a valid record counts as newer.
    f.eq(checked,
         Json{{"announce", announce},
              {"groups", Json{group}},
              {"id", made["id"]},
              {"name", std::string(80, 'c')},
              {"newer", true},
              {"owner", hex_lower(identity_of(e))},
              {"valid", true},
              {"version", 1}},
         "fresh record");

    Json groups101 = Json::array();
    for (int i = 0; i < 101; ++i) groups101.push_back(group);
    struct Case {
      const char* method;
      Json params;
      Json want;
    };
    // The same bytes "00" give BAD from edit and FORGED from check, so callers must not expect one
    // code for a malformed record. Text that is not hex is reported as an invalid argument in
    // both.
    const Case errors[] = {
        {"community.create",
         {{"name", "x"}, {"groups", groups101}, {"announce", announce}},
         "BAD: too many groups"},
        {"community.create",
         {{"name", "x"}, {"groups", Json{"xyz"}}, {"announce", announce}},
         "invalid argument: hex: xyz"},
        {"community.create", {{"name", "x"}, {"announce", "ab"}}, "invalid argument: hex: ab"},
        {"community.create", {{"announce", announce}}, "invalid argument: missing name"},
        {"community.edit", {{"community", v1}, {"groups", groups101}}, "BAD: too many groups"},
        {"community.edit", {{"community", "00"}}, "BAD: malformed"},
        {"community.edit", {{"community", "0"}}, "invalid argument: hex"},
        {"community.check", {{"community", "00"}}, "FORGED: invalid community"},
        {"community.check", {{"community", v1}, {"current", "0"}}, "invalid argument: hex"},
    };
    for (const Case& c : errors) f.eq(ask(e, c.method, c.params), c.want, c.params.dump());

    // Edit replaces the group list as a whole and raises the version by one. The old group is gone
    // from v2, not joined by the new one.
    const std::string v2 = ask(e, "community.edit", {{"community", v1}, {"groups", Json{announce}}})
                               .value("community", "");
    const Json checked2 = ask(e, "community.check", {{"community", v2}, {"current", v1}});
    f.eq(checked2["version"], Json(2), "edited version");
    f.eq(checked2["groups"], Json{announce}, "edited groups");
    f.eq(checked2["newer"], Json(true), "v2 over v1");
    f.eq(ask(e, "community.check", {{"community", v1}, {"current", v2}})["newer"], Json(false),
         "v1 over v2");
    // A current value that is hex but no community makes newer false and is not an error. One that
    // is not a string, as in the next check, is treated as if it were absent, so newer is true.
    f.eq(ask(e, "community.check", {{"community", v1}, {"current", "00ff"}})["newer"], Json(false),
         "current no community");
    f.eq(ask(e, "community.check", {{"community", v1}, {"current", 5}})["newer"], Json(true),
         "current not a string");
    const Json emptied =
        ask(e, "community.check",
            {{"community", ask(e, "community.edit", {{"community", v2}})["community"]}});
    f.eq(emptied["groups"], Json::array(), "edit without groups empties the list");
    f.eq(emptied["version"], Json(3), "third version");

    // One changed bit at the end of the record is enough. The answer is an error, not a result
    // with valid set to false, so callers must handle the refusal.
    Bytes altered = *hex_decode(v1);
    altered.back() ^= 1;
    f.eq(ask(e, "community.check", {{"community", hex_lower(altered)}}),
         Json("FORGED: invalid community"), "altered signature");
    // This record is genuine and properly signed, so the refusal rests on ownership alone: the
    // engine's identity is not the owner's.
    const crypto::Identity stranger = crypto::Identity::generate();
    const auto theirs = channel::Community::create(stranger, "t", {}, {});
    f.eq(ask(e, "community.edit", {{"community", hex_lower(theirs->encode())}}),
         Json("NOT_OWNER: only the owner edits a community"), "another owner's record");
    return f.out;
  });
}

// ---- Two driver engines ----

TEST(ChannelDriver, CatchUpByDigest) {
  WXR_IN_NETNS([]() -> std::string {
    TempDir t;
    Fails f;
    EngineProcess::write_key_file(t.sub("ka"), std::string(64, 'a'));
    EngineProcess::write_key_file(t.sub("kb"), std::string(64, 'b'));
    const std::string config = R"({"ipHideDefault":"off"})";
    auto a = EngineProcess::start(t.sub("a"), t.sub("ka"), config);
    auto b = EngineProcess::start(t.sub("b"), t.sub("kb"), config);
    if (!a || !a->ready() || !b || !b->ready()) return "engines not ready";
    int n = 0;
    // One counter numbers the requests to both processes, so no id is used twice. An error or a
    // missing answer becomes null, which fails the comparisons that follow.
    const auto req = [&n](EngineProcess& p, const std::string& method, const Json& params) {
      const auto ans = p.request(++n, method, params);
      return ans && ans->contains("result") ? (*ans)["result"] : Json();
    };
    const Json a_key = req(*a, "info", Json::object())["identity"];
    const Json made = req(*a, "channel.create", {{"name", "feed"}});
    const Json id = made["id"];
    for (int i = 0; i < 30; ++i)
      (void)req(*a, "channel.publish", {{"id", id}, {"body", std::to_string(i)}});
    f.eq(req(*b, "channel.join", {{"invite", made["invite"]}})["id"], id, "B joins");

    // Rounds of digest and missing posts until B lacks nothing.
    int rounds = 0;
    // B first names no posts and gets the 20 newest, then names those 20 and gets the other 10.
    // The third pass finds nothing and leaves before the increment, so rounds ends at 2. The bound
    // of 5 stops a catch-up that makes no progress, and 30 posts fit within the 50 ids of a
    // digest.
    for (; rounds < 5; ++rounds) {
      const Json digest = req(*b, "channel.digest", {{"id", id}});
      const Json missing = req(*a, "channel.missing", {{"id", id}, {"ids", digest["ids"]}});
      if (missing["posts"].empty()) break;
      for (const Json& p : missing["posts"]) {
        const Json got = req(*b, "channel.receive", {{"post", p}, {"from", a_key}});
        // B never receives an admin list. A's posts are accepted because the invite names A as the
        // owner.
        f.eq(got["status"], Json("new"), "caught-up post");
      }
    }
    f.eq(rounds, 2, "two rounds of 20 and 10");
    f.eq(req(*b, "channel.posts", {{"id", id}}).size(), 30u, "B holds all 30");
    // Ids are sorted because B received the newer batch before the older one, so the order held
    // may differ from A's. The comparison is about which posts are held.
    const auto id_set = [&](EngineProcess& p) {
      std::vector<std::string> ids;
      for (const Json& v : req(p, "channel.posts", {{"id", id}})) ids.push_back(v["id"]);
      std::sort(ids.begin(), ids.end());
      return ids;
    };
    f.eq(id_set(*b), id_set(*a), "the same posts");
    return f.out;
  });
}

}  // namespace
}  // namespace wxr::api
