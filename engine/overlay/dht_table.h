#pragma once
// The DHT's routing table: 256 buckets by XOR distance to the own id, each holding
// at most 8 contacts that proved themselves, least recently seen first. A full
// bucket ignores newcomers (old contacts that keep answering are the safer bet) and
// no bucket takes more than 2 contacts of one /24 (IPv4) or /48 (IPv6), so that one
// network cannot fill a region of the id space.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "overlay/dht_msg.h"
#include "base/addr.h"

namespace wxr::dht {

inline constexpr std::size_t BUCKET_COUNT = 256;
inline constexpr std::size_t BUCKET_SIZE = 8;
inline constexpr std::size_t SUBNET_LIMIT = 2;

struct Contact {
  NodeId id{};
  SocketAddr addr;
  std::uint64_t last_seen = 0;  // µs
};

// a XOR b; as a big-endian number it orders ids by closeness.
[[nodiscard]] NodeId distance(const NodeId& a, const NodeId& b);
// 255 minus the leading zero bits of own XOR other; none for other == own.
[[nodiscard]] std::optional<std::size_t> bucket_index(const NodeId& own, const NodeId& other);
// Whether entry counts toward fresh's subnet limit: same family and /24 (IPv4) or
// /48 (IPv6); loopback entries (127/8, ::1) never count.
[[nodiscard]] bool same_subnet(const SocketAddr& entry, const SocketAddr& fresh);

class Table {
 public:
  explicit Table(const NodeId& own) : own_(own) {}

  // Insert or refresh a contact that proved itself. A known id moves to the end
  // with the new address; an unknown one is appended unless the bucket is full or
  // already holds 2 of its subnet. True when the contact is in the table afterwards.
  bool touch(const NodeId& id, const SocketAddr& addr, std::uint64_t now);
  // Whether an unknown id could enter: it has a bucket, the bucket is not full and
  // does not hold it yet.
  [[nodiscard]] bool has_room_for(const NodeId& id) const;
  // Whether the table holds exactly this (id, address) pair.
  [[nodiscard]] bool holds(const NodeId& id, const SocketAddr& addr) const;
  [[nodiscard]] bool contains(const NodeId& id) const;
  void remove(const NodeId& id);
  void remove_addresses(const std::set<SocketAddr>& addrs);

  // Every contact by ascending distance to target, the first n.
  [[nodiscard]] std::vector<NodeEntry> closest(const NodeId& target, std::size_t n) const;
  // Every contact, most recently seen first (stable among equal times).
  [[nodiscard]] std::vector<Contact> by_last_seen() const;
  [[nodiscard]] const std::vector<Contact>& bucket(std::size_t i) const { return buckets_[i]; }
  [[nodiscard]] std::size_t size() const;

 private:
  NodeId own_;
  std::array<std::vector<Contact>, BUCKET_COUNT> buckets_;
};

}  // namespace wxr::dht
