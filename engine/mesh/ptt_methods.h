#pragma once
// The "ptt." request methods and the session's tasks: the capture task reads the
// front-end's loopback socket, the floor ticker frees silent holders every 250 ms.
// Packets leave over the running mesh node; the members' internet connections are
// not used yet.
#include <expected>
#include <string_view>

#include "mesh/offline.h"

namespace wxr::mesh {

// "ptt.join", "ptt.leave", "ptt.press", "ptt.release", "ptt.state"; nothing for
// another name.
[[nodiscard]] std::optional<std::expected<api::Json, api::EngineError>> ptt_dispatch(
    const OfflineRef& ref, std::string_view method, const api::Json& params);

// Sends a sealed packet on the paths there are; called under the session lock.
void ptt_send(const OfflineRef& ref, const Ptt& session, const Bytes& packet);

}  // namespace wxr::mesh
