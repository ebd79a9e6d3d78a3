// The conversation, invitation, contact, device, identity and vouching methods on
// one real engine each (inside a namespace of its own): parameter forms, answers,
// errors, and what the client holds afterwards.
#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "api/contacts_view.h"
#include "api/methods/contacts.h"
#include "api/methods/conversations.h"
#include "api/tests/engine_fixture.h"
#include "base/wire.h"
#include "client/client_api_seams.h"
#include "client/store_keys.h"
#include "keys/attest.h"
#include "keys/crypto.h"
#include "keys/invite.h"
#include "transport/tests/netns.h"

namespace wxr::api {
namespace {

using namespace wxr::api::testing;
namespace k = client::keys;

// The answer text, or the error as shown.
std::string ask(Engine& e, const std::string& method, const Json& params = Json::object()) {
  auto r = e.request(method, params.dump());
  return r ? *r : r.error().shown();
}
Json ask_json(Engine& e, const std::string& method, const Json& params = Json::object()) {
  auto r = e.request(method, params.dump());
  return r ? Json::parse(*r) : Json(r.error().shown());
}

ByteArray<32> id32(std::uint8_t b) {
  ByteArray<32> a{};
  a.fill(b);
  return a;
}
ByteArray<16> id16(std::uint8_t b) {
  ByteArray<16> a{};
  a.fill(b);
  return a;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::uint64_t unix_s() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Runs body on a fresh engine inside a namespace of its own.
void on_engine(const std::function<std::string(Engine&)>& body, EngineOptions o = quiet()) {
  WXR_IN_NETNS([&]() -> std::string {
    TempDir t;
    auto started = Engine::create(t.sub("p"), test_key(), "", std::move(o));
    if (!started) return started.error().shown();
    return body(**started);
  });
}

// A contact installed without ever connecting.
void add_contact(Engine& e, const ByteArray<32>& who) {
  e.call([who](Client& c, std::uint64_t) {
    Secret<32> s(id32(0x77));
    c.install_contact(who, s);
  });
}

TEST(ConvWords, StateWordsPageSizesAndTheSignedDomain) {
  for (std::uint8_t s : {0, 1, 2, 3}) EXPECT_EQ(conv::send_word(s), conv::entry_word(s));
  EXPECT_EQ(conv::send_word(2), "delivered");
  EXPECT_EQ(conv::send_word(255), "queued");
  EXPECT_EQ(conv::entry_word(255), "unknown");  // never "sent": nothing will send it
  EXPECT_EQ(conv::entry_word(9), "failed");
  EXPECT_EQ(conv::send_word(9), "failed");

  const std::pair<const char*, std::size_t> pages[] = {
      {R"({})", 200},           {R"({"limit":0})", 1},       {R"({"limit":5000})", 1000},
      {R"({"limit":-3})", 200}, {R"({"limit":2.5})", 200},   {R"({"limit":"9"})", 200},
      {R"([])", 200},           {R"({"limit":1000})", 1000}, {R"({"limit":7})", 7},
  };
  for (const auto& [text, want] : pages)
    EXPECT_EQ(conv::page_size(Json::parse(text)), want) << text;

  const Bytes m = conv::app_sig_message("");
  EXPECT_EQ(std::string(m.begin(), m.end()), "wexmor/v1/app-sig|");
  EXPECT_EQ(conv::app_sig_message("hi").size(), 20u);
}

TEST(ConvWords, MultiInviteStateOnTheClock) {
  const std::uint64_t now_s = 1'800'000'000;
  struct Case {
    const char* name;
    std::uint64_t expiry;
    std::uint32_t limit, uses;
    std::uint8_t flags;
    std::string_view want;
  };
  const Case cases[] = {
      {"revoked before all", now_s - 1000, 10, 10, client::MultiInvite::kFlagRevoked, "revoked"},
      {"300 s past expiry", now_s - 300, 0, 0, 0, "expired"},
      {"299 s past expiry", now_s - 299, 0, 0, 0, "open"},
      {"expired before used up", now_s - 400, 10, 10, 0, "expired"},
      {"10 of 10", now_s + 60, 10, 10, 0, "used_up"},
      {"9 of 10", now_s + 60, 10, 9, 0, "open"},
      {"no limit", now_s + 60, 0, 4'000'000'000u, 0, "open"},
      {"expiry at the end of time", UINT64_MAX, 0, 0, 0, "open"},
  };
  for (const Case& c : cases) {
    client::MultiInvite m;
    m.expiry = c.expiry;
    m.use_limit = c.limit;
    m.uses = c.uses;
    m.flags = c.flags;
    EXPECT_EQ(conv::invite_state(m, now_s * 1'000'000 + 999'999), c.want) << c.name;
  }
}

TEST(ConvMethods, SendMessagesPagingAndCursorErrors) {
  on_engine([](Engine& e) -> std::string {
    Fails f;
    const Json saved = ask_json(e, "info")["saved"];
    if (!saved.is_string()) return "no saved-messages conversation";
    const std::string conv = saved.get<std::string>();

    // The first entries through "send", the rest written into the log directly:
    // their delivery state is unknown to the client.
    for (int i = 0; i < 3; ++i) {
      const Json s = ask_json(e, "send", {{"conv", conv}, {"body", "m" + std::to_string(i)}});
      if (!s.is_object()) return "send " + std::to_string(i) + ": " + s.dump();
      f.eq(s["state"], Json("sent"), "saved message state");
    }
    e.call([&](Client& c, std::uint64_t) {
      auto& log = c.tables().logs[*unhex<16>(conv)];
      for (std::uint64_t i = 3; i < 450; ++i) {
        MessageId mid{};
        mid[0] = static_cast<std::uint8_t>(i);
        mid[1] = static_cast<std::uint8_t>(i >> 8);
        // Every third entry shares the counter of the one before: the author and
        // the id then decide the order.
        const std::uint64_t counter = i - i / 3 + 3;
        (void)log.append(Entry{text_bytes("m" + std::to_string(i)), mid, c.id(), counter, i});
      }
    });
    // Pages of 200 from the newest back, each cursor the oldest entry of the last.
    std::vector<std::string> bodies;
    Json before;
    for (int page = 0; page < 4; ++page) {
      Json p{{"conv", conv}};
      if (!before.is_null()) p["before"] = before;
      const Json got = ask_json(e, "messages", p);
      if (!got.is_array()) return "messages: " + got.dump();
      if (got.empty()) break;
      for (auto it = got.rbegin(); it != got.rend(); ++it)
        bodies.push_back((*it)["body"].get<std::string>());
      before = {{"lamport", got[0]["lamport"]}, {"author", got[0]["author"]}, {"id", got[0]["id"]}};
    }
    f.eq(bodies.size(), 450u, "entries over all pages");
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      if (bodies[i] != "m" + std::to_string(449 - i)) {
        f.expect(false, "entry " + std::to_string(i) + " is " + bodies[i]);
        break;
      }
    }
    const Json one = ask_json(e, "messages", {{"conv", conv}, {"limit", 1}});
    f.eq(one.size(), 1u, "limit 1");
    f.eq(one[0].size(), 7u, "entry view keys");
    f.eq(one[0]["mine"], Json(true), "mine");
    f.eq(one[0]["state"], Json("unknown"), "own state with no delivery record");
    f.eq(one[0]["body"], Json("m449"), "newest");

    const std::pair<Json, std::size_t> limits[] = {
        {0, 1}, {5000, 450}, {-3, 200}, {2.5, 200}, {nullptr, 200}};
    for (const auto& [limit, want] : limits) {
      f.eq(ask_json(e, "messages", {{"conv", conv}, {"limit", limit}}).size(), want,
           "limit " + limit.dump());
    }
    f.eq(ask_json(e, "messages", {{"conv", conv}, {"before", nullptr}}).size(), 200u,
         "before null");
    const std::pair<Json, std::string> cursors[] = {
        {7, "BAD: before.lamport"},
        {Json::object(), "BAD: before.lamport"},
        {{{"lamport", -1}}, "BAD: before.lamport"},
        {{{"lamport", 4}}, "invalid argument: missing author"},
        {{{"lamport", 4}, {"author", std::string(64, 'a')}}, "invalid argument: missing id"},
    };
    for (const auto& [b, want] : cursors) {
      f.eq(ask(e, "messages", {{"conv", conv}, {"before", b}}), want, "before " + b.dump());
    }
    f.eq(ask(e, "messages"), std::string("invalid argument: missing conv"), "no conv");
    f.eq(ask(e, "messages", {{"conv", "abc"}}), std::string("invalid argument: hex: abc"),
         "short conv");
    f.eq(ask(e, "messages", {{"conv", std::string(32, '1')}}), std::string("[]"), "unknown conv");

    const std::string unknown(32, 'c');
    const std::string failed = "SEND_FAILED: unknown conversation or device revoked";
    f.eq(ask(e, "send", {{"conv", unknown}, {"body", "x"}}), failed, "unknown conversation");
    f.eq(ask(e, "send", {{"conv", unknown}, {"body", "x"}, {"peer", 5}}), failed, "numeric peer");
    f.eq(ask(e, "send", {{"conv", unknown}, {"body", "x"}, {"peer", "zz"}}),
         std::string("invalid argument: hex: zz"), "bad peer");
    f.eq(ask(e, "send", {{"conv", unknown}}), std::string("invalid argument: missing body"),
         "no body");
    f.eq(ask(e, "read", {{"conv", unknown}, {"id", unknown}}), std::string("{}"), "read unknown");
    f.eq(ask(e, "message.forget", {{"conv", unknown}, {"id", unknown}}),
         std::string(R"({"deleted":false})"), "forget unknown");
    const std::string newest = one[0]["id"].get<std::string>();
    f.eq(ask(e, "message.forget", {{"conv", conv}, {"id", newest}}),
         std::string(R"({"deleted":true})"), "forget one");
    f.eq(ask_json(e, "messages", {{"conv", conv}, {"limit", 1}})[0]["body"], Json("m448"),
         "forgotten message gone");
    return f.out;
  });
}

TEST(ConvMethods, SendToAPeerUnreadAndActiveChats) {
  on_engine([](Engine& e) -> std::string {
    Fails f;
    const ByteArray<32> peer = id32(0x11), sibling = id32(0x22);
    add_contact(e, peer);
    const std::uint8_t one[] = {1};
    const auto [own, direct] = e.call([&](Client& c, std::uint64_t) {
      (void)c.store().put(k::key(k::kRequest, peer), one);
      return std::pair{c.id(), client::direct_conv(c.id(), peer)};
    });
    const Json s = ask_json(
        e, "send", {{"conv", hex_lower(direct)}, {"body", "hi"}, {"peer", hex_lower(peer)}});
    f.eq(s.value("state", ""), std::string("queued"), "sent to an offline peer: " + s.dump());
    const auto [members, pending] = e.call([&](Client& c, std::uint64_t) {
      const auto it = c.tables().logs.find(direct);
      return std::pair{
          it == c.tables().logs.end() ? std::vector<Identity32>{} : it->second.members(),
          c.is_quarantined(peer)};
    });
    std::vector<Identity32> want{own, peer};
    std::sort(want.begin(), want.end());
    f.eq(members, want, "the log's members");
    f.expect(!pending, "the pending request was accepted");

    // Entries of the peer, of a sibling device and of this device.
    const ConvId other = id16(0x33);
    e.call([&](Client& c, std::uint64_t now) {
      c.publish_own_list(
          now,
          account::DeviceList::make_signed(crypto::Identity::generate(), 9, {c.id(), sibling}, {}),
          std::nullopt);
      auto& logs = c.tables().logs;
      (void)logs[direct].append(Entry{text_bytes("a"), id16(1), peer, 5, 1000});
      (void)logs[direct].append(Entry{text_bytes("b"), id16(2), peer, 6, 2000});
      (void)logs[other].append(Entry{text_bytes("c"), id16(3), sibling, 1, 5000});
      (void)logs[other].append(Entry{text_bytes("d"), id16(4), c.id(), 2, 9000});
      (void)logs[id16(0x34)].append(Entry{Bytes{'a', 0xff, 'b'}, id16(5), c.id(), 1, 1});
    });
    const std::string d = hex_lower(direct), o = hex_lower(other);
    f.eq(ask_json(e, "unread", {{"conv", d}}), Json{{"conv", d}, {"count", 2}}, "one conv");
    f.eq(ask_json(e, "unread", {{"conv", o}}), Json{{"conv", o}, {"count", 0}}, "own devices only");
    f.eq(ask_json(e, "unread", {{"conv", 5}}),
         Json{{"convs", Json::array({{{"conv", d}, {"count", 2}}})}, {"total", 2}}, "all form");
    f.eq(ask_json(e, "messages", {{"conv", hex_lower(id16(0x34))}})[0]["body"], Json("a\ufffdb"),
         "a body that is not UTF-8");
    const std::uint64_t mark =
        ask_json(e, "messages", {{"conv", d}})[1].value("lamport", std::uint64_t{0});
    f.eq(mark, 5u, "the peer's first entry");
    f.eq(ask(e, "read", {{"conv", d}, {"id", hex_lower(id16(1))}}), std::string("{}"), "read");
    f.eq(ask_json(e, "unread")["total"], Json(1), "after the read mark");

    const auto active = [&](const Json& ts) {
      std::vector<std::string> out;
      for (const Json& id : ask_json(e, "chats.activeSince", {{"ts", ts}}))
        out.push_back(id.get<std::string>());
      std::sort(out.begin(), out.end());
      return out;
    };
    std::vector<std::string> both{d, o};
    std::sort(both.begin(), both.end());
    f.eq(active(-1), both, "ts -1 as 0");
    f.eq(active(2000), both, "ts at an entry");
    f.eq(active(2001), std::vector<std::string>{o}, "a sibling counts as another author");
    f.eq(active(5001), std::vector<std::string>{}, "own entries never count");
    return f.out;
  });
}

// A list longer than one job's slice comes back whole and in order, as one job
// reading every contact would answer it; a contact gone between slices is left out.
TEST(ConvMethods, ContactsReadInSlicesAreOneList) {
  on_engine([](Engine& e) -> std::string {
    Fails f;
    const std::size_t n = 2 * conv::kContactsPerJob + 5;
    for (std::size_t i = 0; i < n; ++i) add_contact(e, id32(static_cast<std::uint8_t>(0x80 + i)));
    const Json whole = e.call([](Client& c, std::uint64_t) {
      std::vector<client::Id32> ids;
      for (const auto& [id, contact] : c.tables().contacts) ids.push_back(id);
      Json out = Json::array();
      for (const auto& row : conv::contact_rows(c, ids))
        out.push_back(conv::contact_json(c.id(), row));
      return out;
    });
    const Json list = ask_json(e, "contacts");
    f.eq(list.size(), n, "every contact");
    f.eq(list, whole, "as one job answers");
    f.expect(
        std::is_sorted(list.begin(), list.end(),
                       [](const Json& a, const Json& b) { return a["identity"] < b["identity"]; }),
        "in identity order");
    const std::size_t kept = e.call([](Client& c, std::uint64_t) {
      const client::Id32 ids[] = {id32(0x80), id32(0x01), id32(0x81)};
      return conv::contact_rows(c, ids).size();
    });
    f.eq(kept, std::size_t{2}, "a stranger's row is left out");
    return f.out;
  });
}

TEST(ConvMethods, ContactViewsBlockDeleteAndVerify) {
  on_engine([](Engine& e) -> std::string {
    Fails f;
    f.eq(ask(e, "contacts"), std::string("[]"), "no contacts");
    const ByteArray<32> x = id32(0x44);
    const std::string xs = hex_lower(x);
    add_contact(e, x);
    const Json list = ask_json(e, "contacts");
    if (list.size() != 1) return "contacts: " + list.dump();
    const Json& v = list[0];
    f.eq(v.size(), 20u, "contact view keys");
    for (const char* key :
         {"identity",      "name",      "online",      "relayed",    "viaOtherNetwork",
          "revoked",       "request",   "blocked",     "keyChanged", "verified",
          "attestPending", "account",   "devices",     "chatId",     "safetyCode",
          "protection",    "lastRoute", "lastRouteAt", "consent",    "consentNearby"}) {
      f.expect(v.contains(key), std::string("key ") + key);
    }
    f.eq(v["identity"], Json(xs), "identity");
    f.eq(v["lastRoute"], Json(), "never connected: no route");
    f.eq(v["lastRouteAt"], Json(), "never connected: no route time");
    f.eq(v["account"], Json(), "no account view");
    f.eq(v["devices"], Json(1), "one device without an account view");
    f.eq(v["online"], Json(false), "offline");
    const std::string own = ask_json(e, "info")["identity"].get<std::string>();
    const auto own_id = unhex<32>(own);
    f.eq(v["chatId"], Json(hex_lower(client::direct_conv(*own_id, x))), "chatId");

    const auto blocked = [&] { return ask_json(e, "contacts")[0]["blocked"]; };
    const std::pair<Json, bool> blocks[] = {
        {Json(), true}, {false, false}, {"no", true}, {false, false}};
    for (const auto& [on, want] : blocks) {
      Json p{{"identity", xs}};
      if (!on.is_null()) p["on"] = on;
      f.eq(ask(e, "contact.block", p), std::string("{}"), "block answer");
      f.eq(blocked(), Json(want), "blocked after on " + on.dump());
    }

    // Verification: a wrong code never touches a mark or sends anything.
    const std::string code = v["safetyCode"].get<std::string>();
    const auto marks = [&] {
      return e.call([x](Client& c, std::uint64_t) {
        return std::pair{client::is_ip_verified(c, x),
                         c.store().get(k::key(k::kVerifyOut, x)).has_value()};
      });
    };
    const auto verify = [&](const Json& extra) {
      Json p{{"identity", xs}, {"attest", true}};
      p.update(extra);
      return ask(e, "contact.verify", p);
    };
    const std::string mismatch_unverified = R"({"mismatch":true,"verified":false})";
    f.eq(verify({{"code", "12345"}}), mismatch_unverified, "wrong code, unverified");
    f.eq(marks(), std::pair{false, false}, "marks after a wrong code");
    f.eq(verify({{"code", code}}), std::string(R"({"attestSent":true,"verified":true})"),
         "right code");
    f.eq(marks(), std::pair{true, true}, "marks after the right code");
    e.call([x](Client& c, std::uint64_t now) {
      client::set_ip_verified(c, now, x, false);
      (void)c.store().del(k::key(k::kVerifyOut, x));
    });
    f.eq(verify({{"code", "12345"}}), std::string(R"({"mismatch":true,"verified":true})"),
         "wrong code, verified");
    f.eq(marks(), std::pair{false, false}, "a wrong code on a verified contact changes nothing");
    f.eq(ask_json(e, "contacts")[0]["verified"], Json(true), "still verified");
    f.eq(verify({{"code", 12345}, {"attest", "yes"}}),
         std::string(R"({"attestSent":false,"verified":true})"),
         "a code that is no string is absent, an attest that is no boolean false");
    f.eq(verify({{"on", false}}), std::string(R"({"attestSent":false,"verified":false})"), "off");
    f.eq(marks(), std::pair{false, false}, "marks after off");
    f.eq(ask(e, "contact.acceptAttest", {{"identity", xs}}), std::string(R"({"verified":false})"),
         "no attestation pending");
    const std::string stranger = hex_lower(id32(0x45));
    f.eq(ask(e, "contact.verify", {{"identity", stranger}, {"code", code}}), mismatch_unverified,
         "a stranger with a code");
    f.eq(ask(e, "contact.verify", {{"identity", stranger}}),
         std::string(R"({"attestSent":false,"verified":false})"), "a stranger");
    f.eq(ask(e, "contact.verify"), std::string("invalid argument: missing identity"),
         "no identity");

    f.eq(ask(e, "contact.accept", {{"identity", stranger}}), std::string("{}"), "accept stranger");
    f.eq(ask(e, "contact.ackKey", {{"identity", xs}}), std::string("{}"), "ack key");
    const std::uint64_t refreshes = e.offline().refresh_calls.load();
    f.eq(ask(e, "contact.delete", {{"identity", stranger}}), std::string(R"({"ok":false})"),
         "delete a stranger");
    f.eq(e.offline().refresh_calls.load(), refreshes + 1, "refreshed after a failed delete");
    f.eq(ask(e, "contact.delete", {{"identity", xs}}), std::string(R"({"ok":true})"), "delete");
    f.eq(ask(e, "contacts"), std::string("[]"), "deleted");
    return f.out;
  });
}

TEST(ConvMethods, DevicesIdentitySignaturesAndName) {
  on_engine([](Engine& e) -> std::string {
    Fails f;
    const std::string own = ask_json(e, "info")["identity"].get<std::string>();
    f.eq(ask_json(e, "devices"),
         Json::array({{{"device", own}, {"name", ""}, {"revoked", false}, {"this", true}}}),
         "one device");
    const std::string other(64, 'e');
    f.eq(ask(e, "device.revoke", {{"device", other}}),
         std::string("NOT_ALLOWED: only the device holding the account key can revoke"),
         "revoke unknown");
    f.eq(ask(e, "device.approve", {{"device", other}, {"approve", "no"}}),
         std::string("NO_PENDING_LINK: no pending link for this device here"), "nothing pending");

    const Json s = ask_json(e, "identity.sign", {{"msg", ""}});
    f.eq(s["identity"], Json(own), "signer");
    const auto check = [&](const Json& sig, const Json& msg) {
      return ask(e, "identity.verify", {{"identity", own}, {"sig", sig}, {"msg", msg}});
    };
    f.eq(check(s["sig"], ""), std::string(R"({"ok":true})"), "same message");
    f.eq(check(s["sig"], "x"), std::string(R"({"ok":false})"), "another message");
    const auto bare = e.call([](Client& c, std::uint64_t) { return c.identity().sign({}); });
    f.eq(check(hex_lower(bare), ""), std::string(R"({"ok":false})"), "no domain, no signature");
    const std::string short_sig(126, 'a');
    f.eq(ask(e, "identity.verify", {{"identity", own}, {"sig", short_sig}}),
         std::string("invalid argument: hex: aaaaaaaa\u2026 (126 bytes)"),
         "short signature before msg");
    f.eq(ask(e, "identity.verify", {{"identity", other}, {"sig", s["sig"]}, {"msg", ""}}),
         std::string(R"({"ok":false})"), "another key");

    std::string name;
    for (int i = 0; i < 35; ++i) name += "a\u00e9";  // 70 characters, 105 bytes
    f.eq(ask(e, "setName", {{"name", name}}), std::string("{}"), "setName");
    const std::string shown = ask_json(e, "info")["name"].get<std::string>();
    f.eq(shown, name.substr(0, 32 * 3), "the first 64 characters");
    f.eq(ask_json(e, "devices")[0]["name"], Json(shown), "this device's name");
    return f.out;
  });
}

TEST(ConvMethods, InviteCreateTable) {
  on_engine([](Engine& e) -> std::string {
    Fails f;
    const client::Id16 group = e.call([](Client& c, std::uint64_t) { return c.create_group("g"); });
    const std::string g = hex_lower(group);
    struct Case {
      const char* name;
      Json params;
      bool multi;
      std::uint64_t ttl_s;  // 0: not checked
      std::uint64_t max_uses;
      bool approval;
    };
    const Case cases[] = {
        {"empty", Json::object(), false, 86'400, 0, false},
        {"30 s", {{"ttlMs", 30000}}, false, 60, 0, false},
        {"999 ms", {{"ttlMs", 999}}, false, 60, 0, false},
        {"an hour", {{"ttlMs", 3600000}}, false, 3600, 0, false},
        {"too long", {{"ttlMs", 1000000000}}, false, 86'400, 0, false},
        {"fraction", {{"ttlMs", 2.5}}, false, 86'400, 0, false},
        {"group", {{"kind", "group"}, {"chatId", g}, {"ttlMs", 1000}}, true, 1, 0, false},
        {"chat alone",
         {{"chatId", g}, {"maxUses", 50}, {"approval", true}},
         true,
         43'200,
         50,
         true},
        {"capital kind", {{"kind", "Group"}, {"chatId", g}}, false, 86'400, 0, false},
        {"limit 10 single", {{"maxUses", 10}}, false, 86'400, 10, false},
        {"approval single", {{"approval", true}}, false, 86'400, 0, false},
        {"negative limit", {{"maxUses", -10}}, false, 86'400, 0, false},
        {"link", {{"kind", "link"}, {"ttlMs", 5000}}, false, 0, 0, false},
    };
    for (const Case& c : cases) {
      const std::uint64_t before = unix_s();
      const Json a = ask_json(e, "invite.create", c.params);
      const std::uint64_t after = unix_s();
      if (!a.is_object()) {
        f.expect(false, std::string(c.name) + ": " + a.dump());
        continue;
      }
      f.eq(a.size(), 8u, std::string(c.name) + " keys");
      f.eq(a["multi"], Json(c.multi), std::string(c.name) + " multi");
      f.eq(a["maxUses"], Json(c.max_uses), std::string(c.name) + " maxUses");
      f.eq(a["approval"], Json(c.approval), std::string(c.name) + " approval");
      const auto parsed = invite::Invite::from_link(a["link"].get<std::string>());
      f.expect(parsed.has_value(), std::string(c.name) + " link parses");
      const std::uint64_t exp = a["expiresAt"].get<std::uint64_t>();
      f.eq(exp % 1000, 0u, std::string(c.name) + " whole seconds");
      if (parsed) f.eq(parsed->expiry * 1000, exp, std::string(c.name) + " expiry of the link");
      if (c.ttl_s != 0) {
        f.expect(exp / 1000 >= before + c.ttl_s && exp / 1000 <= after + c.ttl_s,
                 std::string(c.name) + " ttl: " + std::to_string(exp / 1000 - before));
      }
      f.eq(a["id"].get<std::string>().size(), 32u, std::string(c.name) + " id");
      if (c.multi) {
        const Json info = ask_json(e, "invite.info", {{"id", a["id"]}});
        f.eq(info.value("state", ""), std::string("open"), std::string(c.name) + " info");
        f.eq(info.value("target", ""), g, std::string(c.name) + " target");
      }
    }
    const std::string bad = "BAD: maxUses must be 0 (off), 10, 50, 100 or 500";
    f.eq(ask(e, "invite.create", {{"maxUses", 25}}), bad, "25");
    f.eq(ask(e, "invite.create", {{"maxUses", 4294967296}}), bad, "2^32");
    f.eq(ask(e, "invite.create", {{"kind", "group"}, {"maxUses", 25}}), bad,
         "25 before the target");
    const std::string refused = "NOT_ALLOWED: cannot create this invite";
    f.eq(ask(e, "invite.create", {{"kind", "channel"}}), refused, "channel without target");
    f.eq(ask(e, "invite.create", {{"kind", "group"}, {"target", std::string(32, '9')}}), refused,
         "unknown group");
    f.eq(ask(e, "invite.create", {{"chatId", "xyz"}}), std::string("invalid argument: hex: xyz"),
         "bad chatId");
    return f.out;
  });
}

TEST(ConvMethods, InviteInfoRedeemRevokeAndLobby) {
  on_engine([](Engine& e) -> std::string {
    Fails f;
    const client::Id16 group = e.call([](Client& c, std::uint64_t) { return c.create_group("g"); });
    const Json a = ask_json(e, "invite.create",
                            {{"kind", "event"}, {"target", hex_lower(group)}, {"maxUses", 10}});
    const Json id{{"id", a.value("id", "")}};
    const Json info = ask_json(e, "invite.info", id);
    f.eq(info.size(), 8u, "info keys");
    f.eq(info["kind"], Json("event"), "kind");
    f.eq(info["maxUses"], Json(10), "limit");
    f.eq(info["uses"], Json(0), "uses");
    f.eq(info["expiresAt"], a["expiresAt"], "expiry");
    const Json rotated = ask_json(e, "invite.rotate", id);
    f.eq(rotated.size(), 4u, "rotated keys");
    f.expect(rotated.value("id", "") != a["id"], "a new id");
    f.eq(ask_json(e, "invite.info", id)["state"], Json("revoked"), "rotated away");
    f.eq(ask(e, "invite.revoke", {{"id", rotated["id"]}}), std::string("{}"), "revoke");
    f.eq(ask_json(e, "invite.info", {{"id", rotated["id"]}})["state"], Json("revoked"), "revoked");
    const std::string unknown(32, '7');
    const std::string nf = "NOT_FOUND: not a multi-use invite";
    f.eq(ask(e, "invite.info", {{"id", unknown}}), nf, "info unknown");
    f.eq(ask(e, "invite.rotate", {{"id", unknown}}), nf, "rotate unknown");
    f.eq(ask(e, "invite.revoke", {{"id", unknown}}), std::string("{}"), "revoke unknown");

    // A single-use invite revoked by id: redeeming it elsewhere is for the driver test.
    const Json single = ask_json(e, "invite.create");
    f.eq(ask(e, "invite.revoke", {{"id", single["id"]}}), std::string("{}"), "revoke single");
    f.eq(ask(e, "invite.info", {{"id", single["id"]}}), nf, "a single-use invite has no info");

    const auto expired =
        invite::Invite::create(id32(0x66), unix_s() - 301, {SocketAddr::v4({127, 0, 0, 1}, 9)});
    f.eq(ask(e, "invite.redeem", {{"link", expired.to_link()}}),
         std::string("INVITE_EXPIRED: Expired"), "expired link");
    f.eq(ask(e, "invite.redeem", {{"link", "wexmor://i/zz"}}),
         std::string("INVITE_MALFORMED: Malformed"), "malformed link");
    std::string flipped = expired.to_link();
    flipped[20] = flipped[20] == 'a' ? 'b' : 'a';
    f.eq(ask(e, "invite.redeem", {{"link", flipped}}), std::string("INVITE_CHECKSUM: Checksum"),
         "checksum");
    f.eq(ask(e, "invite.redeem"), std::string("invalid argument: missing link"), "no link");
    f.eq(ask(e, "invite.redeemCode", {{"code", "hello"}}),
         std::string("INVITE_MALFORMED: not a Wexmor code"), "not a code");
    f.eq(ask(e, "invite.lobby"), std::string("[]"), "empty lobby");
    const std::string nobody = hex_lower(id32(0x12));
    f.eq(ask(e, "invite.approve", {{"identity", nobody}}), std::string(R"({"ok":false})"),
         "approve");
    f.eq(ask(e, "invite.deny", {{"identity", nobody}}), std::string(R"({"ok":false})"), "deny");
    return f.out;
  });
}

TEST(VouchMethods, CreateAndCheckTable) {
  constexpr std::uint64_t now_s = 1'800'000'000;
  EngineOptions o = quiet();
  o.clock_ms = [] { return now_s * 1000 + 500; };
  on_engine(
      [](Engine& e) -> std::string {
        Fails f;
        const std::string own = ask_json(e, "info")["identity"].get<std::string>();
        const std::string subject = hex_lower(id32(0x31));
        const Json made = ask_json(e, "vouch.create", {{"subject", subject}});
        const std::string a = made.value("a", "");
        f.eq(a.size(), 274u, "274 digits");

        const crypto::Identity voucher = crypto::Identity::generate();
        const std::string vk = hex_lower(voucher.public_key());
        const auto vouch = [&](const ByteArray<32>& subj, std::uint64_t ts) {
          return hex_lower(attest::Attestation::create(voucher, subj, ts).encode());
        };
        std::string forged = vouch(id32(0x31), now_s);
        forged[200] = forged[200] == '0' ? '1' : '0';
        struct Case {
          const char* name;
          std::string a, from;
          Json trusted;
          bool counts;
          std::string voucher;
          std::uint64_t ts;
        };
        const Case cases[] = {
            {"own, trusted", a, own, true, true, own, now_s},
            {"own, untrusted", a, own, false, false, own, now_s},
            {"own, flag absent", a, own, nullptr, false, own, now_s},
            {"own, flag not a boolean", a, own, "true", false, own, now_s},
            {"from someone else", a, vk, true, false, own, now_s},
            {"300 s ahead", vouch(id32(0x31), now_s + 300), vk, true, true, vk, now_s + 300},
            {"301 s ahead", vouch(id32(0x31), now_s + 301), vk, true, false, vk, now_s + 301},
            {"180 days old", vouch(id32(0x31), now_s - 15'552'000), vk, true, false, vk,
             now_s - 15'552'000},
            {"a day younger", vouch(id32(0x31), now_s - 15'465'600), vk, true, true, vk,
             now_s - 15'465'600},
            {"about itself", vouch(voucher.public_key(), now_s), vk, true, false, vk, now_s},
            {"forged", forged, vk, true, false, vk, now_s},
            {"138 bytes", vouch(id32(0x31), now_s) + "ff", vk, true, true, vk, now_s},
        };
        for (const Case& c : cases) {
          Json p{{"a", c.a}, {"from", c.from}};
          if (!c.trusted.is_null()) p["voucherVerified"] = c.trusted;
          const Json r = ask_json(e, "vouch.check", p);
          f.eq(r["counts"], Json(c.counts), std::string(c.name) + " counts");
          f.eq(r["voucher"], Json(c.voucher), std::string(c.name) + " voucher");
          f.eq(r["ts"], Json(c.ts), std::string(c.name) + " ts");
          f.eq(r.size(), 4u, std::string(c.name) + " keys");
        }
        f.eq(ask_json(e, "vouch.check", {{"a", a}, {"from", own}})["subject"], Json(subject),
             "subject");
        f.eq(ask(e, "vouch.check", {{"a", a.substr(0, 272)}, {"from", own}}),
             std::string("BAD: malformed"), "136 bytes");
        f.eq(ask(e, "vouch.check", {{"a", "02" + a.substr(2)}, {"from", own}}),
             std::string("BAD: malformed"), "version 2");
        f.eq(ask(e, "vouch.check", {{"a", "abc"}, {"from", "x"}}),
             std::string("invalid argument: hex"), "both bad: the a error");
        f.eq(ask(e, "vouch.check", {{"a", a}, {"from", "x"}}),
             std::string("invalid argument: hex: x"), "bad from");
        f.eq(ask(e, "vouch.check", {{"from", own}}), std::string("invalid argument: missing a"),
             "no a");
        f.eq(ask(e, "vouch.create"), std::string("invalid argument: missing subject"),
             "no subject");
        return f.out;
      },
      std::move(o));
}

}  // namespace
}  // namespace wxr::api
