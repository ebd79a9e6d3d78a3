#pragma once
// A set of named network namespaces made for one test run and removed with the
// object, for tests that wire several hosts together with `ip` and `nft`. The
// names are prefix + pid + "-" + role, so a later run can tell which ones a
// killed run left behind.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "transport/tests/netns.h"

namespace wxr::testing {

class NetnsSet {
 public:
  // An empty set, or nullopt with why_not set: no root, or no `ip` or `nft`. The
  // prefix ends in "-"; namespaces of it whose process is gone are swept first.
  static std::optional<NetnsSet> make(const std::string& prefix, std::string& why_not) {
    if (::geteuid() != 0) {
      why_not = "needs root for network namespaces";
      return std::nullopt;
    }
    for (const char* tool : {"ip", "nft"}) {
      if (!have_tool(tool)) {
        why_not = std::string("no ") + tool;
        return std::nullopt;
      }
    }
    sweep_stale(prefix);
    return NetnsSet(prefix + std::to_string(::getpid()) + "-");
  }

  NetnsSet(NetnsSet&& o) noexcept : base_(std::move(o.base_)), made_(std::move(o.made_)) {
    o.made_.clear();
  }
  NetnsSet& operator=(NetnsSet&&) = delete;
  ~NetnsSet() {
    for (const std::string& ns : made_) run("ip netns del " + ns);
  }

  [[nodiscard]] std::string ns(const std::string& role) const { return base_ + role; }
  // The prefix of a command run inside namespace role.
  [[nodiscard]] std::string exec(const std::string& role) const {
    return "ip netns exec " + ns(role) + " ";
  }

  // Adds namespace role, with its loopback up; removed with the set.
  bool add(const std::string& role, std::string& why_not) {
    if (!step("ip netns add " + ns(role), why_not)) return false;
    made_.push_back(ns(role));
    return step(exec(role) + "ip link set lo up", why_not);
  }

  // Runs each command in turn; at the first one refused, says which in why_not.
  static bool steps(const std::vector<std::string>& cmds, std::string& why_not) {
    for (const std::string& c : cmds) {
      if (!step(c, why_not)) return false;
    }
    return true;
  }
  static bool step(const std::string& cmd, std::string& why_not) {
    if (run(cmd)) return true;
    why_not = "the system refused: " + cmd;
    return false;
  }

  // Runs f on a new thread that has joined namespace role, and waits for it. The
  // sockets f opens, and the threads it starts (with theirs), stay in there.
  bool in(const std::string& role, const std::function<void()>& f) const {
    bool joined = false;
    std::thread t([&] {
      const int fd = ::open(("/var/run/netns/" + ns(role)).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      joined = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      if (joined) f();
    });
    t.join();
    return joined;
  }

  static bool run(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
  }

 private:
  explicit NetnsSet(std::string base) : base_(std::move(base)) {}

  // Namespaces an earlier run left behind when it was killed: only ours, only of
  // processes that are gone.
  static void sweep_stale(const std::string& prefix) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/var/run/netns", ec)) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with(prefix)) continue;
      const pid_t pid = std::atoi(name.c_str() + prefix.size());
      if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) run("ip netns del " + name);
    }
  }

  std::string base_;
  std::vector<std::string> made_;
};

}  // namespace wxr::testing
