#pragma once
// Which handler serves a method name: the core table, the offline mesh, the feature
// table or the call core. Pure: no state, no lock.
#include <array>
#include <cstdint>
#include <string_view>

#include "api/params.h"

namespace wxr::api {

enum class Route : std::uint8_t {
  Core,          // Engine::dispatch
  Offline,       // Engine::offline_dispatch ("offline." and "ptt.")
  Feature,       // Engine::features_dispatch
  CallCore,      // CallCore::dispatch without a context
  CallCoreOpen,  // "live.swarm.open", "live.edge.open": with a call-core context
  Unknown,       // "UNKNOWN_METHOD: <name>"
};

inline constexpr std::array<std::string_view, 77> kCoreMethods{"contacts",
                                                               "contact.accept",
                                                               "contact.acceptAttest",
                                                               "contact.ackKey",
                                                               "contact.block",
                                                               "contact.delete",
                                                               "contact.verify",
                                                               "invite.approve",
                                                               "invite.create",
                                                               "invite.deny",
                                                               "invite.info",
                                                               "invite.lobby",
                                                               "invite.redeem",
                                                               "invite.redeemCode",
                                                               "invite.revoke",
                                                               "invite.rotate",
                                                               "devices",
                                                               "device.approve",
                                                               "device.revoke",
                                                               "identity.sign",
                                                               "identity.verify",
                                                               "setName",
                                                               "crypto.passcodeHash",
                                                               "recovery.suggest",
                                                               "recovery.valid",
                                                               "recoveryKey",
                                                               "restore",
                                                               "chats.activeSince",
                                                               "message.forget",
                                                               "messages",
                                                               "read",
                                                               "send",
                                                               "unread",
                                                               "group.create",
                                                               "group.exporter",
                                                               "group.leave",
                                                               "group.members",
                                                               "group.policy",
                                                               "group.remove",
                                                               "group.setPolicy",
                                                               "group.update",
                                                               "groups",
                                                               "file.cancel",
                                                               "file.deliverOffline",
                                                               "file.download",
                                                               "file.head",
                                                               "file.pause",
                                                               "file.progress",
                                                               "file.share",
                                                               "media.close",
                                                               "media.open",
                                                               "bridge.stats",
                                                               "info",
                                                               "net",
                                                               "anchor.set",
                                                               "foreground",
                                                               "helpers.set",
                                                               "netChanged",
                                                               "onion.set",
                                                               "power",
                                                               "protect.consent",
                                                               "protect.get",
                                                               "protect.set",
                                                               "meet.media.card",
                                                               "meet.media.close",
                                                               "meet.media.key",
                                                               "meet.media.keys",
                                                               "meet.media.open",
                                                               "meet.media.peers",
                                                               "meet.media.stats",
                                                               "live.guests",
                                                               "live.join",
                                                               "meta.all",
                                                               "meta.get",
                                                               "meta.put",
                                                               "push.set",
                                                               "qr.decode"};

inline constexpr std::array<std::string_view, 55> kFeatureMethods{"channel.admins",
                                                                  "channel.adminsUpdate",
                                                                  "channel.create",
                                                                  "channel.join",
                                                                  "channel.list",
                                                                  "channel.neighbours",
                                                                  "community.check",
                                                                  "community.create",
                                                                  "community.edit",
                                                                  "channel.digest",
                                                                  "channel.missing",
                                                                  "channel.posts",
                                                                  "channel.publish",
                                                                  "channel.receive",
                                                                  "search",
                                                                  "poll.tally",
                                                                  "gif.info",
                                                                  "location.interval",
                                                                  "location.live",
                                                                  "notify.classify",
                                                                  "typing",
                                                                  "viewonce.consume",
                                                                  "viewonce.state",
                                                                  "history.import",
                                                                  "history.offer",
                                                                  "history.request",
                                                                  "backup.export",
                                                                  "backup.stage",
                                                                  "ip.mode",
                                                                  "ip.verified",
                                                                  "live.cost",
                                                                  "live.join",
                                                                  "live.relay",
                                                                  "live.stage",
                                                                  "live.start",
                                                                  "vouch.check",
                                                                  "vouch.create",
                                                                  "meet.connect",
                                                                  "meet.join",
                                                                  "meet.send",
                                                                  "event.room.create",
                                                                  "event.room.join",
                                                                  "event.room.list",
                                                                  "event.drop.accept",
                                                                  "event.drop.accepted",
                                                                  "event.drop.cancel",
                                                                  "event.drop.chunk",
                                                                  "event.drop.decline",
                                                                  "event.drop.incoming",
                                                                  "event.drop.offer",
                                                                  "event.drop.recv",
                                                                  "event.duty",
                                                                  "event.presence.heard",
                                                                  "event.presence.tags",
                                                                  "event.sos"};

// Exact, case-sensitive membership; names shorter than 3 or longer than 20 bytes
// are in no table.
[[nodiscard]] bool in_core_table(std::string_view name);
[[nodiscard]] bool in_feature_table(std::string_view name);

// The route of one request. "live.join" is the core table's only when params is an
// object with a "link" member (of any kind), otherwise the feature table's.
[[nodiscard]] Route route(std::string_view name, const Json& params);

}  // namespace wxr::api
