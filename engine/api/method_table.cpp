#include "api/method_table.h"

#include <algorithm>
#include <array>

#include "api/methods/calls.h"
#include "api/methods/channels.h"
#include "api/methods/contacts.h"
#include "api/methods/content.h"
#include "api/methods/conversations.h"
#include "api/methods/devices.h"
#include "api/methods/event.h"
#include "api/methods/files.h"
#include "api/methods/groups.h"
#include "api/methods/network.h"
#include "api/methods/status.h"

namespace wxr::api {

namespace {

constexpr std::string_view kPath[] = {"path"};
constexpr std::string_view kDest[] = {"dest"};

// A row with neither a handler nor another route answers "NOT_BUILT: <name>".
constexpr std::array<Method, 161> kMethods{{
    // Conversations: messages, read marks, unread counts.
    {.name = "send", .handler = conv::send, .page = true},
    {.name = "read", .handler = conv::read, .page = true},
    {.name = "messages", .handler = conv::messages, .page = true},
    {.name = "unread", .handler = conv::unread, .page = true},
    {.name = "message.forget", .handler = conv::forget, .page = true},
    {.name = "chats.activeSince", .handler = conv::active_since},
    // Contacts and invites, vouching, and guests of multi-use invites.
    {.name = "contacts", .handler = conv::contacts, .page = true},
    {.name = "contact.accept", .handler = conv::contact_accept, .page = true},
    {.name = "contact.block", .handler = conv::contact_block, .page = true},
    {.name = "contact.ackKey", .handler = conv::contact_ack_key, .page = true},
    {.name = "contact.delete", .handler = conv::delete_contact, .page = true},
    {.name = "contact.verify", .handler = conv::verify, .page = true},
    {.name = "contact.acceptAttest", .handler = conv::accept_attest, .page = true},
    {.name = "invite.create", .handler = conv::invite_create, .page = true},
    {.name = "invite.redeem", .handler = conv::invite_redeem, .page = true},
    {.name = "invite.redeemCode", .handler = conv::invite_redeem_code, .page = true},
    {.name = "invite.info", .handler = conv::invite_info},
    {.name = "invite.rotate", .handler = conv::invite_rotate, .page = true},
    {.name = "invite.revoke", .handler = conv::invite_revoke, .page = true},
    {.name = "invite.lobby", .handler = conv::invite_lobby, .page = true},
    {.name = "invite.approve", .handler = conv::invite_approve, .page = true},
    {.name = "invite.deny", .handler = conv::invite_deny, .page = true},
    {.name = "vouch.create", .handler = vouch_create, .page = true},
    {.name = "vouch.check", .handler = vouch_check, .page = true},
    {.name = "live.join", .handler = live_join, .page = true},
    {.name = "live.guests", .handler = guest_list},
    // Devices and recovery: the own devices, signatures and name, the recovery key,
    // backups and history transfer.
    {.name = "devices", .handler = conv::devices, .page = true},
    {.name = "device.approve", .handler = conv::approve_device, .page = true},
    {.name = "device.revoke", .handler = conv::revoke_device, .page = true},
    {.name = "identity.sign", .handler = conv::sign, .page = true},
    {.name = "identity.verify", .handler = conv::verify_sig, .page = true},
    {.name = "setName", .handler = conv::set_name, .page = true},
    {.name = "recoveryKey", .handler = recovery_key},
    {.name = "recovery.valid", .handler = recovery_valid, .page = true},
    {.name = "recovery.suggest", .handler = recovery_suggest, .page = true},
    {.name = "restore", .handler = restore},
    {.name = "crypto.passcodeHash", .handler = passcode_hash, .page = true},
    {.name = "backup.export", .handler = backup_export, .page = true, .paths = kPath},
    {.name = "backup.stage", .handler = backup_stage, .page = true, .paths = kPath},
    {.name = "history.offer", .handler = features::history_offer, .page = true, .paths = kPath},
    {.name = "history.import", .handler = features::history_import, .page = true, .paths = kPath},
    {.name = "history.request", .handler = features::history_request, .page = true},
    // Groups.
    {.name = "groups", .handler = group_list, .page = true},
    {.name = "group.create", .handler = group_create, .page = true},
    {.name = "group.members", .handler = group_members, .page = true},
    {.name = "group.policy", .handler = group_policy, .page = true},
    {.name = "group.setPolicy", .handler = group_set_policy, .page = true},
    {.name = "group.update", .handler = group_update},
    {.name = "group.remove", .handler = group_remove, .page = true},
    {.name = "group.leave", .handler = group_leave, .page = true},
    {.name = "group.exporter", .handler = group_exporter, .page = true},
    // Files.
    {.name = "file.share", .handler = file_share, .page = true, .paths = kPath},
    {.name = "file.download", .handler = file_download, .page = true, .paths = kDest},
    {.name = "file.progress", .handler = file_progress, .page = true},
    {.name = "file.pause", .handler = file_pause, .page = true},
    {.name = "file.cancel", .handler = file_cancel, .page = true},
    {.name = "file.deliverOffline", .handler = deliver_offline, .page = true},
    {.name = "file.head", .handler = file_head_method},
    {.name = "qr.decode", .handler = qr_decode_method, .page = true, .paths = kPath},
    // Channels and communities.
    {.name = "channel.create", .handler = channel_create, .page = true},
    {.name = "channel.join", .handler = channel_join, .page = true},
    {.name = "channel.list", .handler = channel_list, .page = true},
    {.name = "channel.admins", .handler = channel_admins, .page = true},
    {.name = "channel.adminsUpdate", .handler = channel_admins_update, .page = true},
    {.name = "channel.neighbours", .handler = channel_neighbours, .page = true},
    {.name = "channel.publish", .handler = channel_publish, .page = true},
    {.name = "channel.receive", .handler = channel_receive, .page = true},
    {.name = "channel.posts", .handler = channel_posts, .page = true},
    {.name = "channel.digest", .handler = channel_digest, .page = true},
    {.name = "channel.missing", .handler = channel_missing, .page = true},
    {.name = "community.create", .handler = community_create, .page = true},
    {.name = "community.edit", .handler = community_edit, .page = true},
    {.name = "community.check", .handler = community_check, .page = true},
    // Content: search, polls, indicators, view-once, GIFs, live locations, notification levels.
    {.name = "search", .handler = features::search_method, .page = true},
    {.name = "poll.tally", .handler = features::poll_tally_method, .page = true},
    {.name = "typing", .handler = features::typing, .page = true},
    {.name = "viewonce.state", .handler = features::viewonce_state, .page = true},
    {.name = "viewonce.consume",
     .handler = features::viewonce_consume,
     .page = true,
     .paths = kPath},
    {.name = "gif.info", .handler = features::gif_info, .page = true, .paths = kPath},
    {.name = "location.live", .handler = features::location_live, .page = true},
    {.name = "location.interval", .handler = features::location_interval_method},
    {.name = "notify.classify", .handler = features::notify_classify, .page = true},
    // Network and privacy.
    {.name = "net", .handler = net, .page = true},
    {.name = "power", .handler = power},
    {.name = "foreground", .handler = foreground},
    {.name = "anchor.set", .handler = anchor_set, .page = true},
    {.name = "helpers.set", .handler = helpers_set, .page = true},
    {.name = "onion.set", .handler = onion_set, .page = true},
    {.name = "protect.set", .handler = protect_set, .page = true},
    {.name = "protect.get", .handler = protect_get, .page = true},
    {.name = "protect.consent", .handler = protect_consent, .page = true},
    {.name = "netChanged", .handler = net_changed},
    {.name = "ip.mode", .handler = ip_mode, .page = true},
    {.name = "ip.verified", .handler = ip_verified, .page = true},
    {.name = "push.set", .handler = push_set},
    // Status and the front-end's own key/value space.
    {.name = "info", .handler = status_info, .page = true},
    {.name = "bridge.stats", .handler = bridge_stats},
    {.name = "meta.get", .handler = meta_get, .page = true},
    {.name = "meta.put", .handler = meta_put, .page = true},
    {.name = "meta.all", .handler = meta_all, .page = true},
    // Calls and live streams: the media proxy, meetings, the call core's swarm and edge.
    {.name = "media.open", .handler = media_open, .page = true},
    {.name = "media.close", .handler = media_close, .page = true},
    {.name = "live.start", .handler = live_start, .page = true},
    {.name = "live.stage", .handler = live_stage, .page = true},
    {.name = "live.relay", .handler = live_relay, .page = true},
    {.name = "live.cost", .handler = live_cost, .page = true},
    {.name = "meet.join", .handler = meet_join, .page = true},
    {.name = "meet.send", .handler = meet_send, .page = true},
    {.name = "meet.connect", .handler = meet_connect, .page = true},
    {.name = "meet.media.open", .handler = meet_media_open, .page = true, .ports = true},
    {.name = "meet.media.close", .handler = meet_media_close, .page = true},
    {.name = "meet.media.peers", .handler = meet_media_peers, .page = true},
    {.name = "meet.media.card", .handler = meet_media_card, .page = true},
    {.name = "meet.media.key", .handler = meet_media_key, .page = true},
    {.name = "meet.media.keys", .handler = meet_media_keys, .page = true},
    {.name = "meet.media.stats", .handler = meet_media_stats, .page = true},
    {.name = "live.card.verify", .route = Route::CallCore, .page = true},
    {.name = "live.swarm.open", .route = Route::CallCoreOpen, .page = true, .ports = true},
    {.name = "live.swarm.close", .route = Route::CallCore, .page = true},
    {.name = "live.swarm.key", .route = Route::CallCore, .page = true},
    {.name = "live.swarm.peers", .route = Route::CallCore, .page = true},
    {.name = "live.swarm.stats", .route = Route::CallCore, .page = true},
    {.name = "live.swarm.want", .route = Route::CallCore, .page = true},
    {.name = "live.edge.open", .route = Route::CallCoreOpen, .page = true, .ports = true},
    {.name = "live.edge.close", .route = Route::CallCore, .page = true},
    {.name = "live.edge.join", .route = Route::CallCore, .page = true},
    {.name = "live.edge.source", .route = Route::CallCore, .page = true},
    {.name = "live.edge.stats", .route = Route::CallCore, .page = true},
    // The offline mesh: offline mode, push-to-talk, event rooms, nearby drops and presence.
    {.name = "offline.start", .route = Route::Offline, .page = true},
    {.name = "offline.stop", .route = Route::Offline, .page = true},
    {.name = "offline.status", .route = Route::Offline, .page = true},
    {.name = "offline.send", .route = Route::Offline, .page = true},
    {.name = "offline.refresh", .route = Route::Offline, .page = true},
    {.name = "offline.probe", .route = Route::Offline, .page = true},
    {.name = "offline.beacon", .route = Route::Offline, .page = true},
    {.name = "offline.beaconBytes", .route = Route::Offline, .page = true},
    {.name = "offline.connect", .route = Route::Offline, .page = true},
    {.name = "offline.allowed", .route = Route::Offline, .page = true},
    {.name = "offline.setRelay", .route = Route::Offline, .page = true},
    {.name = "offline.bridgeExpect", .route = Route::Offline, .page = true},
    {.name = "offline.drop.send", .route = Route::Offline, .page = true},
    {.name = "ptt.join", .route = Route::Offline, .page = true, .ports = true},
    {.name = "ptt.leave", .route = Route::Offline, .page = true},
    {.name = "ptt.press", .route = Route::Offline, .page = true},
    {.name = "ptt.release", .route = Route::Offline, .page = true},
    {.name = "ptt.state", .route = Route::Offline, .page = true},
    {.name = "event.room.create", .handler = event_room_create, .page = true},
    {.name = "event.room.join", .handler = event_room_join, .page = true},
    {.name = "event.room.list", .handler = event_room_list, .page = true},
    {.name = "event.drop.offer", .handler = event_drop_offer, .page = true, .paths = kPath},
    {.name = "event.drop.chunk", .handler = event_drop_chunk, .page = true},
    {.name = "event.drop.accepted", .handler = event_drop_accepted, .page = true},
    {.name = "event.drop.cancel", .handler = event_drop_cancel, .page = true},
    {.name = "event.drop.incoming", .handler = event_drop_incoming, .page = true},
    {.name = "event.drop.accept", .handler = event_drop_accept, .page = true},
    {.name = "event.drop.decline", .handler = event_drop_decline, .page = true},
    {.name = "event.drop.recv", .handler = event_drop_recv, .page = true, .paths = kDest},
    {.name = "event.presence.tags", .handler = event_presence_tags, .page = true},
    {.name = "event.presence.heard", .handler = event_presence_heard, .page = true},
    {.name = "event.sos", .handler = event_sos, .page = true},
    {.name = "event.duty", .handler = event_duty, .page = true},
}};

// The rows in name order, for lookup.
const std::array<const Method*, kMethods.size()>& by_name() {
  static const auto sorted = [] {
    std::array<const Method*, kMethods.size()> out{};
    for (std::size_t i = 0; i < kMethods.size(); ++i) out[i] = &kMethods[i];
    std::sort(out.begin(), out.end(),
              [](const Method* a, const Method* b) { return a->name < b->name; });
    return out;
  }();
  return sorted;
}

}  // namespace

std::span<const Method> methods() { return kMethods; }

const Method* find_method(std::string_view name) {
  const auto& rows = by_name();
  const auto it = std::lower_bound(rows.begin(), rows.end(), name,
                                   [](const Method* m, std::string_view n) { return m->name < n; });
  return it != rows.end() && (*it)->name == name ? *it : nullptr;
}

bool page_may_call(std::string_view name) {
  const Method* m = find_method(name);
  return m && m->page;
}

std::span<const std::string_view> path_params(std::string_view name) {
  const Method* m = find_method(name);
  return m ? m->paths : std::span<const std::string_view>{};
}

bool answer_issues_ports(std::string_view name) {
  const Method* m = find_method(name);
  return m && m->ports;
}

}  // namespace wxr::api
