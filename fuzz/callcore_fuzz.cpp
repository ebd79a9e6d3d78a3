// The call core's dispatch on arbitrary JSON parameters, without a context. The
// first byte picks a method of the table (below the table's size) or says that the
// name is the text up to the first line break; the rest is the parameters' JSON,
// several requests separated by line breaks going to one call core in turn. Every
// answer is an object or an error with a known code. The live open methods get a
// context on a runtime shared by all inputs, so the later lines of an input act on
// the swarms and the edge node they opened.
//
// Keeps nothing between inputs but the runtime (each input's objects close with its
// call core).
#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "calls/callcore.h"
#include "calls/testing/media_fakes.h"

namespace {

using wxr::calls::CallCore;
using Json = nlohmann::json;

constexpr std::array<std::string_view, 21> kNames = {
    "call.plan",         "call.removeFromPlan", "call.failover",     "call.evict",
    "call.ban",          "call.commitKind",     "call.chain.verify", "call.chain.compare",
    "call.stage.verify", "live.card.verify",    "live.swarm.open",   "live.swarm.key",
    "live.swarm.peers",  "live.swarm.want",     "live.swarm.stats",  "live.swarm.close",
    "live.edge.open",    "live.edge.join",      "live.edge.source",  "live.edge.stats",
    "live.edge.close"};

bool known_code(const std::string& code) {
  return code == "UNKNOWN_METHOD" || code == "BAD" || code == "BAD_CHAIN" || code == "BAD_STAGE" ||
         code == "NO_ENGINE" || code == "NO_SWARM" || code == "NO_EDGE" || code == "PEER_BUSY" ||
         code.empty();  // an input/output failure (a socket that cannot be bound)
}

wxr::calls::callcore::Context context() {
  static wxr::runtime::Runtime rt{"fuzz-live"};
  static const auto poster = std::make_shared<wxr::calls::testing::RecordingPoster>();
  poster->take();  // the jobs of earlier inputs are never run
  wxr::calls::callcore::Context c;
  c.me.fill(0x42);
  c.executor = rt.executor();
  c.poster = poster;
  c.ticker = false;
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string name;
  if (data[0] < kNames.size()) {
    name = kNames[data[0]];
  } else {
    const auto nl = rest.find('\n');
    name = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  CallCore core;
  std::uint64_t calls = 0;
  while (true) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    Json params = Json::parse(line, nullptr, false);
    if (params.is_discarded()) params = Json(std::string(line));
    const bool opens = name == "live.swarm.open" || name == "live.edge.open";
    const auto r =
        core.dispatch(name, std::move(params), opens ? std::optional(context()) : std::nullopt);
    ++calls;
    if (r ? !r->is_object() : !known_code(r.error().code)) __builtin_trap();
    if (r) (void)r->dump(-1, ' ', false, Json::error_handler_t::replace);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (core.calls() != calls) __builtin_trap();
  return 0;
}
