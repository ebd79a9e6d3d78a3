#pragma once
// The live relay tree: what a member does when its feeder goes silent.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "calls/plan.h"

namespace wxr::calls::tree {

// ---- failover -------------------------------------------------------------------

// A candidate last heard longer ago than this is stale and ranks after every fresh one.
inline constexpr std::uint64_t kFreshMs = 500;
// How far "is it below me" walks up: the candidate and at most 63 ancestors.
inline constexpr int kBelowWalk = 64;

struct FailoverInput {
  std::string me;                              // the member asking
  std::string host;                            // the call's host
  std::uint64_t now = 0;                       // ms
  std::set<std::string, std::less<>> dead;     // members known to be gone
  std::set<std::string, std::less<>> members;  // members currently in the call
  // For each member me has a link to: when me last heard from it, ms.
  std::map<std::string, std::uint64_t, std::less<>> linked;
};

struct Failover {
  enum class Kind : std::uint8_t { Root, None, Attach };
  Kind kind = Kind::None;
  std::string target;                // Attach: the new feeder
  std::optional<std::string> hedge;  // Attach: a second feeder to receive from meanwhile
  bool cold = false;                 // Attach: me has no link to target yet

  friend bool operator==(const Failover&, const Failover&) = default;
};

// What me does now that dead_parent, its feeder in plan, is gone: Root when the root
// died and me is its successor; otherwise Attach to the first live candidate (me's
// backups, the successor, the root, the host, then the other forwarders shallow
// first in an order of me's own), fresh ones before stale ones, with a fresh hedge
// preferably outside {successor, root, host}; None when no candidate is alive, in
// the call and not below me. Never fails.
[[nodiscard]] Failover failover(const plan::Plan& plan, std::string_view dead_parent,
                                const FailoverInput& in);

// ---- end of failover ------------------------------------------------------------

}  // namespace wxr::calls::tree
