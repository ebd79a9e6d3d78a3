#pragma once
// The engine's handler for the call and live-broadcast methods of its JSON request
// interface: reads each method's parameters, calls the call library and shapes the
// answer. Besides its call counter it keeps two per-meeting tables of its own, the
// ban lists and the eviction batchers; everything else it answers from its inputs.
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "calls/chain.h"
#include "calls/tree_evict.h"

namespace wxr::calls {

namespace callcore {

using Json = nlohmann::json;

// The error of a call method: a code with its message ("BAD" "meetingId"), shown
// "{code}: {message}", or an input/output failure, shown "io: {text}".
struct CallError {
  enum class Kind : std::uint8_t { Coded, Io };
  Kind kind = Kind::Coded;
  std::string code;  // Coded only
  std::string text;

  [[nodiscard]] static CallError coded(std::string_view code, std::string_view message) {
    return {Kind::Coded, std::string(code), std::string(message)};
  }
  [[nodiscard]] static CallError io(std::string_view text) {
    return {Kind::Io, {}, std::string(text)};
  }
  friend bool operator==(const CallError&, const CallError&) = default;
};

// What the engine hands over for the two methods that open call-network objects
// ("live.swarm.open", "live.edge.open"); absent for every other method.
struct Context {
  ByteArray<32> me{};  // this device's identity public key
};

// The 32-byte-or-other key at params[name]: exactly 64 hexadecimal digits (either
// case) are hex; any other text goes through util::unb64 and may give any length.
// "BAD" name when the member is absent, not a text, or does not decode.
[[nodiscard]] std::expected<Bytes, CallError> key(const Json& params, std::string_view name);
// The string elements of the array params[name] in order, others skipped; empty
// when params is not an object or the member is absent or not an array.
[[nodiscard]] std::vector<std::string> strs(const Json& params, std::string_view name);

}  // namespace callcore

// One per engine. dispatch may run on many threads at once: the call counter is
// atomic, and "call.ban" and "call.evict" each hold their own table's lock for the
// whole request; the other methods take no lock.
class CallCore {
 public:
  // Runs method (matched exactly, case-sensitive) on params (a value that is not an
  // object counts as having no members) and gives its result object (keys in byte
  // order), or "UNKNOWN_METHOD" with the name, "BAD" with the first failing required
  // parameter's name, "BAD_CHAIN" with the chain error's name, "BAD_STAGE" "bad
  // stage", or "NOT_BUILT" with the name for the live swarm and edge methods. A
  // failing method changes nothing, except that a meeting's empty ban list or
  // batcher may have been created.
  [[nodiscard]] std::expected<callcore::Json, callcore::CallError> dispatch(
      std::string_view method, callcore::Json params,
      std::optional<callcore::Context> context = std::nullopt);

  // How many dispatch calls were made since this object was made.
  [[nodiscard]] std::uint64_t calls() const { return calls_.load(); }

 private:
  friend struct CallMethods;

  std::atomic<std::uint64_t> calls_{0};
  std::mutex bans_m_;
  std::map<std::string, chain::BanList, std::less<>> bans_;
  std::mutex evictions_m_;
  std::map<std::string, tree::EvictBatcher, std::less<>> evictions_;
};

}  // namespace wxr::calls
