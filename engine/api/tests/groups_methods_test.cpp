// The group methods end to end: two in-process engines in a namespace of their own,
// made contacts of each other through their clients (as an accepted invitation
// leaves them), the second joining the first's group by the group invitation.
// Polls and typing between them ride on the same pair.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "api/tests/content_fixture.h"
#include "api/tests/engine_fixture.h"
#include "client/testing/loopback_client.h"
#include "messaging/envelope.h"
#include "transport/tests/netns.h"

namespace wxr::api {
namespace {

using namespace wxr::api::testing;
using namespace std::chrono_literals;

constexpr std::uint64_t kSec = 1'000'000;
constexpr const char* kConfig = R"({"ipHideDefault":"off"})";

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

struct Pair {
  TempDir t;
  std::shared_ptr<Engine> a, b;
  ByteArray<32> ida{}, idb{};

  // "" once both engines run and hold a direct connection to each other.
  std::string connect() {
    auto ea = start(t.sub("a"), kConfig);
    auto eb = start(t.sub("b"), kConfig);
    if (!ea || !eb) return "engines do not start";
    a = *ea;
    b = *eb;
    ida = a->call([](Client& c, std::uint64_t) { return c.id(); });
    idb = b->call([](Client& c, std::uint64_t) { return c.id(); });
    befriend(*a, idb, b->port());
    befriend(*b, ida, a->port());
    const auto linked = [](Engine& e, const ByteArray<32>& peer) {
      return e.call([&](Client& c, std::uint64_t) { return c.conn_for(peer) != nullptr; });
    };
    if (!eventually([&] { return linked(*a, idb) && linked(*b, ida); })) return "no connection";
    return "";
  }
  static void befriend(Engine& e, const ByteArray<32>& peer, std::uint16_t port) {
    ByteArray<32> secret{};
    secret.fill(0x42);
    e.call([&](Client& c, std::uint64_t) {
      client::testing::befriend_live(c, peer, SocketAddr::v4({127, 0, 0, 1}, port), secret);
    });
  }
  // A invites B to the group as a group invitation does: B expects it, A asks for
  // B's KeyPackage; the join completes over the connection.
  bool invite(const ConvId& group) {
    b->call([&](Client& c, std::uint64_t now) {
      c.invites().tables_for_test().expected_invitations[ida] = now + 3600 * kSec;
    });
    a->call([&](Client& c, std::uint64_t now) {
      c.note_group_ask(now, group, idb);
      (void)c.send_envelope(idb, Envelope{envelope::GroupInvite{group, *c.group_name(group)}});
    });
    return eventually([&] {
      return b->call([&](Client& c, std::uint64_t) { return c.group_members(group).size(); }) ==
                 2 &&
             a->call([&](Client& c, std::uint64_t) { return c.group_members(group).size(); }) == 2;
    });
  }
  bool send(Engine& e, const ConvId& group, const Json& body) {
    const std::string text = body.dump();
    return e.call([&](Client& c, std::uint64_t now) {
      return c.send_message(now, group, as_bytes(std::string_view(text))).has_value();
    });
  }
  static std::size_t logged(Engine& e, const ConvId& group) {
    return e.call([&](Client& c, std::uint64_t) { return c.entries(group).size(); });
  }
};

TEST(GroupMethods, TwoEnginesCreateJoinPageAndGovern) {
  WXR_IN_NETNS([]() -> std::string {
    Pair p;
    if (auto err = p.connect(); !err.empty()) return err;
    Engine& a = *p.a;
    Engine& b = *p.b;
    Fails f;
    const std::string e_acute = "\xC3\xA9";
    std::string name, kept;
    for (int i = 0; i < 50; ++i) name += "a" + e_acute;
    for (int i = 0; i < 40; ++i) kept += "a" + e_acute;
    const Json created = ask(a, "group.create", {{"name", name}});
    if (!created.contains("id")) return "group.create: " + created.dump();
    const std::string g = created["id"];
    const ConvId gid = *unhex<16>(g);
    f.eq(ask(a, "groups"),
         Json::array({{{"id", g}, {"name", kept}, {"members", {hex_lower(p.ida)}}}}),
         "A's groups before the join");
    f.eq(ask(a, "group.create", Json::object()), Json("invalid argument: missing name"), "no name");
    if (!p.invite(gid)) return f.out + "B did not join";
    const Json both = {hex_lower(p.ida), hex_lower(p.idb)};
    f.eq(ask(b, "groups"), Json::array({{{"id", g}, {"name", kept}, {"members", both}}}),
         "B's groups after the join");

    // Members, paged.
    const auto members = [&](Json params) {
      params["conv"] = g;
      return ask(a, "group.members", params);
    };
    f.eq(members({{"limit", 0}}), Json({{"total", 2}, {"members", {hex_lower(p.ida)}}}), "limit 0");
    f.eq(members({{"limit", 1000}}), Json({{"total", 2}, {"members", both}}), "limit 1000");
    f.eq(members({{"offset", 1}, {"limit", -1}}),
         Json({{"total", 2}, {"members", {hex_lower(p.idb)}}}), "offset 1");
    f.eq(members({{"offset", 5}}), Json({{"total", 2}, {"members", Json::array()}}),
         "past the end");
    const std::string unknown = hex_lower(id16(0x5E));
    f.eq(ask(a, "group.members", {{"conv", unknown}}),
         Json({{"total", 0}, {"members", Json::array()}}), "an unknown group");

    // Policy.
    const auto policy = [&](Engine& e) { return ask(e, "group.policy", {{"conv", g}}); };
    f.eq(policy(a),
         Json({{"version", 0},
               {"creator", hex_lower(p.ida)},
               {"admins", Json::array()},
               {"sendAdmins", false},
               {"infoAdmins", false},
               {"annAdmins", false}}),
         "no stored policy");
    f.eq(ask(a, "group.policy", {{"conv", unknown}})["creator"], Json(), "creator of unknown");
    const std::string stranger = hex_lower(id32(0x99));
    f.eq(ask(a, "group.setPolicy",
             {{"conv", g},
              {"admins", {hex_lower(p.ida), hex_lower(p.idb), hex_lower(p.idb), stranger}},
              {"sendAdmins", true},
              {"annAdmins", true}}),
         Json({{"ok", true}}), "set admins");
    Json want = {
        {"version", 1},       {"creator", hex_lower(p.ida)}, {"admins", {hex_lower(p.idb)}},
        {"sendAdmins", true}, {"infoAdmins", false},         {"annAdmins", true}};
    f.eq(policy(a), want, "own, duplicate and stranger dropped");
    f.expect(eventually([&] { return policy(b) == want; }), "B has the policy");
    f.eq(ask(a, "group.setPolicy", {{"conv", g}, {"admins", {5, "zz"}}}),
         Json("invalid argument: hex: zz"), "a bad admin");
    f.eq(policy(a)["version"], Json(1), "a bad admin changes nothing");
    f.eq(ask(b, "group.setPolicy", {{"conv", g}, {"admins", Json::array()}}),
         Json("NOT_CREATOR: only the group creator can change admins and settings"), "from B");
    f.eq(policy(a), want, "unchanged after B's attempt");
    f.eq(ask(a, "group.setPolicy", {{"conv", g}, {"admins", {5}}, {"sendAdmins", "yes"}}),
         Json({{"ok", true}}), "non-strings skipped");
    want["version"] = 2;
    want["admins"] = Json::array();
    want["sendAdmins"] = false;
    f.eq(policy(a), want, "announce flag kept, others cleared");
    (void)ask(a, "group.setPolicy", {{"conv", g}, {"annAdmins", false}});
    f.eq(policy(a)["annAdmins"], Json(false), "announce flag cleared");
    f.eq(ask(a, "group.setPolicy", {{"conv", unknown}}),
         Json("NOT_CREATOR: only the group creator can change admins and settings"), "unknown");

    // Exporter and a new epoch.
    const Json ka = ask(a, "group.exporter", {{"conv", g}, {"label", "app/v1"}});
    f.eq(ask(b, "group.exporter", {{"conv", g}, {"label", "app/v1"}}), ka, "same key on B");
    f.eq(ask(a, "group.exporter", {{"conv", g}, {"label", "app/v1"}}), ka, "same key twice");
    f.expect(ask(a, "group.exporter", {{"conv", g}, {"label", "app/v2"}})["key"] != ka["key"],
             "another label, another key");
    f.eq(ask(a, "group.exporter", {{"conv", g}, {"label", "wxr/v1/offline"}}),
         Json("BAD: reserved label"), "the offline label");
    f.eq(ask(a, "group.exporter", {{"conv", unknown}, {"label", "x"}}),
         Json("NO_GROUP: not a member of this group"), "unknown group");
    f.eq(ask(a, "group.update", {{"conv", g}}), Json({{"ok", true}}), "update");
    f.eq(ask(a, "group.update", {{"conv", unknown}}), Json({{"ok", false}}), "update unknown");
    const Json ka2 = ask(a, "group.exporter", {{"conv", g}, {"label", "app/v1"}});
    f.expect(ka2["epoch"].get<std::uint64_t>() > ka["epoch"].get<std::uint64_t>(), "higher epoch");
    f.expect(ka2["key"] != ka["key"], "new key after the update");
    f.expect(eventually([&] {
               return ask(b, "group.exporter", {{"conv", g}, {"label", "app/v1"}}) == ka2;
             }),
             "B follows the update");

    // A poll counted on both engines.
    const std::string poll_hex = hex_lower(id16(0xAB));
    const std::uint64_t before = Pair::logged(a, gid);
    f.expect(p.send(a, gid, {{"t", "poll"}, {"q", "Tea or coffee?"}, {"o", {"tea", "coffee"}}}),
             "poll sent");
    const std::string poll_id = a.call(
        [&](Client& c, std::uint64_t) { return hex_lower(c.entries(gid).back().message_id); });
    f.expect(eventually([&] { return Pair::logged(b, gid) > before; }), "B has the poll");
    f.expect(p.send(b, gid, {{"t", "vote"}, {"poll", poll_id}, {"c", {1}}}), "vote sent");
    f.expect(eventually([&] { return Pair::logged(a, gid) > before + 1; }), "A has the vote");
    const Json tally = {{"counts", {0, 1}},
                        {"voters", {Json::array(), {hex_lower(p.idb)}}},
                        {"total", 1},
                        {"closed", false}};
    f.eq(ask(a, "poll.tally", {{"conv", g}, {"poll", poll_id}}), tally, "A's tally");
    f.eq(ask(b, "poll.tally", {{"conv", g}, {"poll", poll_id}}), tally, "B's tally");

    // Typing: the repeat rule shows which state each call sent.
    const auto typing = [&](const Json& extra) {
      Json params = extra;
      params["conv"] = g;
      return ask(a, "typing", params)["sent"];
    };
    f.eq(typing({{"state", "recording"}, {"on", false}}), Json(1), "recording");
    f.eq(typing({{"state", "recording"}}), Json(0), "recording again within 3 s");
    f.eq(typing({{"on", true}}), Json(1), "typing is another state");
    f.eq(typing({{"state", "anything"}}), Json(0), "other text is typing");
    f.eq(typing({{"on", false}}), Json(1), "off");
    f.eq(typing({{"state", "off"}}), Json(1), "off is always sent");

    // Removing, leaving.
    f.eq(ask(b, "group.remove", {{"conv", g}, {"member", hex_lower(p.ida)}}), Json({{"ok", false}}),
         "B may not remove the creator");
    f.eq(ask(a, "group.remove", {{"conv", g}, {"member", stranger}}), Json({{"ok", false}}),
         "a non-member");
    f.eq(ask(a, "group.remove", {{"conv", g}, {"member", "12"}}), Json("invalid argument: hex: 12"),
         "a bad member");
    f.eq(ask(b, "group.leave", {{"conv", g}}), Json({{"ok", true}}), "B leaves");
    f.eq(ask(b, "groups"),
         Json::array({{{"id", g}, {"name", kept}, {"members", Json::array()}, {"left", true}}}),
         "B's groups after leaving");
    f.eq(ask(a, "group.remove", {{"conv", g}, {"member", hex_lower(p.idb)}}), Json({{"ok", true}}),
         "A removes B");
    f.eq(ask(a, "group.members", {{"conv", g}})["total"], Json(1), "one member left");
    f.eq(ask(a, "group.leave", {{"conv", unknown}}), Json({{"ok", true}}), "leave unknown");
    const Json groups_a = ask(a, "groups");
    f.expect(groups_a.size() == 2 && groups_a[1]["id"] == unknown && groups_a[1]["left"] == true,
             "an unknown group left is listed: " + groups_a.dump());
    return f.out;
  });
}

}  // namespace
}  // namespace wxr::api
