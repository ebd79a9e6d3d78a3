// Conversation, invitation and device methods end to end: driver processes in one
// namespace, each bootstrapped to the others over loopback, printing their events.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "api/tests/driver_net.h"
#include "api/tests/engine_fixture.h"
#include "transport/tests/netns.h"

namespace wxr::api {
namespace {

using namespace wxr::api::testing;
TEST(ConvDriver, InviteConnectSendReadAndLinkADevice) {
  WXR_IN_NETNS(guarded([]() -> std::string {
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

    // Verification of B at A with the code both see.
    const Json a_contacts = a.call("contacts"), b_contacts = b.call("contacts");
    const Json* cb = contact_of(a_contacts, idb);
    const Json* ca = contact_of(b_contacts, ida);
    if (!cb || !ca) return f.out + "not in each other's contacts";
    const std::string code = (*cb)["safetyCode"].get<std::string>();
    f.eq(code, ca->value("safetyCode", ""), "one safety code");
    const auto ip_verified = [&] {
      const Json status = a.call("ip.mode");
      for (const Json& c : status.value("contacts", Json::array())) {
        if (c.value("identity", "") == idb) return c.value("verified", false);
      }
      return false;
    };
    const auto verify = [&](const std::string& typed) {
      return a.call("contact.verify", {{"identity", idb}, {"code", typed}, {"attest", true}});
    };
    f.eq(verify("1234"), Json{{"mismatch", true}, {"verified", false}}, "wrong code, unverified");
    f.expect(!ip_verified(), "no IP verification from a wrong code");
    f.eq(verify(code), Json{{"attestSent", true}, {"verified", true}}, "the right code");
    f.expect(ip_verified(), "IP-verified with the right code");
    f.expect(b.event([&](const Json& e) {
                return of_type(e, "verifyAttested", "identity", ida);
              }).has_value(),
             "B got the attestation");
    a.call("ip.verified", {{"identity", idb}, {"on", false}});
    f.eq(verify("1234"), Json{{"mismatch", true}, {"verified", true}}, "wrong code, verified");
    f.expect(!ip_verified(), "the IP-verified mark stays off after a wrong code");
    // A message sent after the wrong code passes anything that code could have sent.
    // Whoever used A's own invite is a contact at once: no request to accept first.
    f.eq((*cb)["request"], Json(false), "B is a contact at A, not a request");
    const Json after = a.call("send", {{"conv", chat}, {"body", "after"}});
    const std::string after_id = after.value("id", "");
    f.expect(
        b.event([&](const Json& e) { return of_type(e, "message", "id", after_id); }).has_value(),
        "B got the later message " + after.dump());
    f.eq(std::count_if(b.events.begin(), b.events.end(),
                       [](const Json& e) { return e.value("type", "") == "verifyAttested"; }),
         1, "one attestation at B");

    // Bodies at and one past the limit a receiver accepts: the first arrives whole, the
    // second is refused at the sender and leaves no trace in its history.
    for (const auto& [size, delivered] : {std::pair{std::size_t{65536}, true},
                                          std::pair{std::size_t{65537}, false}}) {
      const std::string big(size, 'w');
      const Json r = b.call("send", {{"conv", chat}, {"body", big}, {"peer", ida}});
      const std::string label = "body of " + std::to_string(size);
      if (!delivered) {
        f.eq(r.value("error", ""), std::string("invalid argument: too large"), label);
        const Json history = b.call("messages", {{"conv", chat}});
        f.expect(std::none_of(history.begin(), history.end(),
                              [&](const Json& m) { return m["body"] == Json(big); }),
                 label + " not stored");
        continue;
      }
      const std::string id = r.value("id", "");
      const auto big_got = a.event([&](const Json& e) { return of_type(e, "message", "id", id); });
      f.expect(big_got && (*big_got)["body"] == Json(big), label + " delivered");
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

    // B quits: A hears the close, long before an idle connection would time out.
    b.p->close_input();
    f.expect(b.p->wait_exit(10s) == 0, "B exits cleanly");
    f.expect(a.event([&](const Json& e) { return of_type(e, "disconnected", "identity", idb); },
                     6s)
                 .has_value(),
             "A saw B leave");
    return f.out;
  }));
}

}  // namespace
}  // namespace wxr::api
