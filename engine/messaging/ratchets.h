#pragma once
// The conversation ratchets: one double-ratchet session per contact and the one-time
// prekeys that let a contact start one, each change written to the store at once.
//
// Records: "rat/<hex id>" = sid (16) || confirmed (1) || session bytes ("WXR1");
// "ratpk/<hex id>" = sid (16) || shared secret (32) || X25519 secret (32) || ML-KEM
// seed (64), exactly 144 bytes. Both hold secrets in the clear and rely on the
// sealed store. Only the client engine's task uses a Ratchets; no locking.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/bytes.h"
#include "keys/ratchet.h"
#include "base/secret.h"
#include "store/store.h"

namespace wxr::ratchet {

using ContactId = ByteArray<32>;
using Sid = ByteArray<16>;

inline constexpr std::string_view kSessionPrefix = "rat/";
inline constexpr std::string_view kPrekeyPrefix = "ratpk/";
inline constexpr std::size_t kPrekeyRecordLen = 144;

struct Live {
  Session session;
  Sid sid{};
  bool confirmed = false;  // a message from the contact has opened with this session
};

struct Pending {
  Sid sid{};
  Secret<32> secret;
  Secret<32> dh_secret;
  Secret<64> kem_seed;
};

// The public half of a prekey, for the client to send to the contact.
struct PrekeyBundle {
  Sid sid{};
  Bytes kem_public;  // 1,184 bytes
  ByteArray<32> dh_public{};
};

struct Opened {
  Bytes plaintext;
  bool new_session = false;  // the message turned a stored prekey into the live session
};

// First 16 bytes of BLAKE3 derive_key("wxr/v3/ratchet-sid", secret).
[[nodiscard]] Sid session_id(const Secret<32>& secret);
// "rat/" and "ratpk/" followed by the 64 lowercase hex digits of the contact.
[[nodiscard]] std::string ratchet_key(const ContactId& contact);
[[nodiscard]] std::string prekey_key(const ContactId& contact);

class Ratchets {
 public:
  // Every readable record; unreadable ones (bad hex suffix, short or corrupt value,
  // a prekey not exactly 144 bytes) are skipped silently.
  [[nodiscard]] static Ratchets load(const Store& store);

  // A fresh prekey for contact, replacing any earlier one; its record is written.
  [[nodiscard]] PrekeyBundle new_prekey(Store& store, const ContactId& contact,
                                        const Secret<32>& secret);
  // The prekey to offer the contact for secret: the stored one when it was made for
  // the same secret, else a fresh one as new_prekey makes. A repeated request is thus
  // answered with the prekey the contact may already have started from; the contact
  // ignores a second prekey of the session id it holds, so replacing it would leave the
  // two sides with sessions that never open each other's messages.
  [[nodiscard]] PrekeyBundle offer_prekey(Store& store, const ContactId& contact,
                                          const Secret<32>& secret);
  // Starts a live session as initiator from the contact's prekey, replacing any
  // earlier one (pending prekeys stay). False, changing nothing, when sid is not
  // session_id(secret) or the prekey is unusable.
  [[nodiscard]] bool initiate(Store& store, const ContactId& own, const ContactId& contact,
                              const Secret<32>& secret, const Sid& sid, ByteView kem_public,
                              const ByteArray<32>& dh_public);
  // The message for the contact, or nothing without a live session, when encryption
  // fails, or when the advanced session could not be stored: a message is only
  // released once its state is durable, so a restart never reuses its key.
  [[nodiscard]] std::optional<Bytes> seal(Store& store, const ContactId& contact,
                                          ByteView plaintext);
  // Tries the live session, then the stored prekey (so a fresh initiation by the
  // contact wins over a stale session). Nothing when neither opens the message.
  [[nodiscard]] std::optional<Opened> open(Store& store, const ContactId& own,
                                           const ContactId& contact, ByteView message);
  // The live session's sid, or 16 zero bytes.
  [[nodiscard]] Sid sid(const ContactId& contact) const;
  [[nodiscard]] bool has_prekey(const ContactId& contact) const {
    return pending_.contains(contact);
  }
  // Drops the live session and the prekey, in memory and in the store.
  void forget(Store& store, const ContactId& contact);
  // Writes the contact's "rat/" record; false when there is no live session or the
  // store refused the write.
  bool save(Store& store, const ContactId& contact);

 private:
  struct IdHash {
    std::size_t operator()(const ContactId& id) const noexcept;
  };
  std::unordered_map<ContactId, Live, IdHash> live_;
  std::unordered_map<ContactId, Pending, IdHash> pending_;
};

}  // namespace wxr::ratchet
