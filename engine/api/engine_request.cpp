#include <exception>
#include <string>
#include <utility>

#include "api/engine.h"
#include "api/live_slots.h"
#include "api/method_table.h"
#include "api/routing.h"
#include "client/client_api_seams.h"
#include "mesh/offline_methods.h"

namespace wxr::api {

namespace {

EngineError unknown(std::string_view method) {
  return EngineError::coded("UNKNOWN_METHOD", method);
}
EngineError not_built(std::string_view method) { return EngineError::coded("NOT_BUILT", method); }

// One queued request. Destroyed unrun (the engine ended first), it still answers.
class PendingRequest {
 public:
  PendingRequest(Engine& e, std::string method, Json params, RequestDone done)
      : e_(&e), method_(std::move(method)), params_(std::move(params)), done_(std::move(done)) {}
  PendingRequest(PendingRequest&& o) noexcept
      : e_(o.e_),
        method_(std::move(o.method_)),
        params_(std::move(o.params_)),
        done_(std::exchange(o.done_, nullptr)) {}
  PendingRequest& operator=(PendingRequest&&) = delete;
  ~PendingRequest() {
    if (done_) finish({{}, std::make_exception_ptr(EngineStopped("engine task stopped"))});
  }

  void operator()(RequestEnd (Engine::*run)(const std::string&, Json)) {
    finish((e_->*run)(method_, std::move(params_)));
  }

 private:
  // done may end the engine: nothing here touches it afterwards.
  void finish(RequestEnd end) {
    RequestDone done = std::exchange(done_, nullptr);
    try {
      done(std::move(end));
    } catch (...) {
      // The caller's own failure; the worker carries on.
    }
  }

  Engine* e_;
  std::string method_;
  Json params_;
  RequestDone done_;
};

}  // namespace

void Engine::request_async(std::string method, Json params, RequestDone done) {
  workers_->post([job = PendingRequest(*this, std::move(method), std::move(params),
                                       std::move(done))]() mutable { job(&Engine::run_request); });
}

std::expected<std::string, EngineError> Engine::request(std::string method, std::string params) {
  if (runtime::on_runtime_thread()) {
    return std::unexpected(
        EngineError::coded("IN_RUNTIME", "request() called from the engine runtime thread"));
  }
  auto p = parse_json_text(params);
  if (!p) {
    bridge_->requests.fetch_add(1);
    return std::unexpected(p.error());
  }
  RequestEnd end;
  if (workers_->on_worker()) {
    // Waiting for a worker from a worker could wait for itself.
    end = run_request(method, std::move(*p));
  } else {
    auto [tx, rx] = runtime::make_oneshot<RequestEnd>();
    request_async(std::move(method), std::move(*p),
                  [tx = std::move(tx)](RequestEnd e) mutable { tx.send(std::move(e)); });
    auto got = rx.wait();
    if (!got) throw EngineStopped("engine task stopped");
    end = std::move(*got);
  }
  if (end.thrown) std::rethrow_exception(end.thrown);
  if (!end.answer) return std::unexpected(std::move(end.answer.error()));
  // Texts enter JSON values as valid UTF-8; the replacement is only a safety net.
  return end.answer->dump(-1, ' ', false, Json::error_handler_t::replace);
}

RequestEnd Engine::run_request(const std::string& method, Json params) {
  bridge_->requests.fetch_add(1);
  RequestEnd end;
  try {
    end.answer = route_request(method, std::move(params));
  } catch (...) {
    end.thrown = std::current_exception();
  }
  return end;
}

std::expected<Json, EngineError> Engine::route_request(std::string_view method, Json params) {
  switch (route(method, params)) {
    case Route::Handler:
      return find_method(method)->handler(*this, params);
    case Route::NotBuilt:
      return std::unexpected(not_built(method));
    case Route::Offline:
      return offline_dispatch(method, std::move(params));
    // No lock here: the call core's methods run side by side and lock only their
    // own tables.
    case Route::CallCore:
      return callcore::dispatch(call_core_, method, std::move(params), std::nullopt);
    case Route::CallCoreOpen: {
      CallContext ctx{runtime_->executor(), poster_, {}, method.starts_with("live.edge."),
                      targets_};
      ctx.identity = call([](Client& c, std::uint64_t) { return c.id(); });
      return callcore::dispatch(call_core_, method, std::move(params), std::move(ctx));
    }
    case Route::Unknown:
      break;
  }
  return std::unexpected(unknown(method));
}

std::expected<Json, EngineError> Engine::offline_dispatch(std::string_view method, Json params) {
  return mesh::offline_dispatch(offline_ref(), method, params);
}

std::expected<Json, EngineError> callcore::dispatch(CallCoreState& state, std::string_view method,
                                                    Json params,
                                                    std::optional<CallContext> context) {
  std::optional<calls::callcore::Context> inner;
  if (context) {
    inner = live_context(context->identity, context->executor, context->poster, context->targets,
                         state.ledger);
  }
  auto r = state.core.dispatch(method, std::move(params), std::move(inner));
  if (r) return std::move(*r);
  const calls::callcore::CallError& e = r.error();
  if (e.kind == calls::callcore::CallError::Kind::Io) {
    return std::unexpected(EngineError::io(e.text));
  }
  return std::unexpected(EngineError::coded(e.code, e.text));
}

void offline_refresh_call(Engine& engine) { mesh::offline_refresh_call(engine.offline_ref()); }

}  // namespace wxr::api
