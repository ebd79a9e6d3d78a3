#include "api/methods/network.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "api/engine.h"
#include "api/tests/engine_fixture.h"
#include "client/client_api_seams.h"
#include "client/store_keys.h"
#include "transport/tests/netns.h"

namespace wxr::api {
namespace {

using namespace wxr::api::testing;
using namespace std::chrono_literals;
namespace k = client::keys;

const std::string kPeer(64, 'e');

Json ask(Engine& e, const std::string& method, const std::string& params = "{}") {
  auto r = e.request(method, params);
  return r ? Json::parse(*r) : Json(r.error().shown());
}

std::string err(Engine& e, const std::string& method, const std::string& params) {
  auto r = e.request(method, params);
  return r ? "answered " + *r : r.error().shown();
}

client::Power power_of(Engine& e) {
  return e.call([](Client& c, std::uint64_t) { return c.power(); });
}

std::optional<Bytes> stored(Engine& e, std::string key) {
  return e.call([key](Client& c, std::uint64_t) { return c.store().get(key); });
}

// Runs body against one engine on a fresh profile; its failures, "" when all held.
std::string with_engine(const std::function<void(Engine&, Fails&)>& body) {
  TempDir t;
  Fails f;
  auto e = start(t.sub("p"));
  if (!e) return e.error().shown();
  body(**e, f);
  return f.out;
}

TEST(NetHandle, OptionalPlusAndDigitsWithin64Bits) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-7", std::nullopt},
      {"a7", std::nullopt},
      {"7 ", std::nullopt},
      {"++7", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_net_handle(text), want) << text;
}

TEST(NetChanged, PlanOfEachParameterForm) {
  using K = udp::NetCmd::Kind;
  struct Case {
    const char* params;
    std::optional<K> kind;  // none: the local-candidates job
    std::uint64_t handle;
    const char* network;
    bool rename;
  };
  const Case cases[] = {
      {R"({"handle":"+7"})", K::Switch, 7, "net:7", true},
      {R"({"handle":"5","kind":"lost"})", K::Lost, 5, "net:5", false},
      {R"({"handle":"5","kind":"bind"})", K::Bind, 5, "net:5", true},
      {R"({"handle":"5","kind":"Bind"})", K::Switch, 5, "net:5", true},
      {R"({"handle":"a7"})", std::nullopt, 0, "default", true},
      {R"({"handle":"18446744073709551616","kind":"wifi"})", std::nullopt, 0, "default", true},
      {R"({"handle":7})", std::nullopt, 0, "default", true},
      {R"({"kind":"lost"})", std::nullopt, 0, "default", false},
      {R"([1])", std::nullopt, 0, "default", true},
  };
  for (const Case& c : cases) {
    const NetChange p = plan_net_change(Json::parse(c.params));
    EXPECT_EQ(p.command.has_value(), c.kind.has_value()) << c.params;
    if (p.command && c.kind) {
      EXPECT_EQ(p.command->kind, *c.kind) << c.params;
      EXPECT_EQ(p.command->handle, c.handle) << c.params;
    }
    EXPECT_EQ(p.network, c.network) << c.params;
    EXPECT_EQ(p.rename, c.rename) << c.params;
  }
}

TEST(NetStatus, FreshProfileThenPowerReports) {
  WXR_IN_NETNS([] {
    return with_engine([](Engine& e, Fails& f) {
      Json n = ask(e, "net");
      f.eq(n.size(), 27u, "net keys");
      f.eq(n["storageDamaged"], Json::array(), "storageDamaged");
      f.eq(n["relayServe"].size(), 9u, "relayServe keys");
      for (const char* key : {"online", "relayed", "contacts"}) f.eq(n[key], Json(0), key);
      f.eq(n["natGoodS"], Json(0), "natGoodS");
      f.eq(n["natBadS"], Json(), "natBadS");
      f.eq(n["natKeepaliveS"], Json(25), "natKeepaliveS");
      f.eq(n["stages"], Json::array(), "stages");
      f.eq(n["onion"], Json("seimbang"), "onion");
      f.eq(n["relayServe"]["powerOk"], Json(true), "powerOk before a report");
      f.eq(n["relayServe"]["capBytes"], Json(200'000'000), "capBytes");
      f.eq(n["relayServe"]["capMinutes"], Json(60), "capMinutes");
      f.eq(n["relayServe"]["maxSessions"], Json(4), "maxSessions");

      // Today's relay use truncates to whole minutes; a stage reached shows as a pair.
      e.call([](Client& c, std::uint64_t now) {
        c.relay_service().set_budget({now / 86'400'000'000, 5, 119'999'999});
        c.set_progress_start(now - 1'500'000);
        c.note_progress(now, ByteArray<32>{}, "found");
      });
      n = ask(e, "net");
      f.eq(n["relayServe"]["minutesToday"], Json(1), "minutesToday");
      f.eq(n["relayServe"]["bytesToday"], Json(5), "bytesToday");
      f.expect(n["stages"].size() == 1 && n["stages"][0][0] == "found" &&
                   n["stages"][0][1].get<std::uint64_t>() >= 1500,
               "stages " + n["stages"].dump());

      // The router's mapping is never kept under IP protection (the default mode).
      f.eq(n["mapped"], Json(), "no mapping");
      f.eq(n["relayPool"], Json(0), "empty relay pool");
      e.call([](Client& c, std::uint64_t now) {
        c.set_mapped(now, SocketAddr::v4({203, 0, 113, 5}, 4000));
        c.set_ip_protect(now, false);
        c.set_mapped(now, SocketAddr::v4({203, 0, 113, 5}, 4001));
      });
      f.eq(ask(e, "net")["mapped"], Json("203.0.113.5:4001"), "mapped once unprotected");

      // (params of "power", of "foreground" before it) -> quiet, powerOk, active
      struct Case {
        const char* power;
        const char* foreground;
        int quiet;
        bool ok;
      };
      const Case cases[] = {
          {"{}", "{}", 0, false},
          {"{}", R"({"foreground":false})", 1, false},
          {R"({"screenOff":true})", "{}", 2, false},
          {R"({"batteryLow":true})", "{}", 3, false},
          {R"({"saver":true,"screenOff":true})", "{}", 3, false},
          {R"({"charging":"yes","unmetered":true})", "{}", 0, false},
          {R"({"charging":true,"unmetered":true})", "{}", 0, true},
      };
      for (const Case& c : cases) {
        f.eq(ask(e, "foreground", c.foreground), Json::object(), "foreground answer");
        f.eq(ask(e, "power", c.power), Json::object(), "power answer");
        n = ask(e, "net");
        const std::string what = std::string(c.power) + " " + c.foreground;
        f.eq(n["quiet"], Json(c.quiet), "quiet " + what);
        f.eq(n["relayServe"]["powerOk"], Json(c.ok), "powerOk " + what);
        f.eq(n["relayServe"]["active"], Json(c.ok), "active " + what);
      }
      f.eq(ask(e, "anchor.set", R"({"on":false})"), Json::object(), "anchor.set");
      n = ask(e, "net");
      f.eq(n["relayServe"]["on"], Json(false), "helping switched off");
      f.eq(n["relayServe"]["active"], Json(false), "not active while off");
    });
  });
}

TEST(SettingsMethods, FlagsOnionAndProtection) {
  WXR_IN_NETNS([] {
    return with_engine([](Engine& e, Fails& f) {
      const std::pair<const char*, bool> fg[] = {{"{}", true},
                                                 {R"({"foreground":false})", false},
                                                 {R"({"foreground":0})", true},
                                                 {R"({"foreground":false})", false},
                                                 {R"({"foreground":null})", true}};
      for (const auto& [params, want] : fg) {
        (void)ask(e, "foreground", params);
        f.eq(power_of(e).foreground, want, std::string("foreground ") + params);
      }
      const auto accept = [&] {
        return e.call([](Client& c, std::uint64_t) { return c.config().accept_helpers; });
      };
      (void)ask(e, "helpers.set", R"({"on":true})");
      f.eq(accept(), true, "helpers on");
      (void)ask(e, "helpers.set", R"({"on":1})");
      f.eq(accept(), false, "helpers.set is default-off");

      // Onion: a mode word is exact; only a JSON boolean changes the relay flag, which
      // is stored as one byte and announced.
      const auto mode = [&] {
        return e.call([](Client& c, std::uint64_t) { return c.onion().mode(); });
      };
      const auto ads = [&] {
        return e.call([](Client& c, std::uint64_t) { return client::ads_announced(c); });
      };
      f.eq(ask(e, "onion.set", R"({"mode":"off"})"), Json::object(), "onion.set answer");
      f.eq(mode(), onion::Mode::Off, "mode off");
      (void)ask(e, "onion.set", R"({"mode":"Seimbang"})");
      (void)ask(e, "onion.set", R"({"mode":2})");
      f.eq(mode(), onion::Mode::Off, "a capital or a number leaves the mode");
      f.eq(stored(e, std::string(k::kOnionMode)), std::optional<Bytes>(Bytes{'o', 'f', 'f'}),
           "stored mode");
      f.eq(ads(), 0u, "a mode alone announces nothing");
      (void)ask(e, "onion.set", R"({"relay":"true"})");
      f.eq(stored(e, std::string(k::kOnionRelay)), std::optional<Bytes>(), "relay as a string");
      f.eq(ads(), 0u, "relay as a string announces nothing");
      (void)ask(e, "onion.set", R"({"relay":true,"mode":"maksimal"})");
      f.eq(stored(e, std::string(k::kOnionRelay)), std::optional<Bytes>(Bytes{1}), "relay on");
      f.eq(ads(), 1u, "relay announces the Ad");
      (void)ask(e, "onion.set", R"({"relay":false})");
      const Json n = ask(e, "net");
      f.eq(n["onion"], Json("maksimal"), "net onion");
      f.eq(n["onionRelay"], Json(false), "net onionRelay");

      // Protection and its refreshes of the offline mesh.
      const auto refreshes = [&] { return e.offline().refresh_calls.load(); };
      const std::uint64_t r0 = refreshes();
      f.eq(ask(e, "protect.set", R"({"on":false})"), Json::object(), "protect.set");
      f.eq(ask(e, "protect.get"), Json{{"on", false}}, "protect.get off");
      f.eq(ask(e, "net")["ipProtect"], Json(false), "net ipProtect");
      (void)ask(e, "protect.set", R"({"on":"no"})");
      f.eq(ask(e, "protect.get"), Json{{"on", true}}, "protect.set is default-on");
      f.eq(refreshes(), r0 + 2, "protect.set refreshes");

      f.eq(err(e, "protect.consent", "{}"), std::string("invalid argument: missing identity"),
           "no identity");
      f.eq(err(e, "protect.consent", R"({"identity":"zz","grant":true})"),
           std::string("invalid argument: hex: zz"), "bad identity");
      f.eq(refreshes(), r0 + 2, "a refused consent posts nothing and refreshes nothing");
    });
  });
}

TEST(SettingsMethods, ConsentsGivenOnceLastUntilARestart) {
  WXR_IN_NETNS([]() -> std::string {
    TempDir t;
    Fails f;
    const std::string other(64, 'f');
    const auto consent = [](Engine& e, const std::string& id, bool nearby) {
      return e.call([id = *unhex<32>(id), nearby](Client& c, std::uint64_t) {
        return client::has_direct_consent(c, id, nearby);
      });
    };
    {
      auto e = start(t.sub("p"));
      if (!e) return e.error().shown();
      (void)ask(**e, "protect.consent", R"({"identity":")" + kPeer + R"(","grant":true})");
      (void)ask(**e, "protect.consent",
                R"({"identity":")" + other + R"(","grant":true,"once":false,"nearby":true})");
      f.eq(consent(**e, kPeer, false), true, "once grant held");
      f.eq(stored(**e, "ipok/" + kPeer), std::optional<Bytes>(), "once grant not stored");
      f.eq(consent(**e, other, true), true, "kept grant held");
      f.eq(consent(**e, other, false), false, "nearby grant is not an internet one");
      f.eq((*e)->offline().refresh_calls.load(), 2u, "each consent refreshes");
    }
    auto e = start(t.sub("p"));
    if (!e) return e.error().shown();
    f.eq(consent(**e, kPeer, false), false, "once grant gone after a restart");
    f.eq(consent(**e, other, true), true, "kept grant survives");
    (void)ask(**e, "protect.consent", R"({"identity":")" + other + R"(","nearby":true})");
    f.eq(consent(**e, other, true), false, "grant omitted withdraws");
    return f.out;
  });
}

TEST(SettingsMethods, NetChangedCommandsAndNetworkNames) {
  WXR_IN_NETNS([] {
    return with_engine([](Engine& e, Fails& f) {
      const auto network = [&] {
        return e.call([](Client& c, std::uint64_t) { return c.natka().network(); });
      };
      // Commands are handled by the network task in its own time.
      const auto commands_reach = [&](std::uint64_t n) {
        for (int i = 0; i < 200 && e.net_stats().commands.load() < n; ++i) {
          std::this_thread::sleep_for(50ms);
        }
        return e.net_stats().commands.load();
      };
      f.eq(ask(e, "netChanged", R"({"handle":"+7"})"), Json::object(), "answer");
      f.eq(commands_reach(1), 1u, "one command for a handle");
      f.eq(network(), std::string("net:7"), "network named by the handle");
      (void)ask(e, "netChanged", R"({"handle":"5","kind":"lost"})");
      f.eq(commands_reach(2), 2u, "lost sends its command");
      f.eq(network(), std::string("net:7"), "lost renames nothing");

      // The network task's own handling of the commands counts changes too.
      const auto changes = [](const std::string& line) {
        const auto at = line.find("netChg=");
        return at == std::string::npos ? -1 : std::stoi(line.substr(at + 7));
      };
      const int before = e.call([&](Client& c, std::uint64_t now) {
        c.net().local_candidates = {*SocketAddr::parse("192.0.2.9:1")};
        c.tables().stun_observations.push_back({});
        return changes(c.diag_line(now));
      });
      (void)ask(e, "netChanged", R"({"handle":"a7"})");
      const auto [cands, observations, line] = e.call([](Client& c, std::uint64_t now) {
        return std::tuple{c.net().local_candidates, c.tables().stun_observations.size(),
                          c.diag_line(now)};
      });
      f.eq(cands, e.local_candidates(), "local candidates taken again");
      f.eq(observations, 0u, "the client was told the network changed");
      f.eq(changes(line), before + 1, "one network change");
      f.eq(network(), std::string("default"), "no handle names the default network");
      f.eq(e.net_stats().commands.load(), 2u, "no command without a handle");
    });
  });
}

TEST(IpMode, ModeStatusVerificationAndRestart) {
  WXR_IN_NETNS([]() -> std::string {
    TempDir t;
    Fails f;
    {
      auto started = start(t.sub("p"));
      if (!started) return started.error().shown();
      Engine& e = **started;
      const Json fresh{{"mode", "unverified"}, {"contacts", Json::array()}};
      f.eq(ask(e, "ip.mode"), fresh, "fresh profile");
      f.eq(ask(e, "ip.mode", R"({"mode":5})"), fresh, "a number changes nothing");
      f.eq(e.offline().refresh_calls.load(), 0u, "no refresh without a mode");
      f.eq(err(e, "ip.mode", R"({"mode":"Off"})"),
           std::string("BAD_MODE: off | unverified | everyone"), "capitals");
      f.eq(ask(e, "ip.mode")["mode"], Json("unverified"), "a bad mode changes nothing");
      f.eq(e.offline().refresh_calls.load(), 0u, "a bad mode refreshes nothing");
      f.eq(ask(e, "ip.mode", R"({"mode":"everyone"})")["mode"], Json("everyone"), "everyone");
      f.eq(e.offline().refresh_calls.load(), 1u, "a mode refreshes once");

      // A contact shows with its state and verification.
      e.call([](Client& c, std::uint64_t) {
        Secret<32> s(ByteArray<32>{});
        c.install_contact(*unhex<32>(kPeer), s);
      });
      Json status = ask(e, "ip.mode");
      f.expect(status["contacts"].size() == 1 && status["contacts"][0]["identity"] == kPeer &&
                   status["contacts"][0]["verified"] == false &&
                   status["contacts"][0]["hidden"] == true &&
                   status["contacts"][0]["state"] == "waiting",
               "contact " + status.dump());
      f.eq(err(e, "ip.verified", R"({"on":true})"),
           std::string("invalid argument: missing identity"), "ip.verified without identity");
      f.eq(ask(e, "ip.verified", R"({"identity":")" + kPeer + R"(","on":"no"})"), Json::object(),
           "ip.verified answer");
      f.eq(ask(e, "ip.mode")["contacts"][0]["verified"], Json(true), "on: \"no\" sets the flag");
      (void)ask(e, "ip.verified", R"({"identity":")" + kPeer + R"(","on":false})");
      f.eq(ask(e, "ip.mode")["contacts"][0]["verified"], Json(false), "only false clears it");
      f.eq(e.offline().refresh_calls.load(), 3u, "each ip.verified refreshes");
    }
    auto again = start(t.sub("p"), R"({"ipHideDefault":"off"})");
    if (!again) return again.error().shown();
    f.eq(ask(**again, "ip.mode")["mode"], Json("everyone"), "a chosen mode survives the default");
    return f.out;
  });
}

}  // namespace
}  // namespace wxr::api
