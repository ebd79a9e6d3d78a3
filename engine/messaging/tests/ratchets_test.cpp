#include "messaging/ratchets.h"

#include <gtest/gtest.h>

#include <string>

#include "keys/crypto.h"
#include "base/wire.h"

namespace wxr::ratchet {
namespace {

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A MemStore whose puts can be made to fail with a chosen error. NotDurable writes
// the value first, as a file store whose flush failed would.
class FlakyStore final : public Store {
 public:
  std::optional<Bytes> get(std::string_view key) const override { return mem_.get(key); }
  StoreStatus put(std::string_view key, ByteView value) override {
    if (fail_ == StoreError::Io) return std::unexpected(StoreError::Io);
    auto r = mem_.put(key, value);
    if (r && fail_) return std::unexpected(*fail_);
    return r;
  }
  StoreStatus del(std::string_view key) override { return mem_.del(key); }
  std::vector<std::string> keys(std::string_view prefix) const override {
    return mem_.keys(prefix);
  }
  StoreStatus sync() override { return {}; }
  bool rollback_detected() const override { return false; }
  void fail_puts(std::optional<StoreError> e) { fail_ = e; }

 private:
  MemStore mem_;
  std::optional<StoreError> fail_;
};

// One side of a conversation: its identity, its store and its ratchets.
struct Side {
  ContactId id{};
  FlakyStore store;
  Ratchets r;
  void restart() { r = Ratchets::load(store); }
};

// hi.id > lo.id, both sharing one secret, as the client sets them up.
struct Conversation {
  Side hi, lo;
  Secret<32> secret = crypto::random_secret<32>();

  Conversation() {
    hi.id.fill(0xc0);
    lo.id.fill(0x30);
  }
  // The larger identity asks; the smaller answers with a prekey; the asker
  // initiates and confirms with a sealed empty message.
  void set_up() {
    const PrekeyBundle pk = lo.r.new_prekey(lo.store, hi.id, secret);
    ASSERT_TRUE(hi.r.initiate(hi.store, hi.id, lo.id, secret, pk.sid, pk.kem_public, pk.dh_public));
    auto hello = hi.r.seal(hi.store, lo.id, {});
    ASSERT_TRUE(hello.has_value());
    auto opened = lo.r.open(lo.store, lo.id, hi.id, *hello);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(opened->plaintext.empty());
    EXPECT_TRUE(opened->new_session);
  }
  Bytes hi_to_lo(const std::string& t) { return hi.r.seal(hi.store, lo.id, text(t)).value(); }
  Bytes lo_to_hi(const std::string& t) { return lo.r.seal(lo.store, hi.id, text(t)).value(); }
  std::optional<Bytes> at_lo(ByteView m) {
    auto o = lo.r.open(lo.store, lo.id, hi.id, m);
    return o ? std::optional(o->plaintext) : std::nullopt;
  }
  std::optional<Bytes> at_hi(ByteView m) {
    auto o = hi.r.open(hi.store, hi.id, lo.id, m);
    return o ? std::optional(o->plaintext) : std::nullopt;
  }
};

std::optional<std::uint8_t> confirmed_flag(const Store& s, const ContactId& contact) {
  auto v = s.get(ratchet_key(contact));
  if (!v || v->size() < 17) return std::nullopt;
  return (*v)[16];
}

TEST(Ratchets, SetUpAsTheClientDoes) {
  Conversation c;
  const PrekeyBundle pk = c.lo.r.new_prekey(c.lo.store, c.hi.id, c.secret);
  EXPECT_EQ(pk.sid, session_id(c.secret));
  EXPECT_EQ(pk.kem_public.size(), 1184u);
  ASSERT_EQ(c.lo.store.get("ratpk/" + hex_lower(c.hi.id)).value().size(), 144u);

  ASSERT_TRUE(
      c.hi.r.initiate(c.hi.store, c.hi.id, c.lo.id, c.secret, pk.sid, pk.kem_public, pk.dh_public));
  EXPECT_EQ(confirmed_flag(c.hi.store, c.lo.id), 0);
  EXPECT_EQ(c.hi.r.sid(c.lo.id), pk.sid);
  EXPECT_EQ(c.lo.r.sid(c.hi.id), Sid{});

  auto opened =
      c.lo.r.open(c.lo.store, c.lo.id, c.hi.id, c.hi.r.seal(c.hi.store, c.lo.id, {}).value());
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->new_session);
  EXPECT_TRUE(opened->plaintext.empty());
  EXPECT_FALSE(c.lo.store.get("ratpk/" + hex_lower(c.hi.id)).has_value());
  EXPECT_FALSE(c.lo.r.has_prekey(c.hi.id));
  EXPECT_EQ(confirmed_flag(c.lo.store, c.hi.id), 1);
  EXPECT_EQ(c.lo.r.sid(c.hi.id), pk.sid);

  EXPECT_EQ(c.at_hi(c.lo_to_hi("hello")), text("hello"));
  EXPECT_EQ(confirmed_flag(c.hi.store, c.lo.id), 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(c.at_lo(c.hi_to_lo("ping")), text("ping"));
    EXPECT_EQ(c.at_hi(c.lo_to_hi("pong")), text("pong"));
  }
  // Records live under their own prefixes; "rat/" never lists a prekey.
  EXPECT_EQ(c.lo.store.keys("rat/"), std::vector<std::string>{"rat/" + hex_lower(c.hi.id)});
  EXPECT_EQ(c.lo.store.keys("ratpk/"), std::vector<std::string>{});
}

TEST(Ratchets, WrongSidStoresNothing) {
  Conversation c;
  const PrekeyBundle pk = c.lo.r.new_prekey(c.lo.store, c.hi.id, c.secret);
  Sid wrong = pk.sid;
  wrong[0] ^= 1;
  EXPECT_FALSE(
      c.hi.r.initiate(c.hi.store, c.hi.id, c.lo.id, c.secret, wrong, pk.kem_public, pk.dh_public));
  EXPECT_FALSE(c.hi.r.initiate(c.hi.store, c.hi.id, c.lo.id, c.secret, pk.sid,
                               ByteView(pk.kem_public).first(1183), pk.dh_public));
  EXPECT_TRUE(c.hi.store.keys("").empty());
  EXPECT_EQ(c.hi.r.sid(c.lo.id), Sid{});
  EXPECT_FALSE(c.hi.r.seal(c.hi.store, c.lo.id, text("x")).has_value());
}

TEST(Ratchets, FreshInitiationWinsThroughAStoredPrekey) {
  Conversation c;
  c.set_up();
  EXPECT_EQ(c.at_hi(c.lo_to_hi("one")), text("one"));

  // The asker lost its session and asks again: a new prekey, a new initiation.
  Secret<32> secret2 = crypto::random_secret<32>();
  const PrekeyBundle pk2 = c.lo.r.new_prekey(c.lo.store, c.hi.id, secret2);
  ASSERT_TRUE(c.hi.r.initiate(c.hi.store, c.hi.id, c.lo.id, secret2, pk2.sid, pk2.kem_public,
                              pk2.dh_public));
  auto second = c.lo.r.open(c.lo.store, c.lo.id, c.hi.id, c.hi_to_lo("again"));
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->new_session);
  EXPECT_EQ(second->plaintext, text("again"));
  EXPECT_EQ(c.lo.r.sid(c.hi.id), pk2.sid);
  EXPECT_EQ(c.at_hi(c.lo_to_hi("two")), text("two"));

  // A third initiation against the consumed prekey finds no prekey to open it.
  ASSERT_TRUE(c.hi.r.initiate(c.hi.store, c.hi.id, c.lo.id, secret2, pk2.sid, pk2.kem_public,
                              pk2.dh_public));
  EXPECT_FALSE(c.at_lo(c.hi_to_lo("third")).has_value());
  EXPECT_EQ(c.lo.r.sid(c.hi.id), pk2.sid);
}

// Answering a repeated request for one secret offers the one stored prekey, also after
// a reload, so whichever answer the asker starts from opens; a new secret gets a new one.
TEST(Ratchets, OfferRepeatsThePrekeyOfTheSameSecret) {
  Conversation c;
  const PrekeyBundle first = c.lo.r.offer_prekey(c.lo.store, c.hi.id, c.secret);
  const auto record = c.lo.store.get(prekey_key(c.hi.id));
  c.lo.restart();
  const PrekeyBundle again = c.lo.r.offer_prekey(c.lo.store, c.hi.id, c.secret);
  EXPECT_EQ(again.sid, first.sid);
  EXPECT_EQ(again.dh_public, first.dh_public);
  EXPECT_EQ(again.kem_public, first.kem_public);
  EXPECT_EQ(c.lo.store.get(prekey_key(c.hi.id)), record);
  ASSERT_TRUE(c.hi.r.initiate(c.hi.store, c.hi.id, c.lo.id, c.secret, first.sid, first.kem_public,
                              first.dh_public));
  EXPECT_EQ(c.at_lo(c.hi_to_lo("from the first answer")), text("from the first answer"));

  // Once the prekey is used, or for another secret, the offer is a fresh prekey.
  const PrekeyBundle after = c.lo.r.offer_prekey(c.lo.store, c.hi.id, c.secret);
  EXPECT_EQ(after.sid, first.sid);
  EXPECT_NE(after.dh_public, first.dh_public);
  const Secret<32> secret2 = crypto::random_secret<32>();
  const PrekeyBundle other = c.lo.r.offer_prekey(c.lo.store, c.hi.id, secret2);
  EXPECT_EQ(other.sid, session_id(secret2));
  EXPECT_NE(other.dh_public, after.dh_public);
}

TEST(Ratchets, FailedOpenKeepsThePrekey) {
  Conversation c;
  const PrekeyBundle pk = c.lo.r.new_prekey(c.lo.store, c.hi.id, c.secret);
  ASSERT_TRUE(
      c.hi.r.initiate(c.hi.store, c.hi.id, c.lo.id, c.secret, pk.sid, pk.kem_public, pk.dh_public));
  Bytes hello = c.hi_to_lo("hi");
  Bytes bad = hello;
  bad.back() ^= 1;
  EXPECT_FALSE(c.at_lo(bad).has_value());
  EXPECT_TRUE(c.lo.r.has_prekey(c.hi.id));
  EXPECT_TRUE(c.lo.store.get(prekey_key(c.hi.id)).has_value());
  EXPECT_EQ(c.at_lo(hello), text("hi"));
}

TEST(Ratchets, ReloadMidConversation) {
  Conversation c;
  c.set_up();
  EXPECT_EQ(c.at_hi(c.lo_to_hi("a")), text("a"));
  const Bytes late1 = c.hi_to_lo("late1");
  const Bytes now = c.hi_to_lo("now");
  EXPECT_EQ(c.at_lo(now), text("now"));
  const Bytes late2 = c.lo_to_hi("late2");
  // A prekey for a third contact survives the reload too.
  ContactId third{};
  third.fill(0x77);
  (void)c.lo.r.new_prekey(c.lo.store, third, c.secret);

  c.hi.restart();
  c.lo.restart();
  EXPECT_TRUE(c.lo.r.has_prekey(third));
  EXPECT_EQ(c.lo.r.sid(c.hi.id), session_id(c.secret));
  EXPECT_EQ(c.at_lo(late1), text("late1"));
  EXPECT_EQ(c.at_hi(late2), text("late2"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(c.at_lo(c.hi_to_lo("x")), text("x"));
    EXPECT_EQ(c.at_hi(c.lo_to_hi("y")), text("y"));
  }
}

TEST(Ratchets, LoadSkipsUnreadableRecords) {
  Conversation c;
  c.set_up();
  MemStore s;
  ContactId a{}, b{}, d{};
  a.fill(1);
  b.fill(2);
  d.fill(3);
  const Bytes good = c.hi.store.get(ratchet_key(c.lo.id)).value();
  Bytes corrupt = good;
  corrupt[17] ^= 0xff;  // the session's magic
  ASSERT_TRUE(s.put(ratchet_key(a), good));
  ASSERT_TRUE(s.put(ratchet_key(b), corrupt));
  ASSERT_TRUE(s.put(ratchet_key(d), Bytes(good.begin(), good.begin() + 16)));
  ASSERT_TRUE(s.put("rat/" + std::string(64, 'A'), good));  // not hex_lower
  ASSERT_TRUE(s.put("rat/" + hex_lower(a) + "00", good));
  ASSERT_TRUE(s.put(prekey_key(a), Bytes(143, 1)));
  ASSERT_TRUE(s.put(prekey_key(b), Bytes(144, 1)));
  ASSERT_TRUE(s.put(prekey_key(d), Bytes(145, 1)));

  Ratchets r = Ratchets::load(s);
  EXPECT_EQ(r.sid(a), session_id(c.secret));
  EXPECT_EQ(r.sid(b), Sid{});
  EXPECT_EQ(r.sid(d), Sid{});
  EXPECT_FALSE(r.has_prekey(a));
  EXPECT_TRUE(r.has_prekey(b));
  EXPECT_FALSE(r.has_prekey(d));
  // The loaded copy is the live session: it talks to lo.
  EXPECT_EQ(c.at_lo(r.seal(s, a, text("from a copy")).value()), text("from a copy"));
}

TEST(Ratchets, SealReleasesNothingThatWasNotStored) {
  for (StoreError e : {StoreError::Io, StoreError::NotDurable}) {
    SCOPED_TRACE(static_cast<int>(e));
    Conversation c;
    c.set_up();
    EXPECT_EQ(c.at_lo(c.hi_to_lo("stored")), text("stored"));
    c.hi.store.fail_puts(e);
    EXPECT_FALSE(c.hi.r.seal(c.hi.store, c.lo.id, text("lost")).has_value());
    c.hi.store.fail_puts(std::nullopt);
    // After a restart from what the store holds, the next message must not reuse a
    // key whose message was released: the peer opens it, and a replay fails.
    c.hi.restart();
    const Bytes after = c.hi_to_lo("after restart");
    EXPECT_EQ(c.at_lo(after), text("after restart"));
    EXPECT_FALSE(c.at_lo(after).has_value());
    EXPECT_EQ(c.at_hi(c.lo_to_hi("reply")), text("reply"));
  }
}

TEST(Ratchets, ForgetRemovesBothRecords) {
  Conversation c;
  c.set_up();
  (void)c.lo.r.new_prekey(c.lo.store, c.hi.id, c.secret);
  c.lo.r.forget(c.lo.store, c.hi.id);
  EXPECT_TRUE(c.lo.store.keys("").empty());
  EXPECT_EQ(c.lo.r.sid(c.hi.id), Sid{});
  EXPECT_FALSE(c.lo.r.has_prekey(c.hi.id));
  EXPECT_FALSE(c.at_lo(c.hi_to_lo("gone")).has_value());
}

TEST(Ratchets, BothSidesAgreeWhicheverInitiates) {
  // The smaller identity initiating works as well: ordering fixes the ad, not roles.
  Conversation c;
  const PrekeyBundle pk = c.hi.r.new_prekey(c.hi.store, c.lo.id, c.secret);
  ASSERT_TRUE(
      c.lo.r.initiate(c.lo.store, c.lo.id, c.hi.id, c.secret, pk.sid, pk.kem_public, pk.dh_public));
  EXPECT_EQ(c.at_hi(c.lo_to_hi("up")), text("up"));
  EXPECT_EQ(c.at_lo(c.hi_to_lo("down")), text("down"));
}

}  // namespace
}  // namespace wxr::ratchet
