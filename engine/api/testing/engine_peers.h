#pragma once
// Engines in one test or benchmark process inside a network namespace of its own,
// made contacts of each other through client calls (as an earlier session would
// have left them) and connected over loopback UDP, with their JSON events kept.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/engine.h"
#include "client/testing/loopback_client.h"
#include "store/tests/temp_dir.h"

namespace wxr::api::testing {

using namespace std::chrono_literals;

// The events of one engine, kept for waiting on.
struct EventLog {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Json> events;

  // The first event (already seen or arriving within timeout) that pred accepts;
  // it and those before it are consumed. A null JSON value when none came.
  Json wait(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds timeout) {
    std::unique_lock lk(m);
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      while (!events.empty()) {
        Json e = std::move(events.front());
        events.pop_front();
        if (pred(e)) return e;
      }
      if (cv.wait_until(lk, until) == std::cv_status::timeout && events.empty()) return Json();
    }
  }
};

class LogListener final : public EventListener {
 public:
  explicit LogListener(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  void on_event(std::string json) override {
    {
      std::lock_guard lk(log_->m);
      log_->events.push_back(Json::parse(json));
    }
    log_->cv.notify_all();
  }

 private:
  std::shared_ptr<EventLog> log_;
};

struct Peer {
  wxr::testing::TempDir dir;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  ByteArray<32> id{};
  std::string hex;

  // "" when the engine runs; what failed otherwise.
  std::string start() {
    EngineOptions quiet;
    quiet.net.stun.servers.clear();
    auto e = Engine::create(dir.sub("p"), Bytes(32, 0x5a), R"({"ipHideDefault":"off"})", quiet);
    if (!e) return "engine: " + e.error().shown();
    engine = std::move(*e);
    engine->set_listener(std::make_unique<LogListener>(log));
    id = engine->call([](Client& c, std::uint64_t) { return c.id(); });
    hex = hex_lower(id);
    return "";
  }
  [[nodiscard]] SocketAddr addr() const { return SocketAddr::v4({127, 0, 0, 1}, engine->port()); }

  // The answer as JSON, or the error as its shown text (a JSON string).
  Json ask(const std::string& method, const Json& params = Json::object()) {
    auto r = engine->request(method, params.dump());
    return r ? Json::parse(*r) : Json("error: " + r.error().shown());
  }
  bool saw(const std::string& type, const std::string& key, const Json& value,
           std::chrono::milliseconds timeout = 20s) {
    return !log->wait([&](const Json& e) { return e["type"] == type && e[key] == value; }, timeout)
                .is_null();
  }
};

// Makes a and b contacts of each other under secret; true once each has its
// connection to the other.
inline bool connect(Peer& a, Peer& b, std::uint8_t secret) {
  const ByteArray<32> s{secret, 0x46};
  for (auto [x, y] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    const ByteArray<32> pid = y->id;
    const SocketAddr at = y->addr();
    x->engine->call(
        [=](Client& c, std::uint64_t) { client::testing::befriend_live(c, pid, at, s); });
  }
  return a.saw("connected", "identity", b.hex) && b.saw("connected", "identity", a.hex);
}

}  // namespace wxr::api::testing
