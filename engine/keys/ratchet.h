#pragma once
// The hybrid double ratchet with encrypted headers: X25519 at every ratchet step,
// ML-KEM-768 mixed in at every kem_interval-th sending step, padded bodies.
//
// A Session is used by one thread at a time. decrypt is all-or-nothing: on any error
// the state and the skipped keys are exactly as before.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "keys/ratchet_crypto.h"
#include "keys/ratchet_wire.h"
#include "base/secret.h"
#include "keys/suite.h"

namespace wxr::ratchet {

inline constexpr std::uint32_t kMaxSkipPerChain = 1000;
inline constexpr std::size_t kMaxSkipPerMessage = 2000;
inline constexpr std::size_t kMaxSkipped = 2000;
inline constexpr std::size_t kMaxOwnKemPersisted = 5;

struct RatchetParams {
  Key<32> secret;          // shared by both parties before the session exists
  ByteArray<32> key_hi{};  // the greater identity key (as byte strings)
  ByteArray<32> key_lo{};
  std::uint32_t kem_interval = 2;  // 0: no KEM; n: every n-th sending step is hybrid
  Suite suite{Suite::kChaCha};     // 1 or 2
};

// The responder's published prekey, and its own secret half.
struct PeerPrekey {
  Bytes kem_public;  // 1,184-byte ML-KEM-768 encapsulation key
  ByteArray<32> dh_public{};
};
struct PrekeySecrets {
  Secret<64> kem_seed;
  Secret<32> dh_secret;
};

struct OwnKem {
  std::uint32_t id = 0;
  Key<64> seed;
};

struct State {
  Suite suite;
  ByteArray<32> ad{};
  Key<32> rk;
  Key<32> dhs;
  ByteArray<32> dhs_pub{};
  std::optional<ByteArray<32>> dhr;
  std::optional<Key<32>> cks, ckr, hks, hkr;
  Key<32> nhks, nhkr;
  std::uint32_t ns = 0, nr = 0, pn = 0;
  std::uint32_t kem_interval = 0, kem_counter = 0, next_kem_id = 0;
  std::vector<OwnKem> own_kem;  // the advertised one is the last
  std::optional<KemBlob> peer_kem;
  std::optional<std::uint32_t> last_kem_target;
  std::optional<KemBlob> pending_kem_pub;  // carried in every header of the sending chain
  std::optional<KemBlob> pending_kem_ct;
  std::uint64_t dh_steps = 0, kem_steps = 0;
};

// Message keys of messages not yet received, at most kMaxSkipped, evicted oldest
// first by insertion order.
class Skipped {
 public:
  // Replaces an entry with the same (hk, n); then evicts the oldest beyond the cap.
  void insert(const Key<32>& hk, std::uint32_t n, const Key<32>& mk);
  [[nodiscard]] const Key<32>* find(const Key<32>& hk, std::uint32_t n) const;
  void erase(const Key<32>& hk, std::uint32_t n);
  // Distinct header keys, ascending by bytes.
  [[nodiscard]] std::vector<Key<32>> header_keys() const;
  [[nodiscard]] std::size_t size() const { return keys_.size(); }
  // (hk, n, mk) of every entry, oldest first.
  struct Item {
    const Key<32>& hk;
    std::uint32_t n;
    const Key<32>& mk;
  };
  [[nodiscard]] std::vector<Item> oldest_first() const;

 private:
  using Id = std::pair<Key<32>, std::uint32_t>;
  struct Entry {
    std::uint64_t seq = 0;
    Key<32> mk;
  };
  std::map<Id, Entry> keys_;
  std::map<std::uint64_t, Id> order_;
  std::uint64_t next_seq_ = 0;
};

class Session {
 public:
  // Ready to encrypt at once. Invalid for a KEM key that is not 1,184 bytes or a
  // low-order dh_public; Suite for a suite other than 1 or 2.
  [[nodiscard]] static std::expected<Session, RatchetError> initiate(const RatchetParams& params,
                                                                     const PeerPrekey& prekey);
  // Must decrypt the initiator's first message before it can encrypt. Wipes the
  // caller's secrets. The suite must be 1 or 2.
  [[nodiscard]] static Session respond(const RatchetParams& params, PrekeySecrets& secrets);

  // The message bytes; Invalid above kMaxPlaintext, NotReady without a sending chain,
  // Exhausted when the chain is used up. The state advances before the message is
  // built, so a returned message always matches the new state.
  [[nodiscard]] std::expected<Bytes, RatchetError> encrypt(ByteView plaintext);
  // The plaintext; on error nothing changes.
  [[nodiscard]] std::expected<Bytes, RatchetError> decrypt(ByteView message);

  // The persisted form ("WXR1"), holding secrets in the clear; at most the newest 5
  // own KEM keys are written so that every saved session loads again.
  [[nodiscard]] SecretBytes to_bytes() const;
  // Suite for an unknown suite id, Invalid for anything else that does not fit.
  [[nodiscard]] static std::expected<Session, RatchetError> from_bytes(ByteView bytes);

  [[nodiscard]] const State& state() const { return st_; }
  [[nodiscard]] const Skipped& skipped() const { return skipped_; }

 private:
  struct Kept {
    Key<32> hk;
    std::uint32_t n;
    Key<32> mk;
  };
  [[nodiscard]] std::optional<Header> open_header(const Key<32>& hk, const Outer& o,
                                                  ByteView header_ad) const;
  [[nodiscard]] std::expected<Bytes, RatchetError> decrypt_current(const Header& h, const Outer& o,
                                                                   ByteView body_ad);
  [[nodiscard]] std::expected<Bytes, RatchetError> decrypt_new_chain(const Header& h,
                                                                     const Outer& o,
                                                                     ByteView body_ad);
  void keep(std::vector<Kept>& kept);

  Session() = default;
  State st_;
  Skipped skipped_;
};

}  // namespace wxr::ratchet
