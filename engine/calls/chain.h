#pragma once
// Succession chains of a live call: signed certificates by which the call's root key
// hands the right to lead the call to successors, their verification and the order
// in which two audiences pick one of two chains; and the per-meeting ban list. Pure
// functions and small values; nothing here keeps state between calls.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace wxr::calls::chain {

inline constexpr std::size_t kMaxCerts = 64;
inline constexpr std::size_t kMaxSuccessors = 8;
// The rank of an id that no certificate of the last common signer names.
inline constexpr std::int64_t kUnranked = 9;

// One succession certificate. Built by hand or read with from_json; nothing about
// it is checked until verify_chain.
struct SuccCert {
  std::string m;               // the meeting id
  double v = 0;                // never decreases along a chain
  std::vector<std::string> s;  // successor key ids, preferred first
  std::vector<std::string> p;  // their public keys, standard base64, same order
  std::string signer;          // key id of the signer
  std::string sig;             // standard base64 of the 64-byte Ed25519 signature

  // Nothing unless value is an object whose "m", "signer" and "sig" are texts, "v" a
  // finite number (of any JSON kind, read as a double) and "s" and "p" arrays of
  // texts; other keys are ignored. An infinite "v" (1e400 reads as one) is refused:
  // it has no number text, so no signed body.
  [[nodiscard]] static std::optional<SuccCert> from_json(const nlohmann::json& value);
  // The body without its final "}", then ,"sig":<sig> and "}": keys in the order
  // m, v, s, p, signer, sig.
  [[nodiscard]] std::string to_json() const;
};

// The signed text: {"m":..,"v":..,"s":[..],"p":[..],"signer":..} without spaces,
// texts quoted by util::js, v written as plan numbers are. Signatures cover its
// UTF-8 bytes exactly.
[[nodiscard]] std::string cert_body(const SuccCert& cert);

// A chain from a JSON array whose every element reads with SuccCert::from_json;
// nothing when value is not an array or any element does not read.
[[nodiscard]] std::optional<std::vector<SuccCert>> chain_json(const nlohmann::json& value);
// The chain as a JSON array of certificate objects (each to_json read back).
[[nodiscard]] nlohmann::json chain_to_json(std::span<const SuccCert> chain);

// 16 lowercase hexadecimal digits: the first 8 bytes of SHA-256 of the key.
[[nodiscard]] std::string key_id(ByteView public_key);

enum class ChainError : std::uint8_t {
  Shape,                // more than kMaxCerts certificates
  CertShape,            // another meeting, s and p of unequal length, or > 8 successors
  Rollback,             // v is NaN or below the v before it
  SignerNotAuthorised,  // the signer is not authorised at that point
  SigEncoding,          // sig is not base64
  BadSignature,         // sig is not 64 bytes, or does not verify under the signer's key
  IdKeyMismatch,        // an entry of p is not base64, or its key id is not the entry of s
};
// The variant's name as written above ("Shape", ...).
[[nodiscard]] std::string_view name(ChainError e);

struct VerifiedChain {
  std::string holder;                       // the last signer; the root's id when empty
  std::vector<std::string> successors;      // s of the last certificate
  std::map<std::string, Bytes> authorised;  // who may sign next: the last signer and its s
  double v = 0;                             // v of the last certificate; 0 when empty
};

// Strict Ed25519 over a message: public key, message, signature.
using SigCheck = std::function<bool(ByteView, ByteView, ByteView)>;

// Verifies chain from root_key (any length: a key that is not 32 bytes fails
// the first signature as BadSignature) for meeting_id. The checks run per
// certificate in the order shape, rollback, signer, signature, successor keys;
// the first failure is the result. More than kMaxCerts certificates fail as Shape
// before anything else is looked at.
[[nodiscard]] std::expected<VerifiedChain, ChainError> verify_chain(std::span<const SuccCert> chain,
                                                                    std::string_view meeting_id,
                                                                    ByteView root_key);
// The same with the signature check given (tests count the checks through it).
[[nodiscard]] std::expected<VerifiedChain, ChainError> verify_chain(std::span<const SuccCert> chain,
                                                                    std::string_view meeting_id,
                                                                    ByteView root_key,
                                                                    const SigCheck& check);

// Negative when a ranks before b, 0 when they rank alike, positive after. Runs of
// one signer count once; a prefix ranks first; at a divergence, the successor that
// the last common signer's latest certificate lists earlier ranks first, and at
// equal standing (or at the first position) the smaller id in byte order. Works on
// unverified chains.
[[nodiscard]] std::int64_t compare_chains(std::span<const SuccCert> a, std::span<const SuccCert> b);

// The ids that must not rejoin one meeting, oldest first, at most kMax.
class BanList {
 public:
  static constexpr std::size_t kMax = 1024;

  // Moves id to the end (every earlier copy removed), then drops the oldest beyond kMax.
  void ban(std::string_view id);
  // Removes every copy of id.
  void unban(std::string_view id);
  // The last kMax ids of ids in their order; duplicates are kept as given.
  [[nodiscard]] static BanList from_vec(std::vector<std::string> ids);

  [[nodiscard]] const std::vector<std::string>& ids() const { return ids_; }

 private:
  std::vector<std::string> ids_;
};

}  // namespace wxr::calls::chain
