#pragma once
// The engine's handler for the call and live-broadcast methods of its JSON request
// interface: reads each method's parameters, calls the call library and shapes the
// answer. Besides its call counter it keeps two per-meeting tables of its own, the
// ban lists and the eviction batchers; everything else it answers from its inputs.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "calls/chain.h"
#include "calls/edgenet.h"
#include "calls/media_client.h"
#include "calls/meetmedia.h"
#include "calls/swarmnet.h"
#include "calls/tree_evict.h"
#include "runtime/runtime.h"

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
  // The engine's runtime; without one nothing can be opened ("NO_ENGINE").
  std::optional<runtime::Executor> executor;
  std::shared_ptr<const MediaPoster> poster;  // jobs for the client engine
  std::function<void(std::string)> emit;      // the listener slot
  // The open meeting media, or null.
  std::function<std::shared_ptr<meetmedia::MeetMedia>()> media;
  std::shared_ptr<meetmedia::CtrLedger> ledger;  // the engine's key ledger
  // Tests: the objects' clock (their own steady clock when empty) and whether the
  // swarm's ticker runs.
  std::function<std::uint64_t()> clock_ms;
  bool ticker = true;
};

// The engine's open swarms (meeting id -> swarm) and its edge slot, shared with the
// event pump. Each operation takes its slot's lock only for itself; any thread.
class LiveSlots {
 public:
  virtual ~LiveSlots() = default;
  [[nodiscard]] virtual std::shared_ptr<swarmnet::SwarmNet> swarm(std::string_view id) = 0;
  // Every open swarm but the one under except.
  [[nodiscard]] virtual std::vector<std::shared_ptr<swarmnet::SwarmNet>> others(
      std::string_view except) = 0;
  // Stores s under id (null removes it); gives the swarm it replaced, if any.
  virtual std::shared_ptr<swarmnet::SwarmNet> put_swarm(std::string_view id,
                                                        std::shared_ptr<swarmnet::SwarmNet> s) = 0;
  [[nodiscard]] virtual std::shared_ptr<edgenet::EdgeNet> edge() = 0;
  // Puts e in the edge slot (null empties it); gives what was there.
  virtual std::shared_ptr<edgenet::EdgeNet> put_edge(std::shared_ptr<edgenet::EdgeNet> e) = 0;
  // Swarm frames that no open swarm took, engine-wide.
  [[nodiscard]] virtual std::uint64_t unrouted() const = 0;
};

// The slots in memory, for a call core without an engine.
class MemorySlots final : public LiveSlots {
 public:
  std::shared_ptr<swarmnet::SwarmNet> swarm(std::string_view id) override;
  std::vector<std::shared_ptr<swarmnet::SwarmNet>> others(std::string_view except) override;
  std::shared_ptr<swarmnet::SwarmNet> put_swarm(std::string_view id,
                                                std::shared_ptr<swarmnet::SwarmNet> s) override;
  std::shared_ptr<edgenet::EdgeNet> edge() override;
  std::shared_ptr<edgenet::EdgeNet> put_edge(std::shared_ptr<edgenet::EdgeNet> e) override;
  std::uint64_t unrouted() const override { return 0; }

 private:
  std::mutex swarms_m_;
  std::map<std::string, std::shared_ptr<swarmnet::SwarmNet>, std::less<>> swarms_;
  std::mutex edge_m_;
  std::shared_ptr<edgenet::EdgeNet> edge_;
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
  // stage", or the live methods' codes ("NO_ENGINE", "NO_SWARM", "NO_EDGE",
  // "PEER_BUSY"). A failing method changes nothing, except that a meeting's empty
  // ban list or batcher may have been created.
  [[nodiscard]] std::expected<callcore::Json, callcore::CallError> dispatch(
      std::string_view method, callcore::Json params,
      std::optional<callcore::Context> context = std::nullopt);

  // How many dispatch calls were made since this object was made.
  [[nodiscard]] std::uint64_t calls() const { return calls_.load(); }

  // The live slots (in memory until the engine gives its own); set before the
  // first dispatch.
  void set_live(std::shared_ptr<callcore::LiveSlots> slots) { live_ = std::move(slots); }
  [[nodiscard]] callcore::LiveSlots& live() { return *live_; }

 private:
  friend struct CallMethods;

  std::atomic<std::uint64_t> calls_{0};
  std::shared_ptr<callcore::LiveSlots> live_ = std::make_shared<callcore::MemorySlots>();
  std::mutex bans_m_;
  std::map<std::string, chain::BanList, std::less<>> bans_;
  std::mutex evictions_m_;
  std::map<std::string, tree::EvictBatcher, std::less<>> evictions_;
};

}  // namespace wxr::calls
