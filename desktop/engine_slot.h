#pragma once
// The running engine's slot as the shell's modules share it, and what a new account
// may still skip while this run made it.
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>

#include "desktop/guarded.h"
#include "desktop/refusals.h"
#include "desktop/shell_engine.h"

namespace wxr::desktop {

// The running engine, or null.
using EngineSlot = Guarded<EngineHandle>;

// A handle of the running engine, or "ENGINE_NOT_STARTED: ...". Holds the slot's
// mutex only while copying.
[[nodiscard]] inline std::expected<EngineHandle, std::string> running_engine(EngineSlot& slot) {
  std::lock_guard lk(slot.m);
  if (!slot.value) return std::unexpected(refusal::text(refusal::kEngineNotStarted));
  return slot.value;
}

// Whether this run's new account may show its Recovery Key without the password:
// kOffered until a showing takes the offer (kShowing while it runs, kOffered again
// when the engine gave no words), kNo for good once shown, restored or linked.
enum class FreshKey : std::uint8_t { kNo, kOffered, kShowing };

}  // namespace wxr::desktop
