#include "desktop/engine_adapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "desktop/tests/fixture.h"
#include "transport/tests/netns.h"

namespace wxr::desktop {
namespace {

Secret<32> test_key() {
  ByteArray<32> k{};
  k.fill(0x5a);
  return Secret<32>(k);
}

struct Quiet final : EngineListener {
  void on_event(std::string_view) override {}
};

// A real engine, reached only through the shell's view of it: construction errors come
// back as the engine shows them, answers and errors of requests as its texts.
TEST(EngineAdapter, RealEngineAnswersThroughTheShellsView) {
  WXR_IN_NETNS([]() -> std::string {
    testing::TempDir tmp;
    auto factory = embedded_engine_factory();
    auto bad = factory((tmp.path / "bad").string(), test_key(), "{");
    if (bad) return "a broken configuration made an engine";
    if (!bad.error().starts_with("invalid argument: ")) return "bad config: " + bad.error();

    auto e = factory((tmp.path / "prof").string(), test_key(), R"({"bootstrap":[]})");
    if (!e) return "construction: " + e.error();
    auto info = (*e)->request("info", "{}");
    if (!info) return "info: " + info.error();
    if (info->find("\"identity\"") == std::string::npos) return "info without identity: " + *info;
    auto unknown = (*e)->request("no.such.method", "{}");
    if (unknown || unknown.error() != "UNKNOWN_METHOD: no.such.method") {
      return "unknown method: " + (unknown ? *unknown : unknown.error());
    }

    // The engine holds the listener it is given and lets it go when it ends.
    auto listener = std::make_shared<Quiet>();
    std::weak_ptr<Quiet> held = listener;
    (*e)->set_listener(std::move(listener));
    if (held.expired()) return "the engine dropped its listener";
    // Ending an engine joins its threads: never on the main thread.
    std::thread([e = std::move(*e)]() mutable { e.reset(); }).join();
    for (int i = 0; i < 200 && !held.expired(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!held.expired()) return "the listener outlived the engine";
    return "";
  });
}

}  // namespace
}  // namespace wxr::desktop
