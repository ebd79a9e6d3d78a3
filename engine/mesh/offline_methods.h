#pragma once
// The "offline." request methods: switching offline mode on and off, status, mesh
// messages, drop payloads, links, beacons, the bridge expectation and relaying.
// They run on the requesting thread (never a runtime thread) and block on the
// runtime only to start the node and to connect.
#include <expected>
#include <string_view>

#include "mesh/offline.h"

namespace wxr::mesh {

// The method `method` (exact, case included) with its parameters; a name outside
// the table is the coded error "UNKNOWN_METHOD" with the name as message.
[[nodiscard]] std::expected<api::Json, api::EngineError> offline_dispatch(const OfflineRef& ref,
                                                                          std::string_view method,
                                                                          const api::Json& params);

// Runs "offline.refresh" when offline mode is on, discarding its answer; counts the
// call either way.
void offline_refresh_call(const OfflineRef& ref);

// Leaves push-to-talk and stops the node and the beacon, as "offline.stop"; for the
// engine's end.
void offline_shutdown(const OfflineRef& ref);

}  // namespace wxr::mesh
