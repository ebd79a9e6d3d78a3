#pragma once
// How this device may be reached, at the client: the NAT keep-alive estimator of
// its networks and IP protection, that is its records (the mode, consents to direct
// paths for this run, and the caches of the consent and mode records in the store)
// and its rules (setting the mode and the protect switch, granting and withdrawing
// consent, closing the direct connections that lose it, what the node answers on
// direct paths, a contact's protection state). Only Reach changes its tables;
// others read them through tables().
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/addr.h"
#include "base/bytes.h"
#include "client/context.h"
#include "transport/natka.h"

namespace wxr::client {

class Reach {
 public:
  using Id32 = ByteArray<32>;

  // None of it is persisted: the store holds the records the caches mirror.
  struct Tables {
    // The keep-alive estimator of this client's networks.
    NatKa natka;
    // Consents of this run only: (identity, near).
    std::set<std::pair<Id32, bool>> session_consents;
    // Whether a consent or verification record exists, by store key.
    mutable std::map<std::string, bool, std::less<>> key_cache;
    // 255 nothing stored, 254 read again, else the stored mode.
    mutable std::uint8_t ip_mode_cache = 254;
  };

  // Step 3 of the timer pass: learns the current network's safe silence from the
  // longest answered gaps and caps every live connection's keep-alive at it.
  void natka_tick(std::uint64_t now);
  [[nodiscard]] NatKa& natka() { return t_.natka; }
  [[nodiscard]] const NatKa& natka() const { return t_.natka; }

  // The IP mode: the stored one (1 and 2 as stored, any other record 0); without
  // one, 2 while protection is on, else 0. Read from the store once per change.
  [[nodiscard]] std::uint8_t ip_mode() const;
  // "ip_mode" or "ip_max" is stored.
  [[nodiscard]] bool ip_mode_set() const;
  // Consent for near (local) or other direct paths: own devices always; else a
  // consent of this run, a stored one, or in mode 1 a verified address.
  [[nodiscard]] bool has_consent(const Id32& identity, bool near) const;
  [[nodiscard]] bool is_ip_verified(const Id32& identity) const;
  // A consent for this run only, and its withdrawal.
  void grant_session(const Id32& identity, bool near) {
    t_.session_consents.insert({identity, near});
  }
  void withdraw_session(const Id32& identity, bool near) {
    t_.session_consents.erase({identity, near});
  }
  // Store writes of consent and mode records, keeping the caches right.
  void put(std::string_view key, ByteView value);
  void del(std::string_view key);
  // Whether a consent or verification record exists (cached; the cache is cleared
  // past 4,096 keys).
  [[nodiscard]] bool key_exists(std::string_view key) const;
  [[nodiscard]] std::size_t key_cache_size() const { return t_.key_cache.size(); }

  // Turns IP protection on or off and stores the choice ("ip_max"); turning it on
  // enforces it and forgets the mapped address. Dialing and STUN become due now.
  void set_ip_protect(std::uint64_t now, bool on);
  // Stores the mode, turns protection on for 1 and 2 (off for 0) and enforces it.
  void set_ip_mode(std::uint64_t now, std::uint8_t mode);
  // Whether a STUN probe may run now: protection off, mode 1, or some rendezvous
  // slot's contact has consent.
  [[nodiscard]] bool stun_allowed() const;
  // Whether Mainline traffic may leave directly while protected (false when off).
  [[nodiscard]] bool mainline_allowed() const;
  // Some contact of a rendezvous slot has consent for other paths.
  [[nodiscard]] bool any_slot_consent() const;
  // Whether a direct path at the address may carry the identity: protection off,
  // or consent for near paths (a local address) or for other paths.
  [[nodiscard]] bool consent_for_addr(const Id32& identity, const SocketAddr& a) const;
  // Grants (for this run only, or stored) or withdraws consent for near or other
  // paths; a withdrawal closes direct connections that lost it. Hellos follow.
  void set_direct_consent(std::uint64_t now, const Id32& identity, bool near, bool grant,
                          bool session_only);
  // Stores or deletes "ipver/"; in mode 1 it also acts as a consent grant or withdrawal.
  void set_ip_verified(std::uint64_t now, const Id32& identity, bool on);
  // Closes direct connections without consent for their address (code 0,
  // Disconnected), prunes the upgrade schedule and makes dialing due.
  void enforce_protection(std::uint64_t now);
  // Tells the node which direct sources a message 1 under this contact's PSK may be
  // answered from (all without protection; those consented to with it), so that a
  // contact without consent learns nothing from dialing this address directly.
  // Called wherever an input of has_consent changes.
  void sync_direct_answer(const Id32& identity);
  void sync_direct_answers();
  // The contact's protection code: 4 ("off") while IP protection is off; else 3
  // ("direct") on a direct path, 0 ("protected") through a relay chain or, without a
  // connection, an onion route; 1 ("protected_single") through one relay, 2
  // ("waiting") without a connection.
  [[nodiscard]] std::uint8_t protection(const Id32& identity) const;

  [[nodiscard]] const Tables& tables() const { return t_; }

 private:
  friend class ::wxr::Client;  // points ctx_ at itself

  Context ctx_;
  Tables t_;
};

}  // namespace wxr::client
