#pragma once
// An in-process network of Mainline nodes on virtual time, for tests and
// benchmarks: node i listens on 127.0.(i / 250).(i % 250 + 1), port 6881 + i % 7;
// every datagram takes a fixed delay; nodes can be switched off (they drop what
// they receive) and a filter can drop chosen datagrams. Deterministic per seed.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "overlay/mainline.h"
#include "base/addr.h"

namespace wxr::mainline::testing {

// A seeded random source for one node.
inline Mainline::RandomSource seeded(std::uint64_t seed) {
  auto rng = std::make_shared<std::mt19937_64>(seed);
  return [rng](std::span<std::uint8_t> out) {
    for (auto& b : out) b = static_cast<std::uint8_t>((*rng)() >> 56);
  };
}

inline SocketAddr net_addr(std::size_t i) {
  return SocketAddr::v4(
             {127, static_cast<std::uint8_t>(i / 250), static_cast<std::uint8_t>(i % 250 + 1), 0},
             static_cast<std::uint16_t>(6881 + i % 7))
      .unmapped();
}

class MainlineNet {
 public:
  struct Datagram {
    std::uint64_t at = 0;
    std::uint64_t order = 0;
    SocketAddr from;
    SocketAddr to;
    Bytes data;
  };

  explicit MainlineNet(std::size_t n, std::uint64_t seed = 1, std::uint64_t delay_us = 5'000)
      : delay_(delay_us) {
    for (std::size_t i = 0; i < n; ++i) add_node(seed * 1'000'003 + i);
  }

  std::size_t add_node(std::uint64_t seed) {
    const std::size_t i = nodes_.size();
    nodes_.push_back(std::make_unique<Mainline>(seeded(seed)));
    addrs_.push_back(net_addr(i));
    up_.push_back(true);
    index_[addrs_.back()] = i;
    return i;
  }

  Mainline& node(std::size_t i) { return *nodes_[i]; }
  const SocketAddr& addr(std::size_t i) const { return addrs_[i]; }
  std::size_t size() const { return nodes_.size(); }
  std::uint64_t now() const { return now_; }
  void set_up(std::size_t i, bool up) { up_[i] = up; }
  // Returns true for datagrams to drop.
  void set_filter(std::function<bool(const Datagram&)> f) { filter_ = std::move(f); }
  // Datagrams sent from outside the network (a test's own hand-made messages).
  void inject(const SocketAddr& from, std::size_t to, Bytes data) {
    push(from, addrs_[to], std::move(data));
  }
  // Datagrams that nodes addressed to addresses outside the network.
  std::vector<Datagram>& outside() { return outside_; }
  std::uint64_t delivered() const { return delivered_; }

  // Moves every node's queued datagrams onto the wire.
  void flush() {
    for (std::size_t i = 0; i < nodes_.size(); ++i) flush(i);
  }
  void flush(std::size_t i) {
    while (auto o = nodes_[i]->poll_transmit()) push(addrs_[i], o->to, std::move(o->data));
  }

  // Runs deliveries and timers in time order until `until` or until done() holds
  // (checked after every event).
  void run_until(std::uint64_t until, const std::function<bool()>& done = {}) {
    flush();
    for (std::size_t i = 0; i < nodes_.size(); ++i) touch(i);
    while (true) {
      if (done && done()) return;
      std::uint64_t next = until;
      if (!wire_.empty()) next = std::min(next, wire_.top().at);
      if (!timers_.empty()) next = std::min(next, timers_.begin()->first);
      if (next >= until && (wire_.empty() || wire_.top().at > until)) {
        now_ = std::max(now_, until);
        fire_timers();
        return;
      }
      now_ = std::max(now_, next);
      if (!wire_.empty() && wire_.top().at <= now_) {
        deliver();
      } else {
        fire_timers();
      }
    }
  }
  void run_for(std::uint64_t us, const std::function<bool()>& done = {}) {
    run_until(now_ + us, done);
  }

 private:
  void push(const SocketAddr& from, const SocketAddr& to, Bytes data) {
    Datagram d{now_ + delay_, order_++, from, to, std::move(data)};
    if (filter_ && filter_(d)) return;
    if (!index_.contains(to)) {
      outside_.push_back(std::move(d));
      return;
    }
    wire_.push(std::move(d));
  }

  void deliver() {
    Datagram d = wire_.top();
    wire_.pop();
    const std::size_t i = index_.at(d.to);
    if (!up_[i]) return;
    delivered_ += 1;
    nodes_[i]->handle(now_, d.from, d.data);
    flush(i);
    touch(i);
  }

  void fire_timers() {
    std::vector<std::size_t> due;
    for (auto it = timers_.begin(); it != timers_.end() && it->first <= now_; ++it) {
      due.push_back(it->second);
    }
    for (std::size_t i : due) {
      nodes_[i]->on_timeout(now_);
      flush(i);
      touch(i);
    }
  }

  // Re-reads one node's deadline after anything that may have changed it.
  void touch(std::size_t i) {
    if (deadline_.size() < nodes_.size()) deadline_.resize(nodes_.size());
    if (deadline_[i]) timers_.erase({*deadline_[i], i});
    deadline_[i] = nodes_[i]->next_timeout();
    if (deadline_[i]) timers_.insert({*deadline_[i], i});
  }

  struct Later {
    bool operator()(const Datagram& a, const Datagram& b) const {
      return a.at != b.at ? a.at > b.at : a.order > b.order;
    }
  };

  std::uint64_t delay_;
  std::uint64_t now_ = 1'000'000;
  std::uint64_t order_ = 0;
  std::uint64_t delivered_ = 0;
  std::vector<std::unique_ptr<Mainline>> nodes_;
  std::vector<SocketAddr> addrs_;
  std::vector<bool> up_;
  std::map<SocketAddr, std::size_t> index_;
  std::priority_queue<Datagram, std::vector<Datagram>, Later> wire_;
  std::set<std::pair<std::uint64_t, std::size_t>> timers_;
  std::vector<std::optional<std::uint64_t>> deadline_;
  std::function<bool(const Datagram&)> filter_;
  std::vector<Datagram> outside_;
};

}  // namespace wxr::mainline::testing
