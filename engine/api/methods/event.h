#pragma once
// Event rooms (short-lived public scopes of the offline mesh for people at one
// place, kept as records of the client's metadata store), nearby presence, SOS
// bodies and the duty-cycle advice of the nearby mode.
#include <expected>

#include "api/method_table.h"
#include "params/error.h"
#include "params/params.h"

namespace wxr::api {

class Engine;

// The handlers of the method table (api/method_table.cpp).
[[nodiscard]] Answer event_room_create(Engine& e, const Json& p);
[[nodiscard]] Answer event_room_join(Engine& e, const Json& p);
[[nodiscard]] Answer event_room_list(Engine& e, const Json& p);
// Nearby presence tags, the SOS body and the duty-cycle advice.
[[nodiscard]] Answer event_presence_tags(Engine& e, const Json& p);
[[nodiscard]] Answer event_presence_heard(Engine& e, const Json& p);
[[nodiscard]] Answer event_sos(Engine& e, const Json& p);
[[nodiscard]] Answer event_duty(Engine& e, const Json& p);
// Nearby file drops (event_drop.cpp): the sender's and the receiver's four each.
[[nodiscard]] Answer event_drop_offer(Engine& e, const Json& p);
[[nodiscard]] Answer event_drop_chunk(Engine& e, const Json& p);
[[nodiscard]] Answer event_drop_accepted(Engine& e, const Json& p);
[[nodiscard]] Answer event_drop_cancel(Engine& e, const Json& p);
[[nodiscard]] Answer event_drop_incoming(Engine& e, const Json& p);
[[nodiscard]] Answer event_drop_accept(Engine& e, const Json& p);
[[nodiscard]] Answer event_drop_decline(Engine& e, const Json& p);
[[nodiscard]] Answer event_drop_recv(Engine& e, const Json& p);

}  // namespace wxr::api
