#include "api/routing.h"

namespace wxr::api {

namespace {

bool starts(std::string_view name, std::string_view prefix) { return name.starts_with(prefix); }

Route route_of(const Method& m, const Json& params) {
  if (m.route != Route::Handler) return m.route;
  const bool has_needs = m.needs.empty() || (params.is_object() && params.contains(m.needs));
  return m.handler && has_needs ? Route::Handler : Route::NotBuilt;
}

}  // namespace

Route route(std::string_view name, const Json& params) {
  if (const Method* m = find_method(name)) return route_of(*m, params);
  if (starts(name, "offline.") || starts(name, "ptt.")) return Route::Offline;
  if (starts(name, "call.") || starts(name, "live.swarm.") || starts(name, "live.card.") ||
      starts(name, "live.edge.")) {
    return Route::CallCore;
  }
  return Route::Unknown;
}

}  // namespace wxr::api
