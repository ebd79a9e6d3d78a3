#pragma once
// A multi-host test network inside one machine: a hub namespace holding a bridge
// (multicast snooping off, no uplink) and N host namespaces, each joined to the
// bridge by a veth pair, addressed 10.87.0.(i+1)/24 with a default route on its
// veth, so broadcast and multicast work between the hosts and nothing reaches the
// machine's own network. Partitions are nftables rules inside the host namespaces.
// With a delay, each host's eth0 is instead a tap device plugged (vde2) into a
// switch of its own, joined to a hub switch through a wirefilter that holds every
// frame for the delay in each direction: host to host is twice the delay.
//
//   h0 10.87.0.1 eth0 ─┐
//   h1 10.87.0.2 eth0 ─┼─ hub: br0
//   ...                │
//   hN-1        eth0 ──┘
//
// Every namespace is removed with the object (a killed run's are swept by the next).
// Needs root, `ip` and `nft`; make() says why not otherwise, for the caller to skip.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/addr.h"
#include "runtime/runtime.h"
#include "transport/tests/netns_set.h"

namespace wxr::mesh::testing {

struct NetlabOptions {
  // Added by each host's wirefilter per direction; 0: veth pairs on a bridge.
  unsigned delay_ms = 0;
};

class Netlab {
 public:
  static constexpr const char* kPrefix = "wxrlab-";
  static constexpr std::size_t kMaxHosts = 200;

  using Options = NetlabOptions;

  // The hub and `hosts` host namespaces wired as above, or nullopt with why_not set.
  static std::unique_ptr<Netlab> make(std::size_t hosts, std::string& why_not,
                                      Options options = {}) {
    if (hosts == 0 || hosts > kMaxHosts) {
      why_not = "host count out of range";
      return nullptr;
    }
    if (options.delay_ms > 0) {
      for (const char* tool : {"vde_switch", "vde_plug2tap", "wirefilter"}) {
        if (!wxr::testing::have_tool(tool)) {
          why_not = std::string("no ") + tool;
          return nullptr;
        }
      }
    }
    auto set = wxr::testing::NetnsSet::make(kPrefix, why_not);
    if (!set) return nullptr;
    sweep_vde();
    std::unique_ptr<Netlab> lab(new Netlab(std::move(*set), hosts, options));
    if (!lab->build(why_not)) return nullptr;
    return lab;
  }
  Netlab(const Netlab&) = delete;
  Netlab& operator=(const Netlab&) = delete;
  ~Netlab() {
    // Runtimes first: their sockets live in the namespaces about to go.
    runtimes_.clear();
    if (!vde_dir_.empty()) stop_vde(vde_dir_);
  }

  [[nodiscard]] std::size_t hosts() const { return hosts_; }
  [[nodiscard]] static std::string role(std::size_t i) { return "h" + std::to_string(i); }
  [[nodiscard]] std::string ns(std::size_t i) const { return set_.ns(role(i)); }
  // Host i's address on the bridge.
  [[nodiscard]] static SocketAddr addr(std::size_t i, std::uint16_t port) {
    return SocketAddr::v4({10, 87, static_cast<std::uint8_t>((i + 1) >> 8),
                           static_cast<std::uint8_t>((i + 1) & 0xff)},
                          port);
  }

  // Runs f on a thread inside host i's namespace and waits; what f opens stays there.
  bool in(std::size_t i, const std::function<void()>& f) const { return set_.in(role(i), f); }

  // Host i's runtime, made on first use inside its namespace: every task it runs
  // (listeners, dials) opens its sockets there.
  runtime::Runtime& runtime(std::size_t i) {
    if (runtimes_.size() < hosts_) runtimes_.resize(hosts_);
    if (!runtimes_[i]) {
      in(i, [&] { runtimes_[i] = std::make_unique<runtime::Runtime>(); });
    }
    return *runtimes_[i];
  }

  // Runs a shell command inside host i's namespace; true when it succeeded.
  bool sh(std::size_t i, const std::string& cmd) const {
    return wxr::testing::NetnsSet::run(set_.exec(role(i)) + cmd);
  }

  // Drops every packet between hosts i and j (both directions, on both hosts), or
  // lets them through again. Links already up see silence, not a reset.
  bool cut(std::size_t i, std::size_t j) { return block(i, j, "add") && block(j, i, "add"); }
  bool heal(std::size_t i, std::size_t j) { return block(i, j, "delete") && block(j, i, "delete"); }

 private:
  Netlab(wxr::testing::NetnsSet set, std::size_t hosts, Options options)
      : set_(std::move(set)), hosts_(hosts), options_(options) {}

  static constexpr const char* kVdeBase = "/tmp/wxrlab-vde-";

  // Alive and not a zombie waiting for a parent that is not us.
  static bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
  }

  // Ends the vde processes whose pid files lie in dir, then removes it.
  static void stop_vde(const std::string& dir) {
    std::error_code ec;
    std::vector<pid_t> pids;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      if (e.path().extension() != ".pid") continue;
      std::ifstream in(e.path());
      pid_t pid = 0;
      if (in >> pid && pid > 0 && ::kill(pid, SIGTERM) == 0) pids.push_back(pid);
    }
    // The switches remove their own sockets as they go: let them finish first.
    for (int i = 0; i < 200 && std::ranges::any_of(pids, running); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int i = 0; i < 3 && std::filesystem::exists(dir, ec); ++i) {
      std::filesystem::remove_all(dir, ec);
    }
  }
  // Directories of killed runs.
  static void sweep_vde() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/tmp", ec)) {
      const std::string name = e.path().string();
      if (!name.starts_with(kVdeBase)) continue;
      const pid_t pid = std::atoi(name.c_str() + std::strlen(kVdeBase));
      if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) stop_vde(name);
    }
  }

  // Host i's eth0 as a tap behind its own switch and wirefilter, on the hub switch.
  std::vector<std::string> vde_host(std::size_t i) {
    const std::string d = vde_dir_ + "/", n = std::to_string(i);
    return {
        "ip -n " + ns(i) + " tuntap add dev eth0 mode tap",
        "vde_switch -d -s " + d + "s" + n + " -p " + d + "s" + n + ".pid",
        set_.exec(role(i)) + "vde_plug2tap -d -s " + d + "s" + n + " -P " + d + "p" + n +
            ".pid eth0",
        "wirefilter --daemon --pidfile " + d + "w" + n + ".pid -v " + d + "s" + n + ":" + d +
            "hub -d " + std::to_string(options_.delay_ms),
    };
  }

  static std::string ip_text(std::size_t i) {
    const std::string t = addr(i, 1).to_string();
    return t.substr(0, t.find(':'));
  }

  bool block(std::size_t on, std::size_t peer, const char* verb) {
    return sh(on, std::string("nft ") + verb + " element inet netlab blocked '{ " + ip_text(peer) +
                      " }'");
  }

  bool build(std::string& why_not) {
    if (!set_.add("hub", why_not)) return false;
    const std::string hub = "ip -n " + set_.ns("hub") + " ";
    std::vector<std::string> cmds = {
        hub + "link add br0 type bridge mcast_snooping 0",
        hub + "link set br0 up",
    };
    if (options_.delay_ms > 0) {
      vde_dir_ = kVdeBase + std::to_string(::getpid());
      std::error_code ec;
      std::filesystem::create_directories(vde_dir_, ec);
      // A hub switch floods every frame, multicast included, as the bridge does.
      cmds.push_back("vde_switch -x -d -s " + vde_dir_ + "/hub -p " + vde_dir_ + "/hub.pid");
    }
    for (std::size_t i = 0; i < hosts_; ++i) {
      if (!set_.add(role(i), why_not)) return false;
      const std::string hx = set_.exec(role(i));
      const std::string port = "v" + std::to_string(i);
      const std::string hn = "ip -n " + ns(i) + " ";
      std::vector<std::string> more;
      if (options_.delay_ms > 0) {
        more = vde_host(i);
      } else {
        more = {
            "ip -n " + set_.ns("hub") + " link add " + port + " type veth peer name eth0 netns " +
                ns(i),
            "ip -n " + set_.ns("hub") + " link set " + port + " master br0 up",
        };
      }
      more.insert(
          more.end(),
          {
              hn + "addr add " + ip_text(i) + "/24 dev eth0",
              hn + "link set eth0 up",
              // Broadcast and multicast sends need a route; the bridge has no uplink.
              hn + "route add default dev eth0",
              hx + "nft 'add table inet netlab { set blocked { type ipv4_addr ; } ; "
                   "chain in { type filter hook input priority 0 ; ip saddr @blocked drop ; } ; "
                   "chain out { type filter hook output priority 0 ; ip daddr @blocked drop ; } ; "
                   "}'",
          });
      cmds.insert(cmds.end(), more.begin(), more.end());
    }
    return wxr::testing::NetnsSet::steps(cmds, why_not);
  }

  wxr::testing::NetnsSet set_;
  std::size_t hosts_;
  Options options_;
  std::string vde_dir_;
  std::vector<std::unique_ptr<runtime::Runtime>> runtimes_;
};

}  // namespace wxr::mesh::testing
