#pragma once
// Driver processes for end-to-end tests of the engine's methods: engines on fixed
// loopback ports inside the test's namespace, each bootstrapped to the first,
// printing their events; requests by method name and waits for events.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/testing/engine_process.h"
#include "api/tests/engine_fixture.h"

namespace wxr::api::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A driver on a fixed loopback port that counts its requests.
struct Driver {
  std::optional<EngineProcess> p;
  int next_id = 1;

  // The "result" of one request, or {"error": text} (also when no answer came).
  Json call(const std::string& method, const Json& params = Json::object()) {
    const auto a = p->request(next_id++, method, params);
    if (!a) return Json{{"error", "no answer"}};
    if (a->contains("result")) return (*a)["result"];
    return Json{{"error", a->value("error", std::string("?"))}};
  }
  // Reads lines until an event for which pred holds; answers of requests stay
  // queued for their callers.
  std::optional<Json> event(const std::function<bool(const Json&)>& pred,
                            std::chrono::seconds within = 20s) {
    const auto until = Clock::now() + within;
    for (std::size_t seen = 0; Clock::now() < until;) {
      for (; seen < events.size(); ++seen) {
        if (pred(events[seen])) return events[seen];
      }
      const auto line = p->next(200ms);
      if (!line) continue;
      if (line->contains("event")) {
        events.push_back((*line)["event"]);
      } else {
        held.push_back(*line);
      }
    }
    return std::nullopt;
  }
  std::vector<Json> events;
  std::vector<Json> held;
};

// Engines on ports 41101, 41102, ... each bootstrapped to the first.
struct Net {
  TempDir t;
  std::vector<Driver> d;
  int base_port = 41101;

  [[nodiscard]] std::string config(int i) const {
    const int port = base_port + i, boot = base_port + (i == 0 ? 1 : 0);
    return R"({"ipHideDefault":"off","port":)" + std::to_string(port) +
           R"(,"bootstrap":["127.0.0.1:)" + std::to_string(boot) + R"("]})";
  }
  // (Re)starts driver i on its profile and port.
  std::string start_one(int i) {
    const std::string key = t.sub("k" + std::to_string(i));
    EngineProcess::write_key_file(key, std::string(64, static_cast<char>('a' + i)));
    d[i].p.reset();
    d[i].events.clear();
    d[i].p = EngineProcess::start(t.sub("d" + std::to_string(i)), key, config(i), {"--events"});
    if (!d[i].p || d[i].p->ready() != base_port + i)
      return "driver " + std::to_string(i) + " not ready";
    return "";
  }

  std::string start(int n) {
    d.resize(n);
    for (int i = 0; i < n; ++i) {
      if (auto e = start_one(i); !e.empty()) return e;
    }
    return "";
  }
};

// body, with an exception that escapes it turned into its failure text: a throw
// must not leave the namespace child running the rest of the tests.
inline std::function<std::string()> guarded(std::function<std::string()> body) {
  return [body = std::move(body)]() -> std::string {
    try {
      return body();
    } catch (const std::exception& e) {
      return std::string("exception: ") + e.what();
    }
  };
}

inline bool of_type(const Json& e, const char* type, const std::string& key,
                    const std::string& value) {
  return e.value("type", "") == type && e.value(key, "") == value;
}

// Repeats a request until its result satisfies ok (at most 20 s).
inline Json until(Driver& d, const std::string& method, const Json& params,
                  const std::function<bool(const Json&)>& ok) {
  const auto end = Clock::now() + 20s;
  Json r = d.call(method, params);
  while (!ok(r) && Clock::now() < end) {
    std::this_thread::sleep_for(250ms);
    r = d.call(method, params);
  }
  return r;
}

inline const Json* contact_of(const Json& list, const std::string& identity) {
  for (const Json& c : list) {
    if (c.value("identity", "") == identity) return &c;
  }
  return nullptr;
}

}  // namespace wxr::api::testing
