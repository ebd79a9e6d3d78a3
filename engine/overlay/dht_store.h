#pragma once
// The DHT's bounded record store. Each record remembers the IP address that first
// stored it; one address may own at most 512 records, unverified stores (no cookie)
// are rate-limited per address, and a full store makes room by dropping a record
// of the address that owns the most. Not persisted; not thread-safe (the DHT that
// owns it runs on the network task).
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/bytes.h"
#include "overlay/dht_record.h"
#include "base/addr.h"

namespace wxr::dht {

// An IP address without port, flow label or scope.
struct IpAddr {
  SocketAddr::Family family = SocketAddr::Family::V4;
  ByteArray<16> octets{};  // IPv4 uses the first 4 bytes

  // The address of a, as it arrives (an IPv4-mapped IPv6 address stays IPv6).
  [[nodiscard]] static IpAddr of(const SocketAddr& a);
  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address a.b.c.d.
  [[nodiscard]] IpAddr canonical() const;

  friend auto operator<=>(const IpAddr&, const IpAddr&) = default;
};

inline constexpr std::size_t STORE_CAPACITY = 10'000;
inline constexpr std::uint32_t RECORDS_PER_OWNER = 512;
inline constexpr std::uint32_t UNVERIFIED_STORES_PER_IP = 32;  // per hourly clearing
inline constexpr std::size_t UNVERIFIED_STORE_CEILING = 5'000;
inline constexpr std::size_t kUnverifiedAddrsMax = 4'096;
inline constexpr std::size_t kEvictShareCap = 128;

class RecordStore {
 public:
  // Stores record if it verifies at now_s, expires within MAX_LIFETIME_S and wins
  // against the record held under its key (a higher seq replaces it; an identical
  // copy is true without change). rate: the requester's IP for a store that did
  // not prove its address (none when it did, and for own records); owner: the
  // requester's IP (none for own records), kept in canonical form. A replacement
  // skips the owner, capacity and rate limits, and a key keeps its first owner.
  // A refusal changes nothing, except that a sweep of lapsed records or an
  // eviction done to make room stays done.
  [[nodiscard]] bool store(Record record, std::uint64_t now_s, std::optional<IpAddr> rate,
                           std::optional<IpAddr> owner);

  // Removes every record with now_s >= expiry + 300, with its owner entry.
  void sweep_expired(std::uint64_t now_s);
  // Drops the owner entry of key; the record itself stays.
  void forget_owner(const Key& key);
  // Frees one slot: the earliest-expiring record of the address owning the most,
  // provided it owns more than its share min(10,000 / owners, 128). False when no
  // address owns more than that share. Own records are never chosen.
  bool evict_heaviest();
  // The hourly reset of the unverified-store counters.
  void clear_unverified() { unverified_.clear(); }

  // The record held under key, verified or not; null when none. Valid until the
  // next non-const call.
  [[nodiscard]] const Record* find(const Key& key) const;
  // The record under key only if it verifies at now_s: what a FindValue answer carries.
  [[nodiscard]] const Record* serve(const Key& key, std::uint64_t now_s) const;

  [[nodiscard]] std::size_t size() const { return records_.size(); }
  [[nodiscard]] std::optional<IpAddr> owner_of(const Key& key) const;
  [[nodiscard]] std::uint32_t owner_count(const IpAddr& ip) const;
  [[nodiscard]] std::size_t owner_addresses() const { return by_owner_.size(); }
  [[nodiscard]] std::uint32_t unverified_count(const IpAddr& ip) const;
  [[nodiscard]] std::size_t unverified_addresses() const { return unverified_.size(); }

 private:
  struct Held {
    Record record;
    std::optional<IpAddr> owner;
  };
  using Stamp = std::pair<std::uint64_t, Key>;  // (time, key), ordered by time first

  [[nodiscard]] bool owner_full(const std::optional<IpAddr>& owner) const;
  [[nodiscard]] bool rate_refuses(const IpAddr& rate) const;
  using Owners = std::map<IpAddr, std::set<Stamp>>;
  // The address evict_heaviest would take from; end() when none owns over its share.
  [[nodiscard]] Owners::const_iterator heaviest() const;
  void insert(const Key& key, Record record, const std::optional<IpAddr>& owner);
  void replace(Held& held, const Key& key, Record record);
  void erase(Key key);  // by value: callers pass keys that live in the books it edits

  // Ordered maps: keys and addresses come from peers, who could grind hash collisions.
  std::map<Key, Held> records_;
  std::set<Stamp> by_drop_;                     // (expiry + 300, key) of every record
  std::map<IpAddr, std::set<Stamp>> by_owner_;  // owner -> (expiry, key) of its records
  std::map<IpAddr, std::uint32_t> unverified_;  // unverified stores since the last clearing
};

}  // namespace wxr::dht
