#pragma once
// The shell's engines are the embedded engine of engine/api, seen through the
// narrow ShellEngine interface.
#include "desktop/bridge.h"

namespace wxr::api {
struct EngineOptions;
}  // namespace wxr::api

namespace wxr::desktop {

// Makes engines with api::Engine::create. The engine's construction errors come
// back as the texts it shows ("invalid argument: ...", "io: ..."). A listener set on
// an engine receives its events on the engine's listener thread; a replaced one is
// released once it has had the events already queued for it. Releasing the last
// handle of an engine on the main thread, a runtime thread or the listener thread
// is a fault (checked in debug builds): the release joins the engine's threads. An
// asynchronous request carries its handle to the engine's request worker and
// releases it there, so the engine may end on that worker.
[[nodiscard]] EngineFactory embedded_engine_factory();
// The same with the engine's own options replaced (tests keep STUN quiet with it).
[[nodiscard]] EngineFactory embedded_engine_factory(const api::EngineOptions& options);

}  // namespace wxr::desktop
