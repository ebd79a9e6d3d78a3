// Drives a relay and two binders with a script read from the input: raw datagrams
// into any node from a member's or a stranger's address, binder calls (bind, bind
// also, chains, unbind, signals), deliveries of queued datagrams and timer calls at
// times from the input, and punch plans and probes between the same nodes. A relay
// never holds more than two members under a name, and every datagram a node sends
// passes the node's own form check.
//
// Between inputs it keeps only the helper's settings and the addresses, built before
// the first input and only read; the nodes and their services, with their random
// sources, are made per input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "node_fuzz_common.h"
#include "overlay/node.h"
#include "overlay/punch.h"
#include "overlay/relay.h"

namespace {

using namespace wxr;

struct Input {
  const std::uint8_t* p;
  std::size_t n;
  bool take(std::size_t k, ByteView& out) {
    if (n < k) return false;
    out = ByteView(p, k);
    p += k;
    n -= k;
    return true;
  }
  std::optional<std::uint8_t> u8() {
    ByteView b;
    if (!take(1, b)) return std::nullopt;
    return b[0];
  }
};

constexpr std::uint64_t kEpoch = 1'800'000'000'000'000;
constexpr int kNodes = 3;

struct Fixture {
  NodeConfig help;
  SocketAddr addrs[kNodes + 1] = {
      SocketAddr::v4({10, 0, 0, 1}, 1000), SocketAddr::v4({10, 0, 0, 2}, 2000),
      SocketAddr::v4({10, 0, 0, 3}, 3000), SocketAddr::v4({10, 0, 0, 4}, 4000)};
  Fixture() {
    help.help_others = true;
    help.relay_max_sessions = 2;
    help.relay_rate = 5000;
    help.relay_day_bytes = 100'000;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixture& f = fuzzing::built_once<Fixture>();
  const auto& addrs = f.addrs;
  std::vector<Node> nodes;
  nodes.reserve(kNodes);
  std::vector<RelayService*> svc;
  std::vector<PunchService*> punches;
  for (int i = 0; i < kNodes; ++i) {
    nodes.emplace_back(i == 1 ? f.help : NodeConfig{},
                       fuzzing::identity(static_cast<std::uint8_t>(i + 1)),
                       fuzzing::counter_random(i + 1));
    auto s = std::make_unique<RelayService>(fuzzing::counter_random(10 + i));
    svc.push_back(s.get());
    nodes.back().set_service(node::kind::kRelay, std::move(s));
    auto p = std::make_unique<PunchService>(fuzzing::counter_random(20 + i));
    punches.push_back(p.get());
    nodes.back().set_service(node::kind::kPunch, std::move(p));
  }
  const auto name = [](std::uint8_t n) {
    relay::Name x{};
    x.fill(n % 4);
    return x;
  };

  std::uint64_t now = kEpoch;
  Input in{data, size};
  ByteView op;
  while (in.take(1, op)) {
    const std::uint8_t code = op[0];
    const int side = (code >> 6) % kNodes;
    Node& n = nodes[side];
    RelayService& s = *svc[side];
    const auto arg = in.u8();
    if (!arg) return 0;
    const SocketAddr& other = addrs[*arg % (kNodes + 1)];
    switch (code % 8) {
      case 0: {  // a raw relay datagram from any address
        const auto len = in.u8();
        ByteView body;
        if (!len || !in.take(std::min<std::size_t>(*len, in.n), body)) return 0;
        Bytes d = {0x01, (code & 0x20) ? node::kind::kPunch : node::kind::kRelay};
        d.insert(d.end(), body.begin(), body.end());
        n.handle(now, other, d);
        break;
      }
      case 1:
        now += std::uint64_t{*arg} * ((code & 0x20) ? 1'000'000 : 10'000);
        break;
      case 2:
        s.relay_bind(n, now, other, name(code >> 3));
        break;
      case 3:
        s.relay_bind_also(n, now, other, name(code >> 3));
        break;
      case 4:
        s.relay_bind_chain(
            n, now, other, name(code >> 3),
            {addrs[(*arg + 1) % 4], addrs[(*arg + 2) % 4], addrs[(*arg + 3) % 4], addrs[*arg % 4]});
        break;
      case 5:
        if ((code & 0x30) == 0x30) {
          ByteArray<32> secret{};
          secret.fill(*arg % 2);  // the same two secrets on every node
          punches[side]->start_punch_plan(
              n, now, secret, {addrs[(*arg + 1) % 4], addrs[(*arg + 2) % 4]},
              NatDescription{.spray_budget = *arg,
                             .aux_sockets = static_cast<std::uint16_t>(*arg % 3),
                             .peer_ip = (*arg & 1) ? std::optional(other) : std::nullopt});
        } else if (code & 0x20) {
          s.relay_unbind(name(code >> 3));
        } else {
          s.relay_signal(n, other, name(code >> 3),
                         ByteView(data, std::min<std::size_t>(size, 64)));
        }
        break;
      case 6:  // deliver what this node queued
        while (auto t = n.poll_transmit(now)) {
          if (!node::well_formed(t->second)) std::abort();
          for (int to = 0; to < kNodes; ++to) {
            if (t->first == addrs[to]) nodes[to].handle(now, addrs[side], t->second);
          }
        }
        break;
      case 7:
        n.on_timeout(now);
        while (punches[side]->poll_aux()) {
        }
        while (n.poll_event()) {
        }
        break;
    }
    for (std::uint8_t k = 0; k < 4; ++k) {
      if (const auto* ms = svc[1]->members(name(k)); ms && ms->size() > 2) std::abort();
    }
  }
  return 0;
}
