#pragma once
// Group key agreement values that travel between devices: key packages and their
// secrets, welcomes, commits and application messages, with their byte formats.
// Group state and the protocol that produces and consumes them: keys/mls.h.
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "keys/crypto.h"
#include "base/secret.h"
#include "base/wire.h"

namespace wxr::mls {

enum class MlsError : std::uint8_t {
  WrongEpoch = 0,    // a commit or message of another epoch than the group's
  BadSignature = 1,  // a key package, commit or message signature does not verify
  MissingKey = 2,    // an ML-KEM key, a node to seal to or a held secret is absent
  Decrypt = 3,       // a sealed value failed to open or opened to the wrong length
  Malformed = 4,     // bytes do not decode, a count is out of range, a rule is broken
  NotMember = 5,     // the sender's slot is empty, or the receiver is being removed
  TreeMismatch = 6,  // the tree disagrees with what a commit or welcome announces
};

template <class T>
using Result = std::expected<T, MlsError>;

inline constexpr std::uint8_t kSuiteClassic = 1;
inline constexpr std::uint8_t kSuiteHybrid = 2;
inline constexpr std::size_t kKemKeyLen = 1184;
inline constexpr std::size_t kClassicPackageLen = 128;
inline constexpr std::size_t kHybridPackageLen = 1312;
inline constexpr std::size_t kMaxWelcomeCiphertext = 16'777'216;
inline constexpr std::size_t kMaxAppCiphertext = 1'048'576;
inline constexpr std::uint32_t kMaxCount = 100'000;  // every list in a commit

// A tree node's public key. In a hybrid group every node with a key also has an
// encapsulation key; in a classic group none has.
struct NodePub {
  ByteArray<32> x25519{};
  std::optional<Bytes> kem;  // 1,184 bytes when present

  friend bool operator==(const NodePub&, const NodePub&) = default;
};

// suite 1: the X25519 key; suite 2: the X25519 key and the encapsulation key (or
// 1,184 zero bytes when the node has none).
void encode_node(Bytes& out, const NodePub& node, std::uint8_t suite);
// In suite 2 the 1,184 bytes after the X25519 key always become the encapsulation
// key. Too few bytes: Malformed.
[[nodiscard]] Result<NodePub> decode_node(wire::Reader& r, std::uint8_t suite);

struct KeyPackageSecret;

struct KeyPackage {
  ByteArray<32> identity_key{};  // the device's Ed25519 public key
  ByteArray<32> x25519{};
  std::optional<Bytes> kem;  // 1,184 bytes in the hybrid form
  ByteArray<64> signature{};

  // A hybrid package for identity, with a fresh X25519 secret and ML-KEM seed.
  [[nodiscard]] static KeyPackageSecret generate(const crypto::Identity& identity);
  // "wxr/v1/mls-kp" || x25519, or "wxr/v2/mls-kp" || x25519 || kem when kem is set.
  [[nodiscard]] static Bytes signing_input(ByteView x25519, const std::optional<Bytes>& kem);
  // Strict Ed25519 verification of the signature under identity_key.
  [[nodiscard]] bool verify() const;
  [[nodiscard]] bool hybrid() const { return kem.has_value(); }

  // x25519, identity key, signature, then the encapsulation key when present.
  [[nodiscard]] Bytes encode() const;
  // Exactly 128 or 1,312 bytes with a valid signature, else Malformed.
  [[nodiscard]] static Result<KeyPackage> decode(ByteView bytes);

  friend bool operator==(const KeyPackage&, const KeyPackage&) = default;
};

// The private half of a key package. Secret parts wipe themselves when dropped.
struct KeyPackageSecret {
  Secret<32> x25519;
  std::optional<Secret<64>> kem_seed;
  crypto::Identity identity;
  KeyPackage package;

  // Derives the public keys from the secrets and signs the package with identity.
  // Deterministic: the same parts always give the same package.
  [[nodiscard]] static KeyPackageSecret from_parts(Secret<32> x25519,
                                                   std::optional<Secret<64>> kem_seed,
                                                   const crypto::Identity& identity);
  // X25519 secret, identity seed, then the ML-KEM seed when present: 64 or 128 bytes.
  [[nodiscard]] SecretBytes encode() const;
  // Only 64 or 128 bytes, else Malformed; the package is rebuilt from the parts.
  [[nodiscard]] static Result<KeyPackageSecret> decode(ByteView bytes);
  [[nodiscard]] KeyPackageSecret clone() const;
};

struct Welcome {
  std::uint32_t leaf = 0;
  Bytes ciphertext;  // at most 16,777,216 bytes
  std::uint8_t suite = kSuiteHybrid;

  // leaf u32, ciphertext as vbytes, then 0x02 in suite 2 and nothing in suite 1.
  [[nodiscard]] Bytes encode() const;
  // Malformed for 3 bytes or fewer, a truncated or over-long ciphertext, or any
  // tail other than nothing (suite 1) or the single byte 0x02 (suite 2).
  [[nodiscard]] static Result<Welcome> decode(ByteView bytes);
};

struct SealedSecret {
  std::uint32_t node = 0;  // the node whose key sealed it
  Bytes sealed;

  friend bool operator==(const SealedSecret&, const SealedSecret&) = default;
};

// One node of the committer's direct path: its new key and its path secret sealed
// to each node of the resolution of its other child.
struct PathNode {
  NodePub pub;
  std::vector<SealedSecret> secrets;

  friend bool operator==(const PathNode&, const PathNode&) = default;
};

struct Commit {
  std::vector<KeyPackage> adds;
  std::vector<std::uint32_t> removes;
  std::vector<PathNode> path;  // from the leaf's parent up to the root
  std::uint64_t epoch = 0;     // the epoch the commit was made in
  NodePub leaf;                // the committer's new leaf key
  ByteArray<64> signature{};
  std::uint32_t sender = 0;
  std::uint8_t suite = kSuiteHybrid;

  // Form 1 ("wxr/v1/mls-commit", 128-byte adds) when the suite is 1 and no add
  // has an encapsulation key; form 2 otherwise.
  [[nodiscard]] bool uses_form2() const;
  // The signing input: the body without the signature.
  [[nodiscard]] Bytes body() const;
  [[nodiscard]] Bytes encode() const;
  // Every failure is Malformed. Form-1 adds are taken unverified (the group checks
  // them); form-2 adds go through KeyPackage::decode. The form must be canonical.
  [[nodiscard]] static Result<Commit> decode(ByteView bytes);
  // body() with the form forced, for tests of the canonical-form rule. Form 1
  // writes each add's whole encoding, which is the 128-byte field for a classic
  // package and does not decode for a hybrid one.
  [[nodiscard]] Bytes encode_in_form(bool form2) const;
};

struct AppMessage {
  std::uint64_t epoch = 0;
  std::uint32_t sender = 0;
  std::uint32_t generation = 0;
  Bytes ciphertext;  // at most 1,048,576 bytes
  ByteArray<64> signature{};

  [[nodiscard]] Bytes encode() const;
  // Malformed for fewer than 16 bytes, a truncated or over-long ciphertext, or
  // anything but exactly 64 bytes after the ciphertext.
  [[nodiscard]] static Result<AppMessage> decode(ByteView bytes);
};

}  // namespace wxr::mls
