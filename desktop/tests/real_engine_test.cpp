// The shell on the real engine: whole applications (fake platform and keychain,
// the embedded engine behind the adapter) in a network namespace with only
// loopback, driven through the page's commands and watched through its events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/engine.h"
#include "desktop/bridge.h"
#include "desktop/engine_adapter.h"
#include "desktop/tests/fixture.h"
#include "transport/tests/netns.h"

namespace wxr::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Generous: engines start, connect and deliver on a loaded machine.
constexpr auto kWait = 30s;

// One application on its own folders, as the desktop program puts it together but
// for the engine's STUN servers (none: nothing may leave the namespace).
class TestShell {
 public:
  TestShell() : platform_(root_.path) {
    app_ = std::make_shared<App>(platform_, keys_, ShellOptions{});
    api::EngineOptions quiet;
    quiet.net.stun.servers.clear();
    install_engine_start(app_->commands, bridge_parts, embedded_engine_factory(quiet));
  }
  ~TestShell() {
    release();
    app_->shutdown();
    // The event emitter may still hold the application for a moment.
    for (int i = 0; i < 500 && app_.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
  }
  TestShell(const TestShell&) = delete;
  TestShell& operator=(const TestShell&) = delete;

  // The answer of one command: its value, or "error: <text>" as a JSON string.
  json command(std::string name, json body = json::object()) {
    testing::Answers got;
    Invocation inv;
    inv.name = std::move(name);
    inv.body = std::move(body);
    inv.resolver = got.resolver();
    if (!invoke_handler(app_, std::move(inv))) return "error: no such command";
    const Answer a = got.first(kWait);
    if (a.kind != Answer::Kind::Ok) return "error: " + testing::err_text(a);
    return a.value;
  }
  // engine_start's "info" as JSON, or the error as a JSON string.
  json start() { return parsed(command("engine_start")); }
  // The engine's answer as JSON, or "error: <text>".
  json request(std::string method, json params = json::object()) {
    return parsed(
        command("engine_request", json{{"method", std::move(method)}, {"params", params}}));
  }

  // The first engine event the page got for which pred holds, waiting up to kWait.
  std::optional<json> event(const std::function<bool(const json&)>& pred) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    do {
      for (const auto& [name, value] : platform_.events_named("engine")) {
        const json e = json::parse(value.get<std::string>(), nullptr, false);
        if (pred(e)) return e;
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }

  // Takes the engine from its slot and waits until it has shut down, as quitting does.
  bool release() {
    app_->release_engine(take_engine(*app_));
    return app_->wait_for_releases(kWait);
  }

  App& app() { return *app_; }
  const std::shared_ptr<App>& shared_app() const { return app_; }
  fs::path profile() const { return root_.path / "data/profiles/default"; }

 private:
  // The engine's answers reach the page as values; only errors come as texts here.
  static json parsed(const json& answer) {
    if (answer.is_string() && !answer.get_ref<const std::string&>().starts_with("error: ")) {
      return "error: a text, not a value: " + answer.dump();
    }
    return answer;
  }

  testing::TempDir root_;
  testing::FakePlatform platform_;
  testing::FakeKeyStore keys_;
  std::shared_ptr<App> app_;
};

bool is_identity(const json& v) {
  return v.is_string() && v.get_ref<const std::string&>().size() == 64 &&
         v.get_ref<const std::string&>().find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool of_type(const json& e, const char* type, const char* key, const json& value) {
  return e.is_object() && e.value("type", "") == type && e.contains(key) && e[key] == value;
}

TEST(RealEngine, StartAnswersTheInfoOfAFreshProfile) {
  WXR_IN_NETNS([]() -> std::string {
    TestShell s;
    const json info = s.start();
    if (!info.is_object()) return "engine_start: " + info.dump();
    if (!is_identity(info.value("identity", json()))) return "identity: " + info.dump();
    if (info.value("revoked", true) || info.value("name", "?") != "")
      return "fresh: " + info.dump();
    // The page's own "info" reaches the same engine; a second start is the shortcut.
    if (s.request("info").value("identity", "") != info["identity"]) return "info differs";
    if (s.start().value("identity", "") != info["identity"])
      return "a second start made another engine";

    // The engine refuses a blocking request from the shell's runtime.
    auto e = running_engine(s.app().engine_slot);
    if (!e) return e.error();
    auto on_rt = s.app().rt().run([e = *e] { return e->request("info", "{}"); });
    if (!on_rt) return "the runtime did not run the call";
    if (*on_rt || !on_rt->error().starts_with("IN_RUNTIME: ")) {
      return "from the runtime: " + (*on_rt ? **on_rt : on_rt->error());
    }
    return "";
  });
}

// Threads of this process, as the kernel lists them.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& t : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A thousand page requests in flight at once start no thread: the bridge awaits
// the engine on the shell's runtime and the engine carries them out on its own
// workers. Every one is answered with the engine's value.
TEST(RealEngine, AThousandPageRequestsStartNoThread) {
  WXR_IN_NETNS([]() -> std::string {
    TestShell s;
    const json info = s.start();
    if (!info.is_object()) return "engine_start: " + info.dump();
    std::atomic<bool> done{false};
    std::atomic<std::size_t> most{0};
    std::thread sampler([&] {
      while (!done) {
        const std::size_t n = thread_count();
        if (n > most) most = n;
        std::this_thread::sleep_for(1ms);
      }
    });
    // Counted with the sampler running, after a first request warmed everything up.
    if (s.request("info").value("identity", "") != info["identity"]) return "warm-up info";
    const std::size_t before = thread_count();
    most = before;
    constexpr int kRequests = 1000;
    std::vector<std::unique_ptr<testing::Answers>> answers;
    for (int i = 0; i < kRequests; ++i) {
      answers.push_back(std::make_unique<testing::Answers>());
      Invocation inv;
      inv.name = "engine_request";
      inv.body = json{{"method", i % 2 ? "info" : "contacts"}, {"params", json::object()}};
      inv.resolver = answers.back()->resolver();
      if (!invoke_handler(s.shared_app(), std::move(inv))) return "not a command";
    }
    std::string wrong;
    for (int i = 0; i < kRequests && wrong.empty(); ++i) {
      const Answer a = answers[i]->first(kWait);
      const bool ok = a.kind == Answer::Kind::Ok &&
                      (i % 2 ? a.value.value("identity", json()) == info["identity"]
                             : a.value.is_array());
      if (!ok) wrong = "request " + std::to_string(i) + ": " + a.value.dump();
    }
    const std::size_t after = thread_count();
    done = true;
    sampler.join();
    if (!wrong.empty()) return wrong;
    if (most > before || after > before) {
      return "threads: " + std::to_string(before) + " before, at most " + std::to_string(most) +
             " during, " + std::to_string(after) + " after";
    }
    return "";
  });
}

TEST(RealEngine, AChosenModeSurvivesARestart) {
  WXR_IN_NETNS([]() -> std::string {
    TestShell s;
    if (!s.start().is_object()) return "first start failed";
    if (s.request("ip.mode").value("mode", "") != "off")
      return "not off at first: " + s.request("ip.mode").dump();
    const json set = s.request("ip.mode", json{{"mode", "everyone"}});
    if (set.is_string()) return "ip.mode everyone: " + set.dump();
    if (!fs::is_regular_file(s.profile() / "ipmode.chosen")) return "no marker";
    if (!s.release()) return "the engine did not shut down";
    if (!s.start().is_object()) return "second start failed";
    const json now = s.request("ip.mode");
    if (now.value("mode", "") != "everyone") return "after the restart: " + now.dump();
    return "";
  });
}

TEST(RealEngine, TwoShellsInviteAndMessageEachOther) {
  WXR_IN_NETNS([]() -> std::string {
    TestShell a;
    const json ia = a.start();
    if (!ia.is_object()) return "A: " + ia.dump();
    // No bootstrap peers, as this build ships: the link's addresses lead B to A.
    TestShell b;
    const json ib = b.start();
    if (!ib.is_object()) return "B: " + ib.dump();
    const json ida = ia.at("identity"), idb = ib.at("identity");

    const json inv = a.request("invite.create");
    if (!inv.contains("link")) return "invite.create: " + inv.dump();
    const json red = b.request("invite.redeem", json{{"link", inv["link"]}});
    if (!red.contains("chatId")) return "invite.redeem: " + red.dump();
    if (red.at("inviter") != ida) return "inviter: " + red.dump();
    for (auto [me, other, who] : {std::tuple{&a, idb, "A"}, std::tuple{&b, ida, "B"}}) {
      if (!me->event([&](const json& e) { return of_type(e, "contact", "identity", other); })) {
        return std::string(who) + " got no contact event";
      }
    }

    const json sent =
        b.request("send", json{{"conv", red["chatId"]}, {"body", "hello A"}, {"peer", ida}});
    if (!sent.contains("id")) return "send: " + sent.dump();
    const auto got =
        a.event([&](const json& e) { return of_type(e, "message", "id", sent["id"]); });
    if (!got) return "A got no message";
    if (got->value("body", "") != "hello A" || got->value("from", json()) != idb) {
      return "message: " + got->dump();
    }
    return "";
  });
}

}  // namespace
}  // namespace wxr::desktop
