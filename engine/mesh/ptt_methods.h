#pragma once
// The "ptt." request methods and the session's tasks: the capture task reads the
// front-end's loopback socket, the floor ticker frees silent holders every 250 ms.
// Packets leave over the running mesh node and over the members' internet
// connections, where they travel behind the byte kPttDatagram.
#include <expected>
#include <string_view>

#include "mesh/offline.h"

namespace wxr::mesh {

// "ptt.join", "ptt.leave", "ptt.press", "ptt.release", "ptt.state"; nothing for
// another name.
[[nodiscard]] std::optional<std::expected<api::Json, api::EngineError>> ptt_dispatch(
    const OfflineRef& ref, std::string_view method, const api::Json& params);

// The first byte of a push-to-talk connection datagram ("P").
inline constexpr std::uint8_t kPttDatagram = 0x50;

// Sends a sealed packet on both paths: to every mesh link while a node runs, and as
// one posted job to the connections of the session's other members. Called under
// the session lock; never waits (the node's send queues no router event, which
// would re-enter the session).
void ptt_send(const OfflineRef& ref, const Ptt& session, const Bytes& packet);

}  // namespace wxr::mesh
