// The recovery and backup methods end to end through driver processes: a backup of
// an account that has exchanged messages staged on a fresh profile and read after
// its restart, and a device linked into an account holding no account key.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "api/tests/driver_net.h"
#include "api/tests/engine_fixture.h"
#include "transport/tests/netns.h"

namespace wxr::api {
namespace {

using namespace wxr::api::testing;
namespace fs = std::filesystem;

// Makes b a contact of a through a's invite and waits until both are connected;
// the conversation id, or "" with the failure in why.
std::string connect(Driver& a, Driver& b, std::string& why) {
  const Json inv = a.call("invite.create");
  const Json red = b.call("invite.redeem", {{"link", inv.value("link", "")}});
  if (!red.contains("chatId")) {
    why = "redeem: " + red.dump();
    return "";
  }
  for (Driver* d : {&a, &b}) {
    if (!d->event([](const Json& e) { return e.value("type", "") == "connected"; })) {
      why = "not connected";
      return "";
    }
  }
  return red["chatId"].get<std::string>();
}

// Sends body from one driver to the other and waits for its arrival.
bool deliver(Driver& from, Driver& to, const std::string& chat, const std::string& peer,
             const std::string& body) {
  const std::string id =
      from.call("send", {{"conv", chat}, {"body", body}, {"peer", peer}}).value("id", "");
  return !id.empty() && to.event([&](const Json& e) { return of_type(e, "message", "id", id); });
}

std::set<std::string> bodies(const Json& messages) {
  std::set<std::string> out;
  for (const Json& m : messages) out.insert(m.value("body", ""));
  return out;
}

TEST(RecoveryDriver, HistoryBackedUpStagedAndReadAfterARestart) {
  WXR_IN_NETNS(guarded([]() -> std::string {
    Net n;
    if (auto e = n.start(3); !e.empty()) return e;
    Driver &a = n.d[0], &b = n.d[1], &c = n.d[2];
    Fails f;
    std::string why;
    const std::string chat = connect(a, b, why);
    if (chat.empty()) return why;
    const std::string ida = a.call("info")["identity"].get<std::string>();
    const std::string idb = b.call("info")["identity"].get<std::string>();
    if (!deliver(b, a, chat, ida, "from B") || !deliver(a, b, chat, idb, "from A") ||
        !deliver(b, a, chat, ida, "B again")) {
      return "messages did not arrive";
    }
    const std::set<std::string> history{"from B", "from A", "B again"};
    f.eq(bodies(a.call("messages", {{"conv", chat}})), history, "A's history");

    const Json key = a.call("recoveryKey");
    if (!key.contains("key")) return "recoveryKey: " + key.dump();
    const std::string path = n.t.sub("a.backup");
    const Json exported = a.call("backup.export", {{"path", path}});
    f.eq(exported.value("size", std::uint64_t{0}), fs::file_size(path), "size of the file");

    const Json staged = c.call("backup.stage", {{"path", path}, {"recoveryKey", key["key"]}});
    f.eq(staged.value("restartRequired", false), true, "staged: " + staged.dump());
    f.expect(staged.value("messages", 0) >= 3, "staged messages");
    c.p->close_input();
    f.eq(c.p->wait_exit(), std::optional<int>(0), "C ends");
    if (auto e = n.start_one(2); !e.empty()) return f.out + e;
    f.eq(c.call("info")["account"], a.call("info")["account"], "A's account at C");
    f.eq(bodies(c.call("messages", {{"conv", chat}})), history, "A's history at C");
    return f.out;
  }));
}

TEST(RecoveryDriver, ADeviceLinkedIntoAnAccountHoldsNoKey) {
  WXR_IN_NETNS(guarded([]() -> std::string {
    Net n;
    if (auto e = n.start(2); !e.empty()) return e;
    Driver &a = n.d[0], &d = n.d[1];
    Fails f;
    const std::string idd = d.call("info")["identity"].get<std::string>();
    f.expect(d.call("recoveryKey").contains("key"), "a fresh device holds its own key");
    const Json link = a.call("invite.create", {{"kind", "link"}});
    const Json red =
        d.call("invite.redeem", {{"link", link.value("link", "")}, {"asDevice", true}});
    if (!red.contains("inviter")) return "redeem: " + red.dump();
    const Json ok = until(a, "device.approve", {{"device", idd}},
                          [](const Json& r) { return !r.contains("error"); });
    if (ok != Json{{"ok", true}}) return "approve: " + ok.dump();
    const Json account = a.call("info")["account"];
    const Json info = until(d, "info", Json::object(),
                            [&](const Json& r) { return r.value("account", Json()) == account; });
    if (info["account"] != account) return "D did not adopt A's account: " + info.dump();

    f.eq(d.call("recoveryKey"),
         Json{{"error", "NO_ROOT: this device does not hold the account key"}},
         "recoveryKey on the linked device");
    const std::string path = n.t.sub("d.backup");
    f.eq(d.call("backup.export", {{"path", path}}),
         Json{{"error", "NO_ROOT: only the device that holds the account key can make a backup"}},
         "backup.export on the linked device");
    f.expect(!fs::exists(path) && !fs::exists(path + ".part"), "no file left behind");
    f.eq(info.value("holdsRoot", true), false, "info: holdsRoot");
    f.eq(d.call("invite.create", {{"kind", "link"}}),
         Json{{"error", "NOT_ALLOWED: cannot create this invite"}},
         "a link invite without the key");
    f.eq(d.call("device.revoke", {{"device", a.call("info")["identity"]}}),
         Json{{"error", "NOT_ALLOWED: only the device holding the account key can revoke"}},
         "revoking without the key");
    f.expect(a.call("recoveryKey").contains("key"), "the root holder still shows its key");
    return f.out;
  }));
}

}  // namespace
}  // namespace wxr::api
