#pragma once
// The narrow view of the engine the shell works through. An adapter over the
// embedded engine implements it; testing/fake_engine.h is the in-memory twin.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace wxr::desktop {

// Receives the engine's events, one JSON text at a time, in order, on the
// engine's listener thread.
class EngineListener {
 public:
  virtual ~EngineListener() = default;
  virtual void on_event(std::string_view json) = 0;
};

class ShellEngine {
 public:
  virtual ~ShellEngine() = default;
  // One request: a dotted method and its parameters as JSON text ("" counts as
  // "{}"). The answer JSON text, or the engine's error text ("{CODE}: {message}",
  // "invalid argument: ...", "io: ..."). Blocks the caller; several threads may
  // call at once; refused with "IN_RUNTIME: ..." on an asynchronous runtime's
  // thread, so the shell calls it only from fresh threads.
  virtual std::expected<std::string, std::string> request(std::string_view method,
                                                          std::string_view params) = 0;
  // Installs the one listener; later events go to it.
  virtual void set_listener(std::shared_ptr<EngineListener> listener) = 0;
};

// A running engine is shared; the last holder's release shuts it down, so that
// release must never happen on the main thread or on a runtime thread.
using EngineHandle = std::shared_ptr<ShellEngine>;

}  // namespace wxr::desktop
