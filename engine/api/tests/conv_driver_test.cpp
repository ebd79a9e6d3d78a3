// Conversation, invitation and device methods end to end: driver processes in one
// namespace, each bootstrapped to the others over loopback, printing their events.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "api/testing/engine_process.h"
#include "api/tests/engine_fixture.h"
#include "transport/tests/netns.h"

namespace wxr::api {
namespace {

using namespace wxr::api::testing;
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

  std::string start(int n) {
    d.resize(n);
    for (int i = 0; i < n; ++i) {
      const int port = 41101 + i, boot = i == 0 ? 41102 : 41101;
      const std::string key = t.sub("k" + std::to_string(i));
      EngineProcess::write_key_file(key, std::string(64, static_cast<char>('a' + i)));
      const std::string config = R"({"ipHideDefault":"off","port":)" + std::to_string(port) +
                                 R"(,"bootstrap":["127.0.0.1:)" + std::to_string(boot) + R"("]})";
      d[i].p = EngineProcess::start(t.sub("d" + std::to_string(i)), key, config, {"--events"});
      if (!d[i].p || d[i].p->ready() != port) return "driver " + std::to_string(i) + " not ready";
    }
    return "";
  }
};

bool of_type(const Json& e, const char* type, const std::string& key, const std::string& value) {
  return e.value("type", "") == type && e.value(key, "") == value;
}

// Repeats a request until its result satisfies ok (at most 20 s).
Json until(Driver& d, const std::string& method, const Json& params,
           const std::function<bool(const Json&)>& ok) {
  const auto end = Clock::now() + 20s;
  Json r = d.call(method, params);
  while (!ok(r) && Clock::now() < end) {
    std::this_thread::sleep_for(250ms);
    r = d.call(method, params);
  }
  return r;
}

const Json* contact_of(const Json& list, const std::string& identity) {
  for (const Json& c : list) {
    if (c.value("identity", "") == identity) return &c;
  }
  return nullptr;
}

TEST(ConvDriver, InviteConnectSendReadAndLinkADevice) {
  WXR_IN_NETNS([]() -> std::string {
    Net n;
    if (auto e = n.start(3); !e.empty()) return e;
    Driver &a = n.d[0], &b = n.d[1], &dev = n.d[2];
    Fails f;
    const std::string ida = a.call("info")["identity"].get<std::string>();
    const std::string idb = b.call("info")["identity"].get<std::string>();
    const std::string idd = dev.call("info")["identity"].get<std::string>();

    const Json inv = a.call("invite.create");
    if (!inv.contains("link")) return "invite.create: " + inv.dump();
    const Json red = b.call("invite.redeem", {{"link", inv["link"]}});
    if (!red.contains("chatId")) return "invite.redeem: " + red.dump();
    f.eq(red["inviter"], Json(ida), "inviter");
    const std::string chat = red["chatId"].get<std::string>();
    for (auto [me, other] : {std::pair{&a, idb}, std::pair{&b, ida}}) {
      f.expect(me->event([&](const Json& e) {
                   return of_type(e, "contact", "identity", other);
                 }).has_value(),
               "contact event");
      f.expect(me->event([&](const Json& e) {
                   return of_type(e, "connected", "identity", other);
                 }).has_value(),
               "connected event");
    }
    if (!f.out.empty()) return f.out;

    const Json sent = b.call("send", {{"conv", chat}, {"body", "hello A"}, {"peer", ida}});
    if (!sent.contains("id")) return "send: " + sent.dump();
    const std::string mid = sent["id"].get<std::string>();
    const auto got = a.event([&](const Json& e) { return of_type(e, "message", "id", mid); });
    if (!got) return "A got no message";
    f.eq((*got)["body"], Json("hello A"), "body");
    f.eq((*got)["conv"], Json(chat), "conversation");
    f.eq((*got)["from"], Json(idb), "from");
    f.eq(a.call("unread", {{"conv", chat}})["count"], Json(1), "unread before reading");
    f.eq(a.call("read", {{"conv", chat}, {"id", mid}}), Json::object(), "read");
    f.eq(a.call("unread", {{"conv", chat}})["count"], Json(0), "unread after reading");
    const auto status = b.event([&](const Json& e) {
      return of_type(e, "status", "id", mid) && e.value("state", "") == "read";
    });
    f.expect(status.has_value(), "B saw the read status");

    for (auto [me, other] : {std::pair{&a, idb}, std::pair{&b, ida}}) {
      const Json list = me->call("contacts");
      const Json* c = contact_of(list, other);
      if (!c) {
        f.expect(false, "the other in contacts: " + list.dump());
        continue;
      }
      f.eq((*c)["chatId"], Json(chat), "contact chatId");
      f.eq((*c)["online"], Json(true), "contact online");
      f.expect((*c)["lastRoute"].is_string(), "a connected contact has a route");
    }
    const Json mine = b.call("messages", {{"conv", chat}});
    f.eq(mine.size(), 1u, "B's history");
    if (mine.size() == 1) {
      f.eq(mine[0]["mine"], Json(true), "B's own message");
      f.eq(mine[0]["state"], Json("read"), "B's message read");
    }
    const Json theirs = a.call("messages", {{"conv", chat}});
    if (theirs.size() == 1) {
      f.eq(theirs[0]["mine"], Json(false), "A's view");
      f.eq(theirs[0]["state"], Json(""), "no state for another's message");
      f.eq(theirs[0]["author"], Json(idb), "author");
    } else {
      f.expect(false, "A's history: " + theirs.dump());
    }

    // Linking a third engine into A's account.
    const Json link = a.call("invite.create", {{"kind", "link"}});
    if (!link.contains("link")) return f.out + "link invite: " + link.dump();
    const Json as_dev = dev.call("invite.redeem", {{"link", link["link"]}, {"asDevice", true}});
    f.eq(as_dev.value("inviter", ""), ida, "the device's inviter");
    const Json approved = until(a, "device.approve", {{"device", idd}},
                                [](const Json& r) { return !r.contains("error"); });
    f.eq(approved, Json{{"ok", true}}, "approve");
    f.eq(a.call("device.approve", {{"device", idd}})["error"],
         Json("NO_PENDING_LINK: no pending link for this device here"), "second approve");
    const auto both = [&](const Json& r) { return r.is_array() && r.size() == 2; };
    for (auto [me, self] : {std::pair{&a, ida}, std::pair{&dev, idd}}) {
      const Json list = until(*me, "devices", Json::object(), both);
      if (!both(list)) {
        f.expect(false, "devices: " + list.dump());
        continue;
      }
      for (const Json& d : list) {
        const bool known = d["device"] == Json(ida) || d["device"] == Json(idd);
        f.expect(known, "a device of the account");
        f.eq(d["this"], Json(d["device"] == Json(self)), "this flag of " + self.substr(0, 8));
        f.eq(d["revoked"], Json(false), "not revoked");
      }
    }
    return f.out;
  });
}

}  // namespace
}  // namespace wxr::api
