#include "transport/handshake.h"

#include <algorithm>

#include "keys/blake3.h"
#include "base/stop.h"

namespace wxr {

namespace handshake {

namespace {
constexpr std::string_view kSigLabel = "wxr/v1/hs-sig";
}

SymmetricState::SymmetricState(ByteView prologue) {
  h_ = blake3::hash(as_bytes(kProtocolName));
  ck_ = Secret<32>(h_);
  mix_hash(prologue);
}

SymmetricState SymmetricState::clone() const {
  SymmetricState c(ByteView{});
  c.ck_ = ck_.clone();
  c.h_ = h_;
  if (k_) c.k_ = k_->clone();
  c.n_ = n_;
  c.aes_ = aes_;
  return c;
}

void SymmetricState::mix_hash(ByteView x) {
  ByteArray<8> len;
  std::uint64_t n = x.size();
  for (int i = 7; i >= 0; --i, n >>= 8) len[i] = static_cast<std::uint8_t>(n);
  h_ = blake3::Hasher().update(h_).update(len).update(x).finalize();
}

void SymmetricState::mix_key(ByteView x) {
  Secret<64> out = crypto::hkdf_salt<64>(ck_.view(), x, as_bytes("wxr/v1/mix-key"));
  ck_ = Secret<32>::from(out.view().first(32));
  k_ = Secret<32>::from(out.view().subspan(32));
  n_ = 0;
}

Bytes SymmetricState::encrypt_and_hash(ByteView plaintext) {
  if (!k_) stop("key set before encrypt");
  const crypto::AeadKey key(aes_, *k_);
  Bytes c = key.seal(n_, h_, plaintext);
  ++n_;
  mix_hash(c);
  return c;
}

std::expected<Bytes, HandshakeError> SymmetricState::decrypt_and_hash(ByteView ciphertext) {
  if (!k_) return std::unexpected(HandshakeError::OutOfOrder);
  const crypto::AeadKey key(aes_, *k_);
  std::optional<Bytes> p = key.open(n_, h_, ciphertext);
  if (!p) return std::unexpected(HandshakeError::Decrypt);
  ++n_;
  mix_hash(ciphertext);
  return std::move(*p);
}

SymmetricState::Split SymmetricState::split() const {
  Secret<64> keys = crypto::hkdf_salt<64>(ck_.view(), {}, as_bytes("wxr/v1/split"));
  return {Secret<32>::from(keys.view().first(32)), Secret<32>::from(keys.view().subspan(32)),
          crypto::hkdf_salt<32>(ck_.view(), {}, as_bytes("wxr/v2/exporter"))};
}

}  // namespace handshake

namespace {

using handshake::SymmetricState;

template <class T>
using Result = std::expected<T, HandshakeError>;

std::unexpected<HandshakeError> fail(HandshakeError e) { return std::unexpected(e); }
std::unexpected<HandshakeError> fail(WireError e) { return std::unexpected(to_handshake_error(e)); }

Bytes signing_input(const ByteArray<32>& h, const ByteArray<32>& static_public) {
  wire::Writer w;
  w.put(as_bytes(handshake::kSigLabel)).put(h).put(static_public);
  return std::move(w).finish();
}

// The 128-byte static part: X25519 static key, identity key, signature over the
// transcript as it stands before the part is encrypted.
Bytes sign_static(const ByteArray<32>& h, const crypto::Identity& identity) {
  const ByteArray<32> spk = crypto::DhSecret::from_identity_seed(identity.seed()).public_key();
  const ByteArray<64> sig = identity.sign(signing_input(h, spk));
  wire::Writer w;
  w.put(spk).put(identity.public_key()).put(sig);
  return std::move(w).finish();
}

struct PeerStatic {
  ByteArray<32> dh_public;
  ByteArray<32> identity;
};

Result<PeerStatic> verify_static(const ByteArray<32>& h, ByteView plaintext) {
  if (plaintext.size() < handshake::kStaticLen) return fail(WireError::Truncated);
  PeerStatic peer;
  std::copy_n(plaintext.begin(), 32, peer.dh_public.begin());
  std::copy_n(plaintext.begin() + 32, 32, peer.identity.begin());
  if (!crypto::verify(peer.identity, signing_input(h, peer.dh_public), plaintext.subspan(64, 64))) {
    return fail(HandshakeError::BadSignature);
  }
  return peer;
}

// X25519 then mix_key; an all-zero result is refused before it is mixed.
Result<void> mix_dh(SymmetricState& s, const crypto::DhSecret& secret, ByteView peer) {
  std::optional<Secret<32>> shared = secret.dh(peer);
  if (!shared) return fail(HandshakeError::KeyAgreement);
  s.mix_key(shared->view());
  return {};
}

// The static X25519 secret exists only for the one DH step that needs it.
Result<void> mix_static_dh(SymmetricState& s, const crypto::Identity& identity, ByteView peer) {
  const crypto::DhSecret stat = crypto::DhSecret::from_identity_seed(identity.seed());
  return mix_dh(s, stat, peer);
}

// Reads one encrypted static part, checking the signature against h as it was
// before decryption.
Result<PeerStatic> read_static(SymmetricState& s, wire::Reader& r) {
  const ByteArray<32> h_before = s.h();
  auto c = r.vbytes(handshake::kMaxStatic);
  if (!c) return fail(c.error());
  auto p = s.decrypt_and_hash(*c);
  if (!p) return fail(p.error());
  return verify_static(h_before, *p);
}

Result<Bytes> read_payload(SymmetricState& s, wire::Reader& r) {
  auto c = r.vbytes(handshake::kMaxPayload);
  if (!c) return fail(c.error());
  return s.decrypt_and_hash(*c);
}

void write_static(SymmetricState& s, const crypto::Identity& identity, wire::Writer& w) {
  w.vbytes(s.encrypt_and_hash(sign_static(s.h(), identity)));
}

HandshakeOutcome outcome(const SymmetricState& s, Bytes payload, const PeerStatic& peer,
                         Suite suite) {
  SymmetricState::Split keys = s.split();
  HandshakeOutcome o;
  o.payload = std::move(payload);
  o.key1 = std::move(keys.key1);
  o.key2 = std::move(keys.key2);
  o.handshake_hash = s.h();
  o.exporter = std::move(keys.exporter);
  o.peer_identity = peer.identity;
  o.suite = suite;
  return o;
}

SymmetricState start(ByteView prologue, const Secret<32>* psk) {
  SymmetricState s(prologue);
  if (psk != nullptr) s.mix_key(psk->view());
  return s;
}

struct Msg1 {
  Suite suite;
  ByteView e;
  ByteView ek;
};

// Reads message 1 in field order; the responder's suites decide the choice.
Result<Msg1> parse_msg1(ByteView message1, std::span<const Suite> ours) {
  wire::Reader r(message1);
  auto versions = r.vbytes(handshake::kMaxVersions);
  if (!versions) return fail(versions.error());
  if (std::find(versions->begin(), versions->end(), 0x01) == versions->end()) {
    return fail(HandshakeError::NoCommonVersion);
  }
  auto suites = r.vbytes(handshake::kMaxSuites);
  if (!suites) return fail(suites.error());
  if (suites->size() % 2 != 0) return fail(WireError::Malformed);
  std::vector<Suite> theirs;
  for (std::size_t i = 0; i < suites->size(); i += 2) {
    theirs.push_back(Suite{static_cast<std::uint16_t>(((*suites)[i] << 8) | (*suites)[i + 1])});
  }
  std::optional<Suite> chosen = suite::negotiate(ours, theirs);
  if (!chosen) return fail(HandshakeError::NoCommonSuite);
  Msg1 m{*chosen, {}, {}};
  auto e = r.bytes(32);
  if (!e) return fail(e.error());
  auto ek = r.bytes(crypto::kKemPublicLen);
  if (!ek) return fail(ek.error());
  auto payload = r.vbytes(handshake::kMaxMsg1Payload);
  if (!payload) return fail(payload.error());
  if (!r.at_end()) return fail(WireError::Malformed);
  m.e = *e;
  m.ek = *ek;
  return m;
}

}  // namespace

Initiator::Initiator(const crypto::Identity& identity, std::span<const Suite> suites,
                     ByteView prologue, const Secret<32>* psk)
    : Initiator(identity, suites, prologue, psk, crypto::random_secret<32>(),
                crypto::random_secret<64>()) {}

Initiator Initiator::with_keys(const crypto::Identity& identity, std::span<const Suite> suites,
                                 ByteView prologue, const Secret<32>* psk, Secret<32> ephemeral,
                                 Secret<64> kem_seed) {
  return Initiator(identity, suites, prologue, psk, std::move(ephemeral), std::move(kem_seed));
}

Initiator::Initiator(const crypto::Identity& identity, std::span<const Suite> suites,
                     ByteView prologue, const Secret<32>* psk, Secret<32> ephemeral,
                     Secret<64> kem_seed)
    : identity_(identity.clone()),
      state_(start(prologue, psk)),
      ephemeral_(std::move(ephemeral)),
      kem_(std::move(kem_seed)) {
  for (Suite s : suites) suites_.push_back(s.id);
}

Initiator Initiator::clone() const {
  Initiator c(identity_, {}, {}, nullptr, ephemeral_.secret().clone(), kem_.seed().clone());
  c.suites_ = suites_;
  c.state_ = state_.clone();
  c.wrote_msg1_ = wrote_msg1_;
  return c;
}

Bytes Initiator::write_msg1() {
  wire::Writer w;
  const std::uint8_t versions[1] = {0x01};
  w.vbytes(versions);
  w.varint(suites_.size() * 2);
  for (std::uint16_t s : suites_) w.put_u16(s);
  w.put(ephemeral_.public_key());
  w.put(kem_.public_key());
  w.varint(0);
  Bytes m = std::move(w).finish();
  if (!wrote_msg1_) state_.mix_hash(m);  // a repeated call must not mix it twice
  wrote_msg1_ = true;
  return m;
}

HandshakeResult Initiator::read_msg2_write_msg3(ByteView message2, ByteView payload) && {
  Initiator self = std::move(*this);  // every secret is wiped when self goes
  return self.finish(message2, payload);
}

HandshakeResult Initiator::finish(ByteView m2, ByteView payload) {
  if (!wrote_msg1_) return fail(HandshakeError::OutOfOrder);
  if (m2.empty()) return fail(WireError::Truncated);
  if (m2[0] != 0x01) return fail(HandshakeError::NoCommonVersion);
  if (m2.size() < 3) return fail(WireError::Truncated);
  const std::uint16_t chosen = static_cast<std::uint16_t>((m2[1] << 8) | m2[2]);
  if (std::find(suites_.begin(), suites_.end(), chosen) == suites_.end()) {
    return fail(HandshakeError::SuiteNotOffered);
  }
  if (chosen != Suite::kChaCha && chosen != Suite::kAesGcm) {
    return fail(HandshakeError::NoCommonSuite);
  }
  const std::size_t ct_end = handshake::kMsg2HeaderLen + crypto::kKemCiphertextLen;
  if (m2.size() < handshake::kMsg2HeaderLen || m2.size() < ct_end) {
    return fail(WireError::Truncated);
  }
  const Suite suite{chosen};
  state_.set_aes(suite.uses_aes());
  state_.mix_hash(m2.first(handshake::kMsg2HeaderLen));
  const ByteView re = m2.subspan(3, 32);
  if (auto ok = mix_dh(state_, ephemeral_, re); !ok) return fail(ok.error());

  const ByteView ct = m2.subspan(handshake::kMsg2HeaderLen, crypto::kKemCiphertextLen);
  state_.mix_hash(ct);
  std::optional<Secret<32>> kem_shared = kem_.decapsulate(ct);
  if (!kem_shared) return fail(HandshakeError::KeyAgreement);
  state_.mix_key(kem_shared->view());

  wire::Reader r(m2.subspan(ct_end));
  auto peer = read_static(state_, r);
  if (!peer) return fail(peer.error());
  if (auto ok = mix_dh(state_, ephemeral_, peer->dh_public); !ok) return fail(ok.error());
  auto peer_payload = read_payload(state_, r);
  if (!peer_payload) return fail(peer_payload.error());

  wire::Writer w;
  write_static(state_, identity_, w);
  if (auto ok = mix_static_dh(state_, identity_, re); !ok) return fail(ok.error());
  w.vbytes(state_.encrypt_and_hash(payload));

  HandshakeOutcome o = outcome(state_, std::move(*peer_payload), *peer, suite);
  o.message3 = std::move(w).finish();
  return o;
}

std::expected<std::pair<Responder, Bytes>, HandshakeError> Responder::read_msg1_write_msg2(
    const crypto::Identity& identity, std::span<const Suite> suites, ByteView prologue,
    const Secret<32>* psk, ByteView message1, ByteView payload) {
  return read_msg1_write_msg2_with(identity, suites, prologue, psk, message1, payload,
                                   crypto::random_secret<32>(), crypto::random_secret<32>());
}

std::expected<std::pair<Responder, Bytes>, HandshakeError> Responder::read_msg1_write_msg2_with(
    const crypto::Identity& identity, std::span<const Suite> suites, ByteView prologue,
    const Secret<32>* psk, ByteView message1, ByteView payload, Secret<32> ephemeral_secret,
    Secret<32> encaps_random) {
  SymmetricState s = start(prologue, psk);
  crypto::DhSecret ephemeral(std::move(ephemeral_secret));
  auto m1 = parse_msg1(message1, suites);
  if (!m1) return std::unexpected(m1.error());
  const Suite suite = m1->suite;
  s.mix_hash(message1);

  wire::Writer w;
  w.put_u8(0x01).put_u16(suite.id).put(ephemeral.public_key());
  s.set_aes(suite.uses_aes());
  s.mix_hash(w.bytes());
  if (auto ok = mix_dh(s, ephemeral, m1->e); !ok) return fail(ok.error());

  std::optional<crypto::KemEncapsulation> enc = crypto::kem_encapsulate_with(m1->ek, encaps_random);
  if (!enc) return fail(HandshakeError::KeyAgreement);
  w.put(enc->ciphertext);
  s.mix_hash(enc->ciphertext);
  s.mix_key(enc->shared.view());

  write_static(s, identity, w);
  if (auto ok = mix_static_dh(s, identity, m1->e); !ok) return fail(ok.error());
  w.vbytes(s.encrypt_and_hash(payload));

  ByteArray<32> peer_e;
  std::copy(m1->e.begin(), m1->e.end(), peer_e.begin());
  return std::pair<Responder, Bytes>(Responder(std::move(s), std::move(ephemeral), peer_e, suite),
                                     std::move(w).finish());
}

HandshakeResult Responder::read_msg3(ByteView message3) && {
  Responder self = std::move(*this);
  return self.finish(message3);
}

HandshakeResult Responder::finish(ByteView m3) {
  wire::Reader r(m3);
  auto peer = read_static(state_, r);
  if (!peer) return fail(peer.error());
  if (auto ok = mix_dh(state_, ephemeral_, peer->dh_public); !ok) return fail(ok.error());
  auto peer_payload = read_payload(state_, r);
  if (!peer_payload) return fail(peer_payload.error());
  return outcome(state_, std::move(*peer_payload), *peer, suite_);
}

}  // namespace wxr
