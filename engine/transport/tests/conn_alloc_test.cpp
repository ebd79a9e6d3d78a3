// Allocations on the packet path of a warm connection, counted by replacing the
// global operator new of this test binary (counting is off except around the
// connection calls, so the simulated link and the test's own work do not count).
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "transport/conn.h"
#include "transport/testing/conn_pair.h"
#include "transport/testing/simlink.h"

namespace {
thread_local bool counting = false;
thread_local std::size_t allocations = 0;

void* counted_alloc(std::size_t n) {
  if (counting) ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace wxr {
namespace {

using testing::LinkConfig;
using testing::SimLink;

// Counts the allocations of what runs inside it.
template <typename F>
auto counted(F&& f) {
  counting = true;
  auto result = f();
  counting = false;
  return result;
}

// A drives stream 0 to B over a loss-free 100 Mbit/s link with a 4 ms round trip,
// through the caller-buffer calls of an owner that reuses its buffers.
class Transfer {
 public:
  explicit Transfer(Suite suite) : link_(3, LinkConfig{.delay_us = 2000, .rate = 12.5}) {
    auto [sa, sb] = testing::session_pair(7, suite);
    conn_[0].emplace(std::move(sa), Path::direct(addr_[1]), 0);
    conn_[1].emplace(std::move(sb), Path::direct(addr_[0]), 0);
    datagram_.reserve(1500);
  }

  Conn& sender() { return *conn_[0]; }

  // Runs until `bytes` more bytes reached B; returns the allocations counted.
  std::size_t run(std::size_t bytes) {
    const std::size_t target = received_ + bytes;
    allocations = 0;
    for (int steps = 0; received_ < target && steps < 10'000'000; ++steps) {
      if (!step()) break;
    }
    EXPECT_GE(received_, target);
    return allocations;
  }

 private:
  bool step() {
    flush();
    std::optional<std::uint64_t> next = link_.next_delivery();
    for (auto& c : conn_) {
      if (auto t = c->next_timeout()) next = next ? std::min(*next, *t) : *t;
    }
    if (!next) return false;
    now_ = std::max(now_, *next);
    while (auto d = link_.pop_due(now_)) {
      const int to = d->to == addr_[0] ? 0 : 1;
      counted([&] { return conn_[to]->recv(now_, Path::direct(d->from), d->data); });
      drain(to);
    }
    for (int s : {0, 1}) {
      if (auto t = conn_[s]->next_timeout(); t && *t <= now_) {
        counted([&] {
          conn_[s]->on_timeout(now_);
          return 0;
        });
        drain(s);
      }
    }
    return true;
  }
  void flush() {
    for (int s : {0, 1}) {
      while (auto path = counted([&] { return conn_[s]->poll_transmit_into(now_, datagram_); })) {
        link_.send(now_, addr_[s], std::get<Path::Direct>(path->v).addr, datagram_);
      }
    }
  }
  void drain(int s) {
    while (auto e = counted([&] { return conn_[s]->poll_event(); })) {
      if (s == 1 && std::holds_alternative<ConnEvent::StreamReadable>(e->v)) {
        counted([&] {
          conn_[1]->stream_read_into(0, read_);
          return 0;
        });
        received_ += read_.size();
      }
    }
  }

  SimLink link_;
  SocketAddr addr_[2] = {testing::test_addr(1, 4000), testing::test_addr(2, 5000)};
  std::optional<Conn> conn_[2];
  std::uint64_t now_ = 0;
  Bytes datagram_;
  Bytes read_;
  std::size_t received_ = 0;
};

// Once the congestion window has been through its start-up peak (two megabytes),
// four more go across in full data packets and their acknowledgements without a
// single allocation on either side.
TEST(ConnAllocations, WarmDataPathAllocatesNothing) {
  for (const Suite suite : {Suite{Suite::kChaCha}, Suite{Suite::kAesGcm}}) {
    SCOPED_TRACE(suite.id);
    Transfer t(suite);
    const Bytes data(7 << 20, 0x5a);
    t.sender().stream_send(0, data);
    (void)t.run(2 << 20);
    const std::uint64_t packets_before = t.sender().stats().packets_sent;
    EXPECT_EQ(t.run(4 << 20), 0u);
    EXPECT_GT(t.sender().stats().packets_sent - packets_before, 3000u);
  }
}

}  // namespace
}  // namespace wxr
