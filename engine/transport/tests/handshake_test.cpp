#include "transport/handshake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/wire.h"
#include "transport/session.h"
#include "transport/tests/channel_fixtures.h"

namespace wxr {
namespace {

using crypto::Identity;

Secret<32> filled(std::uint8_t v) {
  ByteArray<32> b;
  b.fill(v);
  return Secret<32>(b);
}

const Identity& alice() {
  static const Identity id = Identity::from_seed(filled(0x11));
  return id;
}
const Identity& bob() {
  static const Identity id = Identity::from_seed(filled(0x22));
  return id;
}

std::vector<Suite> suites(std::initializer_list<std::uint16_t> ids) {
  std::vector<Suite> out;
  for (std::uint16_t id : ids) out.push_back(Suite{id});
  return out;
}

const Bytes kPrologue = {'p', 'r', 'o'};

// One handshake's settings; every field has the value of an ordinary run.
struct Config {
  std::vector<Suite> initiator_suites = suites({1, 2});
  std::vector<Suite> responder_suites = suites({2, 1});
  std::optional<Secret<32>> initiator_psk;
  std::optional<Secret<32>> responder_psk;
  Bytes initiator_prologue = kPrologue;
  Bytes responder_prologue = kPrologue;
  Bytes payload2;
  Bytes payload3;
};

const Secret<32>* ptr(const std::optional<Secret<32>>& s) { return s ? &*s : nullptr; }

Initiator make_initiator(const Config& s) {
  return Initiator(alice(), s.initiator_suites, s.initiator_prologue, ptr(s.initiator_psk));
}

std::expected<std::pair<Responder, Bytes>, HandshakeError> respond(const Config& s, ByteView msg1) {
  return Responder::read_msg1_write_msg2(bob(), s.responder_suites, s.responder_prologue,
                                         ptr(s.responder_psk), msg1, s.payload2);
}

struct Both {
  HandshakeOutcome initiator;
  HandshakeOutcome responder;
  std::size_t msg1_len = 0;
  std::size_t msg2_len = 0;
};

std::expected<Both, HandshakeError> run(const Config& s) {
  Initiator i = make_initiator(s);
  const Bytes m1 = i.write_msg1();
  auto r = respond(s, m1);
  if (!r) return std::unexpected(r.error());
  auto io = std::move(i).read_msg2_write_msg3(r->second, s.payload3);
  if (!io) return std::unexpected(io.error());
  auto ro = std::move(r->first).read_msg3(io->message3);
  if (!ro) return std::unexpected(ro.error());
  return Both{std::move(*io), std::move(*ro), m1.size(), r->second.size()};
}

void expect_same(const Secret<32>& a, const Secret<32>& b, const char* what) {
  EXPECT_EQ(hex_lower(a.view()), hex_lower(b.view())) << what;
}

TEST(Handshake, SuiteTableWithAndWithoutPsk) {
  struct Case {
    std::vector<Suite> initiator;
    std::vector<Suite> responder;
    std::optional<std::uint16_t> chosen;  // nothing: NoCommonSuite
  };
  const Case cases[] = {
      {suites({1, 2}), suites({2, 1}), 2},
      {suites({1}), suites({2, 1}), 1},
      {suites({2}), suites({1}), std::nullopt},
  };
  for (bool with_psk : {false, true}) {
    for (const Case& c : cases) {
      Config s;
      s.initiator_suites = c.initiator;
      s.responder_suites = c.responder;
      if (with_psk) {
        s.initiator_psk = filled(0x5A);
        s.responder_psk = filled(0x5A);
      }
      s.payload2 = {'t', 'o', ' ', 'a'};
      s.payload3 = {'t', 'o', ' ', 'b', '!'};
      const std::string name =
          "psk " + std::to_string(with_psk) + " initiator " + std::to_string(c.initiator.size());
      auto both = run(s);
      if (!c.chosen) {
        EXPECT_EQ(both.error(), HandshakeError::NoCommonSuite) << name;
        continue;
      }
      ASSERT_TRUE(both.has_value()) << name << " error " << int(both.error());
      const HandshakeOutcome& i = both->initiator;
      const HandshakeOutcome& r = both->responder;
      EXPECT_EQ(i.suite.id, *c.chosen) << name;
      EXPECT_EQ(r.suite.id, *c.chosen) << name;
      expect_same(i.key1, r.key1, "key 1");
      expect_same(i.key2, r.key2, "key 2");
      expect_same(i.exporter, r.exporter, "exporter");
      EXPECT_EQ(i.handshake_hash, r.handshake_hash) << name;
      EXPECT_NE(hex_lower(i.key1.view()), hex_lower(i.key2.view())) << name;
      EXPECT_EQ(i.peer_identity, bob().public_key()) << name;
      EXPECT_EQ(r.peer_identity, alice().public_key()) << name;
      EXPECT_EQ(i.payload, s.payload2) << name;
      EXPECT_EQ(r.payload, s.payload3) << name;
      EXPECT_TRUE(r.message3.empty());

      // The keys drive a session: the initiator sends with key 1, the responder with key 2.
      Session si(i.suite, i.key1, i.key2, 77);
      Session sr(r.suite, r.key2, r.key1, 77);
      auto at_r = sr.open(si.seal(Bytes{1, 2, 3}).datagram);
      ASSERT_TRUE(at_r.has_value()) << name;
      EXPECT_EQ(at_r->plaintext[2], 3);
      auto at_i = si.open(sr.seal(Bytes(1180, 9)).datagram);
      ASSERT_TRUE(at_i.has_value()) << name;
      EXPECT_EQ(at_i->plaintext.size(), 1180u);
    }
  }
}

TEST(Handshake, MessageSizesWithTwoSuitesAndEmptyPayloads) {
  Config s;
  Initiator i = make_initiator(s);
  const Bytes m1 = i.write_msg1();
  auto r = respond(s, m1);
  ASSERT_TRUE(r.has_value());
  auto io = std::move(i).read_msg2_write_msg3(r->second, {});
  ASSERT_TRUE(io.has_value());
  EXPECT_EQ(m1.size(), 1224u);
  EXPECT_EQ(r->second.size(), 1286u);
  EXPECT_EQ(io->message3.size(), 163u);
}

TEST(Handshake, RepeatedMessage1IsIdenticalAndHandshakeStillCompletes) {
  Config s;
  Initiator i = make_initiator(s);
  const Bytes m1 = i.write_msg1();
  EXPECT_EQ(i.write_msg1(), m1);  // a cookie retry resends; the transcript is unchanged
  auto r = respond(s, m1);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(std::move(i).read_msg2_write_msg3(r->second, {}).has_value());
}

// The fuzz targets feed many messages to copies of one state; a copy must behave
// exactly as the original.
TEST(Handshake, TestCopiesCompleteLikeTheOriginal) {
  Config s;
  Initiator i = make_initiator(s);
  auto r = respond(s, i.write_msg1());
  ASSERT_TRUE(r.has_value());
  auto copied = i.clone().read_msg2_write_msg3(r->second, {});
  auto original = std::move(i).read_msg2_write_msg3(r->second, {});
  ASSERT_TRUE(copied.has_value() && original.has_value());
  EXPECT_EQ(copied->message3, original->message3);
  auto ro_copy = r->first.clone().read_msg3(original->message3);
  auto ro = std::move(r->first).read_msg3(original->message3);
  ASSERT_TRUE(ro_copy.has_value() && ro.has_value());
  EXPECT_EQ(ro_copy->handshake_hash, ro->handshake_hash);
  expect_same(ro_copy->key1, original->key1, "key 1");
}

// True when the bytes of `object` still hold `secret` anywhere.
template <class T, std::size_t N>
bool holds(const T& object, const Secret<N>& secret) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&object);
  const ByteView all(p, sizeof(T));
  return std::search(all.begin(), all.end(), secret.view().begin(), secret.view().end()) !=
         all.end();
}

TEST(Handshake, ConsumingCallsLeaveNoSecretBehindOnFailureOrSuccess) {
  Config s;
  const Secret<32> eph = filled(0x61);
  Secret<64> kem_seed;
  for (std::size_t k = 0; k < 64; ++k) kem_seed[k] = static_cast<std::uint8_t>(0x80 + k);
  const Secret<32> alice_seed = filled(0x11);
  for (bool fail : {true, false}) {
    Initiator i = Initiator::with_keys(alice(), s.initiator_suites, kPrologue, nullptr,
                                         eph.clone(), kem_seed.clone());
    ASSERT_TRUE(holds(i, eph) && holds(i, kem_seed) && holds(i, alice_seed));
    const Secret<32> responder_eph = filled(0x71);
    auto r = Responder::read_msg1_write_msg2_with(bob(), s.responder_suites, kPrologue, nullptr,
                                                  i.write_msg1(), {}, responder_eph.clone(),
                                                  filled(0x72));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(holds(r->first, responder_eph));
    const Bytes m2 = fail ? Bytes(r->second.begin(), r->second.begin() + 40) : r->second;
    auto o = std::move(i).read_msg2_write_msg3(m2, {});
    EXPECT_EQ(o.has_value(), !fail);
    EXPECT_FALSE(holds(i, eph) || holds(i, kem_seed) || holds(i, alice_seed)) << fail;
    if (fail) continue;

    Bytes m3 = o->message3;
    m3.back() ^= 1;
    EXPECT_EQ(std::move(r->first).read_msg3(m3).error(), HandshakeError::Decrypt);
    EXPECT_FALSE(holds(r->first, responder_eph));
  }
}

// ---- hand-built message 2, to put a chosen static part under correct encryption ----

struct Msg1Parts {
  ByteView e;
  ByteView ek;
};

Msg1Parts split_msg1(ByteView m1) {
  // versions (1 + 1), suites (1 + 4), then e and ek.
  return {m1.subspan(7, 32), m1.subspan(39, crypto::kKemPublicLen)};
}

// A responder that follows the protocol except that the static part is whatever
// `tamper` makes of the correct one.
Bytes forged_msg2(ByteView m1, const std::function<void(Bytes&)>& tamper) {
  handshake::SymmetricState s(kPrologue);
  s.mix_hash(m1);
  const Msg1Parts p = split_msg1(m1);
  const crypto::DhSecret eph(filled(0x33));
  wire::Writer w;
  w.put_u8(1).put_u16(2).put(eph.public_key());
  s.set_aes(true);
  s.mix_hash(w.bytes());
  s.mix_key(eph.dh(p.e)->view());
  auto enc = crypto::kem_encapsulate_with(p.ek, filled(0x44));
  w.put(enc->ciphertext);
  s.mix_hash(enc->ciphertext);
  s.mix_key(enc->shared.view());

  const crypto::DhSecret stat = crypto::DhSecret::from_identity_seed(bob().seed());
  wire::Writer part;
  part.put(stat.public_key()).put(bob().public_key());
  wire::Writer input;
  input.put(as_bytes("wxr/v1/hs-sig")).put(s.h()).put(stat.public_key());
  part.put(bob().sign(input.bytes()));
  Bytes plain = std::move(part).finish();
  tamper(plain);
  w.vbytes(s.encrypt_and_hash(plain));
  s.mix_key(stat.dh(p.e)->view());
  w.vbytes(s.encrypt_and_hash({}));
  return std::move(w).finish();
}

// ---- the error table ----

using Mutation = std::function<void(Bytes&)>;

// Runs message 1 through `mutate` into a responder; nothing on success.
std::optional<HandshakeError> at_responder(const Mutation& mutate, const Config& s = Config{}) {
  Initiator i = make_initiator(s);
  Bytes m1 = i.write_msg1();
  mutate(m1);
  auto r = respond(s, m1);
  if (!r) return r.error();
  return std::nullopt;
}

// Runs a correct message 1, then message 2 through `mutate` into the initiator.
std::optional<HandshakeError> at_initiator(const Mutation& mutate, const Config& s = Config{}) {
  Initiator i = make_initiator(s);
  const Bytes m1 = i.write_msg1();
  auto r = respond(s, m1);
  if (!r) return r.error();
  Bytes m2 = std::move(r->second);
  mutate(m2);
  auto o = std::move(i).read_msg2_write_msg3(m2, {});
  if (!o) return o.error();
  return std::nullopt;
}

std::optional<HandshakeError> at_responder_msg3(const Mutation& mutate) {
  Config s;
  Initiator i = make_initiator(s);
  auto r = respond(s, i.write_msg1());
  if (!r) return r.error();
  auto io = std::move(i).read_msg2_write_msg3(r->second, {});
  if (!io) return io.error();
  Bytes m3 = std::move(io->message3);
  mutate(m3);
  auto o = std::move(r->first).read_msg3(m3);
  if (!o) return o.error();
  return std::nullopt;
}

std::optional<HandshakeError> with_forged_static(const std::function<void(Bytes&)>& tamper) {
  Config s;
  Initiator i = make_initiator(s);
  const Bytes m1 = i.write_msg1();
  auto o = std::move(i).read_msg2_write_msg3(forged_msg2(m1, tamper), {});
  if (!o) return o.error();
  return std::nullopt;
}

// Message 1 rebuilt from fields, with e and ek of a real initiator.
Mutation rebuild_msg1(Bytes versions, Bytes suite_bytes, std::optional<Bytes> e = {},
                      Bytes payload = {}, Bytes trailing = {}) {
  return [=](Bytes& m1) {
    const Msg1Parts p = split_msg1(m1);
    wire::Writer w;
    w.vbytes(versions).vbytes(suite_bytes);
    w.put(e ? ByteView(*e) : p.e).put(p.ek).vbytes(payload).put(trailing);
    m1 = std::move(w).finish();
  };
}

Mutation truncate_to(std::size_t n) {
  return [n](Bytes& m) { m.resize(std::min(n, m.size())); };
}
Mutation set_byte(std::size_t at, std::uint8_t v) {
  return [at, v](Bytes& m) { m.at(at) = v; };
}
Mutation flip_at(std::size_t at) {
  return [at](Bytes& m) { m.at(at) ^= 0x20; };
}
Mutation flip_from_end(std::size_t back) {
  return [back](Bytes& m) { m.at(m.size() - back) ^= 1; };
}
Mutation zero_range(std::size_t at, std::size_t n) {
  return [at, n](Bytes& m) { std::fill_n(m.begin() + at, n, 0); };
}
const Mutation kNone = [](Bytes&) {};
const Mutation kAppend = [](Bytes& m) { m.push_back(0xEE); };

TEST(Handshake, ErrorTable) {
  using E = HandshakeError;
  const Bytes v1 = {1}, s12 = {0, 1, 0, 2};
  const std::size_t static_at = handshake::kMsg2HeaderLen + crypto::kKemCiphertextLen;  // 1,123
  Config other_psk;
  other_psk.initiator_psk = filled(1);
  other_psk.responder_psk = filled(2);
  Config psk_one_side;
  psk_one_side.responder_psk = filled(2);
  Config other_prologue;
  other_prologue.responder_prologue = {'x'};
  Config only_2;
  only_2.initiator_suites = suites({2});
  Config offers_3;
  offers_3.initiator_suites = suites({3, 2});

  struct Case {
    std::string name;
    std::function<std::optional<HandshakeError>()> run;
    std::optional<HandshakeError> expected;  // nothing: accepted
  };
  const std::vector<Case> cases = {
      // Message 1, at the responder.
      {"msg1 versions 2 and 1",
       [&] {
         return at_responder(rebuild_msg1({2, 1}, s12));
       },
       {}},
      {"msg1 only version 2", [&] { return at_responder(rebuild_msg1({2}, s12)); },
       E::NoCommonVersion},
      {"msg1 no version", [&] { return at_responder(rebuild_msg1({}, s12)); }, E::NoCommonVersion},
      {"msg1 33 version bytes", [&] { return at_responder(rebuild_msg1(Bytes(33, 1), s12)); },
       E::Invalid},
      {"msg1 odd suites",
       [&] {
         return at_responder(rebuild_msg1(v1, {0, 1, 0}));
       },
       E::Malformed},
      {"msg1 66 suite bytes",
       [&] {
         Bytes many;
         for (int i = 0; i < 33; ++i) many.insert(many.end(), {0, 1});
         return at_responder(rebuild_msg1(v1, many));
       },
       E::Invalid},
      {"msg1 no common suite",
       [&] {
         return at_responder(rebuild_msg1(v1, {0, 3}));
       },
       E::NoCommonSuite},
      {"msg1 no suites", [&] { return at_responder(rebuild_msg1(v1, {})); }, E::NoCommonSuite},
      {"msg1 empty", [&] { return at_responder(truncate_to(0)); }, E::Truncated},
      {"msg1 cut inside e", [&] { return at_responder(truncate_to(20)); }, E::Truncated},
      {"msg1 cut inside ek", [&] { return at_responder(truncate_to(1000)); }, E::Truncated},
      {"msg1 without payload length", [&] { return at_responder(truncate_to(1223)); },
       E::Truncated},
      {"msg1 payload of 1,024",
       [&] { return at_responder(rebuild_msg1(v1, s12, {}, Bytes(1024))); },
       {}},
      {"msg1 payload of 1,025",
       [&] { return at_responder(rebuild_msg1(v1, s12, {}, Bytes(1025))); }, E::Invalid},
      {"msg1 trailing byte", [&] { return at_responder(kAppend); }, E::Malformed},
      {"msg1 all-zero e", [&] { return at_responder(rebuild_msg1(v1, s12, Bytes(32, 0))); },
       E::KeyAgreement},
      {"msg1 ek fails the modulus check",
       [&] { return at_responder([](Bytes& m) { std::fill_n(m.begin() + 39, 1184, 0xFF); }); },
       E::KeyAgreement},
      // Message 2, at the initiator.
      {"msg2 before msg1",
       [&] {
         Config s;
         Initiator i = make_initiator(s);
         Initiator writer = make_initiator(s);
         auto r = respond(s, writer.write_msg1());
         auto o = std::move(i).read_msg2_write_msg3(r->second, {});
         return o ? std::nullopt : std::optional(o.error());
       },
       E::OutOfOrder},
      {"msg2 empty", [&] { return at_initiator(truncate_to(0)); }, E::Truncated},
      {"msg2 version 2", [&] { return at_initiator(set_byte(0, 2)); }, E::NoCommonVersion},
      {"msg2 version 2, one byte", [&] { return at_initiator([](Bytes& m) { m = {2}; }); },
       E::NoCommonVersion},
      {"msg2 two bytes", [&] { return at_initiator(truncate_to(2)); }, E::Truncated},
      {"msg2 suite 1 when only 2 offered", [&] { return at_initiator(set_byte(2, 1), only_2); },
       E::SuiteNotOffered},
      {"msg2 suite 3 not offered (checked before 'not 1 or 2')",
       [&] { return at_initiator(set_byte(2, 3)); }, E::SuiteNotOffered},
      {"msg2 suite 3 offered but unknown", [&] { return at_initiator(set_byte(2, 3), offers_3); },
       E::NoCommonSuite},
      {"msg2 34 bytes", [&] { return at_initiator(truncate_to(34)); }, E::Truncated},
      {"msg2 1,122 bytes", [&] { return at_initiator(truncate_to(1122)); }, E::Truncated},
      {"msg2 1,123 bytes", [&] { return at_initiator(truncate_to(1123)); }, E::Truncated},
      {"msg2 cut inside the static part", [&] { return at_initiator(truncate_to(1200)); },
       E::Truncated},
      {"msg2 without payload", [&] { return at_initiator(truncate_to(static_at + 2 + 144)); },
       E::Truncated},
      {"msg2 static length over 512",
       [&] {
         return at_initiator([&](Bytes& m) {
           m[static_at] = 0x42;
           m[static_at + 1] = 1;
         });
       },
       E::Invalid},
      {"msg2 trailing byte", [&] { return at_initiator(kAppend); }, {}},
      {"msg2 all-zero re", [&] { return at_initiator(zero_range(3, 32)); }, E::KeyAgreement},
      {"msg2 ciphertext changed", [&] { return at_initiator(flip_at(500)); }, E::Decrypt},
      {"msg2 static part changed", [&] { return at_initiator(flip_at(static_at + 10)); },
       E::Decrypt},
      {"msg2 payload changed", [&] { return at_initiator(flip_from_end(1)); }, E::Decrypt},
      {"different PSKs", [&] { return at_initiator(kNone, other_psk); }, E::Decrypt},
      {"PSK on one side only", [&] { return at_initiator(kNone, psk_one_side); }, E::Decrypt},
      {"different prologues", [&] { return at_initiator(kNone, other_prologue); }, E::Decrypt},
      {"forged msg2, untouched static part", [&] { return with_forged_static([](Bytes&) {}); }, {}},
      {"static part with a wrong signature",
       [&] { return with_forged_static([](Bytes& p) { p[100] ^= 1; }); }, E::BadSignature},
      {"static part signed by another identity key",
       [&] {
         return with_forged_static([](Bytes& p) {
           std::copy(alice().public_key().begin(), alice().public_key().end(), p.begin() + 32);
         });
       },
       E::BadSignature},
      {"static part of 127 bytes",
       [&] { return with_forged_static([](Bytes& p) { p.pop_back(); }); }, E::Truncated},
      {"static part of 130 bytes",
       [&] { return with_forged_static([](Bytes& p) {
               p.insert(p.end(), {7, 7});
             }); },
       {}},
      // Message 3, at the responder.
      {"msg3 empty", [&] { return at_responder_msg3(truncate_to(0)); }, E::Truncated},
      {"msg3 static length over 512",
       [&] {
         return at_responder_msg3([](Bytes& m) {
           m[0] = 0x42;
           m[1] = 1;
         });
       },
       E::Invalid},
      {"msg3 static part changed", [&] { return at_responder_msg3(flip_at(20)); }, E::Decrypt},
      {"msg3 payload changed", [&] { return at_responder_msg3(flip_from_end(1)); }, E::Decrypt},
      {"msg3 without payload", [&] { return at_responder_msg3(truncate_to(146)); }, E::Truncated},
      {"msg3 trailing byte", [&] { return at_responder_msg3(kAppend); }, {}},
  };
  for (const Case& c : cases) {
    const std::optional<HandshakeError> got = c.run();
    if (c.expected) {
      EXPECT_EQ(got, c.expected) << c.name << ": got " << (got ? int(*got) : -1);
    } else {
      EXPECT_EQ(got, std::nullopt) << c.name << ": got " << (got ? int(*got) : -1);
    }
  }
}

// Every byte of the three messages, both keys, h and the exporter against bytes that
// an independent implementation computed from the same inputs.
TEST(Handshake, MatchesIndependentFixture) {
  const auto& fx = testing::ChannelFixtures::get();
  for (const std::string name : {"aes_psk", "chacha_plain"}) {
    auto f = [&](const std::string& field) { return fx["hs." + name + "." + field]; };
    auto list = [&](const std::string& field) {
      std::vector<Suite> out;
      const Bytes b = f(field);
      for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
        out.push_back(Suite{static_cast<std::uint16_t>(b[i] << 8 | b[i + 1])});
      }
      return out;
    };
    const Identity ini = Identity::from_seed(fx.secret<32>("hs." + name + ".initiator_seed"));
    const Identity res = Identity::from_seed(fx.secret<32>("hs." + name + ".responder_seed"));
    const Bytes psk_bytes = f("psk");
    std::optional<Secret<32>> psk;
    if (!psk_bytes.empty()) psk = Secret<32>::from(psk_bytes);
    const std::vector<Suite> isuites = list("initiator_suites");
    const std::vector<Suite> rsuites = list("responder_suites");

    Initiator i = Initiator::with_keys(ini, isuites, f("prologue"), ptr(psk),
                                         fx.secret<32>("hs." + name + ".initiator_ephemeral"),
                                         fx.secret<64>("hs." + name + ".kem_seed"));
    const Bytes m1 = i.write_msg1();
    EXPECT_EQ(hex_lower(m1), hex_lower(f("msg1"))) << name;
    auto r = Responder::read_msg1_write_msg2_with(
        res, rsuites, f("prologue"), ptr(psk), m1, f("payload2"),
        fx.secret<32>("hs." + name + ".responder_ephemeral"),
        fx.secret<32>("hs." + name + ".encaps_random"));
    ASSERT_TRUE(r.has_value()) << name;
    EXPECT_EQ(hex_lower(r->second), hex_lower(f("msg2"))) << name;
    auto io = std::move(i).read_msg2_write_msg3(r->second, f("payload3"));
    ASSERT_TRUE(io.has_value()) << name << " " << int(io.error());
    EXPECT_EQ(hex_lower(io->message3), hex_lower(f("msg3"))) << name;
    auto ro = std::move(r->first).read_msg3(io->message3);
    ASSERT_TRUE(ro.has_value()) << name << " " << int(ro.error());

    const Bytes suite = f("suite");
    for (const HandshakeOutcome* o : {&*io, &*ro}) {
      EXPECT_EQ(o->suite.id, suite[0] << 8 | suite[1]) << name;
      EXPECT_EQ(hex_lower(o->key1.view()), hex_lower(f("key1"))) << name;
      EXPECT_EQ(hex_lower(o->key2.view()), hex_lower(f("key2"))) << name;
      EXPECT_EQ(hex_lower(o->handshake_hash), hex_lower(f("h"))) << name;
      EXPECT_EQ(hex_lower(o->exporter.view()), hex_lower(f("exporter"))) << name;
    }
    EXPECT_EQ(hex_lower(io->peer_identity), hex_lower(f("responder_identity"))) << name;
    EXPECT_EQ(hex_lower(ro->peer_identity), hex_lower(f("initiator_identity"))) << name;
    EXPECT_EQ(io->payload, f("payload2")) << name;
    EXPECT_EQ(ro->payload, f("payload3")) << name;
  }
}

}  // namespace
}  // namespace wxr
