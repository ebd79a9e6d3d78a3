#pragma once
// The engine's side of the offline mesh: the host through which the mesh reads the
// client's keys, dials nearby contacts and emits events.
#include <functional>
#include <memory>
#include <vector>

#include "api/pump.h"
#include "mesh/event.h"
#include "mesh/offline.h"
#include "transport/jobs.h"

namespace wxr::api {

// Holds the poster and the event slots; the mesh holds the host, never the engine.
[[nodiscard]] std::shared_ptr<mesh::OfflineHost> make_offline_host(
    udp::Poster<Client> poster, std::shared_ptr<EventTargets> targets, runtime::Executor executor,
    std::uint16_t engine_port, std::function<std::uint64_t()> clock_ms);

// Puts the session's receive handler behind the pump's push-to-talk slot: a
// datagram from a connection reaches OfflineRef::on_ptt with its peer. Holds the
// state and the host weakly.
void install_ptt_target(EventTargets& targets, const mesh::OfflineRef& ref);

// The stored event rooms still valid at Unix second now_s, in the order of their
// records' keys. Records that do not parse (expired ones among them) are left out
// and stay in the store.
[[nodiscard]] std::vector<mesh::EventRoom> event_rooms(const udp::Poster<Client>& poster,
                                                       std::uint64_t now_s);
// Stores or replaces the room's record and waits until the client wrote it.
void event_room_save(const udp::Poster<Client>& poster, const mesh::EventRoom& room);

// Hands the JSON event to the listener in the slot, as compact text; dropped without
// a listener.
void emit_event(ListenerSlot& slot, const Json& event);

}  // namespace wxr::api
