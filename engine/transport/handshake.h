#pragma once
// The three-message hybrid handshake: a Noise-style XX pattern where every secret
// reaching the chaining key mixes X25519 and one ML-KEM-768 encapsulation to the
// initiator's ephemeral key, with an Ed25519 signature over the transcript by each
// side's device identity. Pure: message bodies in and out, randomness drawn once at
// construction (or given, to reproduce a run), no clock. The node carries the bodies
// in its datagrams and turns the outcome into a Session.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "keys/crypto.h"
#include "keys/kem.h"
#include "base/secret.h"
#include "keys/suite.h"
#include "base/wire.h"

namespace wxr {

// Why a handshake ended. Values 0, 1 and 3 are those of WireError.
enum class HandshakeError : std::uint8_t {
  Truncated = 0,
  Malformed = 1,
  Invalid = 3,
  NoCommonVersion = 4,  // message 1 lists no version 1, or message 2 carries another
  NoCommonSuite = 5,    // no offered suite is supported, or message 2 names one not 1 or 2
  SuiteNotOffered = 6,  // message 2 names a suite the initiator did not offer
  Decrypt = 7,          // an encrypted field failed to open
  BadSignature = 8,     // a static part's signature does not verify
  KeyAgreement = 9,     // an all-zero X25519 result, or ML-KEM-768 refused a key
  OutOfOrder = 10,      // message 2 before message 1, or decryption without a key
};

[[nodiscard]] constexpr HandshakeError to_handshake_error(WireError e) {
  return static_cast<HandshakeError>(static_cast<std::uint8_t>(e));
}

namespace handshake {

inline constexpr std::string_view kProtocolName =
    "WXR/1 XXhybrid X25519+MLKEM768 BLAKE3 HKDF-SHA256";
inline constexpr std::size_t kStaticLen = 128;
inline constexpr std::size_t kMsg2HeaderLen = 35;
inline constexpr std::size_t kMaxVersions = 32;
inline constexpr std::size_t kMaxSuites = 64;
inline constexpr std::size_t kMaxMsg1Payload = 1024;
inline constexpr std::size_t kMaxStatic = 512;
inline constexpr std::size_t kMaxPayload = 65536;

// The running Noise state of one side. Every secret wipes itself when dropped.
class SymmetricState {
 public:
  // ck = h = BLAKE3(protocol name), then mix_hash(prologue).
  explicit SymmetricState(ByteView prologue);
  [[nodiscard]] SymmetricState clone() const;

  // h = BLAKE3(h || u64 BE len(x) || x).
  void mix_hash(ByteView x);
  // (ck, k) = HKDF-SHA256(salt ck, ikm x, info "wxr/v1/mix-key"), 32 + 32 bytes; n = 0.
  void mix_key(ByteView x);
  // AEAD under k with nonce n and associated data h; then n += 1 and mix_hash(c).
  // Encrypting before any mix_key is a programming error (stops the engine).
  [[nodiscard]] Bytes encrypt_and_hash(ByteView plaintext);
  // OutOfOrder without a key, Decrypt when the tag fails (state unchanged).
  [[nodiscard]] std::expected<Bytes, HandshakeError> decrypt_and_hash(ByteView ciphertext);

  void set_aes(bool aes) { aes_ = aes; }
  [[nodiscard]] const ByteArray<32>& h() const { return h_; }

  // Key 1, key 2 and the exporter, all from ck with empty input key material.
  struct Split {
    Secret<32> key1;
    Secret<32> key2;
    Secret<32> exporter;
  };
  [[nodiscard]] Split split() const;

 private:
  Secret<32> ck_;
  ByteArray<32> h_{};
  std::optional<Secret<32>> k_;
  std::uint64_t n_ = 0;
  bool aes_ = false;
};

}  // namespace handshake

// The result of a finished handshake.
struct HandshakeOutcome {
  Bytes message3;   // initiator only: message 3 to send; empty on the responder
  Bytes payload;    // the peer's decrypted payload
  Secret<32> key1;  // initiator -> responder packet key
  Secret<32> key2;  // responder -> initiator packet key
  ByteArray<32> handshake_hash{};
  Secret<32> exporter;
  ByteArray<32> peer_identity{};  // the peer's Ed25519 key, proven by its signature
  Suite suite;
};

using HandshakeResult = std::expected<HandshakeOutcome, HandshakeError>;

// The initiator: new, write_msg1, then read_msg2_write_msg3 (which consumes it).
// Movable, not copyable; its secrets are wiped when it is dropped or consumed.
class Initiator {
 public:
  // suites: the local preference list. prologue: bytes both sides supply identically.
  // psk: optional 32-byte pre-shared key (nullptr for none; not retained). Draws the
  // ephemeral X25519 secret and the ML-KEM-768 seed from the OS source.
  Initiator(const crypto::Identity& identity, std::span<const Suite> suites, ByteView prologue,
            const Secret<32>* psk);

  // The same with caller-given randomness (ephemeral secret and KEM seed), so that
  // callers with an injected random source, and tests, reproduce a run byte for byte.
  [[nodiscard]] static Initiator with_keys(const crypto::Identity& identity,
                                           std::span<const Suite> suites, ByteView prologue,
                                           const Secret<32>* psk, Secret<32> ephemeral,
                                           Secret<64> kem_seed);

  // Message 1 (versions [1], the suites, e, ek, an empty payload); mixes it into h
  // the first time. A repeated call returns the same bytes and changes nothing.
  [[nodiscard]] Bytes write_msg1();

  // Reads message 2 and writes message 3 carrying payload. Consumes the initiator on
  // success and failure alike. Bytes after message 2's payload are ignored.
  [[nodiscard]] HandshakeResult read_msg2_write_msg3(ByteView message2, ByteView payload) &&;

  // An independent copy, secrets included: lets a caller try a message 2 without
  // consuming the original (a forged message 2 must not end the handshake).
  [[nodiscard]] Initiator clone() const;

  Initiator(Initiator&&) noexcept = default;
  Initiator& operator=(Initiator&&) noexcept = default;

 private:
  Initiator(const crypto::Identity& identity, std::span<const Suite> suites, ByteView prologue,
            const Secret<32>* psk, Secret<32> ephemeral, Secret<64> kem_seed);
  [[nodiscard]] HandshakeResult finish(ByteView message2, ByteView payload);

  crypto::Identity identity_;
  std::vector<std::uint16_t> suites_;
  handshake::SymmetricState state_;
  crypto::DhSecret ephemeral_;
  crypto::KemSecret kem_;
  bool wrote_msg1_ = false;
};

// The responder: exists from writing message 2 until it reads message 3.
class Responder {
 public:
  // Reads message 1 and writes message 2 carrying payload, with a fresh ephemeral
  // secret and encapsulation randomness from the OS source. suites is the local
  // preference list; the responder's order decides. Returns the responder and
  // message 2, or the error (nothing is kept).
  [[nodiscard]] static std::expected<std::pair<Responder, Bytes>, HandshakeError>
  read_msg1_write_msg2(const crypto::Identity& identity, std::span<const Suite> suites,
                       ByteView prologue, const Secret<32>* psk, ByteView message1,
                       ByteView payload);

  // The same with caller-given randomness, so that a run can be reproduced.
  [[nodiscard]] static std::expected<std::pair<Responder, Bytes>, HandshakeError>
  read_msg1_write_msg2_with(const crypto::Identity& identity, std::span<const Suite> suites,
                            ByteView prologue, const Secret<32>* psk, ByteView message1,
                            ByteView payload, Secret<32> ephemeral, Secret<32> encaps_random);

  // Reads message 3. Consumes the responder on success and failure alike; the
  // outcome's message3 is empty. Bytes after message 3's payload are ignored.
  [[nodiscard]] HandshakeResult read_msg3(ByteView message3) &&;

  [[nodiscard]] Suite suite() const { return suite_; }

  // An independent copy, secrets included: lets a caller try a message 3 without
  // consuming the original.
  [[nodiscard]] Responder clone() const {
    return Responder(state_.clone(), crypto::DhSecret(ephemeral_.secret().clone()), peer_ephemeral_,
                     suite_);
  }

  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;

 private:
  Responder(handshake::SymmetricState state, crypto::DhSecret ephemeral,
            const ByteArray<32>& peer_ephemeral, Suite suite)
      : state_(std::move(state)),
        ephemeral_(std::move(ephemeral)),
        peer_ephemeral_(peer_ephemeral),
        suite_(suite) {}
  [[nodiscard]] HandshakeResult finish(ByteView message3);

  handshake::SymmetricState state_;
  crypto::DhSecret ephemeral_;
  ByteArray<32> peer_ephemeral_;
  Suite suite_;
};

}  // namespace wxr
