#pragma once
// The narrow view of the engine the shell works through. An adapter over the
// embedded engine implements it; testing/fake_engine.h is the in-memory twin.
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

namespace wxr::desktop {

// What the shell answers for a request the engine could not carry out (it threw,
// or went without answering).
inline constexpr const char* kThreadPanicked = "ENGINE_PANICKED: engine thread panicked";

// Receives the engine's events, one JSON text at a time, in order, on the
// engine's listener thread.
class EngineListener {
 public:
  virtual ~EngineListener() = default;
  virtual void on_event(std::string_view json) = 0;
};

class ShellEngine;

// A running engine is shared; the last holder's release shuts it down, so that
// release must never happen on the main thread or on a runtime thread.
using EngineHandle = std::shared_ptr<ShellEngine>;

// One request's reply: the answer's JSON value, or the engine's error text.
using EngineReply = std::expected<nlohmann::json, std::string>;
using ReplyDone = std::move_only_function<void(EngineReply)>;

class ShellEngine {
 public:
  virtual ~ShellEngine() = default;
  // One request: a dotted method and its parameters as JSON text ("" counts as
  // "{}"). The answer JSON text, or the engine's error text ("{CODE}: {message}",
  // "invalid argument: ...", "io: ..."). Blocks the caller; several threads may
  // call at once; refused with "IN_RUNTIME: ..." on an asynchronous runtime's
  // thread, so the shell calls it only from threads of its own.
  virtual std::expected<std::string, std::string> request(std::string_view method,
                                                          std::string_view params) = 0;
  // The same without waiting, the parameters as a JSON value: done(reply) is
  // called once with the answer's value, the error text, or kThreadPanicked, on
  // the engine's side (the embedded engine: its request worker, never inside this
  // call). `self` is a handle of this engine, released there after done, so the
  // caller never drops the last handle on its runtime. Any thread. Callers use
  // ask() below.
  virtual void request_async(EngineHandle self, std::string method, nlohmann::json params,
                             ReplyDone done) = 0;
  // Installs the one listener; later events go to it.
  virtual void set_listener(std::shared_ptr<EngineListener> listener) = 0;
};

// Sends `engine` one request without waiting; the handle goes with it (see
// ShellEngine::request_async).
inline void ask(EngineHandle engine, std::string method, nlohmann::json params, ReplyDone done) {
  ShellEngine& e = *engine;
  e.request_async(std::move(engine), std::move(method), std::move(params), std::move(done));
}

}  // namespace wxr::desktop
