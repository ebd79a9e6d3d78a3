#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "api/testing/engine_process.h"
#include "api/tests/engine_fixture.h"
#include "transport/tests/netns.h"

namespace wxr::api {
namespace {

using namespace wxr::api::testing;
using namespace std::chrono_literals;

// Two driver processes in one namespace on fixed ports, each bootstrapped to the
// other, printing their events.
struct Pair {
  TempDir t;
  std::optional<EngineProcess> a, b;

  std::string start() {
    EngineProcess::write_key_file(t.sub("ka"), std::string(64, 'a'));
    EngineProcess::write_key_file(t.sub("kb"), std::string(64, 'b'));
    const auto config = [](int own, int other) {
      return R"({"ipHideDefault":"off","port":)" + std::to_string(own) +
             R"(,"bootstrap":["127.0.0.1:)" + std::to_string(other) + R"("]})";
    };
    a = EngineProcess::start(t.sub("a"), t.sub("ka"), config(41001, 41002), {"--events"});
    b = EngineProcess::start(t.sub("b"), t.sub("kb"), config(41002, 41001), {"--events"});
    if (!a || !b) return "cannot start the drivers";
    if (a->ready() != 41001 || b->ready() != 41002) return "drivers not ready on their ports";
    return "";
  }
};

// The "dhtNodes" of one "net" answer; -1 without an answer.
long dht_nodes(EngineProcess& p, int id) {
  const auto ans = p.request(id, "net");
  if (!ans || !ans->contains("result")) return -1;
  return (*ans)["result"]["dhtNodes"].get<long>();
}

TEST(EngineEvents, TwoEnginesBootstrappedToEachOtherLearnEachOther) {
  WXR_IN_NETNS([]() -> std::string {
    Pair p;
    if (auto e = p.start(); !e.empty()) return e;
    const auto until = std::chrono::steady_clock::now() + 30s;
    long na = 0, nb = 0;
    for (int id = 1; std::chrono::steady_clock::now() < until; ++id) {
      na = dht_nodes(*p.a, id);
      nb = dht_nodes(*p.b, id);
      if (na >= 1 && nb >= 1) return "";
      std::this_thread::sleep_for(500ms);
    }
    return "dhtNodes after 30 s: A " + std::to_string(na) + ", B " + std::to_string(nb);
  });
}

// The diagnostics event comes from the client's own tick, with no other traffic.
TEST(EngineEvents, TwoEnginesPrintDiagEvents) {
  WXR_IN_NETNS([]() -> std::string {
    Pair p;
    if (auto e = p.start(); !e.empty()) return e;
    for (EngineProcess* e : {&*p.a, &*p.b}) {
      const auto until = std::chrono::steady_clock::now() + 20s;
      bool seen = false;
      while (!seen && std::chrono::steady_clock::now() < until) {
        const auto line = e->next(1s);
        seen = line && line->contains("event") && (*line)["event"]["type"] == "diag" &&
               (*line)["event"]["line"].is_string();
      }
      if (!seen) return "no diag event within 20 s";
    }
    return "";
  });
}

}  // namespace
}  // namespace wxr::api
