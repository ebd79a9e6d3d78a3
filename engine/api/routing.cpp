#include "api/routing.h"

#include <algorithm>

namespace wxr::api {

namespace {

template <std::size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view name) {
  if (name.size() < 3 || name.size() > 20) return false;
  return std::find(table.begin(), table.end(), name) != table.end();
}

bool starts(std::string_view name, std::string_view prefix) { return name.starts_with(prefix); }

}  // namespace

bool in_core_table(std::string_view name) { return in_table(kCoreMethods, name); }
bool in_feature_table(std::string_view name) { return in_table(kFeatureMethods, name); }

Route route(std::string_view name, const Json& params) {
  if (in_core_table(name)) {
    const bool feature_join =
        name == "live.join" && !(params.is_object() && params.contains("link"));
    if (!feature_join) return Route::Core;
  }
  if (starts(name, "offline.") || starts(name, "ptt.")) return Route::Offline;
  if (in_feature_table(name)) return Route::Feature;
  if (name == "live.swarm.open" || name == "live.edge.open") return Route::CallCoreOpen;
  if (starts(name, "call.") || starts(name, "live.swarm.") || starts(name, "live.card.") ||
      starts(name, "live.edge.")) {
    return Route::CallCore;
  }
  return Route::Unknown;
}

}  // namespace wxr::api
