// Drives a helper and a client that uses it with datagrams read from the input,
// from the client's, the helper's, a stranger's or a destination's address, and
// through the helper's Mainline and own-DHT reply taps, at times from the input.
// The helper's table and the client's inboxes stay within their caps.
//
// Between inputs it keeps only the addresses and the helper's settings, built before
// the first input and only read; both nodes and their services, with their random
// sources, are made per input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "node_fuzz_common.h"
#include "overlay/forward.h"
#include "overlay/node.h"

namespace {

using namespace wxr;
using fuzzing::counter_random;

struct Fixture {
  SocketAddr addrs[4] = {
      *SocketAddr::parse("203.0.113.5:5000"), *SocketAddr::parse("198.51.100.7:6000"),
      *SocketAddr::parse("192.0.2.99:1000"), *SocketAddr::parse("192.0.2.80:6881")};
  NodeConfig helper;
  Fixture() { helper.help_others = true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixture& f = fuzzing::built_once<Fixture>();
  const auto& addrs = f.addrs;
  Node helper(f.helper, fuzzing::identity(1), counter_random(1));
  Node client(NodeConfig{}, fuzzing::identity(2), counter_random(2));
  helper.set_help_now(true);
  auto hs = std::make_unique<ForwardService>(std::make_unique<RelayService>(counter_random(3)),
                                             counter_random(4));
  auto cs = std::make_unique<ForwardService>(std::make_unique<RelayService>(counter_random(5)),
                                             counter_random(6));
  ForwardService* h = hs.get();
  ForwardService* c = cs.get();
  helper.set_service(node::kind::kRelay, std::move(hs));
  client.set_service(node::kind::kRelay, std::move(cs));
  client.set_my_relay(addrs[1], ByteArray<32>{});

  std::uint64_t now = 1'800'000'000'000'000;
  std::size_t i = 0;
  while (i + 2 <= size) {
    const std::uint8_t op = data[i];
    const std::size_t len = std::min<std::size_t>(data[i + 1], size - i - 2);
    const ByteView d(data + i + 2, len);
    i += 2 + len;
    const SocketAddr& from = addrs[op & 3];
    now += static_cast<std::uint64_t>(op >> 5) * 3'000'000;
    (void)forward_tag(d);
    switch ((op >> 2) & 7) {
      case 0:
        helper.handle(now, from, d);
        break;
      case 1:
        client.handle(now, from, d);
        break;
      case 2:
        (void)h->ml_fwd_back(helper, from, d);
        break;
      case 3:
        (void)h->dht_fwd_back(helper, from, d);
        break;
      case 4:
        if (auto req = client.via_relay(addrs[3], d)) helper.handle(now, addrs[0], req->second);
        break;
      case 5:
        (void)c->poll_ml_inbox();
        (void)c->poll_dht_inbox();
        break;
      default:
        (void)fwd_target_ok(from, addrs[op & 3]);
        break;
    }
    // Deliver what the helper sends to the client and what the client sends to
    // the helper, once, so cookies and replies take effect.
    while (auto t = helper.poll_transmit(now))
      if (t->first == addrs[0]) client.handle(now, addrs[1], t->second);
    while (auto t = client.poll_transmit(now))
      if (t->first == addrs[1]) helper.handle(now, addrs[0], t->second);
    if (h->table_size() > forward::kMaxTable || c->ml_inbox_size() > forward::kMaxInbox)
      std::abort();
  }
  return 0;
}
