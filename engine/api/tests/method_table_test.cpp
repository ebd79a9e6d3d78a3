#include "api/method_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace wxr::api {
namespace {

// The shell's allow-list and path rows as they stood when the table took them
// over: a row that starts or stops being callable from the page changes this test.
TEST(MethodTable, PageSetAndPathRowsAreTheShellsOwn) {
  const std::set<std::string_view> want = {
      "backup.export", "backup.stage", "channel.create", "channel.join", "channel.list",
      "channel.neighbours", "channel.posts", "channel.publish", "channel.receive", "contact.accept",
      "contact.acceptAttest", "contact.ackKey", "contact.block", "contact.delete", "contact.verify",
      "contacts", "crypto.passcodeHash", "device.approve", "device.revoke", "devices",
      "event.drop.accept", "event.drop.accepted", "event.drop.cancel", "event.drop.chunk",
      "event.drop.decline", "event.drop.incoming", "event.drop.offer", "event.drop.recv",
      "event.duty", "event.presence.heard", "event.presence.tags", "event.room.create",
      "event.room.join", "event.room.list", "event.sos", "file.cancel", "file.download",
      "file.pause", "file.progress", "file.share", "group.create", "group.exporter", "group.leave",
      "group.members", "group.remove", "groups", "history.import", "identity.sign",
      "identity.verify", "info", "invite.create", "invite.redeem", "invite.redeemCode",
      "invite.revoke", "ip.mode", "ip.verified", "live.card.verify", "live.cost", "live.edge.close",
      "live.edge.join", "live.edge.open", "live.edge.source", "live.edge.stats", "live.join",
      "live.relay", "live.stage", "live.start", "live.swarm.close", "live.swarm.key",
      "live.swarm.open", "live.swarm.peers", "live.swarm.stats", "live.swarm.want", "media.close",
      "media.open", "meet.connect", "meet.join", "meet.media.card", "meet.media.close",
      "meet.media.key", "meet.media.keys", "meet.media.open", "meet.media.peers",
      "meet.media.stats", "meet.send", "message.forget", "messages", "meta.all", "meta.get",
      "meta.put", "net", "offline.allowed", "offline.beacon", "offline.beaconBytes",
      "offline.bridgeExpect", "offline.connect", "offline.drop.send", "offline.probe",
      "offline.refresh", "offline.send", "offline.setRelay", "offline.start", "offline.status",
      "offline.stop", "poll.tally", "protect.consent", "protect.get", "protect.set", "ptt.join",
      "ptt.leave", "ptt.press", "ptt.release", "ptt.state", "qr.decode", "read", "recovery.suggest",
      "recovery.valid", "search", "send", "setName", "typing", "unread",
      // The front-end's further screens, each on this account's own state.
      "viewonce.state", "viewonce.consume", "gif.info", "location.live", "notify.classify",
      "invite.lobby", "invite.approve", "invite.deny", "invite.rotate", "group.policy",
      "group.setPolicy", "channel.admins", "channel.adminsUpdate", "channel.digest",
      "channel.missing", "community.create", "community.edit", "community.check", "history.offer",
      "history.request", "file.deliverOffline", "vouch.create", "vouch.check", "onion.set",
      "helpers.set", "anchor.set",
  };
  ASSERT_EQ(want.size(), 148u);
  std::set<std::string_view> page;
  std::set<std::pair<std::string_view, std::string_view>> paths;
  std::set<std::string_view> ports;
  for (const Method& m : methods()) {
    if (m.page) page.insert(m.name);
    for (std::string_view key : m.paths) paths.emplace(m.name, key);
    if (m.ports) ports.insert(m.name);
    EXPECT_EQ(page_may_call(m.name), m.page) << m.name;
  }
  EXPECT_EQ(page, want);
  const std::set<std::pair<std::string_view, std::string_view>> want_paths = {
      {"file.share", "path"},       {"backup.export", "path"},  {"backup.stage", "path"},
      {"history.import", "path"},   {"file.download", "dest"},  {"qr.decode", "path"},
      {"event.drop.offer", "path"}, {"event.drop.recv", "dest"},  {"viewonce.consume", "path"},
      {"gif.info", "path"},         {"history.offer", "path"}};
  EXPECT_EQ(paths, want_paths);
  EXPECT_EQ(ports, (std::set<std::string_view>{"meet.media.open", "live.swarm.open",
                                               "live.edge.open", "ptt.join"}));
  // Every path row is one the page may call: the shell guards only what it passes on.
  for (const auto& [name, key] : paths) EXPECT_TRUE(page_may_call(name)) << name;
}

TEST(MethodTable, LookupsAreExact) {
  for (std::string_view name : {"Info", "info ", " info", "", "in", "file.share.", "offline.zz"}) {
    EXPECT_EQ(find_method(name), nullptr) << name;
    EXPECT_FALSE(page_may_call(name)) << name;
    EXPECT_TRUE(path_params(name).empty()) << name;
    EXPECT_FALSE(answer_issues_ports(name)) << name;
  }
  ASSERT_EQ(path_params("file.download").size(), 1u);
  EXPECT_EQ(path_params("file.download")[0], "dest");
  EXPECT_TRUE(path_params("send").empty());
  EXPECT_FALSE(page_may_call("power"));
  EXPECT_FALSE(page_may_call("restore"));
}

}  // namespace
}  // namespace wxr::api
