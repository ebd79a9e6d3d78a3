#pragma once
// An in-memory ShellEngine for tests: records each request with the thread that
// made it, answers from a function, and records the thread that released it.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell_engine.h"
#include "runtime/runtime.h"

namespace wxr::desktop::testing {

struct EngineRecord {
  struct Request {
    std::string method;
    std::string params;
    std::thread::id thread;
    bool on_runtime = false;
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<Request> requests;
  bool released = false;
  std::thread::id released_on;

  // Waits up to `limit` until `n` requests arrived; true when they did.
  bool wait_requests(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, limit, [&] { return requests.size() >= n; });
  }
  bool wait_released(std::chrono::milliseconds limit) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, limit, [&] { return released; });
  }
};

class FakeEngine final : public ShellEngine {
 public:
  explicit FakeEngine(std::shared_ptr<EngineRecord> record) : record_(std::move(record)) {}
  ~FakeEngine() override {
    std::lock_guard lk(record_->m);
    record_->released = true;
    record_->released_on = std::this_thread::get_id();
    record_->cv.notify_all();
  }

  std::expected<std::string, std::string> request(std::string_view method,
                                                  std::string_view params) override {
    return answer_text(method, params);
  }

  // Answers on a fresh thread, as the engine answers on a worker of its own: the
  // params as their compact text, the answer text as its JSON value; a throwing
  // answer gives the panic. `self` is released on that thread.
  void request_async(EngineHandle self, std::string method, nlohmann::json params,
                     ReplyDone done) override {
    std::thread([this, self = std::move(self), method = std::move(method),
                 params = std::move(params), done = std::move(done)]() mutable {
      EngineReply reply = std::unexpected(std::string(kThreadPanicked));
      try {
        auto text = answer_text(method, params.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        if (!text) {
          reply = std::unexpected(std::move(text.error()));
        } else {
          auto v = nlohmann::json::parse(*text, nullptr, false);
          if (v.is_discarded()) {
            reply = std::unexpected("fake engine: not JSON: " + *text);
          } else {
            reply = std::move(v);
          }
        }
      } catch (...) {
      }
      done(std::move(reply));
      self.reset();
    }).detach();
  }

  void set_listener(std::shared_ptr<EngineListener> l) override { listener = std::move(l); }

  std::function<std::expected<std::string, std::string>(std::string_view, std::string_view)> answer;
  std::shared_ptr<EngineListener> listener;

 private:
  std::expected<std::string, std::string> answer_text(std::string_view method,
                                                      std::string_view params) {
    {
      std::lock_guard lk(record_->m);
      record_->requests.push_back({std::string(method), std::string(params),
                                   std::this_thread::get_id(), runtime::on_runtime_thread()});
    }
    record_->cv.notify_all();
    if (answer) return answer(method, params);
    return std::string("{}");
  }

  std::shared_ptr<EngineRecord> record_;
};

}  // namespace wxr::desktop::testing
