// Drives a node that hosts mailboxes with mailbox datagrams read from the input,
// from one of a few addresses and at times from the input, with the cookie of the
// sender's last answer spliced in where the input asks for it, so that deposits
// and fetches get past the cookie check. The counter table and the host stay
// within their bounds.
//
// Keeps nothing between inputs: node, services and store are built anew for each.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "messaging/mailbox_host.h"
#include "store/store.h"
#include "overlay/forward.h"
#include "overlay/mailbox_service.h"
#include "overlay/node.h"
#include "overlay/testing/node_client.h"

namespace {

using namespace wxr;
using testing::counter_random;

}  // namespace

// Records: selector (address in the low 2 bits; bit 2: append the last cookie this
// address got), time step in seconds, length, then the datagram's bytes after the
// 0x01 0x30 0x04 prefix (box id, message).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const SocketAddr addrs[] = {
      *SocketAddr::parse("203.0.113.5:5000"), *SocketAddr::parse("198.51.100.7:6000"),
      *SocketAddr::parse("[2001:db8:1::1]:1000"), *SocketAddr::parse("[2001:db8:1::2]:1000")};
  MemStore store;
  NodeConfig c;
  c.help_others = true;
  ByteArray<32> seed{};
  seed.fill(7);
  Node node(c, crypto::Identity::from_seed(Secret<32>(seed)), counter_random(1));
  node.set_help_now(true);
  auto fwd = std::make_unique<ForwardService>(std::make_unique<RelayService>(counter_random(2)),
                                              counter_random(3));
  MailboxService::Limits limits{.per_hour = 50, .prune_at = 2, .max_counters = 3};
  auto mb = std::make_unique<MailboxService>(
      std::make_unique<mailbox::MailboxHost>(store, 1 << 16, 8), limits, counter_random(4));
  MailboxService* svc = mb.get();
  fwd->set_mailbox(std::move(mb));
  node.set_service(node::kind::kRelay, std::move(fwd));

  mailbox::Cookie16 last[4]{};
  std::uint64_t now = 1'800'000'000'000'000;
  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::uint8_t sel = data[at];
    now += std::uint64_t{data[at + 1]} * 60'000'000;
    const std::size_t len = std::min<std::size_t>(data[at + 2], size - at - 3);
    const std::size_t who = sel & 3;
    Bytes d = {0x01, 0x30, 0x04};
    d.insert(d.end(), data + at + 3, data + at + 3 + len);
    if (sel & 4) d.insert(d.end(), last[who].begin(), last[who].end());
    at += 3 + len;
    node.handle(now, addrs[who], d);
    while (auto t = node.poll_transmit(now)) {
      if (t->second.size() != mbox::kHead + 1 + 16) continue;
      auto m = mailbox::MbMsg::decode(ByteView(t->second).subspan(mbox::kHead));
      if (!m || m->kind() != 10) continue;
      for (std::size_t i = 0; i < 4; ++i) {
        if (addrs[i] == t->first) last[i] = std::get<mailbox::CookieMsg>(m->body).cookie;
      }
    }
    while (node.poll_event()) {
    }
    if (svc->counter_count() > limits.max_counters) std::abort();
    if (svc->host().box_count() > 8) std::abort();
  }
  return 0;
}
