#pragma once
// A multi-host test network inside one machine: a hub namespace holding a bridge
// (multicast snooping off, no uplink) and N host namespaces, each joined to the
// bridge by a veth pair, addressed 10.87.0.(i+1)/24 with a default route on its
// veth, so broadcast and multicast work between the hosts and nothing reaches the
// machine's own network. Partitions are nftables rules inside the host namespaces.
//
//   h0 10.87.0.1 eth0 ─┐
//   h1 10.87.0.2 eth0 ─┼─ hub: br0
//   ...                │
//   hN-1        eth0 ──┘
//
// Every namespace is removed with the object (a killed run's are swept by the next).
// Needs root, `ip` and `nft`; make() says why not otherwise, for the caller to skip.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/addr.h"
#include "runtime/runtime.h"
#include "transport/tests/netns_set.h"

namespace wxr::mesh::testing {

class Netlab {
 public:
  static constexpr const char* kPrefix = "wxrlab-";
  static constexpr std::size_t kMaxHosts = 200;

  // The hub and `hosts` host namespaces wired as above, or nullopt with why_not set.
  static std::unique_ptr<Netlab> make(std::size_t hosts, std::string& why_not) {
    if (hosts == 0 || hosts > kMaxHosts) {
      why_not = "host count out of range";
      return nullptr;
    }
    auto set = wxr::testing::NetnsSet::make(kPrefix, why_not);
    if (!set) return nullptr;
    std::unique_ptr<Netlab> lab(new Netlab(std::move(*set), hosts));
    if (!lab->build(why_not)) return nullptr;
    return lab;
  }
  Netlab(const Netlab&) = delete;
  Netlab& operator=(const Netlab&) = delete;
  ~Netlab() {
    // Runtimes first: their sockets live in the namespaces about to go.
    runtimes_.clear();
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
  bool heal(std::size_t i, std::size_t j) {
    return block(i, j, "delete") && block(j, i, "delete");
  }

 private:
  Netlab(wxr::testing::NetnsSet set, std::size_t hosts) : set_(std::move(set)), hosts_(hosts) {}

  static std::string ip_text(std::size_t i) {
    const std::string t = addr(i, 1).to_string();
    return t.substr(0, t.find(':'));
  }

  bool block(std::size_t on, std::size_t peer, const char* verb) {
    return sh(on, std::string("nft ") + verb + " element inet netlab blocked '{ " +
                      ip_text(peer) + " }'");
  }

  bool build(std::string& why_not) {
    if (!set_.add("hub", why_not)) return false;
    const std::string hub = "ip -n " + set_.ns("hub") + " ";
    std::vector<std::string> cmds = {
        hub + "link add br0 type bridge mcast_snooping 0",
        hub + "link set br0 up",
    };
    for (std::size_t i = 0; i < hosts_; ++i) {
      if (!set_.add(role(i), why_not)) return false;
      const std::string hx = set_.exec(role(i));
      const std::string port = "v" + std::to_string(i);
      const std::string hn = "ip -n " + ns(i) + " ";
      const std::vector<std::string> more = {
          "ip -n " + set_.ns("hub") + " link add " + port + " type veth peer name eth0 netns " +
              ns(i),
          "ip -n " + set_.ns("hub") + " link set " + port + " master br0 up",
          hn + "addr add " + ip_text(i) + "/24 dev eth0",
          hn + "link set eth0 up",
          // Broadcast and multicast sends need a route; the bridge has no uplink.
          hn + "route add default dev eth0",
          hx + "nft 'add table inet netlab { set blocked { type ipv4_addr ; } ; "
               "chain in { type filter hook input priority 0 ; ip saddr @blocked drop ; } ; "
               "chain out { type filter hook output priority 0 ; ip daddr @blocked drop ; } ; }'",
      };
      cmds.insert(cmds.end(), more.begin(), more.end());
    }
    return wxr::testing::NetnsSet::steps(cmds, why_not);
  }

  wxr::testing::NetnsSet set_;
  std::size_t hosts_;
  std::vector<std::unique_ptr<runtime::Runtime>> runtimes_;
};

}  // namespace wxr::mesh::testing
