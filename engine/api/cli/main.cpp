// wexmor-engine: runs one engine and speaks JSON lines on its standard streams, for
// end-to-end tests and benchmarks. Not a user program.
//
//   wexmor-engine --data <dir> --key-file <file of 64 hex digits>
//                 [--config <json> | --config-file <path>] [--max-seconds N] [--events]
//
// Prints {"ready":{"port":P}} once the engine runs, or {"fatal":"<error>"} and exits
// 2. Each input line {"id":…,"method":"…","params":…} runs on one of 8 threads and
// is answered, in any order, by {"id":…,"result":…} or {"error":"…","id":…}; a line
// that is no such object by {"error":"driver: …","id":null}. EOF, SIGINT, SIGTERM or
// the end of --max-seconds (default 600) end the driver: requests in flight get up
// to 10 s, then the engine is dropped and the driver exits 0. A network task that
// died under a request prints {"fatal":"…","id":…} and exits 3. The key is never
// printed. With --events every engine event is printed as {"event":<the event>}.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/engine.h"
#include "base/json_depth.h"
#include "client/client_mainline.h"
#include "params/params.h"

namespace {

using wxr::api::Json;

constexpr std::size_t kWorkers = 8;
constexpr std::size_t kMaxLine = 64u << 20;
constexpr auto kDrain = std::chrono::seconds(10);

std::mutex out_m;

void emit(const std::string& line) {
  std::lock_guard lk(out_m);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

[[noreturn]] void fatal(const std::string& text, int code) {
  emit(Json{{"fatal", text}}.dump(-1, ' ', false, Json::error_handler_t::replace));
  std::_Exit(code);
}

struct Args {
  std::string data;
  std::string key_file;
  std::string config;
  long max_seconds = 600;
  bool events = false;
};

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Args parse_args(int argc, char** argv) {
  const std::string usage =
      "driver: usage: wexmor-engine --data <dir> --key-file <file> "
      "[--config <json> | --config-file <path>] [--max-seconds N] [--events]";
  Args a;
  bool have_config = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--events") {
      a.events = true;
      continue;
    }
    if (i + 1 >= argc) fatal(usage, 2);
    const std::string value = argv[++i];
    if (flag == "--data") {
      a.data = value;
    } else if (flag == "--key-file") {
      a.key_file = value;
    } else if ((flag == "--config" || flag == "--config-file") && !have_config) {
      have_config = true;
      if (flag == "--config") {
        a.config = value;
      } else if (auto text = read_file(value)) {
        a.config = *text;
      } else {
        fatal("driver: cannot read " + value, 2);
      }
    } else if (flag == "--max-seconds") {
      char* end = nullptr;
      a.max_seconds = std::strtol(value.c_str(), &end, 10);
      if (end == value.c_str() || *end != '\0' || a.max_seconds <= 0) fatal(usage, 2);
    } else {
      fatal(usage, 2);
    }
  }
  if (a.data.empty() || a.key_file.empty()) fatal(usage, 2);
  return a;
}

wxr::Bytes read_key(const std::string& path) {
  std::optional<std::string> text = read_file(path);
  std::string digits;
  if (text) {
    for (char c : *text) {
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') digits += c;
    }
  }
  std::optional<wxr::Bytes> key = digits.size() == 64 ? wxr::api::hex_decode(digits) : std::nullopt;
  if (text) wxr::secure_wipe(text->data(), text->size());
  wxr::secure_wipe(digits.data(), digits.size());
  if (!key) fatal("driver: the key file must hold 64 hexadecimal digits", 2);
  return std::move(*key);
}

// Lines waiting for a worker; closed once input ends.
class Queue {
 public:
  void push(std::string line) {
    {
      std::lock_guard lk(m_);
      lines_.push_back(std::move(line));
    }
    cv_.notify_one();
  }
  void close() {
    {
      std::lock_guard lk(m_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  std::optional<std::string> pop() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return closed_ || !lines_.empty(); });
    if (lines_.empty()) return std::nullopt;
    std::string l = std::move(lines_.front());
    lines_.pop_front();
    return l;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

void serve_line(wxr::api::Engine& engine, const std::string& line) {
  // Measured before parsing: the parameters are written out again recursively.
  if (!wxr::json_depth::within(line)) {
    return emit(Json{{"error", "driver: " + std::string(wxr::json_depth::kTooDeep)},
                     {"id", nullptr}}
                    .dump());
  }
  const Json req = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!req.is_object()) return emit(R"({"error":"driver: not a JSON object","id":null})");
  const auto m = req.find("method");
  if (m == req.end() || !m->is_string()) {
    return emit(R"({"error":"driver: no method","id":null})");
  }
  const Json id = req.contains("id") ? req["id"] : Json();
  const auto p = req.find("params");
  std::string params =
      p == req.end() ? "" : p->dump(-1, ' ', false, Json::error_handler_t::replace);
  try {
    auto answer = engine.request(m->get<std::string>(), std::move(params));
    if (answer) {
      emit("{\"id\":" + id.dump() + ",\"result\":" + *answer + "}");
    } else {
      emit(Json{{"id", id}, {"error", answer.error().shown()}}.dump(
          -1, ' ', false, Json::error_handler_t::replace));
    }
  } catch (const wxr::api::EngineStopped& e) {
    emit(Json{{"id", id}, {"fatal", e.what()}}.dump());
    std::_Exit(3);
  }
}

// Prints each engine event as one line.
class PrintingListener final : public wxr::api::EventListener {
 public:
  void on_event(std::string json) override { emit("{\"event\":" + json + "}"); }
};

// Waits for SIGINT, SIGTERM or the deadline, then wakes the reader.
void watch_signals(const sigset_t& set, std::chrono::steady_clock::time_point deadline,
                   const std::atomic<bool>& done, int wake_fd) {
  while (!done.load()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    const auto slice =
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(200));
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count();
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    if (sigtimedwait(&set, nullptr, &ts) > 0) break;
  }
  (void)!::write(wake_fd, "x", 1);
}

// Reads stdin into the queue, line by line, until EOF or a wake.
void read_lines(Queue& q, int wake_fd) {
  std::string buf;
  bool skipping = false;  // inside a line over kMaxLine
  char chunk[65536];
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] != '\n') {
        if (!skipping) buf += chunk[i];
        if (buf.size() > kMaxLine) {
          emit(R"({"error":"driver: line too long","id":null})");
          buf.clear();
          skipping = true;
        }
        continue;
      }
      if (!skipping && !buf.empty()) q.push(std::move(buf));
      buf.clear();
      skipping = false;
    }
  }
  if (!skipping && !buf.empty()) q.push(std::move(buf));
}

}  // namespace

int main(int argc, char** argv) {
  // A test and benchmark driver: its Mainline client never reaches the public DHT.
  wxr::mainline_fallback::set_default_table({});
  const Args args = parse_args(argc, argv);
  wxr::Bytes key = read_key(args.key_file);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto created = wxr::api::Engine::create(args.data, std::move(key), args.config);
  if (!created) fatal(created.error().shown(), 2);
  std::shared_ptr<wxr::api::Engine> engine = std::move(*created);
  emit(Json{{"ready", {{"port", engine->port()}}}}.dump());
  if (args.events) engine->set_listener(std::make_unique<PrintingListener>());

  int wake[2];
  if (::pipe(wake) != 0) fatal("driver: pipe failed", 2);
  std::atomic<bool> done{false};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(args.max_seconds);
  std::thread watcher(watch_signals, std::cref(set), deadline, std::cref(done), wake[1]);

  Queue queue;
  std::mutex live_m;
  std::condition_variable live_cv;
  std::size_t live = kWorkers;
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&] {
      while (auto line = queue.pop()) serve_line(*engine, *line);
      std::lock_guard lk(live_m);
      if (--live == 0) live_cv.notify_all();
    });
  }

  read_lines(queue, wake[0]);
  queue.close();
  bool drained;
  {
    std::unique_lock lk(live_m);
    drained = live_cv.wait_for(lk, kDrain, [&] { return live == 0; });
  }
  done = true;
  watcher.join();
  if (!drained) std::_Exit(0);  // a request still blocks; the process end releases it
  for (auto& w : workers) w.join();
  engine.reset();
  return 0;
}
