/*
 * Checks how succession certificates are built, verified, read, written and ranked, and how a ban
 * list trims itself. Identities come from fixed one-byte seeds, so their ids and keys are the same
 * on each run. The signature covers the text from cert_body, so the tests of that text and of the
 * JSON form guard what verify_chain relies on. A field changed after signing no longer matches its
 * signature; tests therefore change first and sign again, unless a broken signature is the point.
 * Where a certificate has several faults, the expected error also pins the order of the checks.
 */
#include "calls/chain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "calls/tests/chain_fixture.h"
#include "calls/util.h"

namespace wxr::calls::chain {
namespace {

using Json = nlohmann::json;
using test::cert;
using test::identity;
using test::sign;

constexpr const char* kM = "meet-1";

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(SuccChain, EmptyChainAuthorisesOnlyTheRoot) {
  const auto root = identity(1);
  const auto got = verify_chain({}, kM, root.public_key());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->holder, root.id());
  EXPECT_TRUE(got->successors.empty());
  ASSERT_EQ(got->authorised.size(), 1u);
  EXPECT_EQ(got->authorised.at(root.id()),
            Bytes(root.public_key().begin(), root.public_key().end()));
  // With no certificate v reads 0, yet a first certificate may carry a v as low as -1, as the
  // table in EachCheckFailsWithItsError shows.
  EXPECT_EQ(got->v, 0);
}

TEST(SuccChain, SixtyFourVerifyAndSixtyFiveFailAsShapeBeforeAnySignature) {
  std::vector<util::Identity> ids;
  for (std::uint8_t i = 0; i < 10; ++i) ids.push_back(identity(i + 1));
  const util::Identity& root = ids[0];
  std::vector<SuccCert> chain;
  // Each signer hands on to the first of eight successors, who signs the next.
  for (int i = 0; i < 64; ++i) {
    // The signers alternate between ids[0] and ids[1]. Each certificate names the other of the two
    // first, so the next signer is always authorised, and v rises with i.
    const util::Identity& who = ids[i % 2];
    const util::Identity& next = ids[(i + 1) % 2];
    chain.push_back(
        cert(who, kM, i, {&next, &ids[2], &ids[3], &ids[4], &ids[5], &ids[6], &ids[7], &ids[8]}));
  }
  int checks = 0;
  // Passes each call on to the real verification and counts it, so the test sees how many
  // signatures were checked as well as the result.
  const SigCheck counting = [&](ByteView k, ByteView m, ByteView s) {
    ++checks;
    return util::verify(k, m, s);
  };
  const auto ok = verify_chain(chain, kM, root.public_key(), counting);
  ASSERT_TRUE(ok.has_value()) << name(ok.error());
  // One check for each certificate. The last has i = 63, so ids[1] signed it and is the holder;
  // its eight successors plus the signer itself make the nine authorised ids, and v is 63.
  EXPECT_EQ(checks, 64);
  EXPECT_EQ(ok->holder, ids[1].id());
  EXPECT_EQ(ok->successors.size(), 8u);
  EXPECT_EQ(ok->authorised.size(), 9u);
  EXPECT_EQ(ok->v, 63);

  // ids[0] is named by the 64th certificate and 64 is not below 63, so the length is the only
  // thing wrong with this chain.
  chain.push_back(cert(ids[0], kM, 64));
  // The counter still holds 64 from the first run. Staying at 0 afterwards proves that an overlong
  // chain is refused before it costs any signature work.
  checks = 0;
  const auto over = verify_chain(chain, kM, root.public_key(), counting);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), ChainError::Shape);
  EXPECT_EQ(checks, 0);
}

TEST(SuccChain, EachCheckFailsWithItsError) {
  const auto root = identity(1);
  const auto a = identity(2);
  const auto b = identity(3);
  const auto c = identity(4);
  std::vector<util::Identity> nine;
  for (std::uint8_t i = 0; i < 9; ++i) nine.push_back(identity(10 + i));
  const Bytes short_key(10, 7);

  // Takes the certificate by value, changes the copy and signs it again, so that the row fails on
  // the changed field and not on a stale signature.
  const auto with = [](SuccCert x, auto change, const util::Identity& who) {
    change(x);
    return sign(x, who);
  };
  const auto flipped = [&] {
    SuccCert x = cert(root, kM, 1);
    auto sig = *util::unb64(x.sig);
    // One bit changes after signing while the length and the base64 stay valid, so only the
    // signature check itself can refuse it.
    sig[5] ^= 0x01;
    x.sig = util::b64(sig);
    return x;
  }();
  // The id is computed from the same 10-byte key, so id and key agree and this certificate passes.
  // The key fails only when its owner signs the next one.
  SuccCert short_successor = cert(root, kM, 1);
  short_successor.s = {key_id(short_key)};
  short_successor.p = {util::b64(short_key)};
  sign(short_successor, root);
  SuccCert by_short;
  by_short.m = kM;
  by_short.v = 2;
  by_short.signer = key_id(short_key);
  // Valid base64 of 64 bytes, so neither the encoding nor the signature's length accounts for the
  // failure.
  by_short.sig = util::b64(Bytes(64, 1));
  // Used with short_key as the root key: the signer's id then matches the root, and the check gets
  // as far as the unusable key.
  SuccCert by_short_root = by_short;
  by_short_root.v = 1;
  SuccCert not_b64 = cert(root, kM, 1);
  // Set after cert() has signed, since signing would overwrite it.
  not_b64.sig = "not*base64";
  SuccCert short_sig = cert(root, kM, 1);
  // This decodes well but is one byte short, so the expected error is BadSignature and not
  // SigEncoding.
  short_sig.sig = util::b64(Bytes(63, 1));

  struct Case {
    const char* name;
    std::vector<SuccCert> chain;
    std::optional<ChainError> want;
    // Set per row because one case puts the 10-byte key at the root.
    ByteView root_key;
  };
  const ByteView rk = root.public_key();
  // v may repeat but not fall, and the first is measured against -1, so -1 passes and -1.5 does
  // not. NaN must fail too, though a plain "v < last" is false for it. A falling v signed by a
  // stranger gives Rollback, so v is checked before the signer. Authority reaches one step: after
  // root names a and b, and a signs naming c, only a and c may sign, so b is refused.
  const Case cases[] = {
      {"another meeting", {cert(root, "meet-2", 1)}, ChainError::CertShape, rk},
      {"s longer than p",
       {with(
           cert(root, kM, 1, {&a}), [](SuccCert& x) { x.p.clear(); }, root)},
       ChainError::CertShape,
       rk},
      {"nine successors",
       {cert(root, kM, 1,
             {&nine[0], &nine[1], &nine[2], &nine[3], &nine[4], &nine[5], &nine[6], &nine[7],
              &nine[8]})},
       ChainError::CertShape,
       rk},
      {"eight successors",
       {cert(root, kM, 1,
             {&nine[0], &nine[1], &nine[2], &nine[3], &nine[4], &nine[5], &nine[6], &nine[7]})},
       std::nullopt,
       rk},
      {"equal v passes", {cert(root, kM, 3), cert(root, kM, 3)}, std::nullopt, rk},
      {"2 after 3", {cert(root, kM, 3), cert(root, kM, 2)}, ChainError::Rollback, rk},
      {"a first -1 passes", {cert(root, kM, -1)}, std::nullopt, rk},
      {"a first -1.5", {cert(root, kM, -1.5)}, ChainError::Rollback, rk},
      {"NaN", {cert(root, kM, std::nan(""))}, ChainError::Rollback, rk},
      {"rollback before the signer", {cert(root, kM, 3), cert(c, kM, 2)}, ChainError::Rollback, rk},
      {"a named successor signs", {cert(root, kM, 1, {&a, &b}), cert(b, kM, 2)}, std::nullopt, rk},
      {"a successor named two certificates back",
       {cert(root, kM, 1, {&a, &b}), cert(a, kM, 2, {&c}), cert(b, kM, 3)},
       ChainError::SignerNotAuthorised,
       rk},
      {"the signer stays authorised one step",
       {cert(root, kM, 1, {&a}), cert(root, kM, 2)},
       std::nullopt,
       rk},
      {"the signer before the last one",
       {cert(root, kM, 1, {&a}), cert(a, kM, 2, {&b}), cert(root, kM, 3)},
       ChainError::SignerNotAuthorised,
       rk},
      {"a stranger signs first", {cert(a, kM, 1)}, ChainError::SignerNotAuthorised, rk},
      {"sig not base64", {not_b64}, ChainError::SigEncoding, rk},
      {"sig of 63 bytes", {short_sig}, ChainError::BadSignature, rk},
      {"a flipped bit", {flipped}, ChainError::BadSignature, rk},
      {"a root key of 10 bytes", {by_short_root}, ChainError::BadSignature, short_key},
      {"a successor with a 10-byte key signs",
       {short_successor, by_short},
       ChainError::BadSignature,
       rk},
      {"p not base64",
       {with(
           cert(root, kM, 1, {&a}), [](SuccCert& x) { x.p[0] = "%%"; }, root)},
       ChainError::IdKeyMismatch,
       rk},
      {"a key whose id is not s",
       {with(
           cert(root, kM, 1, {&a}), [&](SuccCert& x) { x.p[0] = util::b64(b.public_key()); },
           root)},
       ChainError::IdKeyMismatch,
       rk},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto got = verify_chain(k.chain, kM, k.root_key);
    // Stops the test on a mismatch, which also makes the later read of k.want legal: with no
    // result, an error must have been wanted.
    ASSERT_EQ(got.has_value(), !k.want.has_value());
    if (!got) {
      EXPECT_EQ(name(got.error()), name(*k.want));
    }
  }
}

TEST(SuccChain, BodyAndJsonAreWrittenInOneFixedForm) {
  // The values follow the member order m, v, s, p, signer, sig. None is a real id or key, as
  // writing a certificate does not validate it.
  SuccCert c{
      "m1",  3.0, {"0011223344556677", "8899aabbccddeeff"}, {"AAAA", "BBBB"}, "ffeeddccbbaa9988",
      "c2ln"};
  EXPECT_EQ(cert_body(c), R"({"m":"m1","v":3,"s":["0011223344556677","8899aabbccddeeff"],)"
                          R"("p":["AAAA","BBBB"],"signer":"ffeeddccbbaa9988"})");
  EXPECT_EQ(c.to_json(), R"({"m":"m1","v":3,"s":["0011223344556677","8899aabbccddeeff"],)"
                         R"("p":["AAAA","BBBB"],"signer":"ffeeddccbbaa9988","sig":"c2ln"})");
  c.s.clear();
  c.p.clear();
  // The literal is split because a hex escape takes in all hex digits that follow; "\x01c" would
  // be read as one character.
  c.m = std::string("a\"b\x01") + "c";
  EXPECT_EQ(cert_body(c), R"({"m":"a\"b\u0001c","v":3,"s":[],"p":[],"signer":"ffeeddccbbaa9988"})");

  struct Num {
    double v;
    const char* text;
  };
  // Whole numbers are written without a point or exponent, even 1e16, and negative zero loses its
  // sign. A different spelling of the same number would change the signed bytes.
  const Num nums[] = {{3.0, "3"},
                      {2.5, "2.5"},
                      {-2, "-2"},
                      {-0.0, "0"},
                      {0.1, "0.1"},
                      {1e15, "1000000000000000"},
                      {1e16, "10000000000000000"},
                      {-1.5, "-1.5"}};
  for (const auto& n : nums) {
    c.v = n.v;
    // The search takes in the key before the number and the comma after it, so a longer number
    // such as 2.55 could not pass for 2.5.
    EXPECT_NE(cert_body(c).find(std::string(",\"v\":") + n.text + ",\"s\""), std::string::npos)
        << n.text;
  }
}

TEST(SuccChain, ReadsCertificatesFromJsonByValueNotByText) {
  const auto root = identity(1);
  const auto a = identity(2);
  // 3.0 signs "3" and 2.5 signs "2.5", whatever the JSON text carried.
  SuccCert three = cert(root, kM, 3.0, {&a});
  std::string text = three.to_json();
  // The six characters replaced are the quoted key, the colon, the 3 and the comma. Verification
  // must still succeed, because the body is rebuilt from the parsed double.
  text.replace(text.find("\"v\":3,"), 6, "\"v\":3.0,");
  const auto read = SuccCert::from_json(Json::parse(text));
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(verify_chain(std::vector{*read}, kM, root.public_key()).has_value());
  const SuccCert half = cert(root, kM, 2.5);
  // Spelled out by hand instead of calling cert_body, so that the signature is tested against
  // known bytes.
  const std::string half_body =
      std::string(R"({"m":"meet-1","v":2.5,"s":[],"p":[],"signer":")") + root.id() + "\"}";
  EXPECT_TRUE(util::verify(root.public_key(), bytes_of(half_body), *util::unb64(half.sig)));

  // The same certificate with its keys in another order still verifies.
  const std::string reordered = "{\"sig\":" + util::js(three.sig) +
                                ",\"signer\":" + util::js(three.signer) + ",\"p\":[" +
                                util::js(three.p[0]) + "],\"s\":[" + util::js(three.s[0]) +
                                "],\"extra\":null,\"v\":3,\"m\":\"meet-1\"}";
  const auto again = SuccCert::from_json(Json::parse(reordered));
  ASSERT_TRUE(again.has_value());
  // The unknown key "extra" is dropped, and the output returns to the fixed key order.
  EXPECT_EQ(again->to_json(), three.to_json());
  EXPECT_TRUE(verify_chain(std::vector{*again}, kM, root.public_key()).has_value());

  struct Case {
    const char* name;
    const char* json;
    bool ok;
  };
  // Reading checks only that fields are present and have the right type: "a" and "b" pass though
  // they are no matching id and key. 18446744073709551615 is above the signed 64-bit range and
  // must still be accepted as v.
  const Case cases[] = {
      {"whole", R"({"m":"x","v":1,"s":["a"],"p":["b"],"signer":"c","sig":"d"})", true},
      {"negative v", R"({"m":"x","v":-1,"s":[],"p":[],"signer":"c","sig":"d"})", true},
      {"big unsigned v",
       R"({"m":"x","v":18446744073709551615,"s":[],"p":[],"signer":"c","sig":"d"})", true},
      {"v a text", R"({"m":"x","v":"1","s":[],"p":[],"signer":"c","sig":"d"})", false},
      {"no v", R"({"m":"x","s":[],"p":[],"signer":"c","sig":"d"})", false},
      {"m a number", R"({"m":1,"v":1,"s":[],"p":[],"signer":"c","sig":"d"})", false},
      {"no signer", R"({"m":"x","v":1,"s":[],"p":[],"sig":"d"})", false},
      {"sig null", R"({"m":"x","v":1,"s":[],"p":[],"signer":"c","sig":null})", false},
      {"s holds a number", R"({"m":"x","v":1,"s":[1],"p":[],"signer":"c","sig":"d"})", false},
      {"p an object", R"({"m":"x","v":1,"s":[],"p":{},"signer":"c","sig":"d"})", false},
      {"an array", R"([])", false},
  };
  for (const auto& k : cases) {
    const Json j = Json::parse(k.json);
    EXPECT_EQ(SuccCert::from_json(j).has_value(), k.ok) << k.name;
  }
  // "v": 1e400 has no number text to sign. This JSON reader refuses the text outright;
  // a value that holds the infinity is not a certificate either.
  EXPECT_TRUE(Json::parse(R"({"v":1e400})", nullptr, false).is_discarded());
  // Starts from the row that reads well, so the infinite v is the only reason for refusal.
  Json inf = Json::parse(cases[0].json);
  inf["v"] = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(SuccCert::from_json(inf).has_value());
  inf["v"] = -std::numeric_limits<double>::infinity();
  EXPECT_FALSE(SuccCert::from_json(inf).has_value());
  // A chain reads only when every element does.
  EXPECT_TRUE(chain_json(Json::array()).has_value());
  EXPECT_FALSE(chain_json(Json::object()).has_value());
  EXPECT_FALSE(chain_json(Json::array({Json::parse(three.to_json()), 1})).has_value());
  const auto round = chain_json(chain_to_json(std::vector{three, half}));
  ASSERT_TRUE(round.has_value());
  ASSERT_EQ(round->size(), 2u);
  EXPECT_EQ((*round)[1].to_json(), half.to_json());
}

// A negative result puts the first chain ahead, a positive one the second, and 0 means a tie,
// which chains of different length can also reach.
TEST(SuccChain, CompareRanksPrefixesSuccessorsAndIds) {
  const auto root = identity(1);
  const auto a = identity(2);
  const auto b = identity(3);
  const auto c = identity(4);
  const auto d = identity(5);
  // Ids derive from keys, so their order is not visible here and the expected sign is worked out.
  // It never gives 0, so use it for distinct identities only.
  const auto by_id = [](const util::Identity& x, const util::Identity& y) -> std::int64_t {
    return x.id() < y.id() ? -1 : 1;
  };
  const std::vector<SuccCert> x = {cert(root, kM, 1, {&a, &b})};
  // The base is copied, so x stays as it is for the other chains built on it.
  const auto plus = [&](std::vector<SuccCert> base, const SuccCert& more) {
    base.push_back(more);
    return base;
  };
  const auto xa = plus(x, cert(a, kM, 2));
  const auto xb = plus(x, cert(b, kM, 2));
  const auto xr = plus(x, cert(root, kM, 2, {&a, &b}));
  // The root's later certificate lists b first.
  const auto later = plus(x, cert(root, kM, 5, {&b, &a}));

  struct Case {
    const char* name;
    std::vector<SuccCert> a, b;
    std::int64_t want;
  };
  // At the first differing signer, the wanted values equal the difference of the two positions in
  // the last shared successor list: a at 0 against b at 1 gives -1. After the later list, b then
  // a, the same pair gives 1. An unlisted signer counts as 9, past the eight allowed places, hence
  // 0 - 9. Several certificates in a row by one signer count as one, so xr ties with x.
  const Case cases[] = {
      {"itself", xa, xa, 0},
      {"a prefix", x, xa, -1},
      {"an extension", xa, x, 1},
      {"repeated certificates of one signer", xr, x, 0},
      {"repeats then an extension", plus(xr, cert(a, kM, 3)), xa, 0},
      {"first named successor before second", xa, xb, -1},
      {"second after first", xb, xa, 1},
      {"the latest certificate ranks", plus(later, cert(a, kM, 6)), plus(later, cert(b, kM, 6)), 1},
      {"neither named: the ids decide", plus(x, cert(c, kM, 2)), plus(x, cert(d, kM, 2)),
       by_id(c, d)},
      {"named before unnamed", xa, plus(x, cert(c, kM, 2)), 0 - 9},
      {"divergence at the first signer", {cert(c, kM, 1)}, {cert(d, kM, 1)}, by_id(c, d)},
      {"both empty", {}, {}, 0},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(compare_chains(k.a, k.b), k.want) << k.name;
  }
  // Ids compare as bytes: a prefix first, then unsigned byte order.
  SuccCert p1, p2, p3;
  p1.signer = "ab";
  p2.signer = "abc";
  // As a signed char this byte is negative and would sort before "a"; compared as unsigned it
  // comes last.
  p3.signer = "\xff";
  EXPECT_EQ(compare_chains(std::vector{p1}, std::vector{p2}), -1);
  EXPECT_EQ(compare_chains(std::vector{p3}, std::vector{p1}), 1);
}

TEST(BanList, KeepsTheLastThousandTwentyFourAndMovesRebansToTheEnd) {
  BanList list;
  // 1025 bans are one more than the list holds, so the oldest, id0, drops out and id1 becomes the
  // front.
  for (int i = 0; i < 1025; ++i) list.ban("id" + std::to_string(i));
  ASSERT_EQ(list.ids().size(), 1024u);
  EXPECT_EQ(list.ids().front(), "id1");
  EXPECT_EQ(list.ids().back(), "id1024");
  // id1 is already listed, so it moves from front to back and nothing is pushed out.
  list.ban("id1");
  EXPECT_EQ(list.ids().size(), 1024u);
  EXPECT_EQ(list.ids().front(), "id2");
  EXPECT_EQ(list.ids().back(), "id1");

  // Loading keeps duplicates as they are, while unban removes every copy, so both x entries go.
  auto loaded = BanList::from_vec({"x", "y", "x", "z"});
  EXPECT_EQ(loaded.ids(), (std::vector<std::string>{"x", "y", "x", "z"}));
  loaded.unban("x");
  EXPECT_EQ(loaded.ids(), (std::vector<std::string>{"y", "z"}));
  loaded.unban("absent");
  EXPECT_EQ(loaded.ids().size(), 2u);

  // Of 1030 entries the first six are cut and the tail is kept. Merging duplicates would have left
  // just two.
  std::vector<std::string> many(1030, "dup");
  many.back() = "last";
  const auto cut = BanList::from_vec(many);
  ASSERT_EQ(cut.ids().size(), 1024u);
  EXPECT_EQ(cut.ids().front(), "dup");
  EXPECT_EQ(cut.ids().back(), "last");
}

}  // namespace
}  // namespace wxr::calls::chain
