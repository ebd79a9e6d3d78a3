#pragma once
// A wexmor-engine driver process for end-to-end tests: started with pipes on its
// standard streams, spoken to in JSON lines, ended by EOF, a signal or, at the
// latest, by this object's destruction (SIGKILL). The driver's path comes from the
// compile definition WXR_ENGINE_BIN. Tests that start real engines run it inside
// a network namespace of their own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wxr::api::testing {

using namespace std::chrono_literals;

class EngineProcess {
 public:
  using Json = nlohmann::json;
  using Clock = std::chrono::steady_clock;

  // Runs the driver on data_dir with the key file and the configuration text;
  // nothing when the process cannot be started.
  static std::optional<EngineProcess> start(const std::string& data_dir,
                                            const std::string& key_file, const std::string& config,
                                            std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {WXR_ENGINE_BIN, "--data",   data_dir, "--key-file",
                                     key_file,       "--config", config};
    args.insert(args.end(), extra.begin(), extra.end());
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    EngineProcess p;
    p.pid_ = pid;
    p.in_ = in[1];
    p.out_ = out[0];
    return p;
  }

  // Writes a key file of 64 hexadecimal digits.
  static void write_key_file(const std::string& path, const std::string& hex) {
    std::ofstream(path, std::ios::trunc) << hex << "\n";
  }

  EngineProcess(EngineProcess&& o) noexcept { *this = std::move(o); }
  EngineProcess& operator=(EngineProcess&& o) noexcept {
    std::swap(pid_, o.pid_);
    std::swap(in_, o.in_);
    std::swap(out_, o.out_);
    std::swap(buf_, o.buf_);
    std::swap(pending_, o.pending_);
    std::swap(lines_, o.lines_);
    std::swap(exit_, o.exit_);
    return *this;
  }
  ~EngineProcess() {
    close_input();
    if (pid_ > 0 && !exit_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // The port of the first line {"ready":{"port":P}}; nothing on any other line
  // (a failed start prints {"fatal":…}), on EOF or after the timeout.
  std::optional<std::uint16_t> ready(std::chrono::milliseconds timeout = 20s) {
    const std::optional<Json> j = next(timeout);
    if (!j || !j->contains("ready")) return std::nullopt;
    return (*j)["ready"]["port"].get<std::uint16_t>();
  }

  bool send(const std::string& line) {
    const std::string l = line + "\n";
    return ::write(in_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }
  bool send_request(const Json& id, const std::string& method, const Json& params = Json()) {
    Json r{{"id", id}, {"method", method}};
    if (!params.is_null()) r["params"] = params;
    return send(r.dump());
  }
  // The answer line whose "id" is id; lines for other ids wait for their turn.
  std::optional<Json> answer(const Json& id, std::chrono::milliseconds timeout = 20s) {
    const auto until = Clock::now() + timeout;
    for (;;) {
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->contains("id") && (*it)["id"] == id) {
          Json j = std::move(*it);
          pending_.erase(it);
          return j;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto j = read_json(left);
      if (!j) return std::nullopt;
      pending_.push_back(std::move(*j));
    }
  }
  std::optional<Json> request(const Json& id, const std::string& method,
                              const Json& params = Json()) {
    if (!send_request(id, method, params)) return std::nullopt;
    return answer(id);
  }

  // The next output line as JSON (a line that is not JSON becomes its text).
  std::optional<Json> next(std::chrono::milliseconds timeout = 20s) {
    if (!pending_.empty()) {
      Json j = std::move(pending_.front());
      pending_.pop_front();
      return j;
    }
    return read_json(timeout);
  }

  // Every line read so far, as written.
  [[nodiscard]] const std::vector<std::string>& lines() const { return lines_; }

  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void signal(int sig) {
    if (pid_ > 0 && !exit_) ::kill(pid_, sig);
  }
  // The exit code, when the process ends within the timeout (-1: killed by a signal).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 5s) {
    const auto until = Clock::now() + timeout;
    while (!exit_) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exit_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        break;
      }
      if (Clock::now() >= until) return std::nullopt;
      ::usleep(10'000);
    }
    return exit_;
  }

 private:
  EngineProcess() = default;

  std::optional<Json> read_json(std::chrono::milliseconds timeout) {
    auto line = next_line(timeout);
    if (!line) return std::nullopt;
    lines_.push_back(*line);
    Json j = Json::parse(*line, nullptr, false);
    return j.is_discarded() ? Json(*line) : j;
  }

  std::optional<std::string> next_line(std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    for (;;) {
      if (const auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
  std::deque<Json> pending_;
  std::vector<std::string> lines_;
  std::optional<int> exit_;
};

}  // namespace wxr::api::testing
