#pragma once
// Which handler serves a method name: a row of the method table, the offline mesh
// or the call core. Pure: no state, no lock.
#include <string_view>

#include "api/method_table.h"
#include "params/params.h"

namespace wxr::api {

// The route of one request. A row's own route, or Route::Handler for a row with a
// handler whose needed member (if any) params, an object, holds; Route::NotBuilt
// for any other row. A name in no row: Route::Offline under "offline." and "ptt.",
// Route::CallCore under "call.", "live.swarm.", "live.card." and "live.edge.",
// otherwise Route::Unknown. Names are exact and case-sensitive.
[[nodiscard]] Route route(std::string_view name, const Json& params);

}  // namespace wxr::api
