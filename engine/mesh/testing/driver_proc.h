#pragma once
// A wxr-mesh-driver process run inside one host namespace of the netlab, and the
// JSON-lines calls to it: commands answered in order, events kept as they come.
// The process is ended (stdin closed, then killed after 5 s) with the object.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wxr::mesh::testing {

class DriverProc {
 public:
  using Json = nlohmann::json;

  // Starts `program` with `args` inside namespace `ns` (through `ip netns exec`)
  // and waits up to 10 s for its ready line; nullptr when it did not come.
  static std::unique_ptr<DriverProc> spawn(const std::string& ns, const std::string& program,
                                           const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return nullptr;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return nullptr;
    }
    std::vector<std::string> argv = {"ip", "netns", "exec", ns, program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
      for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
      return nullptr;
    }
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execvp("ip", cargv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    std::unique_ptr<DriverProc> p(new DriverProc(pid, in[1], out[0]));
    auto ready = p->next_line(std::chrono::seconds(10));
    if (!ready) return nullptr;
    const Json j = Json::parse(*ready, nullptr, false);
    if (!j.is_object() || !j.contains("ready")) return nullptr;
    p->port_ = j["ready"]["port"].get<std::uint16_t>();
    return p;
  }
  DriverProc(const DriverProc&) = delete;
  DriverProc& operator=(const DriverProc&) = delete;
  ~DriverProc() {
    ::close(in_);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(out_);
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }

  // Sends one command and waits up to 30 s for its answer: the "result" value, or
  // nothing (with the driver's error text in *error when given).
  std::optional<Json> call(Json cmd, std::string* error = nullptr) {
    const std::uint64_t id = ++next_id_;
    cmd["id"] = id;
    const std::string line = cmd.dump() + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return std::nullopt;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      auto text = next_line(std::chrono::milliseconds(100));
      if (!text) continue;
      Json j = Json::parse(*text, nullptr, false);
      if (!j.is_object()) continue;
      if (j.contains("event")) {
        events_.push_back(std::move(j["event"]));
        continue;
      }
      if (!j.contains("id") || j["id"] != id) continue;
      if (j.contains("result")) return j["result"];
      if (error && j.contains("error")) *error = j["error"].get<std::string>();
      return std::nullopt;
    }
    return std::nullopt;
  }
  // Events read so far, after taking in whatever arrived within `wait`.
  const std::deque<Json>& events(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    const auto end = std::chrono::steady_clock::now() + wait;
    do {
      while (auto text = next_line(std::chrono::milliseconds(0))) {
        Json j = Json::parse(*text, nullptr, false);
        if (j.is_object() && j.contains("event")) events_.push_back(std::move(j["event"]));
      }
      if (std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (true);
    return events_;
  }

 private:
  DriverProc(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}

  // One complete line within `limit`.
  std::optional<std::string> next_line(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) {
        return std::nullopt;
      }
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_;
  int in_;
  int out_;
  std::uint16_t port_ = 0;
  std::uint64_t next_id_ = 0;
  std::string buf_;
  std::deque<Json> events_;
};

}  // namespace wxr::mesh::testing
