#include <string>

#include "api/engine.h"
#include "api/method_table.h"
#include "api/routing.h"
#include "client/client_api_seams.h"

namespace wxr::api {

namespace {

EngineError unknown(std::string_view method) {
  return EngineError::coded("UNKNOWN_METHOD", method);
}
EngineError not_built(std::string_view method) { return EngineError::coded("NOT_BUILT", method); }

}  // namespace

std::expected<std::string, EngineError> Engine::request(std::string method, std::string params) {
  if (runtime::on_runtime_thread()) {
    return std::unexpected(
        EngineError::coded("IN_RUNTIME", "request() called from the engine runtime thread"));
  }
  bridge_->requests.fetch_add(1);
  auto p = parse_json_text(params);
  if (!p) return std::unexpected(p.error());
  auto answer = route_request(method, std::move(*p));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Texts enter JSON values as valid UTF-8; the replacement is only a safety net.
  return answer->dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<Json, EngineError> Engine::route_request(std::string_view method, Json params) {
  switch (route(method, params)) {
    case Route::Handler:
      return find_method(method)->handler(*this, params);
    case Route::NotBuilt:
      return std::unexpected(not_built(method));
    case Route::Offline:
      return offline_dispatch(method, std::move(params));
    case Route::CallCore: {
      std::lock_guard lk(call_core_.m);
      return callcore::dispatch(call_core_, method, std::move(params), std::nullopt);
    }
    case Route::CallCoreOpen: {
      CallContext ctx{runtime_->executor(), poster_, {}, method.starts_with("live.edge.")};
      ctx.identity = call([](Client& c, std::uint64_t) { return c.id(); });
      std::lock_guard lk(call_core_.m);
      return callcore::dispatch(call_core_, method, std::move(params), std::move(ctx));
    }
    case Route::Unknown:
      break;
  }
  return std::unexpected(unknown(method));
}

std::expected<Json, EngineError> Engine::offline_dispatch(std::string_view method, Json params) {
  return std::unexpected(unknown(method));
}

std::expected<Json, EngineError> callcore::dispatch(CallCoreState& state, std::string_view method,
                                                    Json params,
                                                    std::optional<CallContext> context) {
  return std::unexpected(unknown(method));
}

void offline_refresh_call(Engine& engine) { engine.offline().refresh_calls.fetch_add(1); }

}  // namespace wxr::api
