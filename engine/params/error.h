#pragma once
// The one error of the engine API, how it is shown, and the exception for the two
// failures that mean the engine's network task is gone while the engine exists.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace wxr::api {

struct EngineError {
  enum class Kind : std::uint8_t { InvalidArgument, Io, Coded };
  Kind kind = Kind::Coded;
  std::string code;  // Coded only: an upper-case word
  std::string text;  // the argument's or system's text, or the coded message

  [[nodiscard]] static EngineError invalid(std::string text) {
    return {Kind::InvalidArgument, {}, std::move(text)};
  }
  [[nodiscard]] static EngineError io(std::string text) { return {Kind::Io, {}, std::move(text)}; }
  [[nodiscard]] static EngineError coded(std::string_view code, std::string_view message) {
    return {Kind::Coded, std::string(code), std::string(message)};
  }

  // "invalid argument: <text>", "io: <text>" or "<code>: <message>".
  [[nodiscard]] std::string shown() const;

  friend bool operator==(const EngineError&, const EngineError&) = default;
};

// Thrown out of Engine::call and Engine::request when a job cannot be queued
// ("engine task stopped") or was dropped unrun ("engine task alive: reply channel
// closed"): the network task ended while the engine still exists, a broken
// invariant that no request can recover from. A host that runs each request on a
// thread of its own sees it as that thread failing.
class EngineStopped : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace wxr::api
