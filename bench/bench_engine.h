#pragma once
// What the engine benchmarks share: a scratch profile directory and a network
// namespace of the process's own with only loopback, so that engines bind sockets
// without reaching any network.
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "api/engine.h"
#include "params/params.h"
#include "transport/tests/netns.h"

namespace wxr::bench {

struct Profile {
  std::string dir;
  Profile() {
    std::string t = (std::filesystem::temp_directory_path() / "wxr-api-bench-XXXXXX").string();
    dir = ::mkdtemp(t.data());
  }
  ~Profile() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;
};

// Moves the process (before any of its engines exists) into a namespace with only
// loopback, once; false when that is not allowed.
inline bool private_network() {
  static const bool ok =
      ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0 && wxr::testing::loopback_up();
  return ok;
}

// An engine in dir on 127.0.0.1 port own, bootstrapped to port other, with no STUN
// servers; null when it does not start.
inline std::shared_ptr<api::Engine> loopback_engine(const std::string& dir, int own, int other,
                                                   std::uint8_t key) {
  api::EngineOptions o;
  o.net.stun.servers.clear();
  const std::string config = R"({"ipHideDefault":"off","port":)" + std::to_string(own) +
                             R"(,"bootstrap":["127.0.0.1:)" + std::to_string(other) + R"("]})";
  auto e = api::Engine::create(dir, Bytes(32, key), config, std::move(o));
  return e ? *e : nullptr;
}

// One request's answer, or null when it failed.
inline api::Json ask(api::Engine& e, const std::string& method, const api::Json& params) {
  auto r = e.request(method, params.dump());
  return r ? api::Json::parse(*r) : api::Json();
}

// Two engines in dir/a and dir/b on ports port and port + 1, contacts of each other
// through an invite of a, with a first message from a (its "peer" accepts b's request
// and creates the log). before_meeting runs on b once both exist, so a listener set
// there sees everything. ok is false when any step failed within 20 s.
struct EnginePair {
  std::shared_ptr<api::Engine> a, b;
  std::string chat, idb;
  bool ok = false;
};
inline EnginePair contact_pair(const std::string& dir, int port, std::uint8_t key,
                               const std::function<void(api::Engine&)>& before_meeting = {}) {
  using namespace std::chrono_literals;
  using api::Json;
  EnginePair p;
  p.a = loopback_engine(dir + "/a", port, port + 1, key);
  p.b = loopback_engine(dir + "/b", port + 1, port, static_cast<std::uint8_t>(key + 1));
  if (!p.a || !p.b) return p;
  if (before_meeting) before_meeting(*p.b);
  p.idb = ask(*p.b, "info", Json::object()).value("identity", "");
  const Json inv = ask(*p.a, "invite.create", Json::object());
  p.chat = ask(*p.b, "invite.redeem", {{"link", inv.value("link", "")}}).value("chatId", "");
  bool online = false;
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until && !online;) {
    for (const Json& c : ask(*p.a, "contacts", Json::object())) online = online || c.value("online", false);
    std::this_thread::sleep_for(100ms);
  }
  p.ok = online &&
         ask(*p.a, "send", {{"conv", p.chat}, {"body", "hi"}, {"peer", p.idb}}).contains("id");
  return p;
}

}  // namespace wxr::bench
