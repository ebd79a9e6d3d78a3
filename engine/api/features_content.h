#pragma once
// The feature-table methods over conversation content (search, polls, the rich
// methods, history transfer) and the state the engine keeps for them.
#include <optional>
#include <string_view>

#include "api/features_common.h"
#include "api/features_polls.h"
#include "api/features_search.h"

namespace wxr::api {
class Engine;
}

namespace wxr::api::features {

// Lives as long as the engine; never stored.
struct ContentState {
  SearchCache search;
  PollTable polls;
};

}  // namespace wxr::api::features
