#pragma once
// The shell's engines are the embedded engine of engine/api, seen through the
// narrow ShellEngine interface.
#include "desktop/bridge.h"

namespace wxr::desktop {

// Makes engines with api::Engine::create. The engine's construction errors come
// back as the texts it shows ("invalid argument: ...", "io: ..."). Events are not
// reported by this engine yet, so a listener set on it receives nothing.
[[nodiscard]] EngineFactory embedded_engine_factory();

}  // namespace wxr::desktop
