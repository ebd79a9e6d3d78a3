#pragma once
// Two hosts, each behind its own masquerading router, and a "public" segment that
// joins the routers and holds a server: five named network namespaces made for
// one test run and removed with the object.
//
//   host a 10.1.0.2 ── 10.1.0.1 router ra 198.18.0.2 ─┐
//                                                     ├─ bridge 198.18.0.1 (server)
//   host b 10.2.0.2 ── 10.2.0.1 router rb 198.18.0.3 ─┘
//
// The public segment has no route to the private subnets and no namespace has a
// route off the machine; nothing is changed in the caller's own namespace besides
// creating the named namespaces.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/addr.h"
#include "transport/tests/netns_set.h"

namespace wxr::testing {

class NatTopology {
 public:
  static constexpr const char* kPrefix = "wxrnat-";

  // The five namespaces wired as above, or nullopt with why_not set: no root, no
  // `ip` or `nft`, or a step the system refused (say a kernel without NAT).
  static std::optional<NatTopology> make(std::string& why_not) {
    auto set = NetnsSet::make(kPrefix, why_not);
    if (!set) return std::nullopt;
    NatTopology t(std::move(*set));
    if (!t.build(why_not)) return std::nullopt;
    return t;
  }

  [[nodiscard]] std::string ns(const std::string& role) const { return set_.ns(role); }
  static SocketAddr server_addr(std::uint16_t port) {
    return SocketAddr::v4({198, 18, 0, 1}, port);
  }
  // The public address of the router in front of host "a" or "b".
  static SocketAddr router_addr(char host, std::uint16_t port) {
    return SocketAddr::v4({198, 18, 0, static_cast<std::uint8_t>(host == 'a' ? 2 : 3)}, port);
  }

  // Runs f on a thread that joined namespace role; what f opens stays there.
  bool in(const std::string& role, const std::function<void()>& f) const {
    return set_.in(role, f);
  }

 private:
  explicit NatTopology(NetnsSet set) : set_(std::move(set)) {}

  [[nodiscard]] std::string exec(const std::string& role) const { return set_.exec(role); }

  bool build(std::string& why_not) {
    for (const char* role : {"pub", "ra", "rb", "a", "b"}) {
      if (!set_.add(role, why_not)) return false;
    }
    const std::string pub = exec("pub");
    std::vector<std::string> cmds = {
        pub + "ip link add br0 type bridge",
        pub + "ip addr add 198.18.0.1/24 dev br0",
        pub + "ip link set br0 up",
    };
    for (const char host : {'a', 'b'}) {
      const std::string h(1, host), r = "r" + h, net = host == 'a' ? "1" : "2";
      const std::string pub_ip = host == 'a' ? "198.18.0.2" : "198.18.0.3";
      const std::string rx = exec(r), hx = exec(h);
      const std::vector<std::string> more = {
          // Router to the public bridge.
          "ip -n " + ns("pub") + " link add p" + h + " type veth peer name wan netns " + ns(r),
          pub + "ip link set p" + h + " master br0 up",
          rx + "ip addr add " + pub_ip + "/24 dev wan",
          rx + "ip link set wan up",
          // Router to its host.
          "ip -n " + ns(r) + " link add lan type veth peer name eth0 netns " + ns(h),
          rx + "ip addr add 10." + net + ".0.1/24 dev lan",
          rx + "ip link set lan up",
          hx + "ip addr add 10." + net + ".0.2/24 dev eth0",
          hx + "ip link set eth0 up",
          hx + "ip route add default via 10." + net + ".0.1",
          rx + "sysctl -qw net.ipv4.ip_forward=1",
          rx + "nft add table ip nat",
          rx + "nft 'add chain ip nat post { type nat hook postrouting priority 100 ; }'",
          rx + "nft add rule ip nat post oifname wan masquerade",
          // A router's firewall: nothing unasked-for from outside. Dropped before
          // delivery, such a datagram leaves no connection-tracking entry behind;
          // answered by the router itself (port unreachable) it would hold the
          // public port, and the host's own datagram to that peer would then leave
          // through another port: no longer a cone NAT.
          rx + "nft add table ip filter",
          rx + "nft 'add chain ip filter input { type filter hook input priority 0 ; }'",
          rx + "nft 'add chain ip filter forward { type filter hook forward priority 0 ; }'",
          rx + "nft add rule ip filter input iifname wan ct state new,invalid counter drop",
          rx + "nft add rule ip filter forward iifname wan ct state new,invalid counter drop",
      };
      cmds.insert(cmds.end(), more.begin(), more.end());
    }
    return NetnsSet::steps(cmds, why_not);
  }

  NetnsSet set_;
};

}  // namespace wxr::testing
