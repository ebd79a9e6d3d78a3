/*
 * Tests the wire format between parent and child nodes in three layers. Messages are one kind byte
 * followed by JSON, checked by round trips and by feeding decode hand-written text. Two Dh key
 * pairs must derive the same link key when each end passes the other's public key and then the
 * child's and the parent's in that order. A link key in turn seals epoch keys into a base64 blob,
 * and sealed_text builds such blobs from hand-written JSON so that open_keys can be given lists
 * seal_keys would not write.
 */
#include "calls/edgewire.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "calls/tests/chain_fixture.h"
#include "calls/util.h"
#include "keys/tests/test_util.h"

namespace wxr::calls::edgewire {
namespace {

using Ids = std::vector<std::string>;

Bytes frame(std::string_view json) {
  Bytes out(json.size() + 1, kKind);
  std::copy(json.begin(), json.end(), out.begin() + 1);
  return out;
}

std::string text_of(const Bytes& b) { return std::string(b.begin() + 1, b.end()); }

std::optional<Msg> read(std::string_view json) { return Msg::decode(frame(json), 65536); }

Chain one_cert_chain() {
  const auto root = test::identity(1);
  const auto next = test::identity(2);
  return {test::cert(root, "m1", 1, {&next})};
}

TEST(EdgeWire, EveryKindRoundTripsAndWritesKeysInByteOrder) {
  const Chain chain = one_cert_chain();
  // The checks below pick messages by position (0, 1, 2, 3, 7, 9 and the last), so an entry
  // inserted in between shifts what they look at.
  const std::vector<Msg> msgs = {
      Msg::Hello{"ZA==", 3, true, true},
      Msg::Hello{"ZA==", 1, false, false},
      Msg::Welcome{
          true, Card{"{\"v\":1}", "c2ln"}, chain, "ZA==", "a2V5cw==", true, {"s1"}, {"u1", "u2"}},
      Msg::Welcome{false, std::nullopt, std::nullopt, "ZA==", "k", false, {}, {}},
      Msg::Redirect{{"a", "b"}},
      Msg::Keys{"a2V5cw=="},
      Msg::Card{Card{"body", "sig"}, chain},
      Msg::Card{Card{"body", "sig"}, std::nullopt},
      Msg::Up{{"s"}, {"u"}},
      Msg::Beat{true, 100000},
      Msg::Bye{},
  };
  for (const auto& m : msgs) {
    const Bytes bytes = m.encode();
    SCOPED_TRACE(text_of(bytes));
    ASSERT_EQ(bytes[0], kKind);
    const auto back = Msg::decode(bytes, 65536);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->body.index(), m.body.index());
    // Messages are compared through their bytes: a field lost in decoding shows up in the second
    // encoding. A field that encode itself drops would pass here, and only the exact checks below
    // can catch it.
    EXPECT_EQ(back->encode(), bytes);
  }
  EXPECT_EQ(text_of(msgs[0].encode()), R"({"d":"ZA==","fo":true,"hop":3,"low":true,"t":"hello"})");
  // False flags are left out of a hello, whereas the welcome below writes low even when false and
  // sb and up even when empty, but omits a, card and chain.
  EXPECT_EQ(text_of(msgs[1].encode()), R"({"d":"ZA==","hop":1,"t":"hello"})");
  EXPECT_EQ(text_of(msgs[3].encode()),
            R"({"d":"ZA==","keys":"k","low":false,"sb":[],"t":"welcome","up":[]})");
  EXPECT_EQ(text_of(msgs[9].encode()), R"({"lo":true,"spare":100000,"t":"beat"})");
  EXPECT_EQ(msgs.back().encode(), frame(R"({"t":"bye"})"));
  EXPECT_EQ(msgs.back().encode().size(), 12u);

  const auto welcome = Msg::decode(msgs[2].encode(), 65536);
  ASSERT_TRUE(welcome.has_value());
  const auto* w = welcome->as<Msg::Welcome>();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->a);
  EXPECT_TRUE(w->low);
  EXPECT_EQ(w->card, (Card{"{\"v\":1}", "c2ln"}));
  ASSERT_TRUE(w->chain.has_value());
  ASSERT_EQ(w->chain->size(), 1u);
  EXPECT_EQ((*w->chain)[0].to_json(), chain[0].to_json());
  EXPECT_EQ(w->up, (Ids{"u1", "u2"}));
  EXPECT_EQ(w->sb, (Ids{"s1"}));
  const std::string card_text = text_of(msgs[7].encode());
  EXPECT_EQ(card_text, R"({"card":{"c":"body","s":"sig"},"t":"card"})");
}

TEST(EdgeWire, DecodeTakesWhatEachFieldRuleAllows) {
  // Copies of the decoded kind: a failed read fails the test rather than crashing.
  const auto kind = []<typename K>(std::string_view j, K) -> K {
    const auto m = read(j);
    const K* k = m ? m->as<K>() : nullptr;
    EXPECT_NE(k, nullptr) << j;
    return k ? *k : K{};
  };
  const auto hello = [&](std::string_view j) { return kind(j, Msg::Hello{}); };
  const auto beat = [&](std::string_view j) { return kind(j, Msg::Beat{}); };
  // hop is capped at 1000 rather than refused, and a negative, fractional, non-numeric or absent
  // value reads as 0.
  EXPECT_EQ(hello(R"({"t":"hello","d":"x","hop":5000})").hop, 1000u);
  EXPECT_EQ(hello(R"({"t":"hello","d":"x","hop":-1})").hop, 0u);
  EXPECT_EQ(hello(R"({"t":"hello","d":"x","hop":2.5})").hop, 0u);
  EXPECT_EQ(hello(R"({"t":"hello","d":"x","hop":"3"})").hop, 0u);
  EXPECT_EQ(hello(R"({"t":"hello","d":"x"})").hop, 0u);
  EXPECT_EQ(hello(R"({"t":"hello","d":"x","hop":999})").hop, 999u);
  EXPECT_FALSE(hello(R"({"t":"hello","d":"x","low":1,"fo":"true"})").low);
  EXPECT_FALSE(hello(R"({"t":"hello","d":"x","low":1,"fo":"true"})").fo);
  // spare is capped at 100000 and floored at 0. Unlike hop it keeps the whole part of a fraction,
  // so 41.9 gives 41.
  EXPECT_EQ(beat(R"({"t":"beat","spare":1e9})").spare, 100000u);
  EXPECT_EQ(beat(R"({"t":"beat","spare":-3})").spare, 0u);
  EXPECT_EQ(beat(R"({"t":"beat","spare":"x"})").spare, 0u);
  EXPECT_EQ(beat(R"({"t":"beat","spare":41.9,"lo":true})").spare, 41u);
  EXPECT_TRUE(beat(R"({"t":"beat","lo":true})").lo);

  // Left without its closing brace so that each case can append fields. The malformed optional
  // ones below are dropped and the message is still accepted, while a malformed up is among the
  // refused cases.
  const std::string w = R"({"t":"welcome","d":"x","keys":"k")";
  EXPECT_TRUE(kind(w + R"(,"up":["a"]})", Msg::Welcome{}).sb.empty());
  EXPECT_TRUE(kind(w + R"(,"up":[],"sb":[1]})", Msg::Welcome{}).sb.empty());
  const auto bad_card = kind(w + R"(,"up":[],"card":{"c":"x"},"chain":[{}]})", Msg::Welcome{});
  EXPECT_FALSE(bad_card.card.has_value());
  EXPECT_FALSE(bad_card.chain.has_value());
  const auto card = kind(R"({"t":"card","card":{"c":"x","s":"y","z":1},"chain":[1]})", Msg::Card{});
  EXPECT_EQ(card.card, (Card{"x", "y"}));
  EXPECT_FALSE(card.chain.has_value());
  EXPECT_EQ(kind(R"({"t":"up","up":["p"],"x":1})", Msg::Up{}).up, (Ids{"p"}));

  // Required fields and shapes: each of these gives nothing.
  const char* refused[] = {
      R"({"t":"hello"})",
      R"({"t":"hello","d":1})",
      R"({"t":"welcome","d":"x","keys":"k"})",
      R"({"t":"welcome","d":"x","keys":"k","up":[1]})",
      R"({"t":"welcome","d":"x","up":[]})",
      R"({"t":"welcome","keys":"k","up":[]})",
      R"({"t":"redirect"})",
      R"({"t":"redirect","to":"a"})",
      R"({"t":"keys","keys":3})",
      R"({"t":"card","card":{"c":"x"}})",
      R"({"t":"card"})",
      R"({"t":"up","sb":[]})",
      R"({"t":"Bye"})",
      R"({"t":"b"})",
      R"({"t":"byebyebye"})",
      R"({"t":7})",
      R"({})",
      R"(["t","bye"])",
      R"({"t":"bye"} {})",
      R"({"t":"bye")",
      "{\"t\":\"bye\",\"x\":\"\xff\"}",
  };
  // The type must match in full and in case, nothing may follow the object, and strings must be
  // valid UTF-8. The last entry is an ordinary literal because a raw string would hold \xff as
  // four characters instead of one byte.
  for (const char* j : refused) EXPECT_FALSE(read(j).has_value()) << j;
}

TEST(EdgeWire, FrameBoundsAndKindByte) {
  const Bytes bye = Msg{Msg::Bye{}}.encode();
  EXPECT_FALSE(Msg::decode({}, 100).has_value());
  Bytes other = bye;
  other[0] = 0x0A;
  EXPECT_FALSE(Msg::decode(other, 100).has_value());
  // The limit counts the whole frame, kind byte included: the 12-byte bye passes at 12 and fails
  // at 11.
  EXPECT_TRUE(Msg::decode(bye, bye.size()).has_value());
  EXPECT_FALSE(Msg::decode(bye, bye.size() - 1).has_value());
  EXPECT_FALSE(Msg::decode(Bytes{kKind}, 100).has_value());
}

TEST(EdgeWire, LinkKeyAgreesOnlyWithChildFirstInTheSalt) {
  ByteArray<32> one;
  one.fill(0x01);
  ByteArray<32> two;
  two.fill(0x02);
  const auto c = Dh::from_secret(Secret<32>(one));
  const auto p = Dh::from_secret(Secret<32>(two));
  const auto& cp = c.public_key();
  const auto& pp = p.public_key();
  const auto at_child = c.link_key(pp, cp, pp, "m1");
  const auto at_parent = p.link_key(cp, cp, pp, "m1");
  ASSERT_TRUE(at_child && at_parent);
  // Agreement alone would still hold if both ends changed their derivation together; the constant
  // pins the exact bytes.
  EXPECT_EQ(util::hex(at_child->view()),
            "6a4252dfada7ac8f47f81e9eb44b57959fbdd8bbe6e87d6328d48fac484999e9");
  EXPECT_EQ(util::hex(at_parent->view()), util::hex(at_child->view()));
  // Swapping the two salt keys, or changing the final string, must give a different key even for
  // the same pair of secrets.
  EXPECT_NE(util::hex(p.link_key(cp, pp, cp, "m1")->view()), util::hex(at_child->view()));
  EXPECT_NE(util::hex(c.link_key(pp, pp, cp, "m1")->view()), util::hex(at_child->view()));
  EXPECT_NE(util::hex(c.link_key(pp, cp, pp, "m2")->view()), util::hex(at_child->view()));

  // No link from a low-order point or a value of the wrong size.
  EXPECT_FALSE(c.link_key(ByteArray<32>{}, ByteArray<32>{}, cp, "m1").has_value());
  ByteArray<32> order_one{};
  order_one[0] = 1;
  EXPECT_FALSE(c.link_key(order_one, order_one, cp, "m1").has_value());
  // link_key takes a view, so a 31-byte key compiles and has to be refused at run time.
  EXPECT_FALSE(c.link_key(ByteView(pp).first(31), cp, pp, "m1").has_value());

  const auto r1 = Dh::random();
  const auto r2 = Dh::random();
  EXPECT_NE(r1.public_key(), r2.public_key());
  EXPECT_EQ(util::hex(r1.link_key(r2.public_key(), r1.public_key(), r2.public_key(), "x")->view()),
            util::hex(r2.link_key(r1.public_key(), r1.public_key(), r2.public_key(), "x")->view()));
}

SecretBytes key_bytes(std::uint8_t n, std::size_t len = 16) { return SecretBytes(Bytes(len, n)); }

// Mixes the edges of the format: a negative epoch, key ids 0 and the largest 64-bit value, and key
// lengths of 1, 16 and 32 bytes. One key in epoch -1 and three in epoch 7 make the 4 that
// key_count must report; epoch 8 adds none.
EpochKeys three_epochs() {
  EpochKeys keys;
  keys[-1].emplace(0, key_bytes(1));
  keys[7].emplace(1, key_bytes(2, 32));
  keys[7].emplace(9, key_bytes(3, 1));
  keys[7].emplace(std::numeric_limits<std::uint64_t>::max(), key_bytes(4));
  keys[8];  // an epoch without keys
  return keys;
}

Secret<32> link_of(std::uint8_t n) {
  ByteArray<32> k;
  k.fill(n);
  return Secret<32>(k);
}

// A blob whose plaintext is written by hand.
std::string sealed_text(const Secret<32>& link, std::string_view plain) {
  // The blob is base64 of the nonce and then the ciphertext. Sealing with kKeysAd, as open_keys
  // expects, gets the text past decryption, so that the parsing rules decide the outcome.
  ByteArray<kNonceLen> nonce{};
  Bytes out(nonce.begin(), nonce.end());
  const Bytes ct = crypto::xchacha_seal(link, nonce, as_bytes(kKeysAd), as_bytes(plain));
  out.insert(out.end(), ct.begin(), ct.end());
  return util::b64(out);
}

TEST(EdgeWire, SealedKeysOpenOnlyUnderTheirLinkKey) {
  const auto link = link_of(5);
  const EpochKeys keys = three_epochs();
  const std::string blob = seal_keys(link, keys);
  const auto opened = open_keys(link, blob);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(same_keys(*opened, keys));
  EXPECT_EQ(key_count(*opened), 4u);
  EXPECT_NE(seal_keys(link, keys), blob);  // a fresh nonce each time

  EXPECT_FALSE(open_keys(link_of(6), blob).has_value());
  auto raw = *util::unb64(blob);
  // One flipped bit must break any region: byte 0 lies in the 24-byte nonce, byte 30 in the
  // ciphertext and the final byte in the tag.
  for (std::size_t i : {std::size_t{0}, std::size_t{30}, raw.size() - 1}) {
    auto altered = raw;
    altered[i] ^= 0x01;
    EXPECT_FALSE(open_keys(link, util::b64(altered)).has_value()) << i;
  }
  // One byte short of the smallest possible blob, a 24-byte nonce plus a 16-byte tag.
  raw.resize(39);
  EXPECT_FALSE(open_keys(link, util::b64(raw)).has_value());
  EXPECT_FALSE(open_keys(link, "*").has_value());
  // No keys at all still seal and open: an empty list.
  const auto empty = open_keys(link, seal_keys(link, {}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // The plaintext is the documented key list.
  ByteArray<kNonceLen> nonce{};
  EpochKeys one;
  one[7].emplace(1, SecretBytes(Bytes{'a'}));
  // With the nonce passed in, the text can be recovered without open_keys by decrypting what
  // follows the first kNonceLen bytes, which shows the exact JSON.
  const auto fixed = *util::unb64(seal_keys(link, one, nonce));
  const auto plain =
      crypto::xchacha_open(link, nonce, as_bytes(kKeysAd), ByteView(fixed).subspan(kNonceLen));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(std::string(plain->begin(), plain->end()), R"([{"e":7,"k":[[1,"YQ=="]]}])");
}

TEST(EdgeWire, KeyListRulesWhenOpening) {
  const auto link = link_of(9);
  constexpr auto kTop = std::numeric_limits<std::int64_t>::max();
  constexpr auto kBottom = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    const char* plain;
    // Unset means open_keys must refuse the text; a set but empty list means it opens with no
    // epochs. Pairs stand in ascending epoch order, as the result is iterated: 1e30 is written
    // before -1e30, yet kTop is listed last.
    std::optional<std::vector<std::pair<std::int64_t, std::size_t>>> epochs;  // epoch, keys
  };
  const Case cases[] = {
      {"integral float epoch", R"([{"e":7.0,"k":[[1,"YQ=="]]}])", {{{7, 1}}}},
      {"fractional epoch", R"([{"e":3.5,"k":[]}])", std::nullopt},
      {"negative key id", R"([{"e":1,"k":[[-1,"YQ=="]]}])", std::nullopt},
      {"float key id", R"([{"e":1,"k":[[1.0,"YQ=="]]}])", std::nullopt},
      {"key not base64", R"([{"e":1,"k":[[1,"*"]]}])", std::nullopt},
      {"pair too short", R"([{"e":1,"k":[[1]]}])", std::nullopt},
      {"extra pair elements ignored", R"([{"e":1,"k":[[1,"YQ==",3]]}])", {{{1, 1}}}},
      {"no k", R"([{"e":1}])", std::nullopt},
      {"no e", R"([{"k":[]}])", std::nullopt},
      {"string e", R"([{"e":"1","k":[]}])", std::nullopt},
      {"not an object", R"([[1]])", std::nullopt},
      {"not an array", R"({"e":1,"k":[]})", std::nullopt},
      {"empty list", "[]", {{}}},
      {"empty k", R"([{"e":-4,"k":[]}])", {{{-4, 0}}}},
      {"huge epochs saturate",
       R"([{"e":1e30,"k":[]},{"e":-1e30,"k":[]}])",
       {{{kBottom, 0}, {kTop, 0}}}},
      {"u64 epoch saturates", R"([{"e":18446744073709551615,"k":[]}])", {{{kTop, 0}}}},
      {"later epoch replaces",
       R"([{"e":2,"k":[[1,"YQ=="],[2,"YQ=="]]},{"e":2,"k":[[3,"YQ=="]]}])",
       {{{2, 1}}}},
      {"later key id replaces", R"([{"e":2,"k":[[1,"YQ=="],[1,"Yg=="]]}])", {{{2, 1}}}},
      {"not JSON", "[", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = open_keys(link, sealed_text(link, c.plain));
    ASSERT_EQ(got.has_value(), c.epochs.has_value());
    if (!got) continue;
    std::vector<std::pair<std::int64_t, std::size_t>> shape;
    for (const auto& [e, ids] : *got) shape.emplace_back(e, ids.size());
    // The counts tell replacing from merging: epoch 2 given keys 1 and 2, and then again with key
    // 3, ends with one key where a merge would leave three.
    EXPECT_EQ(shape, *c.epochs);
  }
  // The count is 1 whichever duplicate wins, so this looks at the key byte itself: YQ== decodes to
  // a and Yg== to b.
  const auto replaced =
      open_keys(link, sealed_text(link, R"([{"e":2,"k":[[1,"YQ=="],[1,"Yg=="]]}])"));
  EXPECT_EQ(replaced->at(2).at(1).view()[0], 'b');
}

}  // namespace
}  // namespace wxr::calls::edgewire
