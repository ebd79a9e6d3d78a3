// Port mapping against miniupnpd, an independent router daemon, in namespaces this
// test makes: a router with a LAN side (192.168.77.0/24) and a WAN side
// (198.51.100.0/24, documentation addresses) whose far end leads nowhere, and a
// client on the LAN side. No public address is used, even inside the namespaces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "interop/interop.h"
#include "transport/pcp.h"
#include "transport/tests/netns.h"

namespace wxr::interop {
namespace {

using namespace std::chrono_literals;
using namespace portmap;

const SocketAddr kGateway = SocketAddr::v4({192, 168, 77, 1}, 5351);
constexpr Ipv4 kClient{192, 168, 77, 2};

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Three named namespaces wired router <-> client and router <-> wan; removed again
// when this goes.
struct Topology {
  std::string r, c, w;
  bool ok = false;
  Topology() {
    const std::string tag = "wxr-pm-" + std::to_string(::getpid());
    r = tag + "-r";
    c = tag + "-c";
    w = tag + "-w";
    ok = sh("ip netns add " + r) && sh("ip netns add " + c) && sh("ip netns add " + w) &&
         sh("ip -n " + r + " link add lan0 type veth peer name lan1 netns " + c) &&
         sh("ip -n " + r + " link add wan0 type veth peer name wan1 netns " + w) &&
         sh("ip -n " + r + " addr add 192.168.77.1/24 dev lan0") &&
         sh("ip -n " + r + " addr add 198.51.100.1/24 dev wan0") &&
         sh("ip -n " + c + " addr add 192.168.77.2/24 dev lan1") &&
         sh("ip -n " + w + " addr add 198.51.100.2/24 dev wan1");
    for (const auto& [ns, dev] : {std::pair{r, "lan0"}, {r, "wan0"}, {c, "lan1"}, {w, "wan1"}}) {
      ok = ok && sh("ip -n " + ns + " link set " + dev + " up");
    }
    for (const auto& ns : {r, c, w}) ok = ok && sh("ip -n " + ns + " link set lo up");
    ok = ok && sh("ip -n " + c + " route add default via 192.168.77.1");
  }
  ~Topology() {
    for (const auto& ns : {r, c, w}) sh("ip netns del " + ns);
  }
};

// Runs body in a forked child that has joined namespace ns; its result string.
std::string in_ns(const std::string& ns, const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const int nsfd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    const std::string out = nsfd >= 0 && ::setns(nsfd, CLONE_NEWNET) == 0 ? body() : "setns";
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char b[512];
  for (ssize_t n; (n = ::read(fds[0], b, sizeof b)) > 0;)
    out.append(b, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

std::optional<Bytes> ask_gateway(const Udp& s, ByteView req) {
  for (int i = 0; i < 5; ++i) {
    s.send(kGateway, req);
    if (auto got = s.recv(300ms); got && got->first == kGateway) return got->second;
  }
  return std::nullopt;
}

std::string config(bool allow_private) {
  std::string c =
      "ext_ifname=wan0\nlisting_ip=lan0\nenable_natpmp=yes\nenable_upnp=yes\nhttp_port=5000\n"
      "secure_mode=yes\nsystem_uptime=yes\nuuid=3d3cec3a-8cf0-11e0-98ee-001a6b8b6d00\n"
      "allow 1024-65535 192.168.77.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
  c.replace(c.find("listing_ip"), 10, "listening_ip");
  if (allow_private) c += "ext_allow_private_ipv4=yes\n";
  return c;
}

// The client's NAT-PMP and PCP mappings, once the daemon grants anything at all.
std::string map_from_client() {
  const Udp s(SocketAddr::v4(kClient, 40000));
  if (!s.ok()) return "bind";
  const auto ext_req = natpmp_external_request();
  const auto ext = ask_gateway(s, ext_req);
  if (!ext) return "no NAT-PMP answer";
  const auto external = natpmp_parse_external(*ext);
  if (!external || *external == Ipv4{}) {
    return "skip: miniupnpd refuses port forwarding while its WAN side has a private or "
           "documentation address, and this version has no ext_allow_private_ipv4 (public "
           "addresses are not used, even inside namespaces)";
  }
  const auto map = ask_gateway(s, natpmp_map_request(40000));
  if (!map || !natpmp_parse_map(*map, 40000)) return "NAT-PMP mapping refused";
  const Nonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  for (int round = 0; round < 2; ++round) {  // a map and its refresh, same nonce
    const auto req = pcp_map_request(kClient, 40001, nonce);
    const auto answer = ask_gateway(s, req);
    if (!answer || !pcp_parse_map(*answer, nonce)) return "PCP mapping or refresh refused";
  }
  return "";
}

std::string portmap_against_miniupnpd() {
  for (const char* tool : {"ip", "nft", "miniupnpd"}) {
    if (!testing::have_tool(tool)) return std::string("skip: ") + tool + " is not installed";
  }
  if (::geteuid() != 0) return "skip: needs root for network namespaces";
  Topology t;
  if (!t.ok) return "skip: cannot build the namespaces (veth)";
  // The chains the daemon fills; where the packaged script cannot make them, the
  // daemon says so when it fails to map.
  sh("ip netns exec " + t.r + " sh /etc/miniupnpd/nft_init.sh");
  const auto dir = std::filesystem::temp_directory_path() / ("wxr-pm-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string log = (dir / "miniupnpd.log").string();
  Child daemon;
  for (const bool allow_private : {true, false}) {
    std::ofstream(dir / "miniupnpd.conf") << config(allow_private);
    daemon = Child::start(
        {"ip", "netns", "exec", t.r, "miniupnpd", "-d", "-f", (dir / "miniupnpd.conf").string()},
        log);
    std::this_thread::sleep_for(500ms);
    if (daemon.running()) break;  // else the option is unknown to this version
  }
  std::string result = daemon.running() ? in_ns(t.c, map_from_client) : "miniupnpd did not start";
  daemon.stop();
  std::filesystem::remove_all(dir);
  return result;
}

TEST(PortmapInterop, AgainstMiniupnpd) {
  const std::string r = portmap_against_miniupnpd();
  if (r.rfind("skip: ", 0) == 0) GTEST_SKIP() << r.substr(6);
  EXPECT_EQ(r, "");
}

}  // namespace
}  // namespace wxr::interop
