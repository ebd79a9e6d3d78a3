#include "desktop/engine_adapter.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cassert>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "api/engine.h"
#include "base/secret.h"
#include "runtime/runtime.h"

namespace wxr::desktop {

namespace {

// The shell's listener as the engine's: the engine's listener thread calls it.
class ForwardingListener final : public api::EventListener {
 public:
  explicit ForwardingListener(std::shared_ptr<EngineListener> to) : to_(std::move(to)) {}
  void on_event(std::string json) override { to_->on_event(json); }

 private:
  std::shared_ptr<EngineListener> to_;
};

// Whether this thread may end an engine: its shutdown joins the engine's threads, so
// never the main thread (which runs the window), a runtime worker (the shell's or
// the engine's own "wxr") or the engine's listener thread "wxr-events".
[[maybe_unused]] bool may_end_engine() {
  if (::getpid() == static_cast<pid_t>(::syscall(SYS_gettid))) return false;
  if (runtime::on_runtime_thread()) return false;
  char name[16] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return true;
  return std::strcmp(name, "wxr-events") != 0;
}

EngineReply reply_of(api::RequestEnd end) {
  if (end.thrown) return std::unexpected(std::string(kThreadPanicked));
  if (!end.answer) return std::unexpected(end.answer.error().shown());
  return std::move(*end.answer);
}

class EmbeddedEngine final : public ShellEngine {
 public:
  explicit EmbeddedEngine(std::shared_ptr<api::Engine> engine) : engine_(std::move(engine)) {}
  ~EmbeddedEngine() override { assert(may_end_engine()); }

  // EngineStopped escapes on purpose: the shell's off-thread runner turns it into
  // "engine thread panicked".
  std::expected<std::string, std::string> request(std::string_view method,
                                                  std::string_view params) override {
    auto r = engine_->request(std::string(method), std::string(params));
    if (!r) return std::unexpected(r.error().shown());
    return std::move(*r);
  }

  // Runs on the engine's request worker; `self` goes there and is released after the
  // reply, so the engine may end on that worker. What the engine threw
  // (EngineStopped) is answered as the panic.
  void request_async(EngineHandle self, std::string method, nlohmann::json params,
                     ReplyDone done) override {
    engine_->request_async(std::move(method), std::move(params),
                           [self = std::move(self), done = std::move(done)](
                               api::RequestEnd end) mutable {
                             done(reply_of(std::move(end)));
                             self.reset();
                           });
  }

  void set_listener(std::shared_ptr<EngineListener> listener) override {
    engine_->set_listener(std::make_unique<ForwardingListener>(std::move(listener)));
  }

 private:
  std::shared_ptr<api::Engine> engine_;
};

}  // namespace

EngineFactory embedded_engine_factory() { return embedded_engine_factory(api::EngineOptions{}); }

EngineFactory embedded_engine_factory(const api::EngineOptions& options) {
  return [options](std::string data_dir, const Secret<32>& key,
                   std::string config) -> std::expected<EngineHandle, std::string> {
    // Engine::create wipes the copy it is given once the store is open.
    Bytes k(key.data(), key.data() + 32);
    auto e = api::Engine::create(std::move(data_dir), std::move(k), std::move(config), options);
    if (!e) return std::unexpected(e.error().shown());
    return std::make_shared<EmbeddedEngine>(std::move(*e));
  };
}

}  // namespace wxr::desktop
