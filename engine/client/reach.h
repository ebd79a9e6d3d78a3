#pragma once
// How this device may be reached, at the client: the NAT keep-alive estimator of
// its networks and the IP-protection records (the mode, consents to direct paths
// for this run, and the caches of the consent and mode records in the store), with
// the operations on them. Only Reach changes its tables; others read them through
// tables().
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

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

  [[nodiscard]] const Tables& tables() const { return t_; }

 private:
  friend class ::wxr::Client;  // points ctx_ at itself

  Context ctx_;
  Tables t_;
};

}  // namespace wxr::client
