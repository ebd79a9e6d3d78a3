#pragma once
// The shell's engines are the embedded engine of engine/api, seen through the
// narrow ShellEngine interface.
#include "desktop/bridge.h"

namespace wxr::desktop {

// Makes engines with api::Engine::create. The engine's construction errors come
// back as the texts it shows ("invalid argument: ...", "io: ..."). A listener set on
// an engine receives its events on the engine's listener thread; a replaced one is
// released once it has had the events already queued for it.
[[nodiscard]] EngineFactory embedded_engine_factory();

}  // namespace wxr::desktop
