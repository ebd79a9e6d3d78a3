// The libpulse capture: one record stream per sink input, each monitoring only
// that input (pa_stream_set_monitor_stream), so this program's own sound and that
// of its helper processes can be left out. Everything below runs on the threaded
// main loop's thread except start and stop, which hold its lock.
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>

#include "desktop/sysaudio.h"

namespace wxr::desktop {

namespace {

constexpr std::uint32_t kWholeOutput = UINT32_MAX;

std::uint64_t now_us() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// The parent of a process, from /proc; 0 when unknown.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The name in brackets may hold blanks; the parent follows the last ") " and
  // the state letter.
  const std::size_t close = stat.rfind(") ");
  if (close == std::string::npos || close + 4 > stat.size()) return 0;
  return static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
}

// True for this process and its descendants (the web view's processes).
bool ours(pid_t pid) {
  const pid_t self = getpid();
  for (int depth = 0; pid > 1 && depth < 64; ++depth) {
    if (pid == self) return true;
    pid = parent_of(pid);
  }
  return false;
}

class PulseCapture final : public Capture {
 public:
  PulseCapture(PcmSink sink, std::function<void(std::string_view)> log)
      : sink_(std::move(sink)), log_(std::move(log)) {}
  ~PulseCapture() override { (void)stop(); }

  std::expected<void, std::string> start() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return fail_server("out of memory");
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Wexmor");
    if (!ctx_) return fail_server("out of memory");
    pa_context_set_state_callback(ctx_, &PulseCapture::on_state, this);
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return fail_server(pa_strerror(pa_context_errno(ctx_)));
    }
    if (pa_threaded_mainloop_start(loop_) < 0) return fail_server("no main loop");
    started_ = true;
    pa_threaded_mainloop_lock(loop_);
    auto r = connect_locked();
    pa_threaded_mainloop_unlock(loop_);
    return r;
  }

  std::optional<std::string> stop() override {
    if (!loop_) return std::nullopt;
    if (started_) {
      pa_threaded_mainloop_lock(loop_);
      for (auto& [id, s] : streams_) close_stream(s);
      streams_.clear();
      if (ctx_) pa_context_disconnect(ctx_);
      pa_threaded_mainloop_unlock(loop_);
      pa_threaded_mainloop_stop(loop_);
    }
    if (ctx_) pa_context_unref(ctx_);
    pa_threaded_mainloop_free(loop_);
    ctx_ = nullptr;
    loop_ = nullptr;
    return std::nullopt;
  }

 private:
  std::unexpected<std::string> fail_server(std::string_view e) {
    return std::unexpected("computer sound needs the sound server (" + std::string(e) + ")");
  }

  void wait_op(pa_operation* op) {
    if (!op) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
  }

  std::expected<void, std::string> connect_locked() {
    for (;;) {
      const pa_context_state_t st = pa_context_get_state(ctx_);
      if (st == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(st)) return fail_server(pa_strerror(pa_context_errno(ctx_)));
      pa_threaded_mainloop_wait(loop_);
    }
    wait_op(pa_context_get_server_info(ctx_, &PulseCapture::on_server, this));
    if (default_sink_.empty()) return std::unexpected(std::string("no sound output"));
    wait_op(pa_context_get_sink_info_list(ctx_, &PulseCapture::on_sink, this));
    if (!monitors_.contains(default_sink_)) return std::unexpected(std::string("no sound output"));
    pa_context_set_subscribe_callback(ctx_, &PulseCapture::on_event, this);
    wait_op(
        pa_context_subscribe(ctx_, PA_SUBSCRIPTION_MASK_SINK_INPUT, &PulseCapture::on_done, this));
    wait_op(pa_context_get_sink_input_info_list(ctx_, &PulseCapture::on_input, this));
    return {};
  }

  // A record stream on `source`, monitoring one sink input or (kWholeOutput) all.
  bool open_stream(std::uint32_t input, const std::string& source) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kSysAudioRate, 2};
    pa_stream* s = pa_stream_new(ctx_, "Wexmor computer sound", &spec, nullptr);
    if (!s) return false;
    if (input != kWholeOutput && pa_stream_set_monitor_stream(s, input) < 0) {
      pa_stream_unref(s);
      return false;
    }
    pa_buffer_attr attr{};
    attr.maxlength = UINT32_MAX;
    attr.fragsize = static_cast<std::uint32_t>(BlockMixer::kBlock * 2 * sizeof(float));
    readers_[s] = input;
    pa_stream_set_read_callback(s, &PulseCapture::on_read, this);
    if (pa_stream_connect_record(s, source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
      readers_.erase(s);
      pa_stream_unref(s);
      return false;
    }
    streams_[input] = s;
    return true;
  }

  void close_stream(pa_stream* s) {
    pa_stream_set_read_callback(s, nullptr, nullptr);
    readers_.erase(s);
    pa_stream_disconnect(s);
    pa_stream_unref(s);
  }

  void add_input(const pa_sink_input_info& info) {
    if (whole_ || streams_.contains(info.index)) return;
    const char* pid = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID);
    if (pid && ours(static_cast<pid_t>(std::atol(pid)))) return;
    const auto monitor = sink_monitor(info.sink);
    if (monitor && open_stream(info.index, *monitor)) return;
    // The server cannot monitor one input: take the whole default output.
    whole_ = true;
    for (auto& [id, s] : streams_) close_stream(s);
    streams_.clear();
    if (log_) log_("computer sound: monitoring the whole output, our own sound included");
    open_stream(kWholeOutput, monitors_[default_sink_]);
  }

  void remove_input(std::uint32_t index) {
    const auto it = streams_.find(index);
    if (it == streams_.end()) return;
    close_stream(it->second);
    streams_.erase(it);
    mixer_.remove(index);
  }

  std::optional<std::string> sink_monitor(std::uint32_t sink) {
    for (const auto& [name, idx] : sink_index_) {
      if (idx == sink) return monitors_[name];
    }
    return std::nullopt;
  }

  void read(pa_stream* s) {
    const auto reader = readers_.find(s);
    if (reader == readers_.end()) return;
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &bytes) == 0) {
      if (bytes == 0) break;
      if (data) {
        const std::span<const float> frames(static_cast<const float*>(data), bytes / sizeof(float));
        const auto channels = deinterleave(frames, 2);
        const std::span<const float> views[] = {channels[0], channels[1]};
        mixer_.push(reader->second, mix_buffers(views), now_us());
      }
      pa_stream_drop(s);
    }
    const auto out = mixer_.pull(now_us());
    if (!out.empty() && sink_) sink_(out);
  }

  static void on_state(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseCapture*>(self)->loop_, 0);
  }
  static void on_done(pa_context*, int, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseCapture*>(self)->loop_, 0);
  }
  static void on_server(pa_context*, const pa_server_info* info, void* p) {
    auto* self = static_cast<PulseCapture*>(p);
    if (info && info->default_sink_name) self->default_sink_ = info->default_sink_name;
    pa_threaded_mainloop_signal(self->loop_, 0);
  }
  static void on_sink(pa_context*, const pa_sink_info* info, int eol, void* p) {
    auto* self = static_cast<PulseCapture*>(p);
    if (eol == 0 && info && info->name && info->monitor_source_name) {
      self->monitors_[info->name] = info->monitor_source_name;
      self->sink_index_[info->name] = info->index;
    }
    if (eol != 0) pa_threaded_mainloop_signal(self->loop_, 0);
  }
  static void on_input(pa_context*, const pa_sink_input_info* info, int eol, void* p) {
    auto* self = static_cast<PulseCapture*>(p);
    if (eol == 0 && info) self->add_input(*info);
    if (eol != 0) pa_threaded_mainloop_signal(self->loop_, 0);
  }
  static void on_event(pa_context* c, pa_subscription_event_type_t t, std::uint32_t index,
                       void* p) {
    auto* self = static_cast<PulseCapture*>(p);
    const auto kind = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
      self->remove_input(index);
    } else if (kind == PA_SUBSCRIPTION_EVENT_NEW) {
      // The sink list may have changed since start: a new input may play on a new sink.
      if (pa_operation* op = pa_context_get_sink_info_list(c, &PulseCapture::on_sink_quiet, p)) {
        pa_operation_unref(op);
      }
      if (pa_operation* op = pa_context_get_sink_input_info(c, index, &PulseCapture::on_input, p)) {
        pa_operation_unref(op);
      }
    }
  }
  static void on_sink_quiet(pa_context*, const pa_sink_info* info, int eol, void* p) {
    auto* self = static_cast<PulseCapture*>(p);
    if (eol == 0 && info && info->name && info->monitor_source_name) {
      self->monitors_[info->name] = info->monitor_source_name;
      self->sink_index_[info->name] = info->index;
    }
  }
  static void on_read(pa_stream* s, std::size_t, void* p) {
    static_cast<PulseCapture*>(p)->read(s);
  }

  PcmSink sink_;
  std::function<void(std::string_view)> log_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool started_ = false;
  bool whole_ = false;
  std::string default_sink_;
  std::map<std::string, std::string> monitors_;
  std::map<std::string, std::uint32_t> sink_index_;
  std::map<std::uint32_t, pa_stream*> streams_;
  std::map<pa_stream*, std::uint32_t> readers_;
  BlockMixer mixer_;
};

class PulseBackend final : public CaptureBackend {
 public:
  explicit PulseBackend(std::function<void(std::string_view)> log) : log_(std::move(log)) {}
  std::expected<std::unique_ptr<Capture>, std::string> start(PcmSink sink) override {
    auto c = std::make_unique<PulseCapture>(std::move(sink), log_);
    if (auto r = c->start(); !r) return std::unexpected(r.error());
    return c;
  }

 private:
  std::function<void(std::string_view)> log_;
};

}  // namespace

std::shared_ptr<CaptureBackend> pulse_backend(std::function<void(std::string_view)> log) {
  return std::make_shared<PulseBackend>(std::move(log));
}

}  // namespace wxr::desktop
