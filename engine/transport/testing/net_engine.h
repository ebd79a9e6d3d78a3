#pragma once
// One network task driving a test client on a runtime of its own, for tests and
// benchmarks: jobs run through call(), network commands are handed in and waited
// for, and the runtime (with the task and its client) goes on destruction.
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "transport/net_task.h"

namespace wxr::testing {

template <class Client>
struct NetEngine {
  explicit NetEngine(std::unique_ptr<Client> client, udp::NetOptions options = {},
                     std::uint16_t port = 0) {
    options.stun.servers.clear();  // no STUN server is ever contacted
    auto s = udp::spawn(rt->executor(), std::move(client), port, std::move(options));
    if (!s) throw std::runtime_error(s.error());
    spawned.emplace(std::move(*s));
  }
  NetEngine(const NetEngine&) = delete;
  ~NetEngine() {
    spawned.reset();
    rt.reset();
  }

  // Runs f(client, now) on the network task and waits for its result.
  template <class F>
  auto call(F f) {
    auto r = udp::call_blocking(spawned->handle.poster, std::move(f));
    if (!r) throw std::runtime_error("job failed");
    return *r;
  }
  // Returns once the pass after every earlier input has run.
  void settle() {
    call([](Client&, std::uint64_t) {});
  }
  // Hands in a network command and returns once it and the pass after it ran.
  void command(udp::NetCmd::Kind kind, std::uint64_t handle) {
    const std::uint64_t n = stats().commands.load() + 1;
    spawned->handle.commands.send(udp::NetCmd{kind, handle});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (stats().commands.load() < n) {
      if (std::chrono::steady_clock::now() > end) throw std::runtime_error("command not handled");
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    settle();
  }
  // The primary socket as a loopback IPv4 destination.
  [[nodiscard]] SocketAddr local4() const { return SocketAddr::v4({127, 0, 0, 1}, spawned->port); }
  [[nodiscard]] const udp::NetStats& stats() const { return *spawned->stats; }
  udp::IoCounters io() {
    return call([](Client& c, std::uint64_t) { return c.net().io; });
  }
  // The next event within `limit` that pred accepts; the others are skipped.
  template <class Pred>
  std::optional<typename Client::Event> next_event(
      Pred pred, std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (auto e = spawned->events.try_recv()) {
        if (pred(*e)) return e;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return std::nullopt;
  }

  std::unique_ptr<runtime::Runtime> rt = std::make_unique<runtime::Runtime>();
  std::optional<udp::Spawned<Client>> spawned;
};

}  // namespace wxr::testing
