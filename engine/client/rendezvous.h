#pragma once
// Contact rendezvous at the client: the record each contact can find this device's
// relay under in the own DHT, published every half hour and again when a contact's
// secret moves, and the lookups of a contact's record that meet it at its relay.
// Only Rendezvous changes its lookup table and publication schedule. The
// rendezvous slots and the Mainline fallback stay with the client
// (client_mainline.cpp, client_slots.cpp).
#include <cstdint>
#include <map>
#include <optional>

#include "base/bytes.h"
#include "base/secret.h"
#include "client/context.h"
#include "overlay/dht.h"

namespace wxr::client {

class Rendezvous {
 public:
  using Id32 = ByteArray<32>;

  struct Tables {
    std::map<std::uint64_t, Id32> lookups;  // DHT lookup id → contact
  };

  // Publishes one record per contact naming the configured relay; does nothing
  // without one.
  void publish(std::uint64_t now);
  // The contact's record under its current secret, published now; the half-hour
  // schedule is unchanged.
  void contact_record_moved(std::uint64_t now, const Id32& identity);
  // Looks up the contact's record and meets it at the relay it names;
  // ConnectFailed when none is found. Nothing for an identity that is no contact.
  void connect_contact(std::uint64_t now, const Id32& identity);
  // A finished DHT lookup of a contact record; false when the id is no such lookup's.
  bool on_lookup(std::uint64_t now, const dht::DhtEvent::LookupDone& d);
  // A finished lookup nobody claimed: the first one, usually the self lookup,
  // brings the first publication.
  void lookup_unclaimed(std::uint64_t now) {
    if (!next_publish_) publish(now);
  }
  // The half-hour publication, when due.
  void run_timers(std::uint64_t now) {
    if (next_publish_ && now >= *next_publish_) publish(now);
  }
  // The next publication; nothing before the first.
  [[nodiscard]] std::optional<std::uint64_t> next_publish() const { return next_publish_; }

  [[nodiscard]] const Tables& tables() const { return t_; }

 private:
  friend class ::wxr::Client;  // points ctx_ at itself

  void publish_record(std::uint64_t now, const Secret<32>& secret);
  void on_record(std::uint64_t now, const Id32& identity, const std::optional<dht::Record>& record);

  Context ctx_;
  Tables t_;
  std::optional<std::uint64_t> next_publish_;
};

}  // namespace wxr::client
