#pragma once
// Calls: the one-to-one media proxies, the meeting-media object, live broadcasts
// (invites, stages, the relay decision) and meeting join, signalling and connect.
#include <expected>

#include "api/method_table.h"
#include "params/error.h"
#include "params/params.h"

namespace wxr::api {

class Engine;

// The handlers of the method table (api/method_table.cpp).
[[nodiscard]] Answer media_open(Engine& e, const Json& p);
[[nodiscard]] Answer media_close(Engine& e, const Json& p);
[[nodiscard]] Answer meet_media_open(Engine& e, const Json& p);
[[nodiscard]] Answer meet_media_close(Engine& e, const Json& p);
[[nodiscard]] Answer meet_media_key(Engine& e, const Json& p);
[[nodiscard]] Answer meet_media_keys(Engine& e, const Json& p);
[[nodiscard]] Answer meet_media_card(Engine& e, const Json& p);
[[nodiscard]] Answer meet_media_peers(Engine& e, const Json& p);
[[nodiscard]] Answer meet_media_stats(Engine& e, const Json& p);
[[nodiscard]] Answer live_cost(Engine& e, const Json& p);
[[nodiscard]] Answer live_start(Engine& e, const Json& p);
[[nodiscard]] Answer live_stage(Engine& e, const Json& p);
// With "link" the guest join of a multi-use invite; otherwise a broadcast invite.
[[nodiscard]] Answer live_join(Engine& e, const Json& p);
[[nodiscard]] Answer live_relay(Engine& e, const Json& p);
[[nodiscard]] Answer meet_join(Engine& e, const Json& p);
[[nodiscard]] Answer meet_send(Engine& e, const Json& p);
[[nodiscard]] Answer meet_connect(Engine& e, const Json& p);

}  // namespace wxr::api
