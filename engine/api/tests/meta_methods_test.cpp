#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "api/testing/engine_peers.h"
#include "api/testing/qr_pictures.h"
#include "api/tests/engine_fixture.h"
#include "client/invites.h"
#include "client/store_keys.h"
#include "transport/tests/netns.h"

namespace wxr::api {
namespace {

using namespace wxr::api::testing;
namespace keys = client::keys;

TEST(MetaMethods, ValuesPrefixesAndInvalidText) {
  WXR_IN_NETNS([]() -> std::string {
    Peer p;
    if (auto e = p.start(); !e.empty()) return e;
    Fails f;
    const auto get = [&](const std::string& key) { return p.ask("meta.get", {{"key", key}}); };
    f.eq(p.ask("meta.put", {{"key", "theme"}, {"value", "dark"}}), Json::object(), "put");
    f.eq(get("theme"), Json{{"value", "dark"}}, "get");
    f.eq(p.ask("meta.put", {{"key", "theme"}}), Json::object(), "put without a value");
    f.eq(get("theme"), Json{{"value", nullptr}}, "deleted by a missing value");
    p.ask("meta.put", {{"key", "theme"}, {"value", "light"}});
    p.ask("meta.put", {{"key", "theme"}, {"value", 5}});
    f.eq(get("theme"), Json{{"value", nullptr}}, "deleted by a number");
    f.eq(get("never"), Json{{"value", nullptr}}, "never written");

    for (const char* k : {"ui/a", "ui/b", "uix", "other"})
      p.ask("meta.put", {{"key", k}, {"value", k}});
    f.eq(p.ask("meta.all", {{"prefix", "ui/"}}), Json{{"ui/a", "ui/a"}, {"ui/b", "ui/b"}},
         "by prefix");
    f.eq(p.ask("meta.all", {{"prefix", "none/"}}), Json::object(), "no match");
    f.eq(p.ask("meta.all", {{"prefix", 7}}).size(), 4u, "a prefix that is no string");
    // Bytes that are not UTF-8, as another writer of the store could leave them.
    p.engine->call([](Client& c, std::uint64_t) {
      (void)c.store().put("meta/raw", Bytes{'a', 0xff, 'b', 0xc3});
    });
    f.eq(get("raw"),
         Json{{"value",
               "a\xEF\xBF\xBD"
               "b\xEF\xBF\xBD"}},
         "replaced");
    f.eq(p.ask("meta.all", {{"prefix", "r"}}),
         Json{{"raw",
               "a\xEF\xBF\xBD"
               "b\xEF\xBF\xBD"}},
         "replaced in all");
    f.eq(p.ask("meta.get", Json::object()), Json("error: invalid argument: missing key"), "no key");
    f.eq(p.ask("meta.put", {{"key", 1}, {"value", "v"}}),
         Json("error: invalid argument: missing key"), "a key that is no string");
    return f.out;
  });
}

TEST(MetaMethods, PushTokenGoesToContactsOnly) {
  WXR_IN_NETNS([]() -> std::string {
    Peer p;
    if (auto e = p.start(); !e.empty()) return e;
    Fails f;
    const ByteArray<32> friend_id{0x21};
    p.engine->call([&](Client& c, std::uint64_t) {
      client::testing::befriend_live(c, friend_id, SocketAddr::v4({127, 0, 0, 1}, 9),
                                     ByteArray<32>{0x22});
    });
    const auto outbox = [&] {
      return p.engine->call(
          [](Client& c, std::uint64_t) { return c.store().keys(keys::kOutbox).size(); });
    };
    const auto token = [&] {
      return p.engine->call(
          [](Client& c, std::uint64_t) { return c.store().get(keys::kPushToken); });
    };
    const std::size_t before = outbox();
    f.eq(p.ask("push.set",
               {{"token", "0A0b"}, {"verified", {std::string(64, '5'), 5, hex_lower(friend_id)}}}),
         Json::object(), "set");
    f.eq(token(), std::optional<Bytes>(Bytes{0x0a, 0x0b}), "stored");
    f.eq(outbox(), before + 1, "queued for the contact alone");
    f.eq(p.ask("push.set"), Json::object(), "clear");
    f.eq(token(), std::optional<Bytes>(), "deleted");
    f.eq(outbox(), before + 1, "clearing sent nothing");
    f.eq(p.ask("push.set", {{"token", "zz"}}), Json("error: invalid argument: hex"), "bad token");
    f.eq(p.ask("push.set", {{"token", 12}, {"verified", {"12"}}}),
         Json("error: invalid argument: hex: 12"), "bad identity");
    f.eq(token(), std::optional<Bytes>(), "refusals changed nothing");
    return f.out;
  });
}

TEST(MetaMethods, GuestLinksQrAndHead) {
  WXR_IN_NETNS([]() -> std::string {
    Peer host, guest;
    for (Peer* p : {&host, &guest}) {
      if (auto e = p->start(); !e.empty()) return e;
    }
    Fails f;
    const ByteArray<16> target{0x4c, 0x17};
    const auto link = host.engine->call([&](Client& c, std::uint64_t now) -> std::string {
      auto inv = c.create_multi_invite(now, client::InviteKind::kLive, target, 3600, 0, false);
      return inv ? inv->to_link() : "";
    });
    if (link.empty()) return "no guest link";
    f.eq(host.ask("live.guests"), Json::array(), "no guests yet");
    f.eq(guest.ask("live.join", {{"link", 42}}), Json("error: invalid argument: missing link"),
         "a link that is no string");
    for (const auto& [bad, kind] : {std::pair{"https://example.org", "Malformed"},
                                    std::pair{"wexmor://i/nonsense", "Checksum"}}) {
      f.eq(guest.ask("live.join", {{"link", bad}}),
           Json(std::string("error: INVITE_MALFORMED: ") + kind), bad);
    }
    f.expect(
        guest.ask("live.join", Json::object()) != Json("error: invalid argument: missing link"),
        "without a link the broadcast join answers");
    f.eq(guest.ask("live.join", {{"link", link}}), Json::object(), "join");
    f.expect(host.saw("guestSession", "identity", guest.hex), "the guest session began");
    f.eq(host.ask("live.guests"),
         Json::array({Json{{"identity", guest.hex}, {"target", hex_lower(target)}}}), "guests");

    const std::string qr = host.dir.sub("code.png");
    if (!write_png(qr, qr_canvas("wexmor-event:1:abc", 400, 300, 6))) return "no picture";
    f.eq(host.ask("qr.decode", {{"path", qr}}), Json{{"text", "wexmor-event:1:abc"}}, "qr");
    f.eq(host.ask("qr.decode", {{"path", host.dir.sub("none.png")}}), Json{{"text", nullptr}},
         "no picture");
    f.eq(host.ask("qr.decode"), Json("error: invalid argument: missing path"), "no path");
    f.eq(host.ask("file.head", {{"path", qr}})["size"], Json(read_text(qr).size()), "head");
    f.eq(host.ask("file.head"), Json("error: invalid argument: missing path"), "head without path");
    return f.out;
  });
}

}  // namespace
}  // namespace wxr::api
