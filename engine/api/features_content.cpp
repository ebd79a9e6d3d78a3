#include "api/features_content.h"

#include "api/features_history.h"
#include "api/features_rich.h"

namespace wxr::api::features {

std::optional<Answer> content_methods(Engine& e, std::string_view method, const Json& params) {
  if (method == "search") return search_method(e, params);
  if (method == "poll.tally") return poll_tally_method(e, params);
  if (auto r = rich_methods(e, method, params)) return r;
  return history_methods(e, method, params);
}

}  // namespace wxr::api::features
