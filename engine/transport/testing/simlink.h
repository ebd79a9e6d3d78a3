#pragma once
// A seeded, in-process datagram network on virtual time for tests and benchmarks:
// per-direction propagation delay, random loss, reordering (some datagrams held back),
// duplication and a rate-limited bottleneck with a drop-tail buffer. Nothing touches
// a socket or a clock; the same seed gives the same run.
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <queue>
#include <random>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/addr.h"

namespace wxr::testing {

struct LinkConfig {
  std::uint64_t delay_us = 0;          // one-way propagation delay
  double loss = 0;                     // chance that a datagram vanishes
  double reorder = 0;                  // chance that a datagram is held back...
  std::uint64_t reorder_delay_us = 0;  // ...by this much on top of the delay
  double duplicate = 0;                // chance that a datagram arrives twice
  double rate = 0;                     // bottleneck in bytes per µs; 0 = unlimited
  std::size_t queue_bytes = std::numeric_limits<std::size_t>::max();  // bottleneck buffer
};

struct Delivery {
  std::uint64_t at = 0;
  SocketAddr from;
  SocketAddr to;
  Bytes data;
};

struct LinkStats {
  std::uint64_t sent = 0;
  std::uint64_t lost = 0;        // random loss and filter drops
  std::uint64_t overflowed = 0;  // dropped at a full bottleneck buffer
  std::uint64_t duplicated = 0;
  std::uint64_t reordered = 0;
  std::uint64_t delivered = 0;
  std::uint64_t bytes_delivered = 0;
};

class SimLink {
 public:
  explicit SimLink(std::uint64_t seed, LinkConfig config = {}) : rng_(seed), default_(config) {}

  // Overrides the configuration of one direction.
  void configure(const SocketAddr& from, const SocketAddr& to, const LinkConfig& config) {
    direction(from, to).config = config;
  }
  // Drops every datagram for which the filter returns true (after it was sent).
  void set_drop_filter(std::function<bool(const Delivery&)> f) { filter_ = std::move(f); }

  void send(std::uint64_t now, const SocketAddr& from, const SocketAddr& to, Bytes data) {
    stats_.sent += 1;
    Direction& d = direction(from, to);
    const LinkConfig& c = d.config;
    Delivery del{now, from, to, std::move(data)};
    if ((filter_ && filter_(del)) || chance(c.loss)) {
      stats_.lost += 1;
      return;
    }
    double depart = static_cast<double>(now);
    if (c.rate > 0) {
      const double start = std::max(depart, d.free_at);
      const double backlog = (start - depart) * c.rate;
      if (backlog + static_cast<double>(del.data.size()) > static_cast<double>(c.queue_bytes)) {
        stats_.overflowed += 1;
        return;
      }
      d.free_at = start + static_cast<double>(del.data.size()) / c.rate;
      depart = d.free_at;
    }
    std::uint64_t at = static_cast<std::uint64_t>(depart) + c.delay_us;
    if (chance(c.reorder)) {
      stats_.reordered += 1;
      at += c.reorder_delay_us;
    }
    del.at = at;
    if (chance(c.duplicate)) {
      stats_.duplicated += 1;
      push(del);
    }
    push(std::move(del));
  }

  [[nodiscard]] std::optional<std::uint64_t> next_delivery() const {
    if (queue_.empty()) return std::nullopt;
    return queue_.top().first.first;
  }
  // The earliest datagram due at or before now, oldest first.
  [[nodiscard]] std::optional<Delivery> pop_due(std::uint64_t now) {
    if (queue_.empty() || queue_.top().first.first > now) return std::nullopt;
    const std::size_t slot = queue_.top().second;
    queue_.pop();
    Delivery d = std::move(slots_[slot]);
    free_slots_.push_back(slot);
    stats_.delivered += 1;
    stats_.bytes_delivered += d.data.size();
    return d;
  }
  [[nodiscard]] const LinkStats& stats() const { return stats_; }
  [[nodiscard]] bool idle() const { return queue_.empty(); }

 private:
  struct Direction {
    LinkConfig config;
    double free_at = 0;
  };
  Direction& direction(const SocketAddr& from, const SocketAddr& to) {
    auto it = directions_.find({from, to});
    if (it == directions_.end())
      it = directions_.emplace(std::pair{from, to}, Direction{default_}).first;
    return it->second;
  }
  bool chance(double p) {
    if (p <= 0) return false;
    return static_cast<double>(rng_() >> 11) * 0x1.0p-53 < p;
  }
  void push(Delivery d) {
    std::size_t slot;
    if (!free_slots_.empty()) {
      slot = free_slots_.back();
      free_slots_.pop_back();
      slots_[slot] = std::move(d);
    } else {
      slot = slots_.size();
      slots_.push_back(std::move(d));
    }
    queue_.push({{slots_[slot].at, seq_++}, slot});
  }

  using Key = std::pair<std::pair<std::uint64_t, std::uint64_t>, std::size_t>;  // (at, seq), slot
  std::mt19937_64 rng_;
  LinkConfig default_;
  std::map<std::pair<SocketAddr, SocketAddr>, Direction> directions_;
  std::function<bool(const Delivery&)> filter_;
  std::priority_queue<Key, std::vector<Key>, std::greater<>> queue_;
  std::vector<Delivery> slots_;
  std::vector<std::size_t> free_slots_;
  std::uint64_t seq_ = 0;
  LinkStats stats_;
};

}  // namespace wxr::testing
